// Python str semantics on UTF-8: decoding, case mapping and character classes from the Unicode
// tables, and the string operations shared by filters and string methods.
#include "jinja/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "jinja/unicode.hpp"

namespace mervel::jinja::text {

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    char32_t c = lead;
    if (lead >= 0xF0) n = 4, c = lead & 0x07;
    else if (lead >= 0xE0) n = 3, c = lead & 0x0F;
    else if (lead >= 0xC0) n = 2, c = lead & 0x1F;
    if (n > s.size() - i) n = 1, c = lead;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    length = n;
    return c;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        out.push_back(decode_at(s, i, n));
        i += n;
    }
    return out;
}

void append_code_point(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_code_point(c, out);
    return out;
}

std::size_t length(std::string_view s) {
    // Every byte but the continuation bytes (10xxxxxx) starts a code point; those are counted eight
    // at a time: a byte's high bit survives `w & ~(w << 1)` when its bit 7 is set and bit 6 clear.
    std::size_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // The marked high bits, moved to bit 0 of their bytes, summed into the top byte by one
        // multiplication (std::popcount is a library call without a POPCNT target).
        const std::uint64_t marks = (word & ~(word << 1) & 0x8080808080808080u) >> 7;
        continuation += static_cast<std::size_t>((marks * 0x0101010101010101u) >> 56);
    }
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++continuation;
    }
    return s.size() - continuation;
}

bool is_space(char32_t c) { return unicode::has(c, unicode::space); }
bool is_lower(char32_t c) { return unicode::has(c, unicode::lowercase); }
bool is_upper(char32_t c) { return unicode::has(c, unicode::uppercase); }
bool is_title(char32_t c) { return unicode::has(c, unicode::titlecase); }
bool is_cased(char32_t c) { return unicode::has(c, unicode::cased); }
bool is_alnum(char32_t c) { return unicode::has(c, unicode::alnum); }
bool is_linebreak(char32_t c) { return unicode::has(c, unicode::linebreak); }
bool is_name_char(char32_t c) { return unicode::has(c, unicode::identifier); }

namespace {

enum class Case { Upper, Lower, Title };

// Appends the full case mapping of `c`.
void append_mapped(char32_t c, Case which, std::string& out) {
    const unicode::Record& r = unicode::record(c);
    const std::int32_t value = which == Case::Upper ? r.upper : which == Case::Lower ? r.lower : r.title;
    if ((r.flags & unicode::extended_case) == 0) {
        append_code_point(static_cast<char32_t>(static_cast<std::int32_t>(c) + value), out);
        return;
    }
    const char32_t* sequence = unicode::sequences() + value;
    for (char32_t i = 1; i <= sequence[0]; ++i) append_code_point(sequence[i], out);
}

// Python's lower-casing of the code point at `i`: GREEK CAPITAL LETTER SIGMA becomes the final
// sigma after a cased letter (case-ignorable ones between) that no cased letter follows.
void append_lower_at(const std::u32string& s, std::size_t i, std::string& out) {
    if (s[i] != 0x3A3) {
        append_mapped(s[i], Case::Lower, out);
        return;
    }
    std::size_t j = i;
    while (j > 0 && unicode::has(s[j - 1], unicode::case_ignorable)) --j;
    bool final_sigma = j > 0 && is_cased(s[j - 1]);
    if (final_sigma) {
        std::size_t k = i + 1;
        while (k < s.size() && unicode::has(s[k], unicode::case_ignorable)) ++k;
        final_sigma = k == s.size() || !is_cased(s[k]);
    }
    append_code_point(final_sigma ? 0x3C2 : 0x3C3, out);
}

bool is_ascii(std::string_view s) {
    // Eight bytes at a time: no byte of an ASCII word has its top bit set.
    std::size_t i = 0;
    std::uint64_t high_bits = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        high_bits |= word;
    }
    if ((high_bits & 0x8080808080808080ULL) != 0) return false;
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_cased(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends `s` upper- or lower-cased to `out` when it is ASCII, eight bytes at a time; false (with
// `out` as it was) at the first byte that is not ASCII. In a word of ASCII bytes, adding
// 0x80 - 'A' to each byte sets its top bit when the byte is 'A' or above, adding 0x80 - 'Z' - 1 when it
// is above 'Z' (no byte carries into the next), so the letters to change are the bytes with the
// first top bit set and not the second; flipping 0x20 changes their case.
template <bool Upper>
bool ascii_case_into(std::string_view s, std::string& out) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    constexpr std::uint64_t first = ones * (0x80 - (Upper ? 'a' : 'A'));
    constexpr std::uint64_t past = ones * (0x80 - (Upper ? 'z' : 'Z') - 1);
    const std::size_t at = out.size();
    out.resize(at + s.size());
    char* to = out.data() + at;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & high) != 0) {
            out.resize(at);
            return false;
        }
        const std::uint64_t letters = (word + first) & ~(word + past) & high;
        word ^= letters >> 2;
        std::memcpy(to + i, &word, sizeof word);
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            out.resize(at);
            return false;
        }
        to[i] = Upper ? ascii_upper(s[i]) : ascii_lower(s[i]);
    }
    return true;
}

}  // namespace

void append_lower(std::string_view s, std::string& out) {
    if (ascii_case_into<false>(s, out)) return;
    const std::u32string code_points = decode(s);
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < code_points.size(); ++i) append_lower_at(code_points, i, out);
}

void append_upper(std::string_view s, std::string& out) {
    if (ascii_case_into<true>(s, out)) return;
    out.reserve(out.size() + s.size());
    for (char32_t c : decode(s)) append_mapped(c, Case::Upper, out);
}

std::string to_lower(std::string_view s) {
    std::string out;
    append_lower(s, out);
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out;
    append_upper(s, out);
    return out;
}

std::string capitalize(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? ascii_upper(out[i]) : ascii_lower(out[i]);
        return out;
    }
    const std::u32string code_points = decode(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        if (i == 0) append_mapped(code_points[0], Case::Title, out);
        else append_lower_at(code_points, i, out);
    }
    return out;
}

std::string title_words(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        bool previous_cased = false;
        for (char& c : out) {
            const bool cased = ascii_cased(c);
            c = previous_cased ? ascii_lower(c) : ascii_upper(c);
            previous_cased = cased;
        }
        return out;
    }
    const std::u32string code_points = decode(s);
    std::string out;
    out.reserve(s.size());
    bool previous_cased = false;
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        if (previous_cased) append_lower_at(code_points, i, out);
        else append_mapped(code_points[i], Case::Title, out);
        previous_cased = is_cased(code_points[i]);
    }
    return out;
}

bool all_lower(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (is_upper(c) || is_title(c)) return false;
        if (is_lower(c)) cased = true;
    }
    return cased;
}

bool all_upper(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (is_lower(c) || is_title(c)) return false;
        if (is_upper(c)) cased = true;
    }
    return cased;
}

std::string strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right) {
    const std::u32string code_points = decode(s);
    const std::u32string set = chars ? decode(*chars) : std::u32string();
    const auto strips = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : is_space(c); };
    std::size_t begin = 0;
    std::size_t end = code_points.size();
    if (left) {
        while (begin < end && strips(code_points[begin])) ++begin;
    }
    if (right) {
        while (end > begin && strips(code_points[end - 1])) --end;
    }
    return encode(std::u32string_view(code_points).substr(begin, end - begin));
}

std::vector<std::string> split_whitespace(std::string_view s, long long max_split) {
    const std::u32string code_points = decode(s);
    std::vector<std::string> parts;
    std::size_t i = 0;
    const std::size_t n = code_points.size();
    while (true) {
        while (i < n && is_space(code_points[i])) ++i;
        if (i == n) break;
        if (max_split >= 0 && static_cast<long long>(parts.size()) == max_split) {
            // The rest, with its leading whitespace gone and its trailing whitespace kept.
            parts.push_back(encode(std::u32string_view(code_points).substr(i)));
            break;
        }
        const std::size_t start = i;
        while (i < n && !is_space(code_points[i])) ++i;
        parts.push_back(encode(std::u32string_view(code_points).substr(start, i - start)));
    }
    return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view separator, long long max_split) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (max_split < 0 || static_cast<long long>(parts.size()) < max_split) {
        const std::size_t found = s.find(separator, start);
        if (found == std::string_view::npos) break;
        parts.emplace_back(s.substr(start, found - start));
        start = found + separator.size();
    }
    parts.emplace_back(s.substr(start));
    return parts;
}

std::vector<std::string> split_lines(std::string_view s) {
    const std::u32string code_points = decode(s);
    std::vector<std::string> lines;
    std::u32string line;
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        if (!is_linebreak(c)) {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && i + 1 < code_points.size() && code_points[i + 1] == '\n') ++i;
        lines.push_back(encode(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(encode(line));
    return lines;
}

std::string replace(std::string_view s, std::string_view old, std::string_view replacement, long long count) {
    std::string out;
    long long done = 0;
    const auto more = [&] { return count < 0 || done < count; };
    if (old.empty()) {
        for (char32_t c : decode(s)) {
            if (more()) {
                out += replacement;
                ++done;
            }
            append_code_point(c, out);
        }
        if (more()) out += replacement;
        return out;
    }
    std::size_t start = 0;
    while (more()) {
        const std::size_t found = s.find(old, start);
        if (found == std::string_view::npos) break;
        out.append(s.substr(start, found - start));
        out += replacement;
        start = found + old.size();
        ++done;
    }
    out.append(s.substr(start));
    return out;
}

std::string center(std::string_view s, std::size_t width) {
    const std::size_t n = length(s);
    if (n >= width) return std::string(s);
    const std::size_t margin = width - n;
    const std::size_t left = margin / 2 + (margin & width & 1);
    std::string out(left, ' ');
    out += s;
    out.append(margin - left, ' ');
    return out;
}

}  // namespace mervel::jinja::text
