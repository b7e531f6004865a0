// Output of our command lines: whole lines and blocks on the two standard streams, each written under
// one lock per stream, and output files replaced atomically.
#include "cli/support/output.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/support/texts.hpp"
#include "io/files.hpp"

namespace mervel::cli {
namespace {

namespace fs = std::filesystem;

namespace text {

using texts::cat;
using texts::stdout_failed;

std::string wrote_output(const fs::path& path) { return "Wrote output to: " + quote_path(path); }
std::string create_directory_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to create output directory ", quote_path(path), ": ", error});
}
std::string write_failed(const fs::path& path, std::string_view error) {
    return cat({"failed to write ", quote_path(path), ": ", error});
}
std::string overwrite_input(const fs::path& source, const fs::path& target) {
    return cat({"refusing to overwrite input file ", quote_path(source), " with output ", quote_path(target),
                ": choose another output directory"});
}
}  // namespace text

// Standard streams: whole lines, written with write(2) under one lock per stream.

std::mutex stdout_lock;
std::mutex stderr_lock;

int write_line(int fd, std::mutex& lock, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    const std::lock_guard<std::mutex> guard(lock);
    return write_all(fd, line);
}

// Writes a line that already ends with its line feed; nothing is allocated. 0 or errno.
int write_prepared(int fd, std::mutex& lock, std::string_view line) {
    const std::lock_guard<std::mutex> guard(lock);
    return write_all(fd, line);
}

// Writes a block of parser output (help, version, usage errors: already line-terminated).
void write_block(int fd, std::mutex& lock, std::string_view block) {
    if (block.empty()) return;
    const std::lock_guard<std::mutex> guard(lock);
    (void)write_all(fd, block);
}

int make_directories(const fs::path& directory) {
    const auto is_directory = [&] {
        struct stat info {};
        return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (::mkdir(directory.c_str(), 0777) == 0) return 0;
    int error_number = errno;
    if (error_number == ENOENT) {
        const fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) return error_number;
        if (const int parent_error = make_directories(parent); parent_error != 0) return parent_error;
        if (::mkdir(directory.c_str(), 0777) == 0) return 0;
        error_number = errno;
    }
    if (error_number == EEXIST && is_directory()) return 0;
    return error_number;
}

constexpr std::size_t kSuffixLength = 10;

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 35);
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(kAlphabet[digit(device)]);
    return suffix;
}

// The temporary files of a target: ".{name}.{10 characters}.tmp" beside it.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().native() + "."; }
fs::path directory_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Replaces `target` with `data`: a new file with a random name beside it (O_EXCL, 0666 before the
// umask, or the old file's permission bits), written in full and synced, then renamed over the
// target. On failure the temporary file is removed and the target is left as it was. 0 or errno.
// Nothing allocates once the temporary file exists, so an allocation failure cannot leave it behind.
// The temporary file is locked (flock) from its creation until it is renamed: a process killed in
// between leaves it unlocked, for remove_stale_temporaries to take away.
int replace_file(const fs::path& target, std::span<const std::uint8_t> data) {
    const fs::path directory = directory_of(target);
    const std::string base = temporary_prefix(target);
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory / (base + random_suffix() + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return errno;
            continue;
        }
        (void)::flock(fd, LOCK_EX);  // a file system without locks: nothing is taken away then
        // Found unlocked and removed as stale between its creation and the lock: take another name.
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_nlink == 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return EEXIST;
    // A second descriptor of the same open file keeps the lock after `fd` is closed, until the rename.
    const int lock_fd = ::dup(fd);

    const auto fail = [&](int error_number) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
        return error_number;
    };
    if (lock_fd < 0) return fail(errno);
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (const int error_number = write_all(fd, bytes); error_number != 0) return fail(error_number);
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);  // rwx bits; never set-id bits
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    ::close(lock_fd);
    // Make the rename itself durable; a directory that cannot be synced changes nothing above.
    if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

// Removes the temporary files of `target` that earlier writes left when they were killed before
// their rename: those no process holds locked (see replace_file). Best effort; nothing is allocated
// once the directory is open.
void remove_stale_temporaries(const fs::path& target) {
    const std::string prefix = temporary_prefix(target);
    DIR* const directory = ::opendir(directory_of(target).c_str());
    if (directory == nullptr) return;
    const int directory_fd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kSuffixLength + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp"))
            continue;
        const int fd = ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(directory_fd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(directory);
}

// True when writing `target` would replace the file `source` names (the entry at `target` is the
// same file as `source`, following links in `source` only).
bool is_same_file(const fs::path& source, const fs::path& target) {
    struct stat source_info {};
    struct stat target_info {};
    return ::stat(source.c_str(), &source_info) == 0 && ::lstat(target.c_str(), &target_info) == 0 &&
           source_info.st_dev == target_info.st_dev && source_info.st_ino == target_info.st_ino;
}

// The final component of a path as path iteration sees it: trailing separators and "." components
// skipped; none for a root, "", "." alone, or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}
}  // namespace

void write_stdout_block(std::string_view block) { write_block(STDOUT_FILENO, stdout_lock, block); }
void write_stderr_block(std::string_view block) { write_block(STDERR_FILENO, stderr_lock, block); }

std::expected<void, std::string> out(std::string_view message) {
    if (const int error_number = write_line(STDOUT_FILENO, stdout_lock, message); error_number != 0) {
        return std::unexpected(text::stdout_failed(io_error_text(error_number)));
    }
    return {};
}

void diag(std::string_view message) { (void)write_line(STDERR_FILENO, stderr_lock, message); }

std::string output_file_name(const fs::path& source, std::string_view extension) {
    std::string base = "manifest";
    if (const auto component = final_component(source.native())) {
        std::string_view stem = *component;
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
        if (is_valid_utf8(stem)) base = std::string(stem);
    }
    const std::string suffix = text::cat({".", extension});
    if (base.ends_with(suffix)) return base;
    return base + suffix;
}

std::expected<void, std::string> write_output(const fs::path& directory, const fs::path& source,
                                              std::span<const std::uint8_t> data, std::string_view extension) {
    const fs::path target = directory / output_file_name(source, extension);
    if (is_same_file(source, target)) return std::unexpected(text::overwrite_input(source, target));
    if (const int error_number = make_directories(directory); error_number != 0) {
        return std::unexpected(text::create_directory_failed(directory, io_error_text(error_number)));
    }
    // The line is made first: once the file is replaced, the run can only fail at writing it.
    const std::string line = text::wrote_output(target) + "\n";
    remove_stale_temporaries(target);
    if (const int error_number = replace_file(target, data); error_number != 0) {
        return std::unexpected(text::write_failed(target, io_error_text(error_number)));
    }
    if (const int error_number = write_prepared(STDOUT_FILENO, stdout_lock, line); error_number != 0) {
        return std::unexpected(text::stdout_failed(io_error_text(error_number)));
    }
    return {};
}

std::expected<void, std::string> write_file(const fs::path& target, std::span<const std::uint8_t> data) {
    if (const int error_number = replace_file(target, data); error_number != 0) {
        return std::unexpected(text::write_failed(target, io_error_text(error_number)));
    }
    return {};
}

}  // namespace mervel::cli
