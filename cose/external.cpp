// The check of a signature made elsewhere: every reading of it tried against the public key.
#include "cose/external.hpp"

#include <string>

#include "crypto/signature.hpp"

namespace mervel::cose {

// The algorithm is checked first. An id that algorithm_curve does not know fails before the key is
// looked at. After that the key must be on the algorithm's curve: for example, ES384 with a P-256
// key fails, and the message names both curves.
std::expected<ExternalSignature, crypto::Error> ExternalSignature::make(std::int64_t algorithm, crypto::PublicKey key,
                                                                        std::vector<std::uint8_t> signature,
                                                                        std::vector<std::uint8_t> kid) {
    const auto curve = algorithm_curve(algorithm);
    if (!curve) return std::unexpected(crypto::Error::invalid_key("algorithm " + std::to_string(algorithm) +
                                                                  " is not ES256, ESP256, ES384 or ESP384"));
    if (*curve != key.curve())
        return std::unexpected(crypto::Error::invalid_key(std::string("the public key is on ") +
                                                          crypto::curve_name(key.curve()) + ", the algorithm needs " +
                                                          crypto::curve_name(*curve)));
    return ExternalSignature(algorithm, std::move(key), std::move(signature), std::move(kid));
}

std::expected<std::vector<std::uint8_t>, crypto::Error> ExternalSignature::sign(
    std::span<const std::uint8_t> to_be_signed) const {
    // Each reading is one way the stored bytes can be taken as a signature on the key's curve. An
    // empty list means the bytes are neither DER nor exactly 2 × curve size, for example 64 bytes
    // on P-256.
    auto readings = crypto::ecdsa_signature_readings(key_.curve(), signature_);
    if (readings.empty())
        return std::unexpected(crypto::Error::invalid_signature(
            "signature is neither DER nor r || s of " + std::to_string(2 * crypto::curve_size(key_.curve())) +
            " bytes"));
    // The first reading that verifies is moved out and returned. So a signature handed over as DER
    // still comes back as r || s, the form the COSE structure carries.
    for (auto& reading : readings)
        if (crypto::verify_ecdsa(key_, to_be_signed, reading)) return std::move(reading);
    return std::unexpected(
        crypto::Error::invalid_signature("signature does not verify with the public key over the bytes to be signed"));
}

}  // namespace mervel::cose
