// The `mervel` command line: the CLI11 command definition and its help screens, the checks the
// parser does not make, and the work on the pipeline (render or read, load the key, parse, encode and
// digest once, envelope), with its progress and result lines.
#include "cli/command.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <sstream>
#include <utility>

#include "cli/support/help.hpp"
#include "cli/support/texts.hpp"
#include "mervel/version.hpp"
#include "core/pipeline.hpp"
#include "cose/signer.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "io/files.hpp"

namespace mervel::cli {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Texts: the command definition's words and every message of the command line.

constexpr std::string_view kName = "mervel";
constexpr std::string_view kVersion = mervel::version;
constexpr std::string_view kAbout = "Generates IETF SUIT manifests, CBOR-encoded, from a JSON description";
constexpr std::string_view kLongAboutMore =
    "The manifest source is either the positional JSON_PATH, or a template in Jinja2 syntax that is rendered "
    "into JSON first, given with --template together with --var / --vars-file / --render-only.";
constexpr std::string_view kUsage = "mervel <JSON_PATH> [OPTIONS]\n       mervel --template <PATH> [OPTIONS]";

namespace text {

using texts::cat;
using texts::empty_value;
using texts::error_line;
using texts::internal_fault;
using texts::read_failed;
using texts::stdout_failed;


// Parser errors of our own (the rest are CLI11's).
std::string repeated(std::string_view argument) {
    return cat({"the argument '", argument, "' cannot be used multiple times"});
}
std::string invalid_value(std::string_view value, std::string_view argument, std::string_view reason) {
    return cat({"invalid value '", value, "' for '", argument, "': ", reason});
}
constexpr std::string_view kNotUtf8 = "invalid UTF-8";
constexpr std::string_view kNulInPath = "a path cannot contain a NUL byte";
std::string unreadable_result(std::string_view argument) {
    return cat({"cannot read the parsed value of '", argument, "'"});
}

// The four checks after parsing.
constexpr std::string_view kVarNeedsTemplate = "--var requires --template";
constexpr std::string_view kVarsFileNeedsTemplate = "--vars-file requires --template";
constexpr std::string_view kRenderOnlyNeedsTemplate = "--render-only requires --template";
constexpr std::string_view kNoSource = "no manifest source given: pass a JSON_PATH or --template <PATH>";

// Progress and results.
std::string using_template(const fs::path& path) { return "Using template: " + quote_path(path); }
std::string using_path(const fs::path& path) { return "Using path: " + quote_path(path); }
std::string digest_line(std::string_view hex) { return cat({"digest string :: \"", hex, "\""}); }
std::string envelope_line(std::string_view hex) { return cat({"CBOR Output of Envelope: ", hex}); }

// Failures of the work.
std::string build_context_failed(std::string_view error) {
    return cat({"failed to build template context: ", error});
}
std::string render_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to render template ", quote_path(path), ": ", error});
}
std::string key_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to load signing key ", quote_path(path), ": ", error});
}
std::string parse_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to parse manifest ", quote_path(path), ": ", error});
}
std::string encode_failed(std::string_view error) { return cat({"failed to encode manifest: ", error}); }
std::string envelope_failed(std::string_view error) { return cat({"failed to build envelope: ", error}); }

}  // namespace text


// ---------------------------------------------------------------------------------------------
// The command definition.

enum class ArgKind { Positional, Path, Var, Flag };

// One argument of the command line: its Cli field (the identifier), CLI11 names, value name, help.
struct ArgumentSpec {
    std::string_view field;
    std::string_view names;       // as given to CLI11
    std::string_view lookup;      // the name under which the parsed result is read
    std::string_view value_name;  // empty for the flag
    std::string_view help;
    ArgKind kind;
    std::optional<fs::path> Cli::*path = nullptr;  // the field of a path argument
};

constexpr ArgumentSpec kArguments[] = {
    {"json_path", "JSON_PATH", "JSON_PATH", "JSON_PATH",
     "Path to the input JSON manifest. Ignored if `--template` is given", ArgKind::Positional,
     &Cli::json_path},
    {"template_path", "--template", "--template", "PATH",
     "Path to a template in Jinja2 syntax that is rendered into the JSON manifest before parsing. Mutually "
     "exclusive with a plain JSON_PATH",
     ArgKind::Path, &Cli::template_path},
    {"vars", "--var", "--var", "KEY=VALUE",
     "Sets a template variable as `KEY=VALUE`, overriding the same key from `--vars-file`. Values are inferred "
     "as bool/int/float, falling back to a string. Repeatable. Requires `--template`",
     ArgKind::Var},
    {"vars_file", "--vars-file", "--vars-file", "PATH",
     "Path to a JSON file of template variables, used as the base context before `--var` overrides are "
     "applied. Requires `--template`",
     ArgKind::Path, &Cli::vars_file},
    {"render_only", "--render-only", "--render-only", "",
     "Print the rendered JSON manifest and exit, without parsing/encoding/signing it. Requires `--template`",
     ArgKind::Flag},
    {"key_path", "-k,--key", "--key", "PEM_FILE",
     "Path to a PEM-encoded EC private key (P-256/ES256 or P-384/ES384). Providing this signs the envelope "
     "with a COSE_Sign1 authentication block",
     ArgKind::Path, &Cli::key_path},
    {"output", "-o,--output", "--output", "DIR",
     "Directory where the generated CBOR envelope (or, with `--render-only`, JSON) is written", ArgKind::Path,
     &Cli::output},
};

constexpr std::string_view kGroup = "Cli";

// The option `name` names in `app` or in its option groups: CLI::App::get_option_no_throw without its
// noexcept (matching names allocates, and running out of memory there must reach the caller as
// std::bad_alloc, not end the process).
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->check_name(name)) return option;
    }
    for (const CLI::App* group : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (!group->get_name().empty()) continue;
        if (const CLI::Option* option = find_option(*group, name)) return option;
    }
    return nullptr;
}

// The argument as shown in messages: "[JSON_PATH]", "--key <PEM_FILE>", "--render-only".
std::string shown_name(const ArgumentSpec& spec) {
    if (spec.kind == ArgKind::Positional) return text::cat({"[", spec.value_name, "]"});
    std::string name(spec.lookup);
    if (!spec.value_name.empty()) name += text::cat({" <", spec.value_name, ">"});
    return name;
}

// The value as quoted in an invalid-value message: itself, or (when it holds invalid UTF-8 or a NUL)
// escaped like a quoted path, invalid bytes as \xHH.
std::string shown_value(const std::string& value) {
    if (is_valid_utf8(value) && value.find('\0') == std::string::npos) return value;
    std::string quoted = quote_path(fs::path(value));
    return quoted.substr(1, quoted.size() - 2);
}

// CLI11 2.1 takes an empty argument that no positional accepts for the name of the nameless "Cli"
// option group, hands it the rest of the list, and may then loop for ever on an argument that looks
// like an option (`mervel m.json "" --x`). So CLI11 never sees an empty argument: each one is handed
// over as this stand-in, a lone NUL byte (which no argument from the system can hold), and the
// callbacks read it back as the empty value it stands for. CLI11's own messages that quote
// arguments show it as nothing (report_parse_result drops NUL bytes).
constexpr std::string_view kEmptyArgument("\0", 1);

std::vector<std::string> stand_in_for_empty(std::vector<std::string> arguments) {
    for (std::string& argument : arguments) {
        if (argument.empty()) argument = kEmptyArgument;
    }
    return arguments;
}

// The value an argument stood for (see kEmptyArgument).
std::string_view given_value(const std::string& value) {
    return value == kEmptyArgument ? std::string_view() : std::string_view(value);
}

// A path argument: given at most once, never with an empty value. A NUL byte (possible only when
// run() is called in-process) would end the path early at the system interface, so it is refused.
CLI::callback_t single_value(const ArgumentSpec& spec) {
    return [shown = shown_name(spec)](const CLI::results_t& results) {
        if (results.size() > 1) throw CLI::ArgumentMismatch(text::repeated(shown));
        if (results.empty() || given_value(results.front()).empty()) {
            throw CLI::ValidationError(text::empty_value(shown));
        }
        if (results.front().find('\0') != std::string::npos) {
            throw CLI::ValidationError(text::invalid_value(shown_value(results.front()), shown, text::kNulInPath));
        }
        return true;
    };
}

// --var: one KEY=VALUE per occurrence, each valid UTF-8 and accepted by parse_var.
CLI::callback_t var_values(const ArgumentSpec& spec) {
    return [shown = shown_name(spec)](const CLI::results_t& results) {
        for (const std::string& result : results) {
            const std::string_view value = given_value(result);
            if (!is_valid_utf8(value)) {
                throw CLI::ValidationError(text::invalid_value(shown_value(std::string(value)), shown, text::kNotUtf8));
            }
            auto parsed = templates::parse_var(value);
            if (!parsed) throw CLI::ValidationError(text::invalid_value(value, shown, parsed.error()));
        }
        return true;
    };
}

// CLI11 reads "--name=" as "--name" waiting for its value in the next argument; an explicit empty
// value is meant, so it is split into "--name" and "". Arguments after "--" are left alone.
std::vector<std::string> split_empty_assignments(std::vector<std::string> arguments) {
    std::vector<std::string> result;
    result.reserve(arguments.size() + 1);
    bool positional_only = false;
    for (std::string& argument : arguments) {
        if (!positional_only && argument == "--") positional_only = true;
        bool split = false;
        if (!positional_only && argument.size() > 3 && argument.starts_with("--") && argument.back() == '=') {
            const std::string_view name = std::string_view(argument).substr(0, argument.size() - 1);
            for (const ArgumentSpec& spec : kArguments) {
                if (spec.kind != ArgKind::Flag && spec.kind != ArgKind::Positional && spec.lookup == name) {
                    split = true;
                }
            }
        }
        if (split) {
            argument.pop_back();
            result.push_back(std::move(argument));
            result.emplace_back();
        } else {
            result.push_back(std::move(argument));
        }
    }
    return result;
}

// Formats a parser error or help/version request with `app`, prints it, returns the exit code:
// 0 for help and version, 2 for every error.
int report_parse_result(const CLI::App& app, const CLI::ParseError& error) {
    std::ostringstream out_text;
    std::ostringstream err_text;
    const int code = app.exit(error, out_text, err_text);
    // A quoted argument may be the stand-in of an empty one (kEmptyArgument): it shows as nothing.
    const auto without_nul = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        return text;
    };
    write_stdout_block(without_nul(out_text.str()));
    write_stderr_block(without_nul(err_text.str()));
    return code == 0 ? 0 : 2;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations.

std::unique_ptr<CLI::App> Cli::command() {
    auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kName));
    apply_help_layout(*app, {kName, kVersion, kUsage, kLongAboutMore});

    // Every argument belongs to the group "Cli", which allows any number of its members.
    CLI::Option_group* group = app->add_option_group(std::string(kGroup));
    group->set_help_flag();  // a new group copies the help flag of its parent
    group->set_help_all_flag();
    CLI::Option* json_path = nullptr;
    CLI::Option* template_path = nullptr;
    for (const ArgumentSpec& spec : kArguments) {
        const std::string names(spec.names);
        const std::string help(spec.help);
        CLI::Option* option = nullptr;
        switch (spec.kind) {
            case ArgKind::Positional:
            case ArgKind::Path:
                option = group->add_option(names, single_value(spec), help);
                option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            case ArgKind::Var:
                option = group->add_option(names, var_values(spec), help);
                option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            case ArgKind::Flag: {
                const std::string shown = shown_name(spec);
                option = group->add_flag_function(
                    names,
                    [shown](std::int64_t count) {
                        if (count > 1) throw CLI::ArgumentMismatch(text::repeated(shown));
                    },
                    help);
                option->disable_flag_override();
                break;
            }
        }
        if (!spec.value_name.empty() && spec.kind != ArgKind::Flag) option->type_name(std::string(spec.value_name));
        if (spec.field == "json_path") json_path = option;
        if (spec.field == "template_path") template_path = option;
    }
    json_path->excludes(template_path);
    return app;
}

std::expected<Cli, std::string> Cli::from_parsed(const CLI::App& app) {
    Cli cli;
    for (const ArgumentSpec& spec : kArguments) {
        const CLI::Option* option = find_option(app, std::string(spec.lookup));
        if (option == nullptr) return std::unexpected(text::unreadable_result(shown_name(spec)));
        const CLI::results_t& results = option->results();
        if (option->count() == 0) continue;
        if (spec.kind == ArgKind::Flag) {
            cli.render_only = true;
            continue;
        }
        if (spec.kind == ArgKind::Var) {
            for (const std::string& value : results) {
                auto parsed = templates::parse_var(value);
                if (!parsed) return std::unexpected(text::invalid_value(value, shown_name(spec), parsed.error()));
                cli.vars.push_back(std::move(*parsed));
            }
            continue;
        }
        if (results.size() != 1 || spec.path == nullptr) {
            return std::unexpected(text::unreadable_result(shown_name(spec)));
        }
        cli.*spec.path = fs::path(results.front());
    }
    return cli;
}

int run(std::vector<std::string> arguments) {
    try {
        if (!arguments.empty()) arguments.erase(arguments.begin());
        arguments = stand_in_for_empty(split_empty_assignments(std::move(arguments)));
        std::reverse(arguments.begin(), arguments.end());  // CLI11 takes the list last-first

        std::optional<Cli> parsed;
        {
            const std::unique_ptr<CLI::App> app = Cli::command();
            try {
                app->parse(std::move(arguments));
            } catch (const CLI::ParseError& error) {
                return report_parse_result(*app, error);
            }
            auto cli = Cli::from_parsed(*app);
            if (!cli) return report_parse_result(*Cli::command(), CLI::ConversionError(cli.error()));
            parsed = std::move(*cli);
        }

        Cli& cli = *parsed;
        if (!cli.template_path) {
            std::string_view failed;
            if (!cli.vars.empty()) failed = text::kVarNeedsTemplate;
            else if (cli.vars_file) failed = text::kVarsFileNeedsTemplate;
            else if (cli.render_only) failed = text::kRenderOnlyNeedsTemplate;
            else if (!cli.json_path) failed = text::kNoSource;
            if (!failed.empty()) {
                return report_parse_result(*Cli::command(),
                                           CLI::RequiredError(std::string(failed), CLI::ExitCodes::RequiredError));
            }
        }

        if (auto done = execute(std::move(cli)); !done) {
            diag(text::error_line(done.error()));
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        write_stderr_block(texts::out_of_memory_line);
        return 1;
    } catch (const std::exception& fault) {
        try {
            diag(text::error_line(text::internal_fault(fault.what())));
        } catch (const std::bad_alloc&) {
            write_stderr_block(texts::out_of_memory_line);
        }
        return 1;
    }
}

std::expected<void, std::string> execute(Cli cli) {
    core::Description description;
    fs::path source;
    if (cli.template_path) {
        diag(text::using_template(*cli.template_path));
        auto rendered = core::render_description(*cli.template_path, cli.vars_file, cli.vars);
        if (!rendered) {
            const std::string error = rendered.error().error.to_string();
            if (rendered.error().stage == core::RenderFailure::Stage::Context)
                return std::unexpected(text::build_context_failed(error));
            return std::unexpected(text::render_failed(*cli.template_path, error));
        }
        description = std::move(*rendered);
        source = *cli.template_path;
    } else {
        diag(text::using_path(*cli.json_path));
        auto content = core::read_description(*cli.json_path);
        if (!content) return std::unexpected(text::read_failed(*cli.json_path, content.error()));
        description = std::move(*content);
        source = *cli.json_path;
    }

    if (cli.render_only) {
        if (!cli.output) return out(description.text);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(description.text.data());
        return write_output(*cli.output, source, std::span(bytes, description.text.size()), "json");
    }

    std::optional<cose::KeySigner> signer;
    if (cli.key_path) {
        auto loaded = core::load_key_file(*cli.key_path);
        if (!loaded) return std::unexpected(text::key_failed(*cli.key_path, loaded.error().error));
        signer.emplace(std::move(*loaded));
    }

    auto manifest = core::parse_description(std::move(description));
    if (!manifest) return std::unexpected(text::parse_failed(source, manifest.error().to_string()));
    auto encoded = encode_for_envelope(*manifest);
    if (!encoded) return std::unexpected(text::encode_failed(encoded.error().to_string()));
    if (auto printed = out(text::digest_line(crypto::to_hex(encoded->digest))); !printed) return printed;

    const cose::Signer* signers[] = {signer ? &*signer : nullptr};
    auto envelope = assemble_envelope(*encoded, std::span(signers, signer ? 1 : 0));
    if (!envelope) return std::unexpected(text::envelope_failed(envelope.error().to_string()));
    if (auto printed = out(text::envelope_line(crypto::to_hex(*envelope))); !printed) return printed;

    if (cli.output) return write_output(*cli.output, source, *envelope, "cbor");
    return {};
}

}  // namespace mervel::cli
