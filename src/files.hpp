// File-system helpers shared by the template module, the command line and the Python module:
// reading whole files as UTF-8 with the system's error texts, and the quoted form of paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mervel {

// The system I/O error text: "{strerror} (os error {errno})", e.g. "No such file or directory (os
// error 2)"; content that is not UTF-8: "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// "{errno text} (os error {errno})" for an errno value.
std::string io_error_text(int error_number);

bool is_valid_utf8(std::string_view text);

// The path between double quotes: `"` and `\` escaped with `\`; \t \r \n; other C0/C1 controls and
// DEL as \u{hex} (lower case, no leading zeros); invalid UTF-8 bytes as \xHH (upper case).
std::string quote_path(const std::filesystem::path& path);

}  // namespace mervel
