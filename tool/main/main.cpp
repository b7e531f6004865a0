// Entry point of the `mervel-tool` executable: hands the argument vector to its command line and
// exits with its code.
#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "cli/support/output.hpp"
#include "cli/support/terminate.hpp"
#include "cli/support/texts.hpp"
#include "tool/cli.hpp"

int main(int argc, char** argv) {
    // A closed pipe on stdout is reported as a write failure instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    mervel::cli::end_out_of_memory_terminations();
    // OpenSSL is set up when a run first needs it (signing, verifying); if memory runs out there,
    // the run ends with "error: out of memory".
    std::vector<std::string> arguments;
    try {
        arguments.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        mervel::cli::write_stderr_block(mervel::cli::texts::out_of_memory_line);
        return 1;
    }
    return mervel::tool::cli::run(std::move(arguments));
}
