// CBOR diagnostic notation (RFC 8949 §8, with the embedded-CBOR brackets << >> of RFC 8610 Appendix
// G.3) of a SUIT envelope or a bstr-wrapped manifest, for people to read. Byte strings that SUIT
// defines as bstr-wrapped CBOR (the authentication wrapper, the manifest, the common section,
// command sequences, digests, COSE protected headers, ...) are shown unwrapped, and SUIT and COSE
// names are written as comments before keys, commands and array positions ("/ manifest-version /
// 1: 1") and after known values ("-16 / sha256 /"). Two spaces indent each level; a short array
// or map of plain values stays on one line. The same bytes always give the same text.
//
// The input is one CBOR data item: a tag-107 envelope, an untagged envelope map, a manifest map, a
// byte string holding a manifest, or any other item (shown without names). It is read with the
// generic decoder, whose readings show through: indefinite lengths come out definite, bignums of up to
// 16 bytes as integers; undefined is shown as `undefined` and the other simple values as `simple(N)`. A byte string that is not exactly one data item stays
// h'...'; below 128 levels of nesting, byte strings are no longer unwrapped.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"

namespace mervel::inspect {

// The text, ending in a line feed; or the reason the input is not one CBOR data item: "failed to
// decode CBOR: {error}" or "{n} bytes follow the CBOR data item".
std::expected<std::string, std::string> dump(std::span<const std::uint8_t> bytes);

// The diagnostic notation of a data item, without SUIT names (no final line feed).
std::string diag(const cbor::Item& item);

}  // namespace mervel::inspect
