// COSE_Sign1 (RFC 9052 §4.2, §4.4) with a detached payload, ES256 / ES384 (RFC 9053 §2.1).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "signing/error.hpp"
#include "signing/keys.hpp"

namespace mervel::signing {

// The Sig_structure ["Signature1", protected, h'', payload], encoded.
std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> payload);

// The bstr-wrapped, tag-18 COSE_Sign1 over the detached `digest` (76 bytes for P-256, 109 for P-384).
std::expected<std::vector<std::uint8_t>, Error> sign_digest(std::span<const std::uint8_t> digest,
                                                             const Signer& signer);

}  // namespace mervel::signing
