// The order check of `mervel-tool lint` on an envelope or a bstr-wrapped manifest: every map at every
// level (byte strings holding exactly one CBOR array, map or tag are looked into) must have its keys
// in the bytewise order of their encodings (RFC 8949 core deterministic encoding, the order the SUIT
// manifest requires), and each level must be written in preferred serialization (shortest heads,
// definite lengths). Pointers run through the decoded items with wrapped levels opened, e.g.
// "/3/3/4" is the shared sequence (envelope key 3, manifest key 3, common key 4).
#pragma once

#include <cstdint>
#include <span>

#include "tool/findings.hpp"

namespace mervel::tool {

Findings order_findings(std::span<const std::uint8_t> bytes);

}  // namespace mervel::tool
