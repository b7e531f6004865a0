// Reads the JSON description of one SUIT manifest into the model. The first fault ends the reading;
// messages and their order are part of the interface (see the tests).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"

namespace mervel {

std::expected<SuitManifest, Error> parse(std::string_view source);
// The same, for a description already read as JSON (a rendered template's checked output).
std::expected<SuitManifest, Error> parse_document(const json::Value& document);

// Member `name` of `object` as an unsigned integer: "No {name}" / "Invalid {name}" (UnsupportedInput).
std::expected<std::uint64_t, Error> parse_usize_member(const json::Value& object, std::string_view name);
// Hex text (even number of hex digits, either case) to bytes; nullopt on any fault.
std::optional<Bytes> parse_hex(std::string_view text);
// UUID text: dashes removed anywhere, then exactly 32 hex digits.
std::optional<Bytes> parse_uuid_bytes(std::string_view text);

std::expected<SuitParameter, Error> parse_suit_parameters(std::string_view name, const json::Value& value);
std::optional<SuitVersionComparison> parse_version_comparison(std::string_view name);
std::expected<CommandList, Error> parse_command_sequence(const json::Value& value);
std::expected<SuitCommandSequence, Error> parse_suit_command_sequence(std::string_view name, const json::Value& value);

}  // namespace mervel
