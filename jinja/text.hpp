// Text operations of the built-in filters and string methods, with Python's str semantics on UTF-8
// strings: code point decoding, case mapping, whitespace, line splitting, strip/split/replace,
// title and capitalize, centring.
//
// Case mapping covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic (plus "ß" -> "SS" when
// upper-casing); other code points have no case. Whitespace is Python's str.isspace() set.
// Inputs are valid UTF-8 (template text and JSON strings are); a stray byte counts as one code point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervel::jinja::text {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
void append_code_point(char32_t c, std::string& out);

// Number of code points.
std::size_t length(std::string_view utf8);

bool is_space(char32_t c);
bool is_lower(char32_t c);  // a cased letter in lower case
bool is_upper(char32_t c);  // a cased letter in upper case
bool is_cased(char32_t c);
bool is_alnum(char32_t c);  // Python's \w without the underscore (approximation beyond ASCII)

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Python str.capitalize(): first code point upper, the rest lower.
std::string capitalize(std::string_view s);
// Python str.title(): a cased letter after an uncased character is upper, other cased ones lower.
std::string title_words(std::string_view s);
// Python str.islower() / str.isupper(): at least one cased letter, all cased letters in that case.
bool all_lower(std::string_view s);
bool all_upper(std::string_view s);

// Python str.strip/lstrip/rstrip; `chars` absent strips whitespace.
std::string strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right);

// Python str.split(): with no separator on runs of whitespace; `max_split` < 0 is unlimited.
std::vector<std::string> split_whitespace(std::string_view s, long long max_split);
std::vector<std::string> split(std::string_view s, std::string_view separator, long long max_split);

// Python str.splitlines() (without the line ends).
std::vector<std::string> split_lines(std::string_view s);

// Python str.replace(); `count` < 0 replaces every occurrence; an empty `old` inserts `replacement`
// before every code point and at the end.
std::string replace(std::string_view s, std::string_view old, std::string_view replacement, long long count);

// Python str.center(width).
std::string center(std::string_view s, std::size_t width);

}  // namespace mervel::jinja::text
