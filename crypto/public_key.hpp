// Public keys for verification: an EC point on P-256 or P-384, read from strict PEM (RFC 7468 §3, as
// for private keys). Accepted texts: "PUBLIC KEY" (SubjectPublicKeyInfo, RFC 5480: id-ecPublicKey
// with the named curve prime256v1 or secp384r1 and a compressed or uncompressed point on that curve),
// or any private-key text that `PrivateKey::from_pem` accepts (PKCS#8 or SEC1), whose public half d×G is
// taken. Failures are InvalidKey with one of the messages of `public_key.cpp`, for example "invalid
// key: public key point is not on the curve".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/keys.hpp"

namespace mervel::crypto {

class PublicKey {
public:
    static std::expected<PublicKey, Error> from_pem(std::string_view pem);

    // A SEC1 point (02/03 || X or 04 || X || Y) on `curve`; InvalidKey when it is malformed or not on
    // the curve.
    static std::expected<PublicKey, Error> from_point(Curve curve, std::span<const std::uint8_t> point);

    Curve curve() const { return curve_; }
    // Uncompressed SEC1 form: 04 || X || Y (65 bytes for P-256, 97 for P-384).
    std::span<const std::uint8_t> point() const { return point_; }

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    PublicKey(Curve curve, std::vector<std::uint8_t> point) : curve_(curve), point_(std::move(point)) {}
    Curve curve_;
    std::vector<std::uint8_t> point_;
};

// "P-256" or "P-384".
const char* curve_name(Curve curve);

// True when `signature` is r || s (2 × the curve size bytes) and verifies over `message`, hashed
// with SHA-256 for a P-256 key and SHA-384 for a P-384 key (FIPS 186-4; r and s must lie in [1, n-1]).
bool verify_ecdsa(const PublicKey& key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature);

}  // namespace mervel::crypto
