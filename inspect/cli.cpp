// The `mervel-inspect` command line: the CLI11 definition with its two commands and help screens in
// the layout of `mervel`, reading the input files and keys, and the output lines.
#include "inspect/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <expected>
#include <filesystem>
#include <new>
#include <sstream>
#include <unistd.h>

#include "inspect/diag.hpp"
#include "inspect/input.hpp"
#include "inspect/verify.hpp"
#include "crypto/public_key.hpp"
#include "crypto/secret.hpp"
#include "io/files.hpp"
#include "cli/support/help.hpp"
#include "cli/support/texts.hpp"
#include "cli/support/output.hpp"
#include "mervel/version.hpp"

namespace mervel::inspect::cli {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Texts: the command definition's words and every message.

constexpr std::string_view kName = "mervel-inspect";
constexpr std::string_view kVersion = mervel::version;
constexpr std::string_view kAbout = "Verifies SUIT envelopes and shows them in CBOR diagnostic notation";
constexpr std::string_view kLongAboutMore =
    "verify checks the manifest digest of an envelope and each of its authentication blocks against the "
    "given public keys; dump prints an envelope or a bstr-wrapped manifest with SUIT names as comments. "
    "Input files hold binary CBOR or its hex text.";
constexpr std::string_view kUsage =
    "mervel-inspect verify <ENVELOPE> --key <PEM_FILE>...\n       mervel-inspect dump <FILE>";
constexpr std::string_view kVerifyAbout =
    "Checks the manifest digest and every authentication block of an envelope against public keys";
constexpr std::string_view kDumpAbout =
    "Prints an envelope or a bstr-wrapped manifest in CBOR diagnostic notation, with SUIT names as comments";
constexpr std::string_view kEnvelopeHelp = "Path to the envelope (binary CBOR or hex text)";
constexpr std::string_view kKeyHelp =
    "Path to a PEM public key (P-256 or P-384), or to a private key whose public half is used. Repeatable";
constexpr std::string_view kFileHelp = "Path to the input (binary CBOR or hex text; white space allowed)";

namespace text {
using mervel::cli::texts::cat;
using mervel::cli::texts::empty_value;
using mervel::cli::texts::error_line;
using mervel::cli::texts::internal_fault;
using mervel::cli::texts::read_failed;
using mervel::cli::texts::stdout_failed;
constexpr std::string_view kNoCommand = "a command is required: verify or dump";
std::string unknown_command(std::string_view given) {
    return cat({"unrecognized command '", given, "': expected verify or dump"});
}
std::string key_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to load public key ", quote_path(path), ": ", error});
}
std::string not_verified(std::string_view failure) { return cat({"verification failed: ", failure}); }
std::string dump_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to dump ", quote_path(path), ": ", error});
}
}  // namespace text

// ---------------------------------------------------------------------------------------------
// Streams.

std::expected<void, std::string> out(std::string_view block) {
    if (const int error_number = write_all(STDOUT_FILENO, block); error_number != 0)
        return std::unexpected(text::stdout_failed(io_error_text(error_number)));
    return {};
}

void diag(std::string_view block) { mervel::cli::write_stderr_block(block); }

// ---------------------------------------------------------------------------------------------
// The command definition.

struct Parsed {
    std::string envelope;
    std::vector<std::string> keys;
    std::string file;
};

std::unique_ptr<CLI::App> command(Parsed& parsed) {
    auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kName));
    mervel::cli::apply_help_layout(*app, {kName, kVersion, kUsage, kLongAboutMore});
    app->require_subcommand(1, 1);

    CLI::App* verify = app->add_subcommand("verify", std::string(kVerifyAbout));
    verify->add_option("ENVELOPE", parsed.envelope, std::string(kEnvelopeHelp))
        ->required()
        ->type_name("ENVELOPE");
    verify->add_option("-k,--key", parsed.keys, std::string(kKeyHelp))
        ->required()
        ->type_name("PEM_FILE");

    CLI::App* dump_command = app->add_subcommand("dump", std::string(kDumpAbout));
    dump_command->add_option("FILE", parsed.file, std::string(kFileHelp))
        ->required()
        ->type_name("FILE");
    return app;
}

int report_parse_result(const CLI::App& app, const CLI::ParseError& error) {
    std::ostringstream out_text;
    std::ostringstream err_text;
    const int code = app.exit(error, out_text, err_text);
    mervel::cli::write_stdout_block(out_text.str());
    diag(err_text.str());
    return code == 0 ? 0 : 2;
}

// ---------------------------------------------------------------------------------------------
// The work.

// The bytes of a file read with read_file.
std::span<const std::uint8_t> bytes_of(const std::string& content) {
    return {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()};
}

std::expected<void, std::string> verify_command(const Parsed& parsed) {
    std::vector<crypto::PublicKey> keys;
    for (const std::string& key_path : parsed.keys) {
        // A key file may hold a private key (its public half is used): read it as a secret.
        auto pem = crypto::read_secret_file(key_path);
        if (!pem) return std::unexpected(text::key_failed(key_path, pem.error()));
        auto key = crypto::PublicKey::from_pem(pem->text());
        if (!key) return std::unexpected(text::key_failed(key_path, key.error().to_string()));
        keys.push_back(std::move(*key));
    }
    auto content = read_file(parsed.envelope);
    if (!content) return std::unexpected(text::read_failed(parsed.envelope, content.error()));
    const Report report = verify(binary_or_hex(bytes_of(*content)), keys);
    std::string lines;
    for (const std::string& line : report.lines()) lines += line + "\n";
    if (auto printed = out(lines); !printed) return printed;
    if (!report.ok()) return std::unexpected(text::not_verified(report.failure()));
    return {};
}

std::expected<void, std::string> dump_command(const Parsed& parsed) {
    auto content = read_file(parsed.file);
    if (!content) return std::unexpected(text::read_failed(parsed.file, content.error()));
    auto shown = dump(binary_or_hex(bytes_of(*content)));
    if (!shown) return std::unexpected(text::dump_failed(parsed.file, shown.error()));
    return out(*shown);
}

}  // namespace

int run(std::vector<std::string> arguments) {
    try {
        if (!arguments.empty()) arguments.erase(arguments.begin());
        // CLI11 reads "--key=" as "--key" waiting for the next argument; an empty value is meant.
        for (std::size_t i = 0; i < arguments.size() && arguments[i] != "--"; ++i) {
            if (arguments[i] == "--key=") {
                arguments[i] = "--key";
                arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
            }
        }
        std::reverse(arguments.begin(), arguments.end());  // CLI11 takes the list last-first
        Parsed parsed;
        const auto app = command(parsed);
        try {
            app->parse(std::move(arguments));
        } catch (const CLI::RequiredError& error) {
            // A missing or unknown command, in words that name the two commands.
            if (!app->get_subcommands().empty()) return report_parse_result(*app, error);
            const auto rest = app->remaining();
            const std::string message = rest.empty() ? std::string(text::kNoCommand) : text::unknown_command(rest.front());
            return report_parse_result(*app, CLI::RequiredError(message, CLI::ExitCodes::RequiredError));
        } catch (const CLI::ParseError& error) {
            return report_parse_result(*app, error);
        }
        // CLI11 takes "" as a value given; a path must not be empty.
        std::vector<std::pair<const std::string*, std::string_view>> paths = {{&parsed.envelope, "<ENVELOPE>"},
                                                                              {&parsed.file, "<FILE>"}};
        for (const std::string& key : parsed.keys) paths.emplace_back(&key, "--key <PEM_FILE>");
        for (const auto& [value, shown] : paths) {
            const bool given = shown == "<FILE>" ? app->got_subcommand("dump") : app->got_subcommand("verify");
            if (given && value->empty())
                return report_parse_result(*app, CLI::ValidationError(text::empty_value(shown)));
        }
        const bool verifying = app->got_subcommand("verify");
        auto done = verifying ? verify_command(parsed) : dump_command(parsed);
        if (!done) {
            diag(text::error_line(done.error()) + "\n");
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        diag(mervel::cli::texts::out_of_memory_line);
        return 1;
    } catch (const std::exception& fault) {
        try {
            diag(text::error_line(text::internal_fault(fault.what())) + "\n");
        } catch (const std::bad_alloc&) {
            diag(mervel::cli::texts::out_of_memory_line);
        }
        return 1;
    }
}

}  // namespace mervel::inspect::cli
