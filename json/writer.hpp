// Writes a Value back as compact JSON text: no whitespace, members in name order, strings with
// JSON escapes (`"`, `\`, and U+0000..U+001F as \b \f \n \r \t or \u00xx lower case; everything
// else as is). Floats in the shortest digits that round-trip, decimal when 1e-5 <= |x| < 1e16 with
// at least one digit after the point (1.0, 0.00001), else exponent form without "+" or leading
// zeros (1e16, 1.5e-7, 1e-6).
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace mervel::json {

std::string write_compact(const Value& value);

// Appends `value` compactly to `out`.
void write_compact(const Value& value, std::string& out);

// Appends the quoted, escaped form of `text` to `out`.
void write_string(std::string_view text, std::string& out);

// Appends the float as described above. JSON has no text for infinities and NaN: they are
// written as null.
void write_float(double value, std::string& out);

}  // namespace mervel::json
