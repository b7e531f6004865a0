// SHA-2 through OpenSSL's EVP digest interface.
#include "crypto/sha2.hpp"

#include <openssl/evp.h>

#include "crypto/openssl.hpp"

namespace mervel::crypto {
namespace {

// Hashes the whole span in one EVP_Digest call into an N-byte array. N must equal the output size
// of `md`, or the length check sends the call to openssl_failed even when OpenSSL itself
// succeeded.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    detail::require_openssl();
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // One-shot EVP_Digest only fails when OpenSSL runs out of memory.
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != N)
        detail::openssl_failed("digest");
    return out;
}

}  // namespace

// Each wrapper pairs its array size with the matching EVP digest, 32, 48 or 64 bytes, so the
// length check in digest always compares against the right size.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }
std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data) { return digest<48>(EVP_sha384(), data); }
std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) { return digest<64>(EVP_sha512(), data); }

// Each byte becomes its high nibble, then its low one: {0x0a, 0xff} gives "0aff", and an empty
// span gives an empty string.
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
