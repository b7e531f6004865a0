// Text operations of the built-in filters and string methods, with Python's str semantics on UTF-8
// strings: code point decoding, case mapping, whitespace, line splitting, strip/split/replace,
// title and capitalize, centring.
//
// Character classes and full case mappings come from the Unicode tables of jinja/unicode.hpp, derived
// as Python derives its own, so that every function here answers as the Python str method of the
// same name. Inputs are valid UTF-8 (template text and JSON strings are); a stray byte counts as one
// code point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervel::jinja::text {

std::u32string decode(std::string_view utf8);
// The code point at byte `i` of `utf8`; `length` receives its length in bytes.
char32_t decode_at(std::string_view utf8, std::size_t i, std::size_t& length);
std::string encode(std::u32string_view code_points);
void append_code_point(char32_t c, std::string& out);

// Number of code points.
std::size_t length(std::string_view utf8);

bool is_space(char32_t c);      // str.isspace()
bool is_lower(char32_t c);      // the Lowercase property
bool is_upper(char32_t c);      // the Uppercase property
bool is_title(char32_t c);      // a titlecase letter (Lt)
bool is_cased(char32_t c);      // the Cased property
bool is_alnum(char32_t c);      // str.isalnum(): the regular expression class \w less "_"
bool is_linebreak(char32_t c);  // a line end for str.splitlines()
bool is_name_char(char32_t c);  // a character of a name in a template (identifier characters)

// str.lower() and str.upper(): full case mappings (one code point may become several), with the
// final sigma rule when lower-casing.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// to_lower() and to_upper() appending to `out`.
void append_lower(std::string_view s, std::string& out);
void append_upper(std::string_view s, std::string& out);
// str.capitalize(): the first code point in title case, the rest lower-cased.
std::string capitalize(std::string_view s);
// str.title(): a code point after a cased one is lower-cased, any other put in title case.
std::string title_words(std::string_view s);
// str.islower() / str.isupper(): at least one cased letter, none in the other case or title case.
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
