// The `mervel-inspect` command line (CLI11):
//   mervel-inspect verify <ENVELOPE> --key <PEM_FILE>...   prints one line per check; exit 0 only when
//                                                          the digest matches, at least one block
//                                                          verifies and none fails
//   mervel-inspect dump <FILE>                             prints the diagnostic notation
// Input files are binary CBOR or hex text. Exit codes: 0 success or help/version, 1 failure (one
// line "error: {message}" on standard error), 2 usage error. Never ends the process itself.
#pragma once

#include <string>
#include <vector>

namespace mervel::inspect::cli {

// arguments[0] is the program name.
int run(std::vector<std::string> arguments);

}  // namespace mervel::inspect::cli
