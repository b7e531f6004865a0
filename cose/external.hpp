// Two-step signing with a signer this library does not drive (a cloud KMS command line, an offline
// HSM tool): the signature is made elsewhere over the to-be-signed bytes and handed back. This Signer
// "signs" by checking that signature: it returns it as r || s only when it verifies over the
// to-be-signed bytes with the public key, so that a block is never written with a signature that
// does not verify.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cose/signer.hpp"
#include "crypto/error.hpp"
#include "crypto/public_key.hpp"

namespace mervel::cose {

class ExternalSignature final : public Signer {
public:
    // `algorithm`: ES256, ESP256, ES384 or ESP384, on the curve of `key`; `signature`: DER
    // ECDSA-Sig-Value or raw r || s. Failure (InvalidKey): an algorithm not signed here, or a key on
    // the other curve.
    static std::expected<ExternalSignature, crypto::Error> make(std::int64_t algorithm, crypto::PublicKey key,
                                                                std::vector<std::uint8_t> signature,
                                                                std::vector<std::uint8_t> kid = {});

    std::int64_t algorithm() const override { return algorithm_; }
    crypto::Curve curve() const override { return key_.curve(); }
    // The signature as r || s when one reading of it (DER, else raw) verifies over `to_be_signed`;
    // otherwise InvalidSignature: "signature is neither DER nor r || s of {n} bytes" or "signature
    // does not verify with the public key over the bytes to be signed".
    std::expected<std::vector<std::uint8_t>, crypto::Error> sign(
        std::span<const std::uint8_t> to_be_signed) const override;
    std::span<const std::uint8_t> kid() const override { return kid_; }

private:
    ExternalSignature(std::int64_t algorithm, crypto::PublicKey key, std::vector<std::uint8_t> signature,
                      std::vector<std::uint8_t> kid)
        : algorithm_(algorithm), key_(std::move(key)), signature_(std::move(signature)), kid_(std::move(kid)) {}
    std::int64_t algorithm_;
    crypto::PublicKey key_;
    std::vector<std::uint8_t> signature_;
    std::vector<std::uint8_t> kid_;
};

}  // namespace mervel::cose
