// ECDSA signatures as external signers give them: the DER ECDSA-Sig-Value of RFC 3279 §2.2.3
// (SEQUENCE { r INTEGER, s INTEGER }, what `openssl dgst -sign` and cloud KMS services return) or
// the raw r || s of COSE (RFC 9053 §2.1), turned into r || s.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/keys.hpp"

namespace mervel::crypto {

// Bytes of r, of s, and of the order of `curve`: 32 or 48.
std::size_t curve_size(Curve curve);

// r || s (2 × the curve size) of a strict DER ECDSA-Sig-Value: one SEQUENCE and nothing after it,
// definite lengths in their shortest form, INTEGERs in their minimal two's complement form, both
// positive and no longer than the curve size. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> ecdsa_signature_from_der(Curve curve, std::span<const std::uint8_t> der);

// The readings of `signature` for `curve`, in order: DER when it is strict DER, then raw r || s when
// it is exactly 2 × the curve size. Empty when it is neither; the verification decides between two.
std::vector<std::vector<std::uint8_t>> ecdsa_signature_readings(Curve curve, std::span<const std::uint8_t> signature);

}  // namespace mervel::crypto
