// Verifies a SUIT envelope: decodes it (tag 107 or untagged; any other tag, trailing bytes or a key
// given twice are refused), recomputes the digest of the bstr-wrapped manifest under key 3 (its
// byte-string head included, exactly as the bytes stand in the envelope) with the algorithm that the
// wrapper's SUIT_Digest names (-16 SHA-256, -43 SHA-384, -44 SHA-512) and compares it, and checks
// every authentication block: COSE_Sign1 against the keys (its detached payload is the encoded
// SUIT_Digest), COSE_Sign, COSE_Mac0 and COSE_Mac reported unverified. Never fails: every fault is
// in the report.
#pragma once

#include <cstdint>
#include <span>

#include "inspect/report.hpp"
#include "crypto/public_key.hpp"

namespace mervel::inspect {

Report verify(std::span<const std::uint8_t> envelope, std::span<const crypto::PublicKey> keys);

}  // namespace mervel::inspect
