// Python str semantics on UTF-8: decoding, case mapping tables for the common alphabets, whitespace,
// and the string operations shared by filters and string methods.
#include "jinja/text.hpp"

#include <algorithm>

namespace mervel::jinja::text {

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t n = 1;
        char32_t c = lead;
        if (lead >= 0xF0) n = 4, c = lead & 0x07;
        else if (lead >= 0xE0) n = 3, c = lead & 0x0F;
        else if (lead >= 0xC0) n = 2, c = lead & 0x1F;
        if (n > s.size() - i) n = 1, c = lead;
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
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
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool even(char32_t c) { return c % 2 == 0; }

// The lower-case partner of an upper-case letter, or the letter itself.
char32_t lower_of(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return even(c) ? c + 1 : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return even(c) ? c : c + 1;
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return even(c) ? c + 1 : c;
    return c;
}

// The upper-case partner of a lower-case letter, or the letter itself ("ß" is handled by callers).
char32_t upper_of(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0xB5) return c;
    if (c == 0xB5) return 0x39C;
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 || c == 0xDF ? c : c - 32;
    if (c == 0xFF) return 0x178;
    if ((c >= 0x101 && c <= 0x12F) || (c >= 0x133 && c <= 0x137) || (c >= 0x14B && c <= 0x177)) {
        return even(c) ? c : c - 1;
    }
    if (c == 0x131) return 'I';
    if ((c >= 0x13A && c <= 0x148) || (c >= 0x17A && c <= 0x17E)) return even(c) ? c - 1 : c;
    if (c == 0x17F) return 'S';
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 37;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3CB) return c - 32;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 63;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if ((c >= 0x461 && c <= 0x481) || (c >= 0x48B && c <= 0x4BF)) return even(c) ? c : c - 1;
    return c;
}

void append_upper(char32_t c, std::string& out) {
    if (c == 0xDF) {
        out += "SS";
        return;
    }
    append_code_point(upper_of(c), out);
}

}  // namespace

bool is_lower(char32_t c) { return c == 0xDF || upper_of(c) != c; }
bool is_upper(char32_t c) { return lower_of(c) != c; }
bool is_cased(char32_t c) { return is_lower(c) || is_upper(c); }

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (is_cased(c)) return true;
    // Other scripts: letters and digits are the bulk of what lies above Latin-1 outside the
    // punctuation, symbol and space blocks.
    if (c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0xBA || (c >= 0xBC && c <= 0xBE)) return true;
    if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
    if (is_space(c)) return false;
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0x1F000 && c <= 0x1FAFF)) {
        return false;
    }
    return true;
}

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_cased(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) c = ascii_lower(c);
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : decode(s)) append_code_point(lower_of(c), out);
    return out;
}

std::string to_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) c = ascii_upper(c);
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : decode(s)) append_upper(c, out);
    return out;
}

std::string capitalize(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? ascii_upper(out[i]) : ascii_lower(out[i]);
        return out;
    }
    std::string out;
    out.reserve(s.size());
    bool first = true;
    for (char32_t c : decode(s)) {
        if (first) append_upper(c, out);
        else append_code_point(lower_of(c), out);
        first = false;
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
    std::string out;
    out.reserve(s.size());
    bool previous_cased = false;
    for (char32_t c : decode(s)) {
        if (previous_cased) append_code_point(lower_of(c), out);
        else append_upper(c, out);
        previous_cased = is_cased(c);
    }
    return out;
}

bool all_lower(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (is_upper(c)) return false;
        if (is_lower(c)) cased = true;
    }
    return cased;
}

bool all_upper(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (is_lower(c)) return false;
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
        const bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
                              c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!boundary) {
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
