// The signer that COSE structures are signed with: a small interface that every key backend
// implements (a PEM key here; hardware tokens and external signers later), and its implementation on
// a private key read from PEM text.
#pragma once

#include <cstdint>
#include <expected>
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
