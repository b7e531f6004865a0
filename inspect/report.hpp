// The result of verifying an envelope: the digest check and one entry per authentication block,
// each verified, failed (with the reason) or unverified (with the reason: a structure or algorithm
// not verified here, or no key for it), and the texts that show it. An envelope that cannot be read
// at all has an error and no checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mervel::inspect {

enum class Outcome { Verified, Failed, Unverified };

// "verified", "failed", "unverified"
const char* outcome_name(Outcome outcome);

struct DigestCheck {
    Outcome outcome = Outcome::Failed;  // Verified or Failed
    std::string algorithm;              // "sha256", "sha384", "sha512"; empty when not known
    std::string reason;                 // empty when verified
};

struct BlockCheck {
    std::size_t index = 0;           // position in SUIT_Authentication: 1 for the first block
    std::string structure;           // "COSE_Sign1", "COSE_Sign", "COSE_Mac0", "COSE_Mac", "unknown"
    std::string algorithm;           // "ES256", ...; empty when not known
    Outcome outcome = Outcome::Failed;
    std::string reason;              // empty when verified
    std::optional<std::size_t> key;  // index into the given keys of the key that verified the block
};

struct Report {
    std::optional<std::string> error;  // the envelope could not be read; nothing was checked
    DigestCheck digest;
    std::vector<BlockCheck> blocks;

    bool digest_ok() const { return !error && digest.outcome == Outcome::Verified; }
    // The digest matches, at least one block verifies and none fails.
    bool ok() const;
    // Why the envelope is not ok (the first reason met, in the order of the checks); empty when ok:
    // "{error}", "digest: {reason}", "block {n}: {reason}", "no authentication block",
    // "no authentication block verified".
    std::string failure() const;
    // One line per check: "envelope: failed: {error}", "digest (sha256): verified",
    // "digest (sha256): failed: {reason}", "block 1 (COSE_Sign1, ES256): verified with key 1",
    // "block 2 (COSE_Mac0): unverified: {reason}". Keys are counted from 1.
    std::vector<std::string> lines() const;
};

}  // namespace mervel::inspect
