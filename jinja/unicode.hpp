// Unicode character properties as Python's str methods see them, from tables generated out of the
// Unicode Character Database by jinja/make_unicode_data.py (jinja/unicode_data.cpp; the version is
// `ucd_version`). See that script for how each property is derived.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mervel::jinja::unicode {

enum Flag : std::uint16_t {
    cased = 1 << 0,           // Cased
    case_ignorable = 1 << 1,  // Case_Ignorable
    lowercase = 1 << 2,       // Lowercase (Python's islower of one character)
    uppercase = 1 << 3,       // Uppercase
    titlecase = 1 << 4,       // general category Lt
    space = 1 << 5,           // Python's isspace
    alnum = 1 << 6,           // Python's isalnum (the regular expression class \w less "_")
    linebreak = 1 << 7,       // where Python's splitlines breaks
    identifier = 1 << 8,      // a character of a name in a template
    assigned = 1 << 9,        // any general category but Cn
    extended_case = 1 << 10,  // the mappings index `sequences()` instead of being deltas
};

struct Record {
    std::uint16_t flags;
    // Full case mappings: the code point plus this delta, or with extended_case the index of a
    // sequence in sequences() (its length, then its code points).
    std::int32_t upper;
    std::int32_t lower;
    std::int32_t title;
};

extern const char* const ucd_version;

// The record of a code point; beyond U+10FFFF that of an unassigned one.
const Record& record(char32_t c);

const char32_t* sequences();

inline bool has(char32_t c, Flag flag) { return (record(c).flags & flag) != 0; }

}  // namespace mervel::jinja::unicode
