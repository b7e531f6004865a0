// Output shared by our command lines (`mervel`, `mervel-tool`): whole lines and blocks on the
// standard streams (file descriptors 1 and 2, written directly, one lock per stream), and output
// files written beside their source's name and replaced atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mervel::cli {

// Writes `data` to {directory}/{output_file_name(source, extension)}, creating the directory with
// its parents. The file is replaced atomically (temporary file, fsync, rename), so a process killed
// at any moment leaves the old file or the new one, whole; temporary files that killed runs left
// beside the target are removed first. An existing file's permission bits are kept; a symbolic link
// at the target is replaced, not followed. Refuses to replace the source file itself. Prints "Wrote
// output to: {path}" on success.
std::expected<void, std::string> write_output(const std::filesystem::path& directory,
                                              const std::filesystem::path& source,
                                              std::span<const std::uint8_t> data, std::string_view extension);

// Writes `data` to the file `target`, replaced atomically as write_output does (the directory must
// exist). Failure: "failed to write {path}: {error}". Prints nothing.
std::expected<void, std::string> write_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// The output file name for a source path: its stem (final component without the last dot and what
// follows; a leading-dot-only name whole; "manifest" for a root, "..", or a non-UTF-8 stem), then
// "." + extension unless the stem already ends with it.
std::string output_file_name(const std::filesystem::path& source, std::string_view extension);

// One line (message + "\n") to file descriptor 1 / 2, under a per-stream lock.
// Failure of out: "failed to write to stdout: {system error}". Failures of diag are ignored.
std::expected<void, std::string> out(std::string_view message);
void diag(std::string_view message);

// A block of text (help, version, usage errors, reports: already line-terminated) to file descriptor
// 1 / 2 under the stream's lock; failures are ignored.
void write_stdout_block(std::string_view block);
void write_stderr_block(std::string_view block);

}  // namespace mervel::cli
