// `mervel-tool decompile`: an envelope (tag 107 or untagged) or a bstr-wrapped manifest back into a
// JSON description. For a manifest `mervel` wrote, the description compiles back to the same bytes.
// For one made elsewhere it is the closest description mervel-tool's format can hold (text, severable
// members taken from the envelope and named in "suit-severable", integrated payloads, dependencies):
// what it cannot hold (a member, command or parameter the description has no name for, an identifier
// that is not 16 bytes, a severed member the envelope no longer carries) is left out and reported,
// and a manifest that `mervel-tool build` would write in other bytes is reported as such.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "json/value.hpp"
#include "tool/findings.hpp"

namespace mervel::tool {

struct Decompiled {
    json::Value description;
    Findings lost;       // what the description cannot hold (warnings), pointers into the description
    bool exact = false;  // the description compiles (with `mervel`) to the same manifest bytes
    bool rebuilds = false;  // `mervel-tool build` writes the same manifest bytes from it (exact implies it)
};

// Fails only when the input is not one CBOR item holding a manifest: "{reason}".
std::expected<Decompiled, std::string> decompile(std::span<const std::uint8_t> bytes);

// The bstr-wrapped manifest inside an envelope or bstr-wrapped manifest (the input itself for the
// latter), or why there is none.
std::expected<std::vector<std::uint8_t>, std::string> wrapped_manifest(std::span<const std::uint8_t> bytes);

// A description as people read it: two spaces an indent level, a command entry or an array of plain
// values on one line; ends with a line feed.
std::string pretty(const json::Value& value);

}  // namespace mervel::tool
