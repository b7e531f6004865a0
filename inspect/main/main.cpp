// Entry point of the `mervel-inspect` executable: hands the argument vector to its command line and
// exits with its code.
#include <csignal>
#include <string>
#include <vector>

#include "inspect/cli.hpp"

int main(int argc, char** argv) {
    // A closed pipe on stdout is reported as a write failure instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    return mervel::inspect::cli::run(std::move(arguments));
}
