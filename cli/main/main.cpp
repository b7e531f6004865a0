// Entry point of the `mervel` executable: hands the argument vector to the command line and exits
// with its code.
#include <csignal>
#include <string>
#include <vector>

#include "cli/command.hpp"

int main(int argc, char** argv) {
    // A closed pipe on stdout is reported as a write failure ("failed to write to stdout: ...")
    // instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    return mervel::cli::run(std::move(arguments));
}
