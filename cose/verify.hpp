// Verification of COSE_Sign1 structures with a detached payload (RFC 9052 §4.2, §4.4) and of ECDSA
// signatures in the COSE form r || s (RFC 9053 §2.1). Algorithms verified: ES256 (-7) and ESP256 (-9)
// on P-256 with SHA-256, ES384 (-35) and ESP384 (-51) on P-384 with SHA-384. The algorithm comes from
// the protected header and chooses the keys: only keys on its curve are tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/public_key.hpp"

namespace mervel::cose {

// The outcome of checking one COSE_Sign1.
struct Sign1Check {
    enum class Outcome { Verified, Failed, Unverified };
    Outcome outcome = Outcome::Failed;
    std::string algorithm;             // "ES256", ...; the label's diagnostic form when not verified
                                       // here ("-8", "\"x\""); empty when the header names none
    std::string reason;                // why it failed or was not verified; empty when verified
    std::optional<std::size_t> key;    // index into the keys of the key that verified it
};

// Checks the encoded COSE_Sign1 `message` (tag 18 or untagged; nothing may follow it) over the
// detached `payload` (the Sig_structure is ["Signature1", protected, h'', payload]) with every key on
// the algorithm's curve, in order, until one verifies.
// Failed: not a well-formed COSE_Sign1 of 4 items, headers that are not maps or repeat a label, no
// algorithm in the protected header, an attached payload, a signature of the wrong length, or no
// key on the curve verifies it. Unverified: an algorithm not verified here, a critical header, or
// no key on the algorithm's curve.
Sign1Check verify_sign1(std::span<const std::uint8_t> message, std::span<const std::uint8_t> payload,
                        std::span<const crypto::PublicKey> keys);

}  // namespace mervel::cose
