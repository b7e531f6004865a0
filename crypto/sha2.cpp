// SHA-2 through nettle: plain functions with no library-wide state, so hashing (all an unsigned
// envelope needs) never initialises OpenSSL.
#include "crypto/sha2.hpp"

#include <nettle/sha2.h>

namespace mervel::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    std::array<std::uint8_t, 32> out{};
    sha256_digest(&ctx, out.size(), out.data());
    return out;
}

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data) {
    sha512_ctx ctx;
    sha384_init(&ctx);
    sha512_update(&ctx, data.size(), data.data());
    std::array<std::uint8_t, 48> out{};
    sha384_digest(&ctx, out.size(), out.data());
    return out;
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, data.size(), data.data());
    std::array<std::uint8_t, 64> out{};
    sha512_digest(&ctx, out.size(), out.data());
    return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

}  // namespace mervel::crypto
