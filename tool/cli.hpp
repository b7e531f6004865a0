// The `mervel-tool` command line. Exit codes: 0 success (and help, version), 1 a failure or, for
// lint, findings; 2 a usage error. Never ends the process itself.
#pragma once

#include <string>
#include <vector>

namespace mervel::tool::cli {

// arguments[0] is the program name.
int run(std::vector<std::string> arguments);

}  // namespace mervel::tool::cli
