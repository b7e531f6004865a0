// The `mervel` command line: argument grammar (CLI11), checks, the work, output files, streams and
// exit codes (0 success or help/version, 1 failure, 2 usage error). Never ends the process itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/support/output.hpp"
#include "template/template.hpp"

namespace CLI {
class App;
}

namespace mervel::cli {

// One parsed command line. Paths are the operating system's byte strings (not necessarily UTF-8).
struct Cli {
    std::optional<std::filesystem::path> json_path;      // positional JSON_PATH
    std::optional<std::filesystem::path> template_path;  // --template
    std::vector<templates::Override> vars;               // every --var, in command-line order
    std::optional<std::filesystem::path> vars_file;      // --vars-file
    bool render_only = false;                            // --render-only
    std::optional<std::filesystem::path> key_path;       // -k, --key
    std::optional<std::filesystem::path> output;         // -o, --output

    // The command definition (name, version, help texts, arguments and their rules), built afresh.
    static std::unique_ptr<CLI::App> command();
    // Reads an App from command() after a successful parse. Cannot fail for a command line that
    // parser accepted; the failure text is then reported like a parser error.
    static std::expected<Cli, std::string> from_parsed(const CLI::App& app);
};

// arguments[0] is the program name. Writes to file descriptors 1 and 2 directly, one whole line at
// a time under a lock.
int run(std::vector<std::string> arguments);

// The work for a checked command line (template_path or json_path present). Failure: the message
// that run() prints as "error: {message}" (exit code 1).
std::expected<void, std::string> execute(Cli cli);

}  // namespace mervel::cli
