// Whole-file reading and writing with the system's error texts, UTF-8 checking, and the quoted form
// of paths.
#include "io/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervel {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes there are not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
    // Casting to unsigned char keeps bytes of 0x80 and above from turning negative when char is
    // signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // These are the lead-byte patterns 110xxxxx, 1110xxxx and 11110xxx. A lone continuation byte
    // (0x80–0xBF) or a byte of 0xF8 and above falls to the else branch.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3f);
    }
    // minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. F4 90 80 80 gives
    // 0x110000, above the maximum, and ED A0 80 gives the surrogate 0xD800.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    code_point = value;
    return length;
}

}  // namespace

std::string io_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in buffer).
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

bool is_valid_utf8(std::string_view text) {
    char32_t code_point = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i, code_point);
        // The first invalid sequence makes the whole text invalid; an empty text is valid.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> room) {
    for (;;) {
        const ssize_t n = ::read(fd, room.data(), room.size());
        // A result of 0 means the end of the file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

FileDescriptor::~FileDescriptor() {
    // A negative descriptor, such as a failed open, is not closed.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno is read here, right after open, before any other call can change it.
    if (file.get() < 0) return std::unexpected(io_error_text(errno));
    std::string content;
    // A regular file is read into a string of its size: growing by doubling would leave up to twice
    // the file's size allocated, and the old and the new block both live while it grows.
    struct stat status {};
    // Pipes and other non-regular files, and files reporting size 0, get no reservation. The loop
    // below still reads them to the end.
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        content.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const auto n = read_some(file.get(), buffer);
        // A read error drops everything read so far and returns only the error text.
        if (!n) return std::unexpected(io_error_text(n.error()));
        if (*n == 0) break;
        content.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return content;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    // A read error passes through unchanged; the UTF-8 check runs only on content that was read.
    if (content && !is_valid_utf8(*content)) {
        return std::unexpected(std::string(invalid_utf8_text));
    }
    return content;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write drops the bytes already written, and the loop writes the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string quote_path(const std::filesystem::path& path) {
    // On POSIX the native form is the path's raw bytes, which need not be UTF-8.
    const std::string& text = path.native();
    std::string out = "\"";
    char32_t code_point = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i, code_point);
        if (length == 0) {
            char escaped[8];
            // Each byte that does not start a valid sequence is escaped on its own. For example,
            // 0xFF becomes \xFF.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        switch (code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code_point));
                    out += escaped;
                } else {
                    // Other code points are copied as their original bytes.
                    out.append(text, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace mervel
