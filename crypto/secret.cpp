// Wiping through OPENSSL_cleanse, and the reader of secret files.
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.hpp"

namespace mervel::crypto {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

[[gnu::noinline]] void wipe_stack() noexcept {
    unsigned char area[32768];
    OPENSSL_cleanse(area, sizeof area);
    // Keeps the area (and so the call) from being optimised away.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
    wipe(bytes.data(), bytes.capacity());
    bytes.clear();
}

std::expected<SecretBytes, std::string> read_secret_file(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(io_error_text(errno));
    struct stat info {};
    std::size_t capacity = 4096;
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) capacity = static_cast<std::size_t>(info.st_size) + 1;
    SecretBytes buffer(capacity);
    for (;;) {
        if (buffer.spare().empty()) {
            // Longer than its length said: move to a buffer twice as large; the old one is wiped.
            SecretBytes larger(buffer.capacity() * 2);
            std::memcpy(larger.data(), buffer.data(), buffer.size());
            larger.commit(buffer.size());
            buffer = std::move(larger);
        }
        const auto n = read_some(file.get(), buffer.spare());
        if (!n) return std::unexpected(io_error_text(n.error()));
        if (*n == 0) break;
        buffer.commit(*n);
    }
    if (!is_valid_utf8(buffer.text())) return std::unexpected(std::string(invalid_utf8_text));
    return buffer;
}

}  // namespace mervel::crypto
