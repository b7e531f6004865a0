// The sentences that both command lines (`mervel`, `mervel-tool`) say alike.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "io/files.hpp"

namespace mervel::cli::texts {

inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string result;
    for (std::string_view part : parts) result += part;
    return result;
}

// A path argument given as the empty string.
inline std::string empty_value(std::string_view argument) {
    return cat({"a value is required for '", argument, "' but none was supplied"});
}
inline std::string read_failed(const std::filesystem::path& path, std::string_view error) {
    return cat({"failed to read ", quote_path(path), ": ", error});
}
inline std::string stdout_failed(std::string_view error) { return cat({"failed to write to stdout: ", error}); }
// The one line on standard error of a failed run.
inline std::string error_line(std::string_view message) { return cat({"error: ", message}); }
inline std::string internal_fault(std::string_view what) { return cat({"internal error: ", what}); }
// The line of a run that ran out of memory, whole: written as it is, with nothing to allocate.
inline constexpr std::string_view out_of_memory_line = "error: out of memory\n";

}  // namespace mervel::cli::texts
