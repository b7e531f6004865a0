// RFC 6979 §3.2 nonces on nettle's HMAC-SHA-256 / HMAC-SHA-384.
#include "crypto/rfc6979.hpp"

#include "crypto/secret.hpp"

namespace mervel::crypto::detail {

NonceGenerator::NonceGenerator(std::size_t size, std::span<const std::uint8_t> x_octets,
                               std::span<const std::uint8_t> h_octets)
    : size_(size) {
    static constexpr std::uint8_t zero = 0x00, one = 0x01;
    v_.fill(0x01);                   // b
    k_.fill(0x00);                   // c
    if (size_ == 32)
        hmac_sha256_set_key(&hmac_.sha256, size_, k_.data());
    else
        hmac_sha384_set_key(&hmac_.sha384, size_, k_.data());
    rekey(&zero, x_octets, h_octets);  // d
    step_v();                        // e
    rekey(&one, x_octets, h_octets);   // f
    step_v();                        // g
}

NonceGenerator::~NonceGenerator() {
    wipe(k_.data(), k_.size());
    wipe(v_.data(), v_.size());
    wipe(&hmac_, sizeof hmac_);
}

// The context is always keyed with the current K: computes the new K and keys the context with it.
void NonceGenerator::rekey(const std::uint8_t* separator, std::span<const std::uint8_t> x,
                           std::span<const std::uint8_t> h) {
    if (size_ == 32) {
        hmac_sha256_update(&hmac_.sha256, size_, v_.data());
        hmac_sha256_update(&hmac_.sha256, 1, separator);
        hmac_sha256_update(&hmac_.sha256, x.size(), x.data());
        hmac_sha256_update(&hmac_.sha256, h.size(), h.data());
        hmac_sha256_digest(&hmac_.sha256, size_, k_.data());
        hmac_sha256_set_key(&hmac_.sha256, size_, k_.data());
    } else {
        hmac_sha384_update(&hmac_.sha384, size_, v_.data());
        hmac_sha384_update(&hmac_.sha384, 1, separator);
        hmac_sha384_update(&hmac_.sha384, x.size(), x.data());
        hmac_sha384_update(&hmac_.sha384, h.size(), h.data());
        hmac_sha384_digest(&hmac_.sha384, size_, k_.data());
        hmac_sha384_set_key(&hmac_.sha384, size_, k_.data());
    }
}

// V := HMAC_K(V), with the key K set by the last rekey (nettle's digest leaves the context keyed).
void NonceGenerator::step_v() {
    if (size_ == 32) {
        hmac_sha256_update(&hmac_.sha256, size_, v_.data());
        hmac_sha256_digest(&hmac_.sha256, size_, v_.data());
    } else {
        hmac_sha384_update(&hmac_.sha384, size_, v_.data());
        hmac_sha384_digest(&hmac_.sha384, size_, v_.data());
    }
}

std::span<const std::uint8_t> NonceGenerator::next() {
    if (rejected_) {
        static constexpr std::uint8_t zero = 0x00;
        rekey(&zero, {}, {});  // K = HMAC_K(V || 0x00)
        step_v();              // V = HMAC_K(V)
    }
    step_v();
    rejected_ = true;
    return v();
}

}  // namespace mervel::crypto::detail
