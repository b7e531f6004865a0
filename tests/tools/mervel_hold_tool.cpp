// Test-only: runs the `mervel` command line in-process on its arguments (as the command's own main
// does), then prints "held {exit code}" on standard output and waits until standard input is closed
// before it exits. While it waits, a test reads its memory through /proc/{pid}/mem to check that no
// copy of the signing key survived the run.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/command.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int code = 0;
    {
        std::vector<std::string> arguments(argv, argv + argc);
        code = mervel::cli::run(std::move(arguments));
    }
    const std::string line = "held " + std::to_string(code) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return code;
}
