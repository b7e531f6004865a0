// Key loading for the front ends: the curve is found by trying P-256, then P-384.
#include "src/sign.hpp"

namespace mervel {

std::expected<signing::Signer, signing::Error> load_signer(std::string_view pem) {
    if (auto p256 = signing::Signer::from_pem(pem, signing::Curve::P256)) return p256;
    return signing::Signer::from_pem(pem, signing::Curve::P384);
}

}  // namespace mervel
