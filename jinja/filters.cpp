// The built-in filters, with Jinja2 3.1 semantics: string shaping (case, padding, indent,
// truncate, wordwrap, escaping, urlencode, printf-style format), numbers (int, float, round, sum,
// abs), sequences (first, last, batch, slice, sort, unique, groupby, map/select/reject, join, min,
// max) and conversions (list, string, tojson, items, dictsort).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "jinja/builtin_support.hpp"
#include "jinja/builtins.hpp"
#include "jinja/text.hpp"
#include "json/writer.hpp"

namespace mervel::jinja {
namespace {

using detail::integer_argument;
using Result = std::expected<Value, RenderFault>;

// ---- small conversions ------------------------------------------------------------------------

std::expected<bool, RenderFault> truth(const Value& value) { return value.to_bool(); }

// A whole-number argument (int or bool), clamped to +-2^62 so that size arithmetic cannot overflow.
std::expected<long long, RenderFault> count_argument(const Value& value) {
    JINJA_TRY(number, integer_argument(value));
    if (number > static_cast<Int128>(1) << 62) return static_cast<long long>(1) << 62;
    if (number < -(static_cast<Int128>(1) << 62)) return -(static_cast<long long>(1) << 62);
    return static_cast<long long>(number);
}

Value pair(Value a, Value b) { return Value::tuple(List{std::move(a), std::move(b)}); }

// A string result of a filter that keeps markup markup (as the Markup methods of Python do).
Value like(const Value& input, std::string text) {
    return input.is_markup() ? Value::markup(std::move(text)) : Value(std::move(text));
}

// ---- strings ----------------------------------------------------------------------------------

Result f_capitalize(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    return like(input, text::capitalize(s));
}

Result f_lower(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    return like(input, text::to_lower(s));
}

Result f_upper(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    return like(input, text::to_upper(s));
}

// Jinja's title: the text cut into runs of "-", whitespace and opening brackets and runs of anything
// else; each run's first code point upper-cased and the rest of the run lower-cased as a string of
// its own. (Not str.title(), which the `title()` method is.)
Result f_title(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    const auto separator = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c); };
    const std::u32string code_points = text::decode(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t start = 0; start < code_points.size();) {
        const bool separators = separator(code_points[start]);
        std::size_t end = start + 1;
        while (end < code_points.size() && separator(code_points[end]) == separators) ++end;
        out += text::to_upper(text::encode(std::u32string_view(code_points).substr(start, 1)));
        out += text::to_lower(text::encode(std::u32string_view(code_points).substr(start + 1, end - start - 1)));
        start = end;
    }
    return Value(std::move(out));
}

Result f_trim(Context&, const Value& input, Args& args) {
    const Value chars = args.get(0, "chars", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    std::optional<std::string> set;
    if (!chars.is_none()) {
        JINJA_TRY(given, detail::string_argument(chars, "filter 'trim'", "chars"));
        set = std::move(given);
    }
    return like(input, text::strip(s, set, true, true));
}

Result f_center(Context& context, const Value& input, Args& args) {
    const Value width_arg = args.get(0, "width", Value(80));
    JINJA_CHECK(args.finish());
    JINJA_TRY(width, count_argument(width_arg));
    JINJA_TRY(s, input.to_string());
    if (width <= 0) return Value(std::move(s));
    JINJA_CHECK(context.check_size(static_cast<std::size_t>(width) + s.size()));
    return like(input, text::center(s, static_cast<std::size_t>(width)));
}

Result f_replace(Context& context, const Value& input, Args& args) {
    JINJA_TRY(old_arg, args.require(0, "old"));
    JINJA_TRY(new_arg, args.require(1, "new"));
    const Value count_arg = args.get(2, "count", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(old_text, old_arg.to_string());
    JINJA_TRY(new_text, new_arg.to_string());
    long long count = -1;
    if (!count_arg.is_none()) {
        JINJA_TRY(n, count_argument(count_arg));
        count = n;
    }
    // The result can only grow by the replacement for every code point (empty `old`) or match.
    const std::size_t growth = new_text.size() > old_text.size() ? new_text.size() - std::max<std::size_t>(old_text.size(), 1) + 1 : 0;
    if (growth > 0) JINJA_CHECK(context.check_size(s.size() + growth * (text::length(s) + 1)));
    return Value(text::replace(s, old_text, new_text, count));
}

Result f_indent(Context& context, const Value& input, Args& args) {
    const Value width = args.get(0, "width", Value(4));
    const Value first_arg = args.get(1, "first", Value(false));
    const Value blank_arg = args.get(2, "blank", Value(false));
    JINJA_CHECK(args.finish());
    // Jinja2 appends to its input: the silent undefined of `a if c` fails here.
    if (input.is_undefined()) return fault(input.as_undefined().message);
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(first, truth(first_arg));
    JINJA_TRY(blank, truth(blank_arg));
    std::string indention;
    if (width.is_string()) {
        indention = width.as_string();
    } else {
        JINJA_TRY(n, count_argument(width));
        if (n > 0) {
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(n)));
            indention.assign(static_cast<std::size_t>(n), ' ');
        }
    }
    const std::vector<std::string> lines = text::split_lines(s + "\n");
    JINJA_CHECK(context.check_size(s.size() + indention.size() * (lines.size() + 1)));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        if (i > 0 && (blank || !lines[i].empty())) out += indention;
        out += lines[i];
    }
    if (first) out = indention + out;
    return like(input, std::move(out));
}

Result f_truncate(Context&, const Value& input, Args& args) {
    const Value length_arg = args.get(0, "length", Value(255));
    const Value killwords_arg = args.get(1, "killwords", Value(false));
    const Value end_arg = args.get(2, "end", Value("..."));
    const Value leeway_arg = args.get(3, "leeway", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(length, count_argument(length_arg));
    JINJA_TRY(killwords, truth(killwords_arg));
    JINJA_TRY(end, end_arg.to_string());
    long long leeway = 5;
    if (!leeway_arg.is_none()) {
        JINJA_TRY(given, count_argument(leeway_arg));
        leeway = given;
    }
    const auto end_length = static_cast<long long>(text::length(end));
    if (length < end_length) {
        return fault("expected length >= " + std::to_string(end_length) + ", got " + std::to_string(length));
    }
    if (leeway < 0) return fault("expected leeway >= 0, got " + std::to_string(leeway));
    if (input.is_undefined()) return input;  // of length 0: Jinja2 returns it as it is
    const std::size_t code_point_count = text::length(s);
    if (static_cast<long long>(code_point_count) <= length + leeway) return input.is_string() ? input : Value(std::move(s));
    const auto keep = static_cast<std::size_t>(length - end_length);
    std::string kept = code_point_count == s.size()
                           ? s.substr(0, keep)  // ASCII: one byte per code point
                           : text::encode(std::u32string_view(text::decode(s)).substr(0, keep));
    if (!killwords) {
        const std::size_t space = kept.rfind(' ');
        if (space != std::string::npos) kept.resize(space);
    }
    // Markup escapes the end joined to it.
    if (input.is_markup()) return Value::markup(kept + (end_arg.is_markup() ? end : detail::escape_html(end)));
    return Value(kept + end);
}

Result f_wordcount(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : text::decode(s)) {
        const bool word_char = c == '_' || text::is_alnum(c);
        if (word_char && !in_word) ++words;
        in_word = word_char;
    }
    return Value(static_cast<std::uint64_t>(words));
}

// Python's textwrap, as Jinja's wordwrap calls it (no tab expansion, whitespace kept).
class Wrapper {
public:
    Wrapper(std::size_t width, bool break_long_words, bool break_on_hyphens)
        : width_(width), break_long_words_(break_long_words), break_on_hyphens_(break_on_hyphens) {}

    std::vector<std::u32string> wrap(const std::u32string& line) const {
        std::vector<std::u32string> chunks = split_chunks(line);
        std::reverse(chunks.begin(), chunks.end());
        std::vector<std::u32string> lines;
        while (!chunks.empty()) {
            std::vector<std::u32string> current;
            std::size_t current_length = 0;
            if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
            while (!chunks.empty()) {
                const std::size_t n = chunks.back().size();
                if (current_length + n > width_) break;
                current.push_back(std::move(chunks.back()));
                chunks.pop_back();
                current_length += n;
            }
            if (!chunks.empty() && chunks.back().size() > width_) {
                handle_long_word(chunks, current, current_length);
                current_length = 0;
                for (const auto& c : current) current_length += c.size();
            }
            if (!current.empty() && is_blank(current.back())) {
                current_length -= current.back().size();
                current.pop_back();
            }
            if (!current.empty()) {
                std::u32string joined;
                for (const auto& c : current) joined += c;
                lines.push_back(std::move(joined));
            }
        }
        return lines;
    }

private:
    static bool ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C; }
    static bool word_char(char32_t c) { return c == '_' || text::is_alnum(c); }
    static bool letter(char32_t c) { return word_char(c) && !(c >= '0' && c <= '9'); }
    static bool word_punct(char32_t c) {
        return word_char(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
    }
    static bool is_blank(const std::u32string& chunk) {
        return std::all_of(chunk.begin(), chunk.end(), [](char32_t c) { return text::is_space(c); });
    }

    // textwrap's wordsep_re: whitespace runs, em-dashes between words, and words split after the
    // hyphens of hyphenated words.
    std::vector<std::u32string> split_chunks(const std::u32string& s) const {
        std::vector<std::u32string> chunks;
        const std::size_t n = s.size();
        std::size_t i = 0;
        while (i < n) {
            std::size_t end = i;
            if (ascii_space(s[i])) {
                while (end < n && ascii_space(s[end])) ++end;
            } else if (!break_on_hyphens_) {
                while (end < n && !ascii_space(s[end])) ++end;
            } else if (i > 0 && word_punct(s[i - 1]) && s[i] == '-' && i + 1 < n && s[i + 1] == '-' &&
                       em_dash_end(s, i) < n && word_char(s[em_dash_end(s, i)])) {
                end = em_dash_end(s, i);
            } else {
                end = word_end(s, i);
            }
            chunks.push_back(s.substr(i, end - i));
            i = end;
        }
        return chunks;
    }

    static std::size_t em_dash_end(const std::u32string& s, std::size_t i) {
        while (i < s.size() && s[i] == '-') ++i;
        return i;
    }

    // The end of the shortest non-space run from `start` that ends after the hyphen of a
    // hyphenated word (two letters, or letter-hyphen-letter, before it; a letter and a letter or
    // hyphen-letter after it), before whitespace or the end, or before an em-dash.
    static std::size_t word_end(const std::u32string& s, std::size_t start) {
        const std::size_t n = s.size();
        const auto letter_at = [&](std::size_t i) { return i < n && letter(s[i]); };
        const auto is = [&](std::size_t i, char32_t c) { return i < n && s[i] == c; };
        for (std::size_t p = start + 1; p <= n; ++p) {
            if (is(p, '-')) {
                const bool behind = (p >= 2 && letter(s[p - 2]) && letter(s[p - 1])) ||
                                    (p >= 3 && letter(s[p - 3]) && s[p - 2] == '-' && letter(s[p - 1]));
                const bool ahead = letter_at(p + 1) && (letter_at(p + 2) || (is(p + 2, '-') && letter_at(p + 3)));
                if (behind && ahead) return p + 1;
            }
            if (p == n || ascii_space(s[p])) return p;
            if (word_punct(s[p - 1]) && is(p, '-') && is(p + 1, '-')) {
                const std::size_t after = em_dash_end(s, p);
                if (after < n && word_char(s[after])) return p;
            }
        }
        return n;
    }

    void handle_long_word(std::vector<std::u32string>& chunks, std::vector<std::u32string>& current,
                          std::size_t current_length) const {
        const std::size_t space_left = width_ < 1 ? 1 : width_ - current_length;
        if (break_long_words_) {
            std::size_t end = space_left;
            std::u32string& chunk = chunks.back();
            if (break_on_hyphens_ && chunk.size() > space_left) {
                const std::size_t hyphen = chunk.rfind(U'-', space_left == 0 ? 0 : space_left - 1);
                if (hyphen != std::u32string::npos && hyphen > 0 && hyphen < space_left &&
                    std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(hyphen),
                                [](char32_t c) { return c != '-'; })) {
                    end = hyphen + 1;
                }
            }
            current.push_back(chunk.substr(0, end));
            chunk.erase(0, end);
        } else if (current.empty()) {
            current.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
    }

    std::size_t width_;
    bool break_long_words_;
    bool break_on_hyphens_;
};

Result f_wordwrap(Context& context, const Value& input, Args& args) {
    const Value width_arg = args.get(0, "width", Value(79));
    const Value break_long_arg = args.get(1, "break_long_words", Value(true));
    const Value wrapstring_arg = args.get(2, "wrapstring", Value());
    const Value hyphens_arg = args.get(3, "break_on_hyphens", Value(true));
    JINJA_CHECK(args.finish());
    // Jinja2 splits its input into lines: the silent undefined of `a if c` fails here.
    if (input.is_undefined()) return fault(input.as_undefined().message);
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(width, count_argument(width_arg));
    JINJA_TRY(break_long, truth(break_long_arg));
    JINJA_TRY(hyphens, truth(hyphens_arg));
    std::string wrapstring = "\n";
    if (!wrapstring_arg.is_none()) {
        JINJA_TRY(given, wrapstring_arg.to_string());
        wrapstring = std::move(given);
    }
    if (width <= 0) return fault("invalid width " + std::to_string(width) + " (must be > 0)");
    const Wrapper wrapper(static_cast<std::size_t>(width), break_long, hyphens);
    std::string out;
    bool first_line = true;
    for (const auto& line : text::split_lines(s)) {
        if (!first_line) out += wrapstring;
        first_line = false;
        bool first_piece = true;
        for (const auto& piece : wrapper.wrap(text::decode(line))) {
            if (!first_piece) out += wrapstring;
            first_piece = false;
            out += text::encode(piece);
        }
        JINJA_CHECK(context.check_size(out.size()));
    }
    return Value(std::move(out));
}

// HTML character references as html.unescape reads them: numeric ones (decimal or hex, the ";"
// optional; 0x80-0x9F read as Windows-1252, invalid ones as U+FFFD) and the named ones of this
// table (the legacy Latin-1 names also without ";"). Unknown names stay as written.
struct NamedEntity {
    std::string_view name;
    char32_t code;
    bool legacy;  // may appear without the final ";"
};

constexpr std::array<NamedEntity, 24> named_entities = {{
    {"amp", '&', true},        {"lt", '<', true},        {"gt", '>', true},       {"quot", '"', true},
    {"apos", '\'', false},     {"nbsp", 0xA0, true},     {"copy", 0xA9, true},    {"reg", 0xAE, true},
    {"laquo", 0xAB, true},     {"raquo", 0xBB, true},    {"middot", 0xB7, true},  {"deg", 0xB0, true},
    {"para", 0xB6, true},      {"sect", 0xA7, true},     {"plusmn", 0xB1, true},  {"times", 0xD7, true},
    {"divide", 0xF7, true},    {"ndash", 0x2013, false}, {"mdash", 0x2014, false}, {"hellip", 0x2026, false},
    {"euro", 0x20AC, false},   {"lsquo", 0x2018, false}, {"rsquo", 0x2019, false}, {"bull", 0x2022, false},
}};

char32_t numeric_reference(unsigned long code) {
    static constexpr std::array<char32_t, 32> windows_1252 = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    if (code >= 0x80 && code <= 0x9F) return windows_1252[code - 0x80];
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(code);
}

std::string unescape_entities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        std::size_t next = i + 1;
        if (next < s.size() && s[next] == '#') {
            ++next;
            const bool hex = next < s.size() && (s[next] == 'x' || s[next] == 'X');
            if (hex) ++next;
            const std::size_t digits_start = next;
            unsigned long code = 0;
            while (next < s.size() && std::isxdigit(static_cast<unsigned char>(s[next])) &&
                   (hex || std::isdigit(static_cast<unsigned char>(s[next])))) {
                const char c = s[next++];
                const unsigned long digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
                code = std::min<unsigned long>(code * (hex ? 16 : 10) + digit, 0x110000);
            }
            if (next > digits_start) {
                if (next < s.size() && s[next] == ';') ++next;
                text::append_code_point(numeric_reference(code), out);
                i = next;
                continue;
            }
        } else {
            // The longest name that fits, with its ";" or (legacy names) without.
            const NamedEntity* best = nullptr;
            std::size_t best_end = 0;
            for (const auto& entity : named_entities) {
                if (s.substr(next, entity.name.size()) != entity.name) continue;
                const std::size_t end = next + entity.name.size();
                const bool semicolon = end < s.size() && s[end] == ';';
                if (!semicolon && !entity.legacy) continue;
                if (!best || entity.name.size() > best->name.size()) {
                    best = &entity;
                    best_end = semicolon ? end + 1 : end;
                }
            }
            if (best) {
                text::append_code_point(best->code, out);
                i = best_end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

Result f_striptags(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(value, input.to_string());
    // Comments first, then tags, each only when closed.
    for (std::size_t start; (start = value.find("<!--")) != std::string::npos;) {
        const std::size_t end = value.find("-->", start);
        if (end == std::string::npos) break;
        value.erase(start, end + 3 - start);
    }
    for (std::size_t start; (start = value.find('<')) != std::string::npos;) {
        const std::size_t end = value.find('>', start);
        if (end == std::string::npos) break;
        value.erase(start, end + 1 - start);
    }
    std::string collapsed;
    for (const auto& word : text::split_whitespace(value, -1)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    return Value(unescape_entities(collapsed));
}

// Markup of the escaped text; markup stays as it is.
Result f_escape(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_markup()) return input;
    JINJA_TRY(s, input.to_string());
    return Value::markup(detail::escape_html(s));
}

// Escapes markup too.
Result f_forceescape(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    return Value::markup(detail::escape_html(s));
}

Result f_safe(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_markup()) return input;
    JINJA_TRY(s, input.to_string());
    return Value::markup(std::move(s));
}

// A string (markup included) as it is, anything else printed.
Result f_string(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_string()) return input;
    JINJA_TRY(s, input.to_string());
    return Value(std::move(s));
}

// Percent-encoding of UTF-8 bytes; letters, digits and "_.-~" stay, and "/" unless `query`, where
// a blank becomes "+".
std::string url_quote(std::string_view s, bool query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || (c == '/' && !query)) {
            out += ch;
        } else if (c == ' ' && query) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

Result f_urlencode(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (!input.is_list() && !input.is_map()) {
        JINJA_TRY(s, input.to_string());
        return Value(url_quote(s, false));
    }
    std::string out;
    const auto append = [&](const Value& key, const Value& value) -> std::expected<void, RenderFault> {
        JINJA_TRY(k, key.to_string());
        JINJA_TRY(v, value.to_string());
        if (!out.empty()) out += '&';
        out += url_quote(k, true) + "=" + url_quote(v, true);
        return {};
    };
    if (input.is_map()) {
        for (const auto& [key, value] : input.as_map()) JINJA_CHECK(append(Value(key), value));
    } else {
        for (const auto& item : input.as_list()) {
            JINJA_TRY(parts, detail::elements(item));
            if (parts->size() != 2) {
                return fault("urlencode: expected (key, value) pairs, got " + std::to_string(parts->size()) + " values");
            }
            JINJA_CHECK(append((*parts)[0], (*parts)[1]));
        }
    }
    return Value(std::move(out));
}

Result f_xmlattr(Context&, const Value& input, Args& args) {
    const Value autospace_arg = args.get(0, "autospace", Value(true));
    JINJA_CHECK(args.finish());
    JINJA_TRY(autospace, truth(autospace_arg));
    if (!input.is_map()) return fault("xmlattr requires a mapping, not '" + input.type_name() + "'");
    std::string out;
    for (const auto& [key, value] : input.as_map()) {
        if (value.is_none() || value.is_undefined()) continue;
        if (key.find_first_of(" \t\n\r\f\v/>=") != std::string::npos) {
            return fault("Invalid character in attribute name: '" + key + "'");
        }
        JINJA_TRY(text_value, value.to_string());
        if (!out.empty()) out += ' ';
        out += detail::escape_html(key) + "=\"" + (value.is_markup() ? text_value : detail::escape_html(text_value)) + "\"";
    }
    if (autospace && !out.empty()) out.insert(out.begin(), ' ');
    return Value(std::move(out));
}

// ---- printf-style format ----------------------------------------------------------------------

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    long long width = -1, precision = -1;
    char type = 's';
};

std::string pad(std::string body, std::string sign, const Spec& spec, bool numeric) {
    const auto total = static_cast<long long>(text::length(body) + sign.size());
    if (spec.width <= total) return sign + body;
    const auto fill = static_cast<std::size_t>(spec.width - total);
    if (spec.left) return sign + body + std::string(fill, ' ');
    if (spec.zero && numeric) return sign + std::string(fill, '0') + body;
    return std::string(fill, ' ') + sign + body;
}

std::string sign_of(bool negative, const Spec& spec) {
    if (negative) return "-";
    if (spec.plus) return "+";
    if (spec.space) return " ";
    return "";
}

// One conversion; `escape` (markup text being formatted) escapes what %s, %r and %a insert.
std::expected<std::string, RenderFault> format_one(const Value& arg, const Spec& spec, bool escape) {
    switch (spec.type) {
    case 's':
    case 'r':
    case 'a': {
        // %r and %a write the value as it prints inside a list (strings quoted).
        std::string s;
        if (spec.type == 's') {
            JINJA_TRY(plain, arg.to_string());
            s = escape && !arg.is_markup() ? detail::escape_html(plain) : std::move(plain);
        } else if (arg.is_undefined()) {
            s = "Undefined";  // Python's repr() of an undefined value does not fail
        } else {
            JINJA_CHECK(Value(List{arg}).print_to(s));
            s = s.substr(1, s.size() - 2);
            if (escape) s = detail::escape_html(s);
        }
        if (spec.precision >= 0) {
            const std::u32string code_points = text::decode(s);
            if (static_cast<long long>(code_points.size()) > spec.precision) {
                s = text::encode(std::u32string_view(code_points).substr(0, static_cast<std::size_t>(spec.precision)));
            }
        }
        return pad(std::move(s), "", spec, false);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        // Markup formats a wrapper of each argument that converts to a number but is no integer.
        if (escape && (spec.type == 'o' || spec.type == 'x' || spec.type == 'X')) {
            return fault(std::string("%") + spec.type + " format: an integer is required, not _MarkupEscapeHelper");
        }
        Int128 number = 0;
        const bool decimal = spec.type == 'd' || spec.type == 'i' || spec.type == 'u';
        if (arg.is_int() || arg.is_bool()) {
            number = arg.is_int() ? arg.as_int() : arg.as_bool();
        } else if (arg.is_float() && decimal) {
            const double d = arg.as_float();
            if (!std::isfinite(d)) return fault(std::isnan(d) ? "cannot convert float NaN to integer" : "cannot convert float infinity to integer");
            if (std::fabs(d) >= 1.8446744073709552e19) return fault("integer overflow");
            number = static_cast<Int128>(std::trunc(d));
        } else {
            JINJA_CHECK(arg.require_defined());
            return fault(std::string("%") + spec.type + " format: " + (decimal ? "a real number" : "an integer") +
                         " is required, not " + arg.type_name());
        }
        const bool negative = number < 0;
        __extension__ unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(number + 1)) + 1
                                                             : static_cast<unsigned __int128>(number);
        const unsigned base = decimal ? 10 : spec.type == 'o' ? 8 : 16;
        const char* digits = spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string body;
        do {
            body.insert(body.begin(), digits[static_cast<unsigned>(magnitude % base)]);
            magnitude /= base;
        } while (magnitude != 0);
        if (spec.precision > static_cast<long long>(body.size())) {
            body.insert(0, static_cast<std::size_t>(spec.precision) - body.size(), '0');
        }
        std::string sign = sign_of(negative, spec);
        if (spec.alternate && !decimal) sign += spec.type == 'o' ? "0o" : spec.type == 'x' ? "0x" : "0X";
        return pad(std::move(body), std::move(sign), spec, true);
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
        const auto number = arg.to_double();
        if (!number) {
            JINJA_CHECK(arg.require_defined());
            return fault("must be real number, not " + arg.type_name());
        }
        std::string format = "%";
        if (spec.alternate) format += '#';
        format += ".*";
        format += spec.type;
        // The caller has bounded the precision by the size limit, so it fits an int.
        const int precision = spec.precision < 0 ? 6 : static_cast<int>(spec.precision);
        const double magnitude = std::fabs(*number);
        const int length = std::snprintf(nullptr, 0, format.c_str(), precision, magnitude);
        std::string body(static_cast<std::size_t>(std::max(length, 0)), '\0');
        std::snprintf(body.data(), body.size() + 1, format.c_str(), precision, magnitude);
        const bool negative = std::signbit(*number) && !std::isnan(*number);
        return pad(std::move(body), sign_of(negative, spec), spec, std::isfinite(*number));
    }
    case 'c': {
        if (escape) return fault("%c requires an int or a unicode character, not _MarkupEscapeHelper");
        if (arg.is_string()) {
            if (text::length(arg.as_string()) != 1) return fault("%c requires an int or a unicode character, not a string of length " + std::to_string(text::length(arg.as_string())));
            return pad(arg.as_string(), "", spec, false);
        }
        JINJA_TRY(code, integer_argument(arg));
        if (code < 0 || code > 0x10FFFF) return fault("%c arg not in range(0x110000)");
        std::string out;
        text::append_code_point(static_cast<char32_t>(code), out);
        return pad(std::move(out), "", spec, false);
    }
    default: break;
    }
    return fault(std::string("unsupported format character '") + spec.type + "'");
}

Result f_format(Context& context, const Value& input, Args& args) {
    std::vector<Value> positional = args.rest(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    if (!positional.empty() && !named.empty()) return fault("can't handle positional and keyword arguments at the same time");
    JINJA_TRY(pattern, input.to_string());
    std::string out;
    std::size_t next = 0;
    const auto take_positional = [&]() -> std::expected<Value, RenderFault> {
        if (!named.empty()) return fault("format requires a mapping");
        if (next >= positional.size()) return fault("not enough arguments for format string");
        return positional[next++];
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (++i >= pattern.size()) return fault("incomplete format");
        std::optional<std::string> key;
        if (pattern[i] == '(') {
            const std::size_t close = pattern.find(')', i);
            if (close == std::string::npos) return fault("incomplete format key");
            key = pattern.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        Spec spec;
        for (; i < pattern.size(); ++i) {
            const char c = pattern[i];
            if (c == '-') spec.left = true;
            else if (c == '0') spec.zero = true;
            else if (c == '+') spec.plus = true;
            else if (c == ' ') spec.space = true;
            else if (c == '#') spec.alternate = true;
            else break;
        }
        const auto read_number = [&](long long& target) -> std::expected<void, RenderFault> {
            if (i < pattern.size() && pattern[i] == '*') {
                JINJA_TRY(star, take_positional());
                JINJA_TRY(n, count_argument(star));
                target = n;
                ++i;
                return {};
            }
            if (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
                target = 0;
                while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
                    target = std::min<long long>(target * 10 + (pattern[i] - '0'), 1'000'000'000);
                    ++i;
                }
            }
            return {};
        };
        JINJA_CHECK(read_number(spec.width));
        if (spec.width < -1) {
            spec.left = true;
            spec.width = -spec.width;
        }
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            spec.precision = 0;
            JINJA_CHECK(read_number(spec.precision));
        }
        while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'l' || pattern[i] == 'L')) ++i;
        if (i >= pattern.size()) return fault("incomplete format");
        spec.type = pattern[i];
        if (spec.type == '%') {
            out += '%';
            continue;
        }
        // Width pads every conversion and precision pads numbers with digits: both are asked of the
        // size limit before anything is built.
        if (spec.width > 0) JINJA_CHECK(context.check_size(static_cast<std::size_t>(spec.width) + out.size()));
        if (spec.precision > 0 && std::string_view("diuoxXeEfFgG").find(spec.type) != std::string_view::npos) {
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(spec.precision) + out.size()));
        }
        Value arg;
        if (key) {
            if (named.empty()) return fault("format requires a mapping");
            const auto found = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == *key; });
            if (found == named.end()) return fault("'" + *key + "'");
            arg = found->second;
        } else {
            JINJA_TRY(taken, take_positional());
            arg = std::move(taken);
        }
        JINJA_TRY(piece, format_one(arg, spec, input.is_markup()));
        out += piece;
    }
    if (named.empty() && next < positional.size()) return fault("not all arguments converted during string formatting");
    return like(input, std::move(out));
}

// ---- numbers ----------------------------------------------------------------------------------

Result f_abs(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_int()) return Value::integer(input.as_int() < 0 ? -input.as_int() : input.as_int());
    if (input.is_bool()) return Value(input.as_bool() ? 1 : 0);
    if (input.is_float()) return Value(std::fabs(input.as_float()));
    return fault("bad operand type for abs(): '" + input.type_name() + "'");
}

// Python's float() of a string: surrounding whitespace, an optional sign, digits with single
// underscores between them, a point, an exponent, or inf/infinity/nan in any case.
std::optional<double> parse_python_float(std::string_view raw) {
    const std::string s = text::strip(raw, std::nullopt, true, true);
    std::string cleaned;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) cleaned += s[i++];
    std::string rest = s.substr(i);
    std::string lower = text::to_lower(rest);
    if (lower == "inf" || lower == "infinity" || lower == "nan") return std::strtod((cleaned + lower).c_str(), nullptr);
    const auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    std::size_t mantissa_digits = 0;
    const auto digits = [&]() {
        std::size_t count = 0;
        while (i < s.size()) {
            if (digit(i)) {
                cleaned += s[i++];
                ++count;
            } else if (s[i] == '_' && count > 0 && digit(i + 1)) {
                ++i;
            } else {
                break;
            }
        }
        return count;
    };
    mantissa_digits += digits();
    if (i < s.size() && s[i] == '.') {
        cleaned += s[i++];
        mantissa_digits += digits();
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        cleaned += s[i++];
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) cleaned += s[i++];
        if (digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return std::strtod(cleaned.c_str(), nullptr);
}

// Python's int(text, base): whitespace around, a sign, a base prefix matching the base (or any
// with base 0), digits with single underscores between them.
std::optional<Int128> parse_python_int(std::string_view raw, Int128 base) {
    if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
    const std::string s = text::strip(raw, std::nullopt, true, true);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const auto prefix = [&](char letter) {
        return i + 1 < s.size() && s[i] == '0' && (s[i + 1] == letter || s[i + 1] == letter - 32);
    };
    bool prefixed = false;
    if ((base == 16 || base == 0) && prefix('x')) base = 16, prefixed = true;
    else if ((base == 8 || base == 0) && prefix('o')) base = 8, prefixed = true;
    else if ((base == 2 || base == 0) && prefix('b')) base = 2, prefixed = true;
    if (prefixed) i += 2;
    const bool inferred_decimal = base == 0;
    if (base == 0) base = 10;
    Int128 value = 0;
    std::size_t count = 0;
    bool nonzero_lead = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // One underscore between digits, or right after a base prefix.
            if (i + 1 >= s.size() || s[i + 1] == '_' || (count == 0 && !prefixed)) return std::nullopt;
            continue;
        }
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        if (d < 0 || d >= base) return std::nullopt;
        if (count == 0 && d != 0) nonzero_lead = true;
        value = value * base + d;
        if (value > int_max + 1) return std::nullopt;
        ++count;
    }
    if (count == 0) return std::nullopt;
    // Base 0 rejects decimal numbers with a leading zero ("010").
    if (inferred_decimal && !nonzero_lead && value != 0) return std::nullopt;
    return negative ? -value : value;
}

Result f_int(Context&, const Value& input, Args& args) {
    const Value fallback = args.get(0, "default", Value(0));
    const Value base_arg = args.get(1, "base", Value(10));
    JINJA_CHECK(args.finish());
    // int() of the silent undefined of `a if c` fails; it is no value to fall back from.
    if (input.is_undefined()) return fault(input.as_undefined().message);
    if (input.is_int()) return input;
    if (input.is_bool()) return Value(input.as_bool() ? 1 : 0);
    const auto from_float = [&](double d) -> Result {
        if (!std::isfinite(d)) return fallback;
        return Value::integer(static_cast<Int128>(std::trunc(std::clamp(d, -1.8446744073709552e19, 1.8446744073709552e19))));
    };
    if (input.is_float()) return from_float(input.as_float());
    if (input.is_string()) {
        JINJA_TRY(base, integer_argument(base_arg));
        if (const auto parsed = parse_python_int(input.as_string(), base)) return Value::integer(*parsed);
        if (const auto parsed = parse_python_float(input.as_string())) return from_float(*parsed);
    }
    return fallback;
}

Result f_float(Context&, const Value& input, Args& args) {
    const Value fallback = args.get(0, "default", Value(0.0));
    JINJA_CHECK(args.finish());
    if (input.is_undefined()) return fault(input.as_undefined().message);
    if (input.is_float()) return input;
    if (input.is_int() || input.is_bool()) return Value(*input.to_double());
    if (input.is_string()) {
        if (const auto parsed = parse_python_float(input.as_string())) return Value(*parsed);
    }
    return fallback;
}

// Python's round(x, n) for floats: the decimal value of x rounded half to even at n places.
double round_float(double x, long long n) {
    if (!std::isfinite(x) || n > 330) return x;
    if (n >= 0) {
        // to_chars with a precision is exact and rounds half to even, as printf does.
        std::array<char, 720> buffer;
        const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::fixed,
                                           static_cast<int>(n));
        double result = x;
        std::from_chars(buffer.data(), written.ptr, result);
        return result;
    }
    const double magnitude = std::fabs(x);
    const auto places = static_cast<std::size_t>(-n);
    if (magnitude < 1 || places > 330) return std::copysign(0.0, x);
    // The exact decimal expansion; doubles of at least 1 have at most 52 fractional digits.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.60f", magnitude);
    const std::string expansion(buffer);
    const std::size_t point = expansion.find('.');
    std::string whole = expansion.substr(0, point);
    const std::string fraction = expansion.substr(point + 1);
    if (whole.size() <= places) whole.insert(0, places + 1 - whole.size(), '0');
    std::string kept = whole.substr(0, whole.size() - places);
    const std::string dropped = whole.substr(whole.size() - places) + fraction;
    bool up = dropped[0] > '5';
    if (dropped[0] == '5') {
        const bool exact_half = dropped.find_first_not_of('0', 1) == std::string::npos;
        up = !exact_half || (kept.back() - '0') % 2 == 1;
    }
    if (up) {
        std::size_t k = kept.size();
        while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
        if (k == 0) kept.insert(kept.begin(), '1');
        else ++kept[k - 1];
    }
    const double result = std::strtod((kept + std::string(places, '0')).c_str(), nullptr);
    return std::copysign(result, x);
}

Result f_round(Context&, const Value& input, Args& args) {
    const Value precision_arg = args.get(0, "precision", Value(0));
    const Value method_arg = args.get(1, "method", Value("common"));
    JINJA_CHECK(args.finish());
    const std::string method = method_arg.is_string() ? method_arg.as_string() : "";
    if (method != "common" && method != "ceil" && method != "floor") return fault("method must be common, ceil or floor");
    JINJA_TRY(precision, count_argument(precision_arg));
    if (!input.is_number() && !input.is_bool()) {
        JINJA_CHECK(input.require_defined());
        return fault("type " + input.type_name() + " doesn't define __round__ method");
    }
    if (method == "common") {
        if (input.is_float()) return Value(round_float(input.as_float(), precision));
        const Int128 number = input.is_int() ? input.as_int() : input.as_bool();
        if (precision >= 0) return Value::integer(number);
        if (precision < -38) return Value(0);
        Int128 scale = 1;
        for (long long k = 0; k < -precision; ++k) scale *= 10;
        Int128 quotient = number / scale;
        Int128 remainder = number % scale;
        if (remainder < 0) remainder += scale, quotient -= 1;
        if (2 * remainder > scale || (2 * remainder == scale && quotient % 2 != 0)) quotient += 1;
        return Value::integer(quotient * scale);
    }
    // Jinja2 computes ceil(value * 10**precision) / 10**precision: the ceil or floor is a Python int
    // (so a zero has no sign), and an integer value comes back exactly, as a float.
    if (!input.is_float() && precision >= 0) return Value(*input.to_double());
    const double factor = std::pow(10.0, static_cast<double>(precision));
    const double scaled = *input.to_double() * factor;
    if (!std::isfinite(scaled)) return fault("cannot convert float infinity to integer");
    double rounded = method == "ceil" ? std::ceil(scaled) : std::floor(scaled);
    if (rounded == 0.0) rounded = 0.0;
    return Value(rounded / factor);
}

Result f_sum(Context& context, const Value& input, Args& args) {
    const Value attribute = args.get(0, "attribute", Value());
    Value total = args.get(1, "start", Value(0));
    JINJA_CHECK(args.finish());
    if (total.is_string()) return fault("sum() can't sum strings [use ''.join(seq) instead]");
    JINJA_TRY(items, detail::elements(input));
    std::optional<detail::AttributeGetter> getter;
    if (!attribute.is_none()) {
        JINJA_TRY(made, detail::AttributeGetter::make(attribute));
        getter = std::move(made);
    }
    for (const auto& item : *items) {
        Value term = item;
        if (getter) {
            JINJA_TRY(got, getter->get(context, item));
            term = std::move(got);
        }
        JINJA_TRY(next, detail::add(total, term));
        total = std::move(next);
    }
    return total;
}

Result min_or_max(Context& context, const Value& input, Args& args, bool want_max) {
    const Value case_sensitive_arg = args.get(0, "case_sensitive", Value(false));
    const Value attribute = args.get(1, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    if (items->empty()) return Value::undefined("No aggregated item, sequence was empty.");
    JINJA_TRY(key, detail::KeyFunction::make(attribute, case_sensitive, false));
    std::size_t best = 0;
    JINJA_TRY(best_key, key(context, (*items)[0]));
    for (std::size_t i = 1; i < items->size(); ++i) {
        JINJA_TRY(candidate, key(context, (*items)[i]));
        JINJA_TRY(better, want_max ? detail::less(best_key, candidate) : detail::less(candidate, best_key));
        if (better) {
            best = i;
            best_key = std::move(candidate);
        }
    }
    return (*items)[best];
}

Result f_max(Context& context, const Value& input, Args& args) { return min_or_max(context, input, args, true); }
Result f_min(Context& context, const Value& input, Args& args) { return min_or_max(context, input, args, false); }

// ---- sequences --------------------------------------------------------------------------------

Result f_first(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    if (items->empty()) return Value::undefined("No first item, sequence was empty.");
    return items->front();
}

Result f_last(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    if (items->empty()) return Value::undefined("No last item, sequence was empty.");
    // Jinja2 reads the last item by index, which keeps markup markup (the first it reads by
    // iterating, which does not).
    return input.is_markup() ? Value::markup(items->back().as_string()) : items->back();
}

Result f_length(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_CHECK(input.require_defined());
    const auto n = input.length();
    if (!n) return fault("object of type '" + input.type_name() + "' has no len()");
    return Value(static_cast<std::uint64_t>(*n));
}

Result f_list(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    if (items->is_tuple()) return Value(List(items->begin(), items->end()));
    return Value(items);
}

Result f_reverse(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_string()) {
        std::u32string code_points = text::decode(input.as_string());
        std::reverse(code_points.begin(), code_points.end());
        return like(input, text::encode(code_points));
    }
    auto items = detail::elements(input);
    if (!items) {
        JINJA_CHECK(input.require_defined());
        return fault("argument must be iterable");
    }
    return Value(List((*items)->rbegin(), (*items)->rend()));
}

Result f_batch(Context& context, const Value& input, Args& args) {
    JINJA_TRY(linecount_arg, args.require(0, "linecount"));
    const Value fill_with = args.get(1, "fill_with", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(linecount, count_argument(linecount_arg));
    JINJA_TRY(items, detail::elements(input));
    List out;
    List current;
    for (const auto& item : *items) {
        if (static_cast<long long>(current.size()) == linecount) {
            out.emplace_back(std::move(current));
            current = List();
        }
        current.push_back(item);
    }
    if (!current.empty()) {
        if (!fill_with.is_none() && static_cast<long long>(current.size()) < linecount) {
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(linecount)));
            current.resize(static_cast<std::size_t>(linecount), fill_with);
        }
        out.emplace_back(std::move(current));
    }
    return Value(std::move(out));
}

Result f_slice(Context& context, const Value& input, Args& args) {
    JINJA_TRY(slices_arg, args.require(0, "slices"));
    const Value fill_with = args.get(1, "fill_with", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(slices, count_argument(slices_arg));
    JINJA_TRY(items, detail::elements(input));
    if (slices == 0) return fault("integer division or modulo by zero");
    if (slices < 0) return Value(List());
    JINJA_CHECK(context.check_size(static_cast<std::size_t>(slices)));
    const auto length = static_cast<long long>(items->size());
    const long long per_slice = length / slices;
    const long long with_extra = length % slices;
    long long offset = 0;
    List out;
    for (long long number = 0; number < slices; ++number) {
        const long long start = offset + number * per_slice;
        if (number < with_extra) ++offset;
        const long long end = offset + (number + 1) * per_slice;
        List part(items->begin() + start, items->begin() + end);
        if (!fill_with.is_none() && number >= with_extra) part.push_back(fill_with);
        out.emplace_back(std::move(part));
    }
    return Value(std::move(out));
}

Result f_join(Context& context, const Value& input, Args& args) {
    const Value separator_arg = args.get(0, "d", Value(""));
    const Value attribute = args.get(1, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(separator, separator_arg.to_string());
    JINJA_TRY(items, detail::elements(input));
    std::optional<detail::AttributeGetter> getter;
    if (!attribute.is_none()) {
        JINJA_TRY(made, detail::AttributeGetter::make(attribute));
        getter = std::move(made);
    }
    std::string out;
    bool first = true;
    for (const auto& item : *items) {
        if (!first) out += separator;
        first = false;
        Value part = item;
        if (getter) {
            JINJA_TRY(got, getter->get(context, item));
            part = std::move(got);
        }
        JINJA_CHECK(part.print_to(out));
        JINJA_CHECK(context.check_size(out.size()));
    }
    return Value(std::move(out));
}

Result f_sort(Context& context, const Value& input, Args& args) {
    const Value reverse_arg = args.get(0, "reverse", Value(false));
    const Value case_sensitive_arg = args.get(1, "case_sensitive", Value(false));
    const Value attribute = args.get(2, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(reverse, truth(reverse_arg));
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(key, detail::KeyFunction::make(attribute, case_sensitive, true));
    List keys;
    keys.reserve(items->size());
    for (const auto& item : *items) {
        JINJA_TRY(k, key(context, item));
        keys.push_back(std::move(k));
    }
    JINJA_TRY(result, detail::sorted(*items, keys, reverse));
    return Value(std::move(result));
}

Result f_dictsort(Context&, const Value& input, Args& args) {
    const Value case_sensitive_arg = args.get(0, "case_sensitive", Value(false));
    const Value by_arg = args.get(1, "by", Value("key"));
    const Value reverse_arg = args.get(2, "reverse", Value(false));
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(reverse, truth(reverse_arg));
    std::size_t position = 0;
    if (by_arg.is_string() && by_arg.as_string() == "value") position = 1;
    else if (!by_arg.is_string() || by_arg.as_string() != "key") return fault("You can only sort by either \"key\" or \"value\"");
    if (!input.is_map()) {
        JINJA_CHECK(input.require_defined());
        return fault("'" + input.type_name() + "' object has no attribute 'items'");
    }
    List pairs;
    List keys;
    for (const auto& [key, value] : input.as_map()) {
        pairs.push_back(pair(Value(key), value));
        const Value& sort_by = position == 0 ? pairs.back().as_list()[0] : value;
        keys.push_back(case_sensitive ? sort_by : detail::fold_case(sort_by));
    }
    JINJA_TRY(result, detail::sorted(pairs, keys, reverse));
    return Value(std::move(result));
}

// Hashable values for unique(): Python refuses lists and maps, and tuples holding them.
std::expected<void, RenderFault> require_hashable(const Value& value) {
    JINJA_CHECK(value.require_defined());
    if (value.is_tuple()) {
        for (const auto& item : value.as_list()) JINJA_CHECK(require_hashable(item));
        return {};
    }
    if (value.is_list() || value.is_map()) return fault("unhashable type: '" + value.type_name() + "'");
    return {};
}

Result f_unique(Context& context, const Value& input, Args& args) {
    const Value case_sensitive_arg = args.get(0, "case_sensitive", Value(false));
    const Value attribute = args.get(1, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(key, detail::KeyFunction::make(attribute, case_sensitive, false));
    std::unordered_set<std::string> seen_strings;
    List seen_others;
    List out;
    for (const auto& item : *items) {
        JINJA_TRY(k, key(context, item));
        JINJA_CHECK(require_hashable(k));
        bool seen = false;
        if (k.is_string()) {
            seen = !seen_strings.insert(k.as_string()).second;
        } else {
            seen = std::any_of(seen_others.begin(), seen_others.end(), [&](const Value& other) { return equals(other, k); });
            if (!seen) seen_others.push_back(k);
        }
        if (!seen) out.push_back(item);
    }
    return Value(std::move(out));
}

// What groupby yields: Jinja2's namedtuple (grouper, list), unpacked by `for key, items in ...` or
// read as `.grouper` and `.list`.
Value group_tuple(Value grouper, Value items) {
    return Value(List({std::move(grouper), std::move(items)}, List::Form::Group));
}

Result f_groupby(Context& context, const Value& input, Args& args) {
    JINJA_TRY(attribute, args.require(0, "attribute"));
    const std::optional<Value> fallback = args.take(1, "default");
    const Value case_sensitive_arg = args.get(2, "case_sensitive", Value(false));
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(getter, detail::AttributeGetter::make(attribute));
    // Without a default a missing attribute stays undefined and fails below.
    const std::optional<Value> missing = fallback && !fallback->is_none() ? fallback : std::optional<Value>();
    List keys;
    List real_keys;
    for (const auto& item : *items) {
        JINJA_TRY(k, getter.get(context, item, missing));
        JINJA_CHECK(k.require_defined());
        real_keys.push_back(k);
        keys.push_back(case_sensitive ? k : detail::fold_case(k));
    }
    // Sort (stably) by key, then cut runs of equal keys.
    List indexes;
    for (std::size_t i = 0; i < items->size(); ++i) indexes.emplace_back(static_cast<std::uint64_t>(i));
    JINJA_TRY(order, detail::sorted(indexes, keys, false));
    List out;
    std::size_t run_start = 0;
    while (run_start < order.size()) {
        const auto first = static_cast<std::size_t>(order[run_start].as_int());
        List members;
        std::size_t run_end = run_start;
        while (run_end < order.size() && equals(keys[static_cast<std::size_t>(order[run_end].as_int())], keys[first])) {
            members.push_back((*items)[static_cast<std::size_t>(order[run_end].as_int())]);
            ++run_end;
        }
        out.push_back(group_tuple(real_keys[first], Value(std::move(members))));
        run_start = run_end;
    }
    return Value(std::move(out));
}

// map(filter_name, *args, **kwargs) or map(attribute=..., default=...).
Result f_map(Context& context, const Value& input, Args& args) {
    std::vector<Value> positional = args.rest(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    List out;
    out.reserve(items->size());
    const auto attribute = std::find_if(named.begin(), named.end(), [](const auto& e) { return e.first == "attribute"; });
    if (positional.empty() && attribute != named.end()) {
        std::optional<Value> fallback;
        for (const auto& [name, value] : named) {
            if (name == "default") {
                if (!value.is_none()) fallback = value;
            }
            else if (name != "attribute") return fault("Unexpected keyword argument '" + name + "'");
        }
        JINJA_TRY(getter, detail::AttributeGetter::make(attribute->second));
        // Jinja gives a missing attribute the default None only when `default` is passed.
        for (const auto& item : *items) {
            JINJA_TRY(value, getter.get(context, item, fallback));
            out.push_back(std::move(value));
        }
        return Value(std::move(out));
    }
    if (positional.empty()) return fault("map requires a filter argument");
    JINJA_TRY(name, detail::string_argument(positional[0], "filter 'map'", "filter name"));
    const std::vector<Value> filter_args(positional.begin() + 1, positional.end());
    for (const auto& item : *items) {
        Args call(filter_args, named);
        JINJA_TRY(value, context.call_filter(name, item, call));
        out.push_back(std::move(value));
    }
    return Value(std::move(out));
}

// select/reject/selectattr/rejectattr: keep the items whose (attribute) value passes the test
// (or is true without a test), or fails it for the reject forms.
Result select_or_reject(Context& context, const Value& input, Args& args, bool keep_passing, bool by_attribute) {
    std::vector<Value> positional = args.rest(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    std::size_t offset = 0;
    std::optional<detail::AttributeGetter> getter;
    if (by_attribute) {
        if (positional.empty()) return fault("Missing parameter for attribute name");
        JINJA_TRY(made, detail::AttributeGetter::make(positional[0]));
        getter = std::move(made);
        offset = 1;
    }
    // The test is looked up once; each item then goes through what the evaluator does for `is`.
    std::string test_name;
    const Test* test = nullptr;
    if (positional.size() > offset) {
        JINJA_TRY(name, detail::string_argument(positional[offset], "select", "test name"));
        test_name = std::move(name);
        test = find_test(test_name);
        if (!test || !test->fn) return fault("No test named '" + test_name + "'.");
    }
    const std::vector<Value> test_args(positional.begin() + static_cast<std::ptrdiff_t>(std::min(positional.size(), offset + 1)),
                                       positional.end());
    List out;
    for (const auto& item : *items) {
        Value subject = item;
        if (getter) {
            JINJA_TRY(got, getter->get(context, item));
            subject = std::move(got);
        }
        bool passed = false;
        if (test) {
            if (subject.is_strict_undefined() && !test->accepts_undefined) return fault(subject.as_undefined().message);
            Args call(test_args, named);
            call.set_callee("test", test_name);
            JINJA_TRY(result, test->fn(context, subject, call));
            passed = result;
        } else {
            JINJA_TRY(result, subject.to_bool());
            passed = result;
        }
        if (passed == keep_passing) out.push_back(item);
    }
    return Value(std::move(out));
}

Result f_select(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, true, false); }
Result f_reject(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, false, false); }
Result f_selectattr(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, true, true); }
Result f_rejectattr(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, false, true); }

// ---- values and conversions -------------------------------------------------------------------

Result f_default(Context&, const Value& input, Args& args) {
    const Value fallback = args.get(0, "default_value", Value(""));
    const Value boolean_arg = args.get(1, "boolean", Value(false));
    JINJA_CHECK(args.finish());
    if (input.is_undefined()) return fallback;
    JINJA_TRY(boolean, truth(boolean_arg));
    if (boolean) {
        JINJA_TRY(truthy, input.to_bool());
        if (!truthy) return fallback;
    }
    return input;
}

Result f_attr(Context& context, const Value& input, Args& args) {
    JINJA_TRY(name_arg, args.require(0, "name"));
    JINJA_CHECK(args.finish());
    JINJA_TRY(name, name_arg.to_string());
    // A Python attribute, not an item: a map's members are not attributes, its methods are.
    if (input.is_map() || input.is_string()) {
        if (const MethodFn method = find_method(input.kind(), name)) {
            return Value(std::make_shared<detail::BuiltinMethod>(method, input, name));
        }
        return Value::undefined("'" + input.type_name() + " object' has no attribute '" + name + "'");
    }
    return context.get_attribute(input, name);
}

Result f_items(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_undefined()) return Value(List());
    if (!input.is_map()) return fault("Can only get item pairs from a mapping.");
    List out;
    out.reserve(input.as_map().size());
    for (const auto& [key, value] : input.as_map()) out.push_back(pair(Value(key), value));
    return Value(std::move(out));
}

Result f_pprint(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    return Value(std::move(s));
}

// Pretty JSON as Python's json.dumps(indent=N, sort_keys=True) lays it out: "," ends lines,
// ": " between a name and its value, empty containers as [] and {}.
void write_pretty(const json::Value& value, const std::string& indent, std::size_t level, std::string& out) {
    const auto newline = [&](std::size_t depth) {
        out += '\n';
        for (std::size_t i = 0; i < depth; ++i) out += indent;
    };
    if (value.is_array() && !value.as_array().empty()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.as_array()) {
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            write_pretty(item, indent, level + 1, out);
        }
        newline(level);
        out += ']';
    } else if (value.is_object() && !value.as_object().empty()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.as_object()) {
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            json::write_string(key, out);
            out += ": ";
            write_pretty(item, indent, level + 1, out);
        }
        newline(level);
        out += '}';
    } else {
        json::write_compact(value, out);
    }
}

Result f_tojson(Context& context, const Value& input, Args& args) {
    const Value indent_arg = args.get(0, "indent", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(document, input.to_json());
    std::string out;
    if (indent_arg.is_none()) {
        json::write_compact(document, out);
        return Value::markup(std::move(out));
    }
    std::string indent;
    if (indent_arg.is_string()) {
        indent = indent_arg.as_string();
    } else {
        JINJA_TRY(n, count_argument(indent_arg));
        if (n > 0) {
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(n)));
            indent.assign(static_cast<std::size_t>(n), ' ');
        }
    }
    write_pretty(document, indent, 0, out);
    return Value::markup(std::move(out));
}

struct NamedFilter {
    std::string_view name;
    Filter filter;
};

constexpr std::array filters = {
    NamedFilter{"abs", {f_abs, false}},
    NamedFilter{"attr", {f_attr, false}},
    NamedFilter{"batch", {f_batch, false}},
    NamedFilter{"capitalize", {f_capitalize, false}},
    NamedFilter{"center", {f_center, false}},
    NamedFilter{"count", {f_length, false}},
    NamedFilter{"d", {f_default, true}},
    NamedFilter{"default", {f_default, true}},
    NamedFilter{"dictsort", {f_dictsort, false}},
    NamedFilter{"e", {f_escape, false}},
    NamedFilter{"escape", {f_escape, false}},
    NamedFilter{"first", {f_first, false}},
    NamedFilter{"float", {f_float, false}},
    NamedFilter{"forceescape", {f_forceescape, false}},
    NamedFilter{"format", {f_format, false}},
    NamedFilter{"groupby", {f_groupby, false}},
    NamedFilter{"indent", {f_indent, false}},
    NamedFilter{"int", {f_int, false}},
    NamedFilter{"items", {f_items, true}},
    NamedFilter{"join", {f_join, false}},
    NamedFilter{"last", {f_last, false}},
    NamedFilter{"length", {f_length, false}},
    NamedFilter{"list", {f_list, false}},
    NamedFilter{"lower", {f_lower, false}},
    NamedFilter{"map", {f_map, false}},
    NamedFilter{"max", {f_max, false}},
    NamedFilter{"min", {f_min, false}},
    NamedFilter{"pprint", {f_pprint, false}},
    NamedFilter{"reject", {f_reject, false}},
    NamedFilter{"rejectattr", {f_rejectattr, false}},
    NamedFilter{"replace", {f_replace, false}},
    NamedFilter{"reverse", {f_reverse, false}},
    NamedFilter{"round", {f_round, false}},
    NamedFilter{"safe", {f_safe, false}},
    NamedFilter{"select", {f_select, false}},
    NamedFilter{"selectattr", {f_selectattr, false}},
    NamedFilter{"slice", {f_slice, false}},
    NamedFilter{"sort", {f_sort, false}},
    NamedFilter{"string", {f_string, false}},
    NamedFilter{"striptags", {f_striptags, false}},
    NamedFilter{"sum", {f_sum, false}},
    NamedFilter{"title", {f_title, false}},
    NamedFilter{"tojson", {f_tojson, false}},
    NamedFilter{"trim", {f_trim, false}},
    NamedFilter{"truncate", {f_truncate, false}},
    NamedFilter{"unique", {f_unique, false}},
    NamedFilter{"upper", {f_upper, false}},
    NamedFilter{"urlencode", {f_urlencode, false}},
    NamedFilter{"wordcount", {f_wordcount, false}},
    NamedFilter{"wordwrap", {f_wordwrap, false}},
    NamedFilter{"xmlattr", {f_xmlattr, false}},
};

}  // namespace

static_assert(std::is_sorted(filters.begin(), filters.end(),
                             [](const NamedFilter& a, const NamedFilter& b) { return a.name < b.name; }));

const Filter* find_filter(std::string_view name) {
    const auto found = std::lower_bound(filters.begin(), filters.end(), name,
                                        [](const NamedFilter& entry, std::string_view key) { return entry.name < key; });
    if (found == filters.end() || found->name != name) return nullptr;
    return &found->filter;
}

}  // namespace mervel::jinja
