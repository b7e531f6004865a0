// The CBOR encoder of item trees, on the writer (cbor/writer.hpp): preferred serialization (RFC 8949
// §4.1): definite lengths, shortest heads, integers beyond 64 bits as minimal bignums (§3.4.3), floats
// in the shortest of half/single/double that keeps the value, NaN as f9 7e00; map entries in the
// tree's order unless the options ask for the deterministic order.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "cbor/item.hpp"
#include "cbor/writer.hpp"

namespace mervel::cbor {

// The one failure of the encoder: a tree nested deeper than `max_depth` ("nesting deeper than 256
// arrays, maps and tags"), which no decoded tree is.
using EncodeError = Error;

// Writes `item` into `out`; a tree too deep fails the writer.
void write(Writer& out, const Item& item);

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Item& item, Options options = {});

}  // namespace mervel::cbor
