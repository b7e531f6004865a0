// The programs' last resort for running out of memory inside a library's noexcept function.
#pragma once

namespace mervel::cli {

// Makes std::terminate called with std::bad_alloc in flight (an allocation that failed inside a
// noexcept function: CLI11's parser copies arguments in some) end the program as running out of
// memory ends it everywhere else: "error: out of memory" on standard error, exit status 1. Any other
// termination goes on to the handler that was installed before. For the programs' main only, since
// it ends the process; a temporary output file it leaves is removed by the next write of the target.
void end_out_of_memory_terminations();

}  // namespace mervel::cli
