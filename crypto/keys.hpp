// Private keys: an ECDSA private key on P-256 or P-384 read from strict PEM (PKCS#8 "PRIVATE KEY"
// or SEC1 "EC PRIVATE KEY"), and deterministic ECDSA (RFC 6979 §3.2 nonces, no low-s
// normalisation) over SHA-256 / SHA-384. COSE signs through cose::Signer, which a key backs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"

namespace mervel::crypto {

enum class Curve { P256, P384 };

class PrivateKey {
public:
    // Reads `pem` for `curve` only: the PKCS#8 form first, then SEC1. Failure: InvalidKey
    // "failed to parse P-256 PEM key (tried PKCS8 and SEC1): crypto error" (P-384 likewise).
    static std::expected<PrivateKey, Error> from_pem(std::string_view pem, Curve curve);

    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    ~PrivateKey();  // wipes the private scalar

    Curve curve() const;

    // SHA-256 (P256) or SHA-384 (P384) of `message`, signed; r || s, 64 or 96 bytes.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

    // The public key d×G in uncompressed SEC1 form (04 || X || Y: 65 bytes for P256, 97 for P384).
    std::vector<std::uint8_t> public_point() const;

    struct Impl;

private:
    explicit PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mervel::crypto
