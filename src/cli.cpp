// The `mervel` command line: the CLI11 command definition and its help screens, the checks the
// parser does not make, the work (render or read, load the key, parse, encode, digest, envelope),
// the output files (replaced atomically) and the two standard streams, written line by line.
#include "src/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "src/encode.hpp"
#include "src/envelope.hpp"
#include "src/files.hpp"
#include "src/help.hpp"
#include "src/parse.hpp"
#include "src/sign.hpp"
#include "signing/sha2.hpp"

namespace mervel::cli {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Texts: the command definition's words and every message of the command line.

constexpr std::string_view kName = "mervel";
constexpr std::string_view kVersion = "0.2.1";
constexpr std::string_view kAbout = "Generates IETF SUIT manifests, CBOR-encoded, from a JSON description";
constexpr std::string_view kLongAboutMore =
    "The manifest source is either the positional JSON_PATH, or a template in Jinja2 syntax that is rendered "
    "into JSON first, given with --template together with --var / --vars-file / --render-only.";
constexpr std::string_view kUsage = "mervel <JSON_PATH> [OPTIONS]\n       mervel --template <PATH> [OPTIONS]";

namespace text {

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string result;
    for (std::string_view part : parts) result += part;
    return result;
}

// Parser errors of our own (the rest are CLI11's).
std::string empty_value(std::string_view argument) {
    return cat({"a value is required for '", argument, "' but none was supplied"});
}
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
std::string wrote_output(const fs::path& path) { return "Wrote output to: " + quote_path(path); }
std::string error_line(std::string_view message) { return cat({"error: ", message}); }

// Failures of the work.
std::string build_context_failed(std::string_view error) {
    return cat({"failed to build template context: ", error});
}
std::string render_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to render template ", quote_path(path), ": ", error});
}
std::string read_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to read ", quote_path(path), ": ", error});
}
std::string key_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to load signing key ", quote_path(path), ": ", error});
}
std::string parse_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to parse manifest ", quote_path(path), ": ", error});
}
std::string encode_failed(std::string_view error) { return cat({"failed to encode manifest: ", error}); }
std::string envelope_failed(std::string_view error) { return cat({"failed to build envelope: ", error}); }
std::string create_directory_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to create output directory ", quote_path(path), ": ", error});
}
std::string write_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to write ", quote_path(path), ": ", error});
}
std::string overwrite_input(const fs::path& source, const fs::path& target) {
    return cat({"refusing to overwrite input file ", quote_path(source), " with output ", quote_path(target),
                ": choose another output directory"});
}
std::string stdout_failed(std::string_view error) { return cat({"failed to write to stdout: ", error}); }
std::string internal_fault(std::string_view what) { return cat({"internal error: ", what}); }

}  // namespace text

// ---------------------------------------------------------------------------------------------
// Standard streams: whole lines, written with write(2) under one lock per stream.

std::mutex stdout_lock;
std::mutex stderr_lock;

int write_line(int fd, std::mutex& lock, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    const std::lock_guard<std::mutex> guard(lock);
    return write_all(fd, line);
}

// Writes a block of parser output (help, version, usage errors: already line-terminated).
void write_block(int fd, std::mutex& lock, std::string_view block) {
    if (block.empty()) return;
    const std::lock_guard<std::mutex> guard(lock);
    (void)write_all(fd, block);
}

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

const ArgumentSpec& spec_of(std::string_view field) {
    for (const ArgumentSpec& spec : kArguments) {
        if (spec.field == field) return spec;
    }
    std::terminate();  // every caller names a field of the table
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
    write_block(STDOUT_FILENO, stdout_lock, without_nul(out_text.str()));
    write_block(STDERR_FILENO, stderr_lock, without_nul(err_text.str()));
    return code == 0 ? 0 : 2;
}

// ---------------------------------------------------------------------------------------------
// Files.

// Text that is wiped before its memory is released.
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(buffer_); }

    std::string_view view() const { return std::string_view(buffer_.data(), size_); }

    // Reads the whole file like read_text_file (same error texts), without leaving copies behind.
    std::expected<void, std::string> read(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(io_error_text(errno));
        struct stat info {};
        std::size_t capacity = 4096;
        if (::fstat(fd, &info) == 0 && info.st_size > 0) capacity = static_cast<std::size_t>(info.st_size) + 1;
        buffer_.assign(capacity, '\0');
        size_ = 0;
        for (;;) {
            if (size_ == buffer_.size()) {
                std::string larger(buffer_.size() * 2, '\0');
                std::memcpy(larger.data(), buffer_.data(), size_);
                wipe(buffer_);
                buffer_.swap(larger);
            }
            const ssize_t n = ::read(fd, buffer_.data() + size_, buffer_.size() - size_);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error_number = errno;
                ::close(fd);
                return std::unexpected(io_error_text(error_number));
            }
            if (n == 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (!is_valid_utf8(view())) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return {};
    }

private:
    static void wipe(std::string& text) { signing::wipe(text); }
    std::string buffer_;
    std::size_t size_ = 0;
};

// mkdir -p: 0 or the errno of the failure. New directories get 0777 reduced by the umask.
int make_directories(const fs::path& directory) {
    const auto is_directory = [&] {
        struct stat info {};
        return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (::mkdir(directory.c_str(), 0777) == 0) return 0;
    int error_number = errno;
    if (error_number == ENOENT) {
        const fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) return error_number;
        if (const int parent_error = make_directories(parent); parent_error != 0) return parent_error;
        if (::mkdir(directory.c_str(), 0777) == 0) return 0;
        error_number = errno;
    }
    if (error_number == EEXIST && is_directory()) return 0;
    return error_number;
}

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 35);
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix.push_back(kAlphabet[digit(device)]);
    return suffix;
}

// Replaces `target` with `data`: a new file with a random name beside it (O_EXCL, 0666 before the
// umask, or the old file's permission bits), written in full and synced, then renamed over the
// target. On failure the temporary file is removed and the target is left as it was. 0 or errno.
int replace_file(const fs::path& target, std::span<const std::uint8_t> data) {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().native() + ".";
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory / (base + random_suffix() + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;

    const auto fail = [&](int error_number) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return error_number;
    };
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (const int error_number = write_all(fd, bytes); error_number != 0) return fail(error_number);
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);  // rwx bits; never set-id bits
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    // Make the rename itself durable; a directory that cannot be synced changes nothing above.
    if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

// True when writing `target` would replace the file `source` names (the entry at `target` is the
// same file as `source`, following links in `source` only).
bool is_same_file(const fs::path& source, const fs::path& target) {
    struct stat source_info {};
    struct stat target_info {};
    return ::stat(source.c_str(), &source_info) == 0 && ::lstat(target.c_str(), &target_info) == 0 &&
           source_info.st_dev == target_info.st_dev && source_info.st_ino == target_info.st_ino;
}

// The final component of a path as path iteration sees it: trailing separators and "." components
// skipped; none for a root, "", "." alone, or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations.

std::expected<void, std::string> out(std::string_view message) {
    if (const int error_number = write_line(STDOUT_FILENO, stdout_lock, message); error_number != 0) {
        return std::unexpected(text::stdout_failed(io_error_text(error_number)));
    }
    return {};
}

void diag(std::string_view message) { (void)write_line(STDERR_FILENO, stderr_lock, message); }

std::unique_ptr<CLI::App> Cli::command() {
    auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kName));
    apply_help_layout(*app, {kName, kVersion, kUsage, kLongAboutMore});

    // Every argument belongs to the group "Cli", which allows any number of its members.
    CLI::Option_group* group = app->add_option_group(std::string(kGroup));
    group->set_help_flag();  // a new group copies the help flag of its parent
    group->set_help_all_flag();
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
    }
    group->get_option(std::string(spec_of("json_path").lookup))
        ->excludes(group->get_option(std::string(spec_of("template_path").lookup)));
    return app;
}

std::expected<Cli, std::string> Cli::from_parsed(const CLI::App& app) {
    Cli cli;
    for (const ArgumentSpec& spec : kArguments) {
        const CLI::Option* option = app.get_option_no_throw(std::string(spec.lookup));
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
    } catch (const std::exception& fault) {
        diag(text::error_line(text::internal_fault(fault.what())));
        return 1;
    }
}

std::expected<void, std::string> execute(Cli cli) {
    std::string description;
    fs::path source;
    if (cli.template_path) {
        diag(text::using_template(*cli.template_path));
        auto context = templates::build_context(cli.vars_file, cli.vars);
        if (!context) return std::unexpected(text::build_context_failed(context.error().to_string()));
        auto rendered = templates::render(*cli.template_path, *context);
        if (!rendered) return std::unexpected(text::render_failed(*cli.template_path, rendered.error().to_string()));
        description = std::move(*rendered);
        source = *cli.template_path;
    } else {
        diag(text::using_path(*cli.json_path));
        auto content = read_text_file(*cli.json_path);
        if (!content) return std::unexpected(text::read_failed(*cli.json_path, content.error()));
        description = std::move(*content);
        source = *cli.json_path;
    }

    if (cli.render_only) {
        if (!cli.output) return out(description);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(description.data());
        return write_output(*cli.output, source, std::span(bytes, description.size()), "json");
    }

    std::optional<signing::Signer> signer;
    if (cli.key_path) {
        SecretText pem;
        if (auto read = pem.read(*cli.key_path); !read) {
            return std::unexpected(text::key_failed(*cli.key_path, read.error()));
        }
        auto loaded = load_signer(pem.view());
        if (!loaded) return std::unexpected(text::key_failed(*cli.key_path, loaded.error().to_string()));
        signer.emplace(std::move(*loaded));
    }

    auto manifest = parse(description);
    if (!manifest) return std::unexpected(text::parse_failed(source, manifest.error().to_string()));
    auto encoded = try_encode_manifest(*manifest);
    if (!encoded) return std::unexpected(text::encode_failed(encoded.error().to_string()));
    if (auto printed = out(text::digest_line(sha256_hex(*encoded))); !printed) return printed;

    auto envelope = build_envelope(std::move(*manifest), signer ? &*signer : nullptr);
    if (!envelope) return std::unexpected(text::envelope_failed(envelope.error().to_string()));
    if (auto printed = out(text::envelope_line(signing::to_hex(*envelope))); !printed) return printed;

    if (cli.output) return write_output(*cli.output, source, *envelope, "cbor");
    return {};
}

std::string output_file_name(const fs::path& source, std::string_view extension) {
    std::string base = "manifest";
    if (const auto component = final_component(source.native())) {
        std::string_view stem = *component;
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
        if (is_valid_utf8(stem)) base = std::string(stem);
    }
    const std::string suffix = text::cat({".", extension});
    if (base.ends_with(suffix)) return base;
    return base + suffix;
}

std::expected<void, std::string> write_output(const fs::path& directory, const fs::path& source,
                                              std::span<const std::uint8_t> data, std::string_view extension) {
    const fs::path target = directory / output_file_name(source, extension);
    if (is_same_file(source, target)) return std::unexpected(text::overwrite_input(source, target));
    if (const int error_number = make_directories(directory); error_number != 0) {
        return std::unexpected(text::create_directory_failed(directory, io_error_text(error_number)));
    }
    if (const int error_number = replace_file(target, data); error_number != 0) {
        return std::unexpected(text::write_failed(target, io_error_text(error_number)));
    }
    return out(text::wrote_output(target));
}

}  // namespace mervel::cli
