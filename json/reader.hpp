// Reads one JSON document (RFC 8259, strict) into a Value.
//
// Nesting is limited to 128 levels of arrays and objects (the 129th opening fails with "recursion
// limit exceeded"); only whitespace may follow the value; invalid UTF-8 is a fault. A fault is a
// ParseError whose text is "{description} at line {line} column {column}"; lines count from 1 and
// the column is the 1-based byte count from the start of the line to the offending character (one
// past the last character at the end of the input). The descriptions form a closed list:
// "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
// "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
// "expected ident", "expected value", "expected `\"`", "invalid escape", "invalid number",
// "number out of range", "invalid unicode code point",
// "control character (\u0000-\u001F) found while parsing a string",
// "lone leading surrogate in hex escape", "trailing comma", "trailing characters",
// "unexpected end of hex escape", "recursion limit exceeded".
//
// Numbers: an integer text from 0 to 18446744073709551615 is Unsigned (so is -0), one from -1 to
// -9223372036854775808 is Negative; any other integer, and every text with a fraction or an
// exponent, is the nearest double (correctly rounded). A float too large for a double fails with
// "number out of range" at its first character; one too small becomes 0.0 with its sign.
// Strings: a high surrogate escape not followed by a low one fails with "lone leading surrogate in
// hex escape", a low one on its own with "invalid unicode code point", both placed at the escape's
// backslash; a \u escape cut short by the closing quotation mark fails with "unexpected end of hex
// escape", by any other character with "invalid escape". A byte order mark is not skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/document.hpp"
#include "json/value.hpp"

namespace mervel::json {

inline constexpr std::size_t max_depth = 128;

struct ParseError {
    std::string description;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{description} at line {line} column {column}"
    std::string to_string() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::expected<Value, ParseError> read(std::string_view text);
// The same reading into a compact, read-only tree (json/document.hpp): same values, same faults.
std::expected<Document, ParseError> read_document(std::string_view text);

}  // namespace mervel::json
