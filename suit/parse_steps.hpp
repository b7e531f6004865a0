// The steps of the manifest reader (suit/parse.hpp) below the whole document: members, hex and UUID
// text, parameters, version comparisons and command sequences. Not part of the library's interface:
// the reader is made of them, and their tests check each step's faults where a whole description
// would hide which step found them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"

namespace mervel {

// Member `name` of `object` as an unsigned integer: "No {name}" / "Invalid {name}" (UnsupportedInput).
std::expected<std::uint64_t, Error> parse_usize_member(const json::Value& object, std::string_view name);
// Hex text (even number of hex digits, either case) to bytes; nullopt on any fault.
std::optional<Bytes> parse_hex(std::string_view text);
// UUID text: dashes removed anywhere, then exactly 32 hex digits.
std::optional<Bytes> parse_uuid_bytes(std::string_view text);

// `extended`: also the commands, parameters and sequences of extended descriptions (mervel-tool's
// format); mervel's reader never sets it.
std::expected<SuitParameter, Error> parse_suit_parameters(std::string_view name, const json::Value& value,
                                                         bool extended = false);
std::optional<SuitVersionComparison> parse_version_comparison(std::string_view name);
std::expected<CommandList, Error> parse_command_sequence(const json::Value& value, bool extended = false);
std::expected<SuitCommandSequence, Error> parse_suit_command_sequence(std::string_view name, const json::Value& value,
                                                                      bool extended = false);

}  // namespace mervel
