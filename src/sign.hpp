// Loads a signing key from PEM text: P-256 (PKCS#8, then SEC1), then P-384 (PKCS#8, then SEC1).
// When every attempt fails, the error is the P-384 one.
#pragma once

#include <expected>
#include <string_view>

#include "signing/error.hpp"
#include "signing/keys.hpp"

namespace mervel {

std::expected<signing::Signer, signing::Error> load_signer(std::string_view pem);

}  // namespace mervel
