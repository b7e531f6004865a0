// The deterministic nonce generator of RFC 6979 §3.2 (HMAC_DRBG steps b to h) for P-256 with
// HMAC-SHA-256 and P-384 with HMAC-SHA-384, on nettle's HMAC: plain structures, no library state, no
// allocation. K, V and the keyed HMAC states are wiped on release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <nettle/hmac.h>

namespace mervel::crypto::detail {

class NonceGenerator {
public:
    // `size` is 32 (HMAC-SHA-256) or 48 (HMAC-SHA-384): qlen = hlen for both curves, so one HMAC
    // output is one candidate. `x_octets` is int2octets(d), `h_octets` bits2octets(hash).
    NonceGenerator(std::size_t size, std::span<const std::uint8_t> x_octets, std::span<const std::uint8_t> h_octets);
    ~NonceGenerator();
    NonceGenerator(const NonceGenerator&) = delete;
    NonceGenerator& operator=(const NonceGenerator&) = delete;

    // Step h: the next candidate T (size bytes), V itself; a later call means the caller rejected it.
    std::span<const std::uint8_t> next();

private:
    static constexpr std::size_t max_size = 48;
    // K := HMAC_K(V || separator || x || h), then the context keyed with the new K.
    void rekey(const std::uint8_t* separator, std::span<const std::uint8_t> x, std::span<const std::uint8_t> h);
    void step_v();  // V := HMAC_K(V)
    std::span<const std::uint8_t> v() const { return {v_.data(), size_}; }

    std::size_t size_;
    std::array<std::uint8_t, max_size> k_{};
    std::array<std::uint8_t, max_size> v_{};
    union {
        hmac_sha256_ctx sha256;
        hmac_sha512_ctx sha384;
    } hmac_;
    bool rejected_ = false;
};

}  // namespace mervel::crypto::detail
