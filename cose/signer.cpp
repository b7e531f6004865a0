// The PEM-key signer: the curve found by trying P-256, then P-384; the algorithm from the curve.
#include "cose/signer.hpp"

#include "suit/vocabulary.hpp"

namespace mervel::cose {

std::expected<KeySigner, crypto::Error> KeySigner::from_pem(std::string_view pem) {
    if (auto p256 = from_pem(pem, crypto::Curve::P256)) return p256;
    return from_pem(pem, crypto::Curve::P384);
}

std::expected<KeySigner, crypto::Error> KeySigner::from_pem(std::string_view pem, crypto::Curve curve) {
    auto key = crypto::PrivateKey::from_pem(pem, curve);
    if (!key) return std::unexpected(std::move(key.error()));
    return KeySigner(std::move(*key));
}

std::int64_t KeySigner::algorithm() const {
    return key_.curve() == crypto::Curve::P256 ? suit::cose::es256 : suit::cose::es384;
}

std::expected<std::vector<std::uint8_t>, crypto::Error> KeySigner::sign(
    std::span<const std::uint8_t> to_be_signed) const {
    return key_.sign(to_be_signed);
}

}  // namespace mervel::cose
