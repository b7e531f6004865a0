// COSE_Sign1 (RFC 9052 §4.2, §4.4) with a detached payload, signed by any Signer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cose/signer.hpp"
#include "crypto/error.hpp"

namespace mervel::cose {

// The protected header {1: alg}, encoded.
std::vector<std::uint8_t> protected_header(std::int64_t algorithm);

// The Sig_structure ["Signature1", protected, h'', payload], encoded: the bytes to be signed.
std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> payload);

// The tag-18 COSE_Sign1 [protected, unprotected, null, signature] over the detached `payload`, signed
// once by `signer` (74 bytes for ES256, 107 for ES384 without a kid); the unprotected header is {}
// or, when the signer has a key id, {4: kid}. The signer's failure otherwise.
std::expected<std::vector<std::uint8_t>, crypto::Error> sign1(std::span<const std::uint8_t> payload,
                                                              const Signer& signer);

}  // namespace mervel::cose
