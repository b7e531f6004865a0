// File-system helpers shared by the template module, the command lines and the Python module:
// reading whole files with the system's error texts, writing all of a buffer to a descriptor, and
// the quoted form of paths.
#pragma once

#include <expected>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mervel {

// The system I/O error text: "{strerror} (os error {errno})", e.g. "No such file or directory (os
// error 2)"; content that is not UTF-8: "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The whole file as bytes, or the system I/O error text (as read_text_file, without the UTF-8 check).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// An open file descriptor (or -1), closed when its owner is left on any path, an exception included.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// One read(2) into `room`, retried after EINTR: the number of bytes read (0 at the end of the file),
// or the errno of the failure.
std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> room);

// Writes all of `data` to `fd`, retrying after EINTR and short writes; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// "{errno text} (os error {errno})" for an errno value.
std::string io_error_text(int error_number);

bool is_valid_utf8(std::string_view text);

// The failure text of a file read as text that is not UTF-8.
inline constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";

// The path between double quotes: `"` and `\` escaped with `\`; \t \r \n; other C0/C1 controls and
// DEL as \u{hex} (lower case, no leading zeros); invalid UTF-8 bytes as \xHH (upper case).
std::string quote_path(const std::filesystem::path& path);

}  // namespace mervel
