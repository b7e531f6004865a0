// The terminate handler of the programs: bad_alloc ends the run with the out-of-memory line.
#include "cli/support/terminate.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <unistd.h>

#include "cli/support/texts.hpp"

namespace mervel::cli {
namespace {

std::terminate_handler previous = nullptr;

[[noreturn]] void on_terminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            // Written directly: the stream lock may be held by the code that was interrupted.
            const std::string_view line = texts::out_of_memory_line;
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            std::_Exit(1);
        } catch (...) {
        }
    }
    if (previous != nullptr) previous();
    std::abort();
}

}  // namespace

void end_out_of_memory_terminations() { previous = std::set_terminate(on_terminate); }

}  // namespace mervel::cli
