// The severable members an envelope carries beside its manifest (payload-fetch, install, text,
// dependency-resolution, candidate-verification): each checked against the SUIT_Digest the manifest
// holds for it. Shared by `lint` on envelopes and `verify`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mervel::tool {

struct SeveredMember {
    std::uint64_t key = 0;
    std::string name;
    bool matches = false;  // the envelope's member hashes to the manifest's digest
};

// The members of the envelope whose manifest entry is a digest, in key order; none when the input is
// not an envelope. A digest with an algorithm not computed here does not match.
std::vector<SeveredMember> severed_members(std::span<const std::uint8_t> envelope);

}  // namespace mervel::tool
