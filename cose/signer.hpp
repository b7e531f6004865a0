// The signer that COSE structures are signed with: a small interface that every key backend
// implements (a PEM key here, a PKCS#11 token in pkcs11/, a signature made elsewhere in
// cose/external.hpp), its implementation on a private key read from PEM text, and the wrapper that
// gives any signer a key id and the fully-specified algorithm identifiers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/keys.hpp"

namespace mervel::cose {

class Signer {
public:
    virtual ~Signer() = default;

    // The COSE algorithm of the signatures (ES256 -7 on P-256, ES384 -35 on P-384), written in the
    // protected header.
    virtual std::int64_t algorithm() const = 0;
    virtual crypto::Curve curve() const = 0;
    // The signature of the algorithm over `to_be_signed` (the encoded Sig_structure): r || s, 64 or
    // 96 bytes; or why the backend could not sign.
    virtual std::expected<std::vector<std::uint8_t>, crypto::Error> sign(
        std::span<const std::uint8_t> to_be_signed) const = 0;
    // The key id written in the unprotected header (label 4); none when empty.
    virtual std::span<const std::uint8_t> kid() const { return {}; }
};

// The curve of an ECDSA algorithm signed here: ES256 (-7) and ESP256 (-9) on P-256, ES384 (-35) and
// ESP384 (-51) on P-384; nullopt for any other.
std::optional<crypto::Curve> algorithm_curve(std::int64_t algorithm);
// ESP256 for P-256 and ESP384 for P-384 when `fully_specified`, else ES256 or ES384.
std::int64_t algorithm_for(crypto::Curve curve, bool fully_specified);

// Another signer (lent: it must outlive this one) with a key id and, when `fully_specified`, the
// fully-specified algorithm identifier of its curve (ESP256 -9, ESP384 -51) in the protected header.
class ConfiguredSigner final : public Signer {
public:
    ConfiguredSigner(const Signer& inner, std::vector<std::uint8_t> kid, bool fully_specified)
        : inner_(&inner), kid_(std::move(kid)), fully_specified_(fully_specified) {}

    std::int64_t algorithm() const override { return algorithm_for(inner_->curve(), fully_specified_); }
    crypto::Curve curve() const override { return inner_->curve(); }
    std::expected<std::vector<std::uint8_t>, crypto::Error> sign(
        std::span<const std::uint8_t> to_be_signed) const override {
        return inner_->sign(to_be_signed);
    }
    std::span<const std::uint8_t> kid() const override { return kid_; }

private:
    const Signer* inner_;
    std::vector<std::uint8_t> kid_;
    bool fully_specified_;
};

// ES256 or ES384 with a private key held in wiping memory; deterministic signatures (RFC 6979).
class KeySigner final : public Signer {
public:
    explicit KeySigner(crypto::PrivateKey key) : key_(std::move(key)) {}

    // The key of `pem` on P-256, else on P-384 (PKCS#8, then SEC1 for each); when every attempt
    // fails, the P-384 error.
    static std::expected<KeySigner, crypto::Error> from_pem(std::string_view pem);
    // The key of `pem` on `curve` only.
    static std::expected<KeySigner, crypto::Error> from_pem(std::string_view pem, crypto::Curve curve);

    std::int64_t algorithm() const override;
    crypto::Curve curve() const override { return key_.curve(); }
    std::expected<std::vector<std::uint8_t>, crypto::Error> sign(
        std::span<const std::uint8_t> to_be_signed) const override;

    const crypto::PrivateKey& key() const { return key_; }

private:
    crypto::PrivateKey key_;
};

}  // namespace mervel::cose
