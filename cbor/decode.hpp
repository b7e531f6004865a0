// The CBOR decoder: the first data item of its input into a tree (cbor/item.hpp). A bignum tag (2 or
// 3) on a byte string of at most 16 bytes becomes an integer, undefined becomes null and other simple
// values are refused (unless the options keep them), indefinite lengths are accepted, nesting deeper than `max_depth` arrays, maps
// and tags is refused, text must be strict UTF-8. A fault is a `DecodeError` with a description and
// the byte offset where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "cbor/item.hpp"

namespace mervel::cbor {

struct DecodeError {
    std::string description;  // e.g. "unexpected end of input"
    std::size_t offset = 0;   // byte offset of the fault in the input
    // "{description} at byte {offset}"
    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct Decoded {
    Item item;
    std::size_t consumed = 0;  // bytes of the input that the first item took
};

struct DecodeOptions {
    // Undefined and the unassigned simple values become `Simple` items instead of null and a fault.
    bool keep_simple = false;
};

// The first data item of `input`; later bytes are not looked at.
std::expected<Decoded, DecodeError> decode_first(std::span<const std::uint8_t> input, DecodeOptions options = {});

}  // namespace mervel::cbor
