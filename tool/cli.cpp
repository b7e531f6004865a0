// The `mervel-tool` command line: CLI11 subcommands in the help layout of `mervel`, the inputs they
// share (a description from a file or a template, keys, CBOR files in binary or hex), and the output
// of each: lines for people on standard error, the result (or a JSON report) on standard output.
#include "tool/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "cli/support/help.hpp"
#include "cli/support/output.hpp"
#include "cli/support/texts.hpp"
#include "core/pipeline.hpp"
#include "crypto/public_key.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "inspect/diag.hpp"
#include "inspect/input.hpp"
#include "inspect/verify.hpp"
#include "io/files.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mervel/version.hpp"
#include "suit/vocabulary.hpp"
#include "tool/build.hpp"
#include "tool/canonical.hpp"
#include "tool/decompile.hpp"
#include "tool/findings.hpp"
#include "tool/lint.hpp"
#include "tool/severable.hpp"
#include "tool/signing.hpp"

namespace mervel::tool::cli {
namespace {

namespace fs = std::filesystem;
using mervel::cli::texts::cat;

// ---------------------------------------------------------------------------------------------
// Texts.

constexpr std::string_view kName = "mervel-tool";
// The text constants below are shown by the help layout and the usage checks. Changing them
// changes what users and scripts see.
constexpr std::string_view kAbout = "Builds, checks and inspects SUIT manifests for devices";
constexpr std::string_view kLongAboutMore =
    "build writes envelopes in canonical CBOR and refuses descriptions whose manifest would break the SUIT "
    "CDDL or that lint finds an error in. Exit codes: 0 success, 1 failure or findings, 2 usage error.";
constexpr std::string_view kUsage =
    "mervel-tool build (<JSON_PATH> | --template <PATH>) [OPTIONS]\n"
    "       mervel-tool lint (<INPUT> | --template <PATH>) [--json]\n"
    "       mervel-tool decompile <FILE> [-o <FILE>] [--json]\n"
    "       mervel-tool tbs <ENVELOPE> --alg <ALG> [--digest] [-o <FILE>]\n"
    "       mervel-tool attach <ENVELOPE> --alg <ALG> --signature <FILE> --public-key <PEM_FILE> [-o <FILE>]\n"
    "       mervel-tool verify <ENVELOPE> --key <PEM_FILE>...\n"
    "       mervel-tool dump <FILE>";

constexpr std::string_view kBuildAbout =
    "Compiles a description into a canonical, CDDL-conformant SUIT envelope, signed with each key given";
constexpr std::string_view kJsonPathHelp = "Path to the JSON description. Not with --template";
constexpr std::string_view kTemplateHelp = "Path to a template in Jinja2 syntax rendered into the description";
constexpr std::string_view kVarsFileHelp = "Path to a JSON file of template variables. Requires --template";
constexpr std::string_view kVarHelp =
    "Sets a template variable as KEY=VALUE over --vars-file (bool/int/float, else a string). Repeatable. "
    "Requires --template";
constexpr std::string_view kSignKeyHelp =
    "Path to a PEM EC private key (P-256: ES256, P-384: ES384). Repeatable: one COSE_Sign1 per key, in order";
constexpr std::string_view kPkcs11Help =
    "RFC 7512 URI of a private key in a PKCS#11 token (token= and object= or id=; the module from "
    "module-path= or MERVEL_PKCS11_MODULE; the PIN from pin-source=, pin-value= or MERVEL_PKCS11_PIN). "
    "Repeatable, and with --key: one COSE_Sign1 per signer, in the order given";
constexpr std::string_view kKidHelp =
    "Key id (its UTF-8 bytes) in the unprotected header of the signer given just before it";
constexpr std::string_view kEspHelp =
    "Write the fully-specified algorithm ids ESP256 (-9) and ESP384 (-51) instead of ES256 and ES384";
constexpr std::string_view kOutputHelp =
    "Where the envelope goes: a file (replaced atomically), or - for standard output. Without it the "
    "envelope is printed as hex";
constexpr std::string_view kHexHelp = "Write the envelope as hex text instead of binary CBOR";
constexpr std::string_view kBuildJsonHelp =
    "Print a JSON report on standard output: digest, sizes, output, signers, findings";
constexpr std::string_view kCompatHelp =
    "Exactly the bytes of `mervel` (its map order, its try-each shorthand), for comparison; findings are "
    "reported, and only what mervel refuses is refused";
constexpr std::string_view kSeverHelp =
    "Leave the severable members named by \"suit-severable\" out of the envelope: the manifest keeps their "
    "digests, and they are delivered apart";

constexpr std::string_view kLintAbout =
    "Checks a description, a template or an envelope for what a device would refuse or miss";
constexpr std::string_view kLintInputHelp =
    "Path to a JSON description, or to an envelope or bstr-wrapped manifest (binary CBOR or hex text). Not "
    "with --template";
constexpr std::string_view kLintJsonHelp = "Print the findings as JSON on standard output";
constexpr std::string_view kDecompileAbout =
    "Turns an envelope or a bstr-wrapped manifest back into a JSON description";
constexpr std::string_view kDecompileOutputHelp =
    "Where the description goes: a file (replaced atomically), or - for standard output (the default)";
constexpr std::string_view kDecompileJsonHelp =
    "Print a JSON report on standard output: the description, whether it is exact, what it cannot hold";
constexpr std::string_view kTbsAbout =
    "Writes the bytes an external signer signs for the COSE_Sign1 block that attach adds (the Sig_structure)";
constexpr std::string_view kAlgHelp = "The signature algorithm: ES256, ES384, ESP256 or ESP384";
constexpr std::string_view kDigestHelp =
    "Write the SHA-256 (ES256, ESP256) or SHA-384 (ES384, ESP384) of those bytes, for signers that take a digest";
constexpr std::string_view kTbsOutputHelp =
    "Where the bytes go: a file (replaced atomically), or - for standard output. Without it they are "
    "printed as hex";
constexpr std::string_view kAttachAbout =
    "Adds a COSE_Sign1 block with a signature made elsewhere, after checking it against the public key";
constexpr std::string_view kSignatureHelp = "Path to the signature: DER (as openssl dgst -sign writes it) or raw r || s";
constexpr std::string_view kAttachKeyHelp =
    "Path to the PEM public key of the signer (or a private key whose public half is used)";
constexpr std::string_view kAttachKidHelp = "Key id (its UTF-8 bytes) in the unprotected header of the new block";
constexpr std::string_view kVerifyAbout =
    "Checks the manifest digest and every authentication block of an envelope against public keys";
constexpr std::string_view kDumpAbout =
    "Prints an envelope or a bstr-wrapped manifest in CBOR diagnostic notation, with SUIT names as comments";
constexpr std::string_view kEnvelopeHelp = "Path to the envelope (binary CBOR or hex text)";
constexpr std::string_view kPublicKeyHelp =
    "Path to a PEM public key (P-256 or P-384), or to a private key whose public half is used. Repeatable";
constexpr std::string_view kFileHelp = "Path to the input (binary CBOR or hex text; white space allowed)";

namespace text {
using mervel::cli::texts::empty_value;
using mervel::cli::texts::error_line;
using mervel::cli::texts::internal_fault;
using mervel::cli::texts::read_failed;
using mervel::cli::texts::stdout_failed;
// This is shown when no subcommand word is given at all.
constexpr std::string_view kNoCommand = "a command is required: build, lint, decompile, tbs, attach, verify or dump";
std::string unknown_command(std::string_view given) {
    return cat({"unrecognized command '", given, "': expected build, lint, decompile, tbs, attach, verify or dump"});
}
// A --kid that comes before every --key and --pkcs11 has no signer to attach to, and is refused
// with this message.
constexpr std::string_view kKidFirst = "--kid belongs to the --key or --pkcs11 given before it";
constexpr std::string_view kTwoKids = "one --kid per signer";
std::string unknown_algorithm(std::string_view given) {
    return cat({"invalid value '", given, "' for '--alg <ALG>': expected ES256, ES384, ESP256 or ESP384"});
}
std::string tbs_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to compute the bytes to be signed of ", quote_path(path), ": ", error});
}
std::string attach_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to attach the signature to ", quote_path(path), ": ", error});
}
std::string attached(std::string_view where, std::size_t size, std::string_view algorithm) {
    return cat({"Wrote ", where, " (", std::to_string(size), " bytes) with a new ", algorithm,
                " block; its signature verifies with the public key"});
}
std::string tbs_written(std::string_view where, std::size_t size, std::string_view what) {
    return cat({"Wrote ", where, " (", std::to_string(size), " bytes): ", what});
}
constexpr std::string_view kNoLintInput = "nothing to check: pass an INPUT or --template <PATH>";
constexpr std::string_view kBothLintInputs = "INPUT and --template cannot be used together";
std::string decompile_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to decompile ", quote_path(path), ": ", error});
}
std::string lint_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to check ", quote_path(path), ": ", error});
}
std::string lint_summary(std::size_t errors, std::size_t warnings, std::size_t notes) {
    // Each count picks its own singular or plural, so 1, 0 and 2 give "1 error, 0 warnings, 2
    // notes".
    return cat({std::to_string(errors), errors == 1 ? " error, " : " errors, ", std::to_string(warnings),
                warnings == 1 ? " warning, " : " warnings, ", std::to_string(notes), notes == 1 ? " note" : " notes"});
}
std::string decompiled_lossy(std::size_t count) {
    return cat({"the description cannot hold everything in the input: ", std::to_string(count),
                count == 1 ? " item" : " items", " left out or changed"});
}
std::string public_key_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to load public key ", quote_path(path), ": ", error});
}
std::string not_verified(std::string_view failure) { return cat({"verification failed: ", failure}); }
std::string dump_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to dump ", quote_path(path), ": ", error});
}
constexpr std::string_view kNoSource = "no description given: pass a JSON_PATH or --template <PATH>";
constexpr std::string_view kBothSources = "JSON_PATH and --template cannot be used together";
constexpr std::string_view kVarNeedsTemplate = "--var requires --template";
constexpr std::string_view kVarsFileNeedsTemplate = "--vars-file requires --template";
constexpr std::string_view kJsonAndStdout = "--json and --output - both write to standard output: choose one";
std::string build_context_failed(std::string_view error) { return cat({"failed to build template context: ", error}); }
std::string render_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to render template ", quote_path(path), ": ", error});
}
// A single error reads "the description was refused: 1 error (nothing was written)".
std::string refused(std::size_t errors) {
    return cat({"the description was refused: ", std::to_string(errors), errors == 1 ? " error" : " errors",
                " (nothing was written)"});
}
std::string built(std::string_view where, std::size_t size, std::string_view digest) {
    return cat({"Wrote ", where, " (", std::to_string(size), " bytes), manifest digest sha256 ", digest});
}
}  // namespace text

// ---------------------------------------------------------------------------------------------
// Streams.

std::expected<void, std::string> out_bytes(std::string_view bytes) {
    // write_all returns an error number, where 0 means every byte was written. Any other value
    // becomes the message, and the command exits with 1.
    if (const int error_number = write_all(STDOUT_FILENO, bytes); error_number != 0)
        return std::unexpected(text::stdout_failed(io_error_text(error_number)));
    return {};
}

void diag(std::string_view line) { mervel::cli::diag(line); }

void print_findings(const Findings& findings) {
    // Findings go to standard error one line each, in the order build or lint produced them.
    for (const Finding& finding : findings) diag(line_of(finding));
}

// The report is one line of compact JSON with a final newline.
std::string pretty_report(const json::Value& report) { return json::write_compact(report) + "\n"; }

// ---------------------------------------------------------------------------------------------
// Parsed arguments.

struct Source {
    std::string json_path;
    std::string template_path;
    std::string vars_file;
    std::vector<std::string> vars;
};

// One struct serves every subcommand. CLI11 writes into its fields during parsing, so it must
// outlive the App that command() returns. tbs and attach share sign_envelope, alg and sign_output.
struct Parsed {
    Source source;
    std::vector<std::string> keys;
    std::vector<std::string> pkcs11;
    std::vector<std::string> kids;
    // This is empty after parsing. run fills it from the parse order before build_command reads
    // it.
    std::vector<SignerSource> signers;     // keys and URIs in the order given, with their kids
    bool esp = false;
    std::string output;
    bool hex = false;
    bool json = false;
    bool compat = false;
    bool sever = false;
    // Lint has its own Source, so its options do not mix with build's even though their names are
    // the same.
    Source lint_source;                    // lint (its JSON_PATH is the INPUT)
    bool lint_json = false;
    std::string decompile_input;           // decompile
    std::string decompile_output;
    bool decompile_json = false;
    std::string envelope;                  // verify
    std::vector<std::string> public_keys;  // verify
    std::string file;                      // dump
    std::string sign_envelope;             // tbs and attach
    std::string alg;
    bool digest = false;
    std::string sign_output;
    std::string signature;
    std::string signer_key;
    std::string attach_kid;
};

void add_source(CLI::App& command, Source& source) {
    // JSON_PATH is positional and --template is an option. Which of them was given is decided
    // later from their counts, not from their values.
    command.add_option("JSON_PATH", source.json_path, std::string(kJsonPathHelp))->type_name("JSON_PATH");
    command.add_option("--template", source.template_path, std::string(kTemplateHelp))->type_name("PATH");
    command.add_option("--vars-file", source.vars_file, std::string(kVarsFileHelp))->type_name("PATH");
    command.add_option("--var", source.vars, std::string(kVarHelp))->type_name("KEY=VALUE");
}

std::unique_ptr<CLI::App> command(Parsed& parsed) {
    auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kName));
    // The help layout gets the version, the usage block and the long text, so --help output
    // follows `mervel`.
    mervel::cli::apply_help_layout(*app, {kName, mervel::version, kUsage, kLongAboutMore});
    // Exactly one subcommand is required. With none given, parsing throws RequiredError, which run
    // turns into its own message.
    app->require_subcommand(1, 1);

    CLI::App* build = app->add_subcommand("build", std::string(kBuildAbout));
    add_source(*build, parsed.source);
    build->add_option("-k,--key", parsed.keys, std::string(kSignKeyHelp))->type_name("PEM_FILE");
    build->add_option("--pkcs11", parsed.pkcs11, std::string(kPkcs11Help))->type_name("URI");
    build->add_option("--kid", parsed.kids, std::string(kKidHelp))->type_name("KID");
    build->add_flag("--esp", parsed.esp, std::string(kEspHelp));
    build->add_option("-o,--output", parsed.output, std::string(kOutputHelp))->type_name("FILE");
    build->add_flag("--hex", parsed.hex, std::string(kHexHelp));
    build->add_flag("--json", parsed.json, std::string(kBuildJsonHelp));
    build->add_flag("--compat", parsed.compat, std::string(kCompatHelp));
    build->add_flag("--sever", parsed.sever, std::string(kSeverHelp));

    CLI::App* lint = app->add_subcommand("lint", std::string(kLintAbout));
    // Lint binds its positional INPUT to lint_source.json_path, so check_lint_source counts
    // "INPUT" and not "JSON_PATH".
    lint->add_option("INPUT", parsed.lint_source.json_path, std::string(kLintInputHelp))->type_name("INPUT");
    lint->add_option("--template", parsed.lint_source.template_path, std::string(kTemplateHelp))->type_name("PATH");
    lint->add_option("--vars-file", parsed.lint_source.vars_file, std::string(kVarsFileHelp))->type_name("PATH");
    lint->add_option("--var", parsed.lint_source.vars, std::string(kVarHelp))->type_name("KEY=VALUE");
    lint->add_flag("--json", parsed.lint_json, std::string(kLintJsonHelp));

    CLI::App* decompile = app->add_subcommand("decompile", std::string(kDecompileAbout));
    // Required options are enforced by CLI11, while empty values are rejected later in run with
    // the layout's wording.
    decompile->add_option("FILE", parsed.decompile_input, std::string(kFileHelp))->required()->type_name("FILE");
    decompile->add_option("-o,--output", parsed.decompile_output, std::string(kDecompileOutputHelp))->type_name("FILE");
    decompile->add_flag("--json", parsed.decompile_json, std::string(kDecompileJsonHelp));

    CLI::App* tbs = app->add_subcommand("tbs", std::string(kTbsAbout));
    tbs->add_option("ENVELOPE", parsed.sign_envelope, std::string(kEnvelopeHelp))->required()->type_name("ENVELOPE");
    tbs->add_option("--alg", parsed.alg, std::string(kAlgHelp))->required()->type_name("ALG");
    tbs->add_flag("--digest", parsed.digest, std::string(kDigestHelp));
    tbs->add_option("-o,--output", parsed.sign_output, std::string(kTbsOutputHelp))->type_name("FILE");

    CLI::App* attach = app->add_subcommand("attach", std::string(kAttachAbout));
    attach->add_option("ENVELOPE", parsed.sign_envelope, std::string(kEnvelopeHelp))->required()->type_name("ENVELOPE");
    attach->add_option("--alg", parsed.alg, std::string(kAlgHelp))->required()->type_name("ALG");
    attach->add_option("--signature", parsed.signature, std::string(kSignatureHelp))->required()->type_name("FILE");
    attach->add_option("--public-key", parsed.signer_key, std::string(kAttachKeyHelp))->required()->type_name("PEM_FILE");
    attach->add_option("--kid", parsed.attach_kid, std::string(kAttachKidHelp))->type_name("KID");
    attach->add_option("-o,--output", parsed.sign_output, std::string(kOutputHelp))->type_name("FILE");

    CLI::App* verify = app->add_subcommand("verify", std::string(kVerifyAbout));
    verify->add_option("ENVELOPE", parsed.envelope, std::string(kEnvelopeHelp))->required()->type_name("ENVELOPE");
    verify->add_option("-k,--key", parsed.public_keys, std::string(kPublicKeyHelp))->required()->type_name("PEM_FILE");

    CLI::App* dump = app->add_subcommand("dump", std::string(kDumpAbout));
    dump->add_option("FILE", parsed.file, std::string(kFileHelp))->required()->type_name("FILE");
    return app;
}

// app.exit writes help, version or the error text into the two streams and returns CLI11's code.
// Code 0, as for --help, stays 0, and every other code becomes the usage exit code 2.
int report_parse_result(const CLI::App& app, const CLI::ParseError& error) {
    std::ostringstream out_text;
    std::ostringstream err_text;
    const int code = app.exit(error, out_text, err_text);
    mervel::cli::write_stdout_block(out_text.str());
    mervel::cli::write_stderr_block(err_text.str());
    return code == 0 ? 0 : 2;
}

// A usage error in the words of the layout; exit code 2.
struct Usage {
    std::string message;
};

std::optional<Usage> check_lint_source(const CLI::App& command, const Source& source) {
    // Counts tell an option that was given empty apart from one that was not given. Values alone
    // could not, since both would be empty strings.
    const bool has_input = command.count("INPUT") != 0;
    const bool has_template = command.count("--template") != 0;
    // The checks run in this order: both inputs, then --var without a template, then --vars-file
    // without one, then no input at all. The first check that fails gives the message.
    if (has_input && has_template) return Usage{std::string(text::kBothLintInputs)};
    if (!has_template) {
        if (!source.vars.empty()) return Usage{std::string(text::kVarNeedsTemplate)};
        if (command.count("--vars-file") != 0) return Usage{std::string(text::kVarsFileNeedsTemplate)};
        if (!has_input) return Usage{std::string(text::kNoLintInput)};
    }
    // An INPUT given as '' gets the empty-value message for "<INPUT>".
    if (has_input && source.json_path.empty()) return Usage{text::empty_value("<INPUT>")};
    if (has_template && source.template_path.empty()) return Usage{text::empty_value("--template <PATH>")};
    return std::nullopt;
}

// This has the same order of checks as check_source for lint, but for build's JSON_PATH.
std::optional<Usage> check_source(const CLI::App& command, const Source& source) {
    const bool has_json = command.count("JSON_PATH") != 0;
    const bool has_template = command.count("--template") != 0;
    if (has_json && has_template) return Usage{std::string(text::kBothSources)};
    if (!has_template) {
        if (!source.vars.empty()) return Usage{std::string(text::kVarNeedsTemplate)};
        if (command.count("--vars-file") != 0) return Usage{std::string(text::kVarsFileNeedsTemplate)};
        if (!has_json) return Usage{std::string(text::kNoSource)};
    }
    // The name shown picks the field to test: "<JSON_PATH>" starts with '<' and selects json_path,
    // and "--template <PATH>" selects template_path.
    for (const auto& [given, shown] : {std::pair{has_json, "<JSON_PATH>"}, std::pair{has_template, "--template <PATH>"}}) {
        if (given && (shown[0] == '<' ? source.json_path : source.template_path).empty())
            return Usage{text::empty_value(shown)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The work.

std::expected<core::Description, std::string> read_source(const Source& source) {
    // Without a template the description is read from its file. With one, every --var is parsed
    // first, and the first malformed one stops the command before anything is rendered.
    if (source.template_path.empty()) {
        auto content = core::read_description(source.json_path);
        if (!content) return std::unexpected(text::read_failed(source.json_path, content.error()));
        return std::move(*content);
    }
    std::vector<templates::Override> overrides;
    for (const std::string& var : source.vars) {
        auto parsed = templates::parse_var(var);
        if (!parsed) return std::unexpected(text::build_context_failed(parsed.error()));
        overrides.push_back(std::move(*parsed));
    }
    std::optional<fs::path> vars_file;
    // An empty --vars-file value means no file, because check_source does not reject it.
    if (!source.vars_file.empty()) vars_file = source.vars_file;
    auto rendered = core::render_description(source.template_path, vars_file, overrides);
    if (!rendered) {
        const std::string error = rendered.error().error.to_string();
        // A failure while building the variables gets the context message. Every other failure is
        // a render failure of the template path.
        if (rendered.error().stage == core::RenderFailure::Stage::Context)
            return std::unexpected(text::build_context_failed(error));
        return std::unexpected(text::render_failed(source.template_path, error));
    }
    return std::move(*rendered);
}

// The exit code of a finished command: 0, or 1 with the failure line printed.
int finish(const std::expected<int, std::string>& done) {
    // The failure is printed as one error line on standard error, and the exit code is 1 whatever
    // the message.
    if (!done) {
        diag(text::error_line(done.error()));
        return 1;
    }
    return *done;
}

// Signers are opened only after the description was read, so an unreadable description fails
// before any key file or token is touched.
std::expected<int, std::string> build_command(const Parsed& parsed) {
    auto description = read_source(parsed.source);
    if (!description) return std::unexpected(description.error());

    auto opened = Signers::open(parsed.signers, parsed.esp);
    if (!opened) return std::unexpected(opened.error());
    // list() gives the signer pointers in the order of parsed.signers, and kind(i) and shown(i)
    // below are indexed the same way.
    const auto signers = opened->list();

    // Relative payload paths resolve against the folder of the description or template:
    // "conf/m.json" gives base "conf", and a bare "m.json" gives an empty base, which reads files
    // relative to the current directory.
    const fs::path named = parsed.source.template_path.empty() ? fs::path(parsed.source.json_path)
                                                                : fs::path(parsed.source.template_path);
    const Built built =
        build(*description, signers, BuildOptions{.compat = parsed.compat, .sever = parsed.sever, .base = named.parent_path()});
    const bool refused = !built.envelope.has_value();
    const std::string digest = crypto::to_hex(built.digest);

    std::string encoded;
    if (built.envelope) {
        // With --hex the text has a newline at the end, and without it the bytes are the raw CBOR.
        encoded = parsed.hex ? crypto::to_hex(*built.envelope) + "\n"
                             : std::string(reinterpret_cast<const char*>(built.envelope->data()), built.envelope->size());
        // The file is written before the report and findings are printed, so a write failure ends
        // the command with exit 1 and prints neither.
        if (!parsed.output.empty() && parsed.output != "-") {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
            if (auto written = mervel::cli::write_file(parsed.output, std::span(bytes, encoded.size())); !written)
                return std::unexpected(written.error());
        }
    }

    // In JSON mode the report is printed even when refused, with exit code 1. Findings appear only
    // inside the report, not on standard error.
    if (parsed.json) {
        json::Array signer_list;
        for (std::size_t i = 0; i < signers.size(); ++i) {
            const char* algorithm = suit::name_of(suit::cose_algorithms, signers[i]->algorithm());
            // Each signer is listed as "key" or "pkcs11" with shown(i). The algorithm name is
            // empty when the id has no name, and "kid" is the hex of the key id bytes.
            json::Object entry{{opened->kind(i) == SignerSource::Kind::KeyFile ? "key" : "pkcs11", opened->shown(i)},
                               {"algorithm", algorithm ? algorithm : ""}};
            if (const auto kid = signers[i]->kid(); !kid.empty()) entry.insert_or_assign("kid", crypto::to_hex(kid));
            signer_list.push_back(std::move(entry));
        }
        json::Object report{{"refused", refused},
                            {"canonical", !parsed.compat},
                            {"findings", to_json(built.findings)},
                            {"signers", std::move(signer_list)}};
        if (!refused) {
            report.insert_or_assign("digest", json::Object{{"algorithm", "sha256"}, {"value", digest}});
            report.insert_or_assign("manifest-size", static_cast<std::uint64_t>(built.manifest_size));
            report.insert_or_assign("size", static_cast<std::uint64_t>(built.envelope->size()));
            // "output" is null without -o, and only then is the envelope included as hex. --json
            // together with "-o -" was already refused in run.
            report.insert_or_assign("output", parsed.output.empty() ? json::Value() : json::Value(parsed.output));
            if (parsed.output.empty()) report.insert_or_assign("envelope", crypto::to_hex(*built.envelope));
        }
        if (auto printed = out_bytes(pretty_report(report)); !printed) return std::unexpected(printed.error());
        return refused ? 1 : 0;
    }

    print_findings(built.findings);
    if (refused) {
        // A refusal must carry at least one Error finding. Otherwise the command reports an
        // internal error rather than a count of zero.
        if (!has_errors(built.findings)) return std::unexpected("internal error: refused without a finding");
        return std::unexpected(text::refused(count(built.findings, Severity::Error)));
    }
    // Without -o the envelope goes to standard output as hex whether or not --hex was given. With
    // "-" the prepared text goes there instead, and a file was already written above.
    if (parsed.output.empty()) {
        if (auto printed = out_bytes(crypto::to_hex(*built.envelope) + "\n"); !printed) return std::unexpected(printed.error());
    } else if (parsed.output == "-") {
        if (auto printed = out_bytes(encoded); !printed) return std::unexpected(printed.error());
    }
    const std::string where = parsed.output.empty() || parsed.output == "-" ? std::string("standard output")
                                                                             : quote_path(parsed.output);
    // The summary line goes to standard error, so standard output holds only the envelope.
    diag(text::built(where, built.envelope->size(), digest));
    return 0;
}

// The bytes of a file read with read_file.
std::span<const std::uint8_t> bytes_of(const std::string& content) {
    // The span views the string's bytes and is valid only while `content` lives.
    return {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()};
}

std::expected<int, std::string> lint_command(const Parsed& parsed) {
    const Source& source = parsed.lint_source;
    Findings findings;
    std::string kind = "description";
    // A template is rendered and linted as a description. A failed render is a command failure,
    // not a finding.
    if (!source.template_path.empty()) {
        auto description = read_source(source);
        if (!description) return std::unexpected(description.error());
        // Lint replaces the findings. When the text is not JSON, the "invalid-json" finding that
        // description_value added stays as the only one.
        if (auto value = description_value(*description, findings)) findings = lint(*value);
    } else {
        auto content = read_file(source.json_path);
        if (!content) return std::unexpected(text::read_failed(source.json_path, content.error()));
        // JSON is a description; anything else is read as CBOR, binary or hex.
        const auto first = content->find_first_not_of(" \t\r\n");
        // The first non-space character decides the kind: '{', '[' or '"' means JSON. Anything
        // else, such as hex text starting "d8" or binary CBOR, is checked as an envelope.
        if (first != std::string::npos && ((*content)[first] == '{' || (*content)[first] == '[' || (*content)[first] == '"')) {
            core::Description description;
            description.text = *content;
            if (auto value = description_value(description, findings)) findings = lint(*value);
        } else {
            kind = "envelope";
            // binary_or_hex lets hex text and raw CBOR go through the same envelope check.
            auto checked = lint_envelope(inspect::binary_or_hex(bytes_of(*content)));
            if (!checked) return std::unexpected(text::lint_failed(source.json_path, checked.error()));
            findings = std::move(*checked);
        }
    }
    const std::size_t errors = count(findings, Severity::Error);
    const std::size_t warnings = count(findings, Severity::Warning);
    const std::size_t notes = count(findings, Severity::Note);
    std::string printed;
    if (parsed.lint_json) {
        printed = pretty_report(json::Object{{"input", kind},
                                             {"findings", to_json(findings)},
                                             {"errors", static_cast<std::uint64_t>(errors)},
                                             {"warnings", static_cast<std::uint64_t>(warnings)},
                                             {"notes", static_cast<std::uint64_t>(notes)}});
    } else {
        // Lint prints its findings on standard output, unlike build, which prints them on standard
        // error. Only the summary line goes to standard error.
        for (const Finding& finding : findings) printed += line_of(finding) + "\n";
    }
    if (auto written = out_bytes(printed); !written) return std::unexpected(written.error());
    if (!parsed.lint_json) diag(text::lint_summary(errors, warnings, notes));
    // Warnings also fail the check, so exit 1 comes from any error or warning. Notes alone give 0.
    return errors + warnings == 0 ? 0 : 1;
}

std::expected<int, std::string> decompile_command(const Parsed& parsed) {
    auto content = read_file(parsed.decompile_input);
    if (!content) return std::unexpected(text::read_failed(parsed.decompile_input, content.error()));
    auto decompiled = decompile(inspect::binary_or_hex(bytes_of(*content)));
    if (!decompiled) return std::unexpected(text::decompile_failed(parsed.decompile_input, decompiled.error()));
    // The description text is made once and used both for the file and for standard output.
    const std::string description = pretty(decompiled->description);
    const bool to_file = !parsed.decompile_output.empty() && parsed.decompile_output != "-";
    if (to_file) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(description.data());
        if (auto written = mervel::cli::write_file(parsed.decompile_output, std::span(bytes, description.size())); !written)
            return std::unexpected(written.error());
    }
    // The JSON report carries the description even when it was also written to a file. "output"
    // holds the path, or null without a file.
    if (parsed.decompile_json) {
        json::Object report{{"description", decompiled->description},
                            {"exact", decompiled->exact},
                            {"rebuilds", decompiled->rebuilds},
                            {"lost", to_json(decompiled->lost)}};
        report.insert_or_assign("output", to_file ? json::Value(parsed.decompile_output) : json::Value());
        if (auto printed = out_bytes(pretty_report(report)); !printed) return std::unexpected(printed.error());
        // The report is printed whether or not anything was lost, and lossy output still exits
        // with 0.
        return 0;
    }
    for (const Finding& finding : decompiled->lost) diag(line_of(finding));
    if (!to_file) {
        if (auto printed = out_bytes(description); !printed) return std::unexpected(printed.error());
    }
    // Only Warning findings count as lost items. Other severities among `lost` are printed above
    // but not counted.
    const std::size_t lost = count(decompiled->lost, Severity::Warning);
    if (lost != 0) diag(text::decompiled_lossy(lost));
    return 0;
}

// Where `data` goes: a file, standard output ("-"), or standard output as hex (no -o); the place for
// the summary line.
std::expected<std::string, std::string> write_output(const std::string& output, std::span<const std::uint8_t> data) {
    // Without -o the data is printed as hex with a newline. With "-" it goes raw to standard
    // output, and otherwise it is written to the file. The return value is the place that the
    // summary line names.
    if (output.empty()) {
        if (auto printed = out_bytes(crypto::to_hex(data) + "\n"); !printed) return std::unexpected(printed.error());
        return std::string("standard output");
    }
    if (output == "-") {
        if (auto printed = out_bytes({reinterpret_cast<const char*>(data.data()), data.size()}); !printed)
            return std::unexpected(printed.error());
        return std::string("standard output");
    }
    if (auto written = mervel::cli::write_file(output, data); !written) return std::unexpected(written.error());
    return quote_path(output);
}

std::expected<int, std::string> tbs_command(const Parsed& parsed, std::int64_t algorithm) {
    auto content = read_file(parsed.sign_envelope);
    if (!content) return std::unexpected(text::read_failed(parsed.sign_envelope, content.error()));
    // With --digest the bytes are the hash of the Sig_structure rather than the structure itself.
    auto bytes = to_be_signed(inspect::binary_or_hex(bytes_of(*content)), algorithm, parsed.digest);
    if (!bytes) return std::unexpected(text::tbs_failed(parsed.sign_envelope, bytes.error()));
    auto where = write_output(parsed.sign_output, *bytes);
    if (!where) return std::unexpected(where.error());
    // ES256 and ESP256 use SHA-256, and every other accepted algorithm, ES384 and ESP384, uses
    // SHA-384.
    const std::string what = parsed.digest ? std::string(algorithm == suit::cose::es256 || algorithm == suit::cose::esp256
                                                             ? "the SHA-256 of the Sig_structure"
                                                             : "the SHA-384 of the Sig_structure")
                                           : std::string("the Sig_structure");
    diag(text::tbs_written(*where, bytes->size(), what));
    return 0;
}

std::expected<int, std::string> attach_command(const Parsed& parsed, std::int64_t algorithm) {
    auto content = read_file(parsed.sign_envelope);
    if (!content) return std::unexpected(text::read_failed(parsed.sign_envelope, content.error()));
    auto signature = read_file(parsed.signature);
    if (!signature) return std::unexpected(text::read_failed(parsed.signature, signature.error()));
    // The key file is read as a secret because it may be a private key whose public half is used.
    auto pem = crypto::read_secret_file(parsed.signer_key);
    if (!pem) return std::unexpected(text::public_key_failed(parsed.signer_key, pem.error()));
    // The key id is the UTF-8 bytes of --kid as given. Without --kid the span is empty.
    const auto kid = bytes_of(parsed.attach_kid);
    // attach_signature checks the signature against the key before adding the block, so a
    // signature that does not verify ends with no output written.
    auto envelope = attach_signature(inspect::binary_or_hex(bytes_of(*content)), algorithm, bytes_of(*signature),
                                     pem->text(), kid);
    if (!envelope) return std::unexpected(text::attach_failed(parsed.sign_envelope, envelope.error()));
    auto where = write_output(parsed.sign_output, *envelope);
    if (!where) return std::unexpected(where.error());
    diag(text::attached(*where, envelope->size(), suit::name_of(suit::cose_algorithms, algorithm)));
    return 0;
}

std::expected<int, std::string> verify_command(const Parsed& parsed) {
    // Every key file is loaded before the envelope is read, and the first key that fails to load
    // stops the command.
    std::vector<crypto::PublicKey> keys;
    for (const std::string& key_path : parsed.public_keys) {
        // A key file may hold a private key (its public half is used): read it as a secret.
        auto pem = crypto::read_secret_file(key_path);
        if (!pem) return std::unexpected(text::public_key_failed(key_path, pem.error()));
        auto key = crypto::PublicKey::from_pem(pem->text());
        if (!key) return std::unexpected(text::public_key_failed(key_path, key.error().to_string()));
        keys.push_back(std::move(*key));
    }
    auto content = read_file(parsed.envelope);
    if (!content) return std::unexpected(text::read_failed(parsed.envelope, content.error()));
    // The report lines and the severable-member lines are collected and printed before the result
    // is decided, so they appear even when verification fails.
    const inspect::Report report = inspect::verify(inspect::binary_or_hex(bytes_of(*content)), keys);
    std::string lines;
    for (const std::string& line : report.lines()) lines += line + "\n";
    std::string mismatch;
    // The file is decoded from hex or binary again here, and each severable member found adds one
    // line saying whether its digest matches.
    for (const SeveredMember& member : severed_members(inspect::binary_or_hex(bytes_of(*content)))) {
        lines += "severable member " + std::to_string(member.key) + " (" + member.name + "): digest " +
                 (member.matches ? "matches" : "does not match") + "\n";
        // Only the first mismatching member is named in the failure message.
        if (!member.matches && mismatch.empty())
            mismatch = "severable member " + std::to_string(member.key) + " (" + member.name + ") does not match its digest";
    }
    if (auto printed = out_bytes(lines); !printed) return std::unexpected(printed.error());
    // A failure of the report takes precedence over a severable mismatch. Either way the exit code
    // is 1.
    if (!report.ok()) return std::unexpected(text::not_verified(report.failure()));
    if (!mismatch.empty()) return std::unexpected(text::not_verified(mismatch));
    return 0;
}

std::expected<int, std::string> dump_command(const Parsed& parsed) {
    auto content = read_file(parsed.file);
    if (!content) return std::unexpected(text::read_failed(parsed.file, content.error()));
    // dump returns the whole diagnostic text, and it is written to standard output in one piece.
    auto shown = inspect::dump(inspect::binary_or_hex(bytes_of(*content)));
    if (!shown) return std::unexpected(text::dump_failed(parsed.file, shown.error()));
    if (auto printed = out_bytes(*shown); !printed) return std::unexpected(printed.error());
    return 0;
}

}  // namespace

int run(std::vector<std::string> arguments) {
    try {
        // The first argument is the program name and is removed. The subcommand word then comes
        // first.
        if (!arguments.empty()) arguments.erase(arguments.begin());
        // CLI11 reads "--key=" as "--key" waiting for the next argument; an empty value is meant.
        for (std::size_t i = 0; i < arguments.size() && arguments[i] != "--"; ++i) {
            if (arguments[i] == "--key=") {
                arguments[i] = "--key";
                arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
            }
        }
        // CLI11's vector overload of parse takes its arguments in reverse order.
        std::reverse(arguments.begin(), arguments.end());  // CLI11 takes the list last-first
        Parsed parsed;
        const auto app = command(parsed);
        try {
            app->parse(std::move(arguments));
        } catch (const CLI::RequiredError& error) {
            // With a subcommand chosen, this is a missing required option and is reported as is.
            // With none chosen, the first leftover word, if any, is named as an unknown command.
            if (!app->get_subcommands().empty()) return report_parse_result(*app, error);
            const auto rest = app->remaining();
            const std::string message = rest.empty() ? std::string(text::kNoCommand) : text::unknown_command(rest.front());
            return report_parse_result(*app, CLI::RequiredError(message, CLI::ExitCodes::RequiredError));
        } catch (const CLI::ParseError& error) {
            return report_parse_result(*app, error);
        }
        const CLI::App* chosen = app->get_subcommands().front();
        const std::string name = chosen->get_name();
        // Usage faults found after parsing go through the same exit path as parse errors and exit
        // with code 2.
        const auto usage = [&](std::string message) {
            return report_parse_result(*app, CLI::ValidationError(std::move(message)));
        };
        if (name == "build") {
            if (auto fault = check_source(*chosen, parsed.source)) return usage(fault->message);
            if (parsed.json && parsed.output == "-") return usage(std::string(text::kJsonAndStdout));
            // Empty --key and --pkcs11 values are checked here before the signer list is built, so
            // every entry in parsed.signers has a path or URI.
            for (const std::string& key : parsed.keys)
                if (key.empty()) return usage(text::empty_value("--key <PEM_FILE>"));
            for (const std::string& uri : parsed.pkcs11)
                if (uri.empty()) return usage(text::empty_value("--pkcs11 <URI>"));
            if (chosen->count("--output") != 0 && parsed.output.empty()) return usage(text::empty_value("--output <FILE>"));
            // The signers in the order given; a --kid belongs to the signer before it.
            std::size_t next_key = 0, next_uri = 0, next_kid = 0;
            std::vector<bool> has_kid;
            // parse_order lists one entry for each occurrence, in command-line order. The three
            // counters walk the value vectors in step, so "-k a.pem --kid A --pkcs11 U" gives
            // a.pem with kid "A" and then U with no kid.
            for (const CLI::Option* option : chosen->parse_order()) {
                const std::string option_name = option->get_name();
                if (option_name == "--key" || option_name == "-k") {
                    parsed.signers.push_back({SignerSource::Kind::KeyFile, parsed.keys[next_key++], {}});
                    has_kid.push_back(false);
                } else if (option_name == "--pkcs11") {
                    parsed.signers.push_back({SignerSource::Kind::Pkcs11, parsed.pkcs11[next_uri++], {}});
                    has_kid.push_back(false);
                } else if (option_name == "--kid") {
                    if (parsed.signers.empty()) return usage(std::string(text::kKidFirst));
                    if (has_kid.back()) return usage(std::string(text::kTwoKids));
                    const std::string& kid = parsed.kids[next_kid++];
                    if (kid.empty()) return usage(text::empty_value("--kid <KID>"));
                    parsed.signers.back().kid.assign(kid.begin(), kid.end());
                    has_kid.back() = true;
                }
            }
            // The wipes run after build_command on success and failure alike, because finish
            // returns a code instead of returning early.
            const int code = finish(build_command(parsed));
            for (std::string& uri : parsed.pkcs11) crypto::wipe(uri);  // they may hold a PIN
            // These are copies of the same URIs and key paths, so they are wiped as well.
            for (SignerSource& source : parsed.signers) crypto::wipe(source.source);
            return code;
        }
        if (name == "lint") {
            if (auto fault = check_lint_source(*chosen, parsed.lint_source)) return usage(fault->message);
            return finish(lint_command(parsed));
        }
        if (name == "decompile") {
            if (parsed.decompile_input.empty()) return usage(text::empty_value("<FILE>"));
            if (chosen->count("--output") != 0 && parsed.decompile_output.empty())
                return usage(text::empty_value("--output <FILE>"));
            if (parsed.decompile_json && parsed.decompile_output == "-")
                return usage(std::string(text::kJsonAndStdout));
            return finish(decompile_command(parsed));
        }
        if (name == "tbs" || name == "attach") {
            if (parsed.sign_envelope.empty()) return usage(text::empty_value("<ENVELOPE>"));
            if (chosen->count("--output") != 0 && parsed.sign_output.empty())
                return usage(text::empty_value("--output <FILE>"));
            // The algorithm name is checked before any file is read, and an unknown name is a
            // usage error with exit code 2.
            const auto algorithm = signing_algorithm(parsed.alg);
            if (!algorithm) return usage(text::unknown_algorithm(parsed.alg));
            if (name == "tbs") return finish(tbs_command(parsed, *algorithm));
            // These checks come after tbs is dispatched because only attach takes --signature,
            // --public-key and --kid.
            if (parsed.signature.empty()) return usage(text::empty_value("--signature <FILE>"));
            if (parsed.signer_key.empty()) return usage(text::empty_value("--public-key <PEM_FILE>"));
            if (chosen->count("--kid") != 0 && parsed.attach_kid.empty()) return usage(text::empty_value("--kid <KID>"));
            return finish(attach_command(parsed, *algorithm));
        }
        if (name == "verify") {
            if (parsed.envelope.empty()) return usage(text::empty_value("<ENVELOPE>"));
            // Required --key values can still be given empty, so each one is checked here.
            for (const std::string& key : parsed.public_keys)
                if (key.empty()) return usage(text::empty_value("--key <PEM_FILE>"));
            return finish(verify_command(parsed));
        }
        if (name == "dump") {
            if (parsed.file.empty()) return usage(text::empty_value("<FILE>"));
            return finish(dump_command(parsed));
        }
        // Only reached if CLI11 picked a subcommand that none of the branches above handles.
        return usage(text::unknown_command(name));
    } catch (const std::exception& fault) {
        // Any exception, whether thrown by CLI11 outside the parse or by a command, becomes one
        // internal-fault line on standard error and exit code 1.
        diag(text::error_line(text::internal_fault(fault.what())));
        return 1;
    }
}

}  // namespace mervel::tool::cli
