// The `mervel` command line: argument grammar (CLI11), checks, the work, output files, streams and
// exit codes (0 success or help/version, 1 failure, 2 usage error). Never ends the process itself.
#pragma once

#include <string>
#include <vector>

namespace mervel::cli {

// arguments[0] is the program name. Writes to file descriptors 1 and 2 directly, one whole line at
// a time under a lock.
int run(std::vector<std::string> arguments);

}  // namespace mervel::cli
