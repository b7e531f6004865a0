// Entry point of the `mervel-tool` executable: hands the argument vector to its command line and
// exits with its code.
#include <csignal>
#include <string>
#include <vector>

#include "tool/cli.hpp"

int main(int argc, char** argv) {
    // A closed pipe on stdout is reported as a write failure instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    return mervel::tool::cli::run(std::move(arguments));
}
