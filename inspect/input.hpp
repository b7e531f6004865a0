// CBOR input as it comes from a file: binary, or hex text. Content is hex text when it consists of
// hex digits (either case) and ASCII white space only, with at least one digit and an even number of
// them; anything else is taken as binary. No SUIT envelope or bstr-wrapped manifest is ambiguous:
// their first byte (tag, map or byte string head) is never a hex digit or white space.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mervel::inspect {

std::vector<std::uint8_t> binary_or_hex(std::span<const std::uint8_t> content);

}  // namespace mervel::inspect
