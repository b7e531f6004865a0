// The PEM-key signer: the curve found by trying P-256, then P-384; the algorithm from the curve.
#include "cose/signer.hpp"

#include "suit/vocabulary.hpp"

namespace mervel::cose {

// The ES and ESP ids of a curve map to the same curve. ExternalSignature::make uses the nullopt
// case to reject any other algorithm.
std::optional<crypto::Curve> algorithm_curve(std::int64_t algorithm) {
    switch (algorithm) {
    case suit::cose::es256:
    case suit::cose::esp256: return crypto::Curve::P256;
    case suit::cose::es384:
    case suit::cose::esp384: return crypto::Curve::P384;
    default: return std::nullopt;
    }
}

// Any curve other than P-256 gets the 384 identifiers.
std::int64_t algorithm_for(crypto::Curve curve, bool fully_specified) {
    if (curve == crypto::Curve::P256) return fully_specified ? suit::cose::esp256 : suit::cose::es256;
    return fully_specified ? suit::cose::esp384 : suit::cose::es384;
}

// P-256 is tried first. When it fails, the P-384 attempt's whole result is returned, so a text
// that is neither gives the P-384 error.
std::expected<KeySigner, crypto::Error> KeySigner::from_pem(std::string_view pem) {
    if (auto p256 = from_pem(pem, crypto::Curve::P256)) return p256;
    return from_pem(pem, crypto::Curve::P384);
}

std::expected<KeySigner, crypto::Error> KeySigner::from_pem(std::string_view pem, crypto::Curve curve) {
    auto key = crypto::PrivateKey::from_pem(pem, curve);
    if (!key) return std::unexpected(std::move(key.error()));
    return KeySigner(std::move(*key));
}

// KeySigner always reports the non-fully-specified id (ES256 or ES384); the ESP ids come only
// through ConfiguredSigner.
std::int64_t KeySigner::algorithm() const { return algorithm_for(key_.curve(), false); }

std::expected<std::vector<std::uint8_t>, crypto::Error> KeySigner::sign(
    std::span<const std::uint8_t> to_be_signed) const {
    return key_.sign(to_be_signed);
}

}  // namespace mervel::cose
