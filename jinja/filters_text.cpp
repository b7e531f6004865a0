// The text filters: case (capitalize, lower, upper, title), trimming and padding (trim, center,
// indent, truncate), replace, wordcount, markup (escape, forceescape, safe, string), striptags with
// HTML character references, urlencode and xmlattr.
#include <algorithm>
#include <array>
#include <cctype>

#include "jinja/filters.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja::filters {

namespace {

// HTML character references as html.unescape reads them: numeric ones (decimal or hex, the ";"
// optional; 0x80-0x9F read as Windows-1252, invalid ones as U+FFFD) and the named ones of this
// table (the legacy Latin-1 names also without ";"). Unknown names stay as written.
struct NamedEntity {
    // The name without the leading "&" or the trailing ";".
    std::string_view name;
    // The code point the reference stands for.
    char32_t code;
    bool legacy;  // may appear without the final ";"
};

// Names are tried against the text after "&"; those marked legacy also match when no ";" follows.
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
    // Codes 0x80 to 0x9F index the table at code - 0x80, whatever value that slot holds.
    if (code >= 0x80 && code <= 0x9F) return windows_1252[code - 0x80];
    // Zero, values past the Unicode range and surrogates become U+FFFD; the 0x110000 cap applied
    // while parsing lands here too.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(code);
}

// Walks the text byte by byte; a reference that cannot be read leaves its "&" as written, and
// scanning resumes right after it.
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
            // Decimal references accept only 0-9; hex references accept any hex digit.
            while (next < s.size() && std::isxdigit(static_cast<unsigned char>(s[next])) &&
                   (hex || std::isdigit(static_cast<unsigned char>(s[next])))) {
                const char c = s[next++];
                // OR-ing with 0x20 lowercases a hex letter, so "A" and "a" both give 10.
                const unsigned long digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
                // Capping at 0x110000 stops long digit runs from overflowing while still mapping
                // them to U+FFFD.
                code = std::min<unsigned long>(code * (hex ? 16 : 10) + digit, 0x110000);
            }
            // "&#" with no digits ("&#;", "&#x") is not a reference; only the "&" is copied, at
            // the bottom of the loop.
            if (next > digits_start) {
                // The ";" is consumed when present but not required.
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
                // substr clamps at the end of the text, so a name running past the end simply
                // fails to match.
                if (s.substr(next, entity.name.size()) != entity.name) continue;
                const std::size_t end = next + entity.name.size();
                const bool semicolon = end < s.size() && s[end] == ';';
                // Without ";" only legacy names count: "&amp" gives "&", while "&euro" stays as
                // written.
                if (!semicolon && !entity.legacy) continue;
                // The longest matching name wins.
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
        // Only the "&" is copied here; the rest of an unknown reference is then copied as ordinary
        // text.
        out += s[i++];
    }
    return out;
}

// Percent-encoding of UTF-8 bytes; letters, digits and "_.-~" stay, and "/" unless `query`, where
// a blank becomes "+".
std::string url_quote(std::string_view s, bool query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, so each byte of a multi-byte UTF-8 character is escaped on its own: "é"
    // becomes "%C3%A9".
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || (c == '/' && !query)) {
            out += ch;
        } else if (c == ' ' && query) {
            // Outside `query` a blank is escaped as "%20" instead.
            out += '+';
        } else {
            out += '%';
            // The high nibble comes first, then the low one: a blank outside `query` gives "%20".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

Result f_capitalize(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    // keep_markup returns markup when the input was markup.
    return keep_markup(input, text::capitalize(s));
}

Written w_lower(Context&, const Value& input, Args& args, std::string& out) {
    JINJA_CHECK(args.finish());
    std::string storage;
    // text_of gives a view of the input's text, printing into `storage` only when needed;
    // `storage` must outlive `s`.
    JINJA_TRY(s, detail::text_of(input, storage));
    // Appends to `out` rather than replacing it, so a caller can write straight into a larger
    // buffer.
    text::append_lower(s, out);
    return {};
}

Result f_lower(Context& context, const Value& input, Args& args) {
    std::string out;
    JINJA_CHECK(w_lower(context, input, args, out));
    // Runs the writer on an empty string; keep_markup makes the result markup when the input was
    // markup.
    return keep_markup(input, std::move(out));
}

Written w_upper(Context&, const Value& input, Args& args, std::string& out) {
    JINJA_CHECK(args.finish());
    std::string storage;
    // As in w_lower, `storage` backs the view `s`, and the result is appended to `out`.
    JINJA_TRY(s, detail::text_of(input, storage));
    text::append_upper(s, out);
    return {};
}

Result f_upper(Context& context, const Value& input, Args& args) {
    std::string out;
    JINJA_CHECK(w_upper(context, input, args, out));
    // As in f_lower, the result stays markup when the input was markup.
    return keep_markup(input, std::move(out));
}

// Jinja's title: the text cut into runs of "-", whitespace and opening brackets and runs of anything
// else; each run's first code point upper-cased and the rest of the run lower-cased as a string of
// its own. (Not str.title(), which the `title()` method is.)
Written w_title(Context&, const Value& input, Args& args, std::string& out) {
    JINJA_CHECK(args.finish());
    std::string storage;
    JINJA_TRY(s, detail::text_of(input, storage));
    const auto separator = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c); };
    out.reserve(out.size() + s.size());
    // Text that is all ASCII takes the byte path; anything else is decoded first.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII: the same runs, cased byte by byte without decoding (ASCII cases to ASCII).
        const auto ascii_upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        const auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        bool previous = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool current = separator(static_cast<char32_t>(s[i]));
            // A run starts at the first byte and wherever the byte switches between separator and
            // non-separator. "hello-world foo" gives runs hello, -, world, blank, foo and comes
            // out as "Hello-World Foo".
            out += i == 0 || current != previous ? ascii_upper(s[i]) : ascii_lower(s[i]);
            previous = current;
        }
        return {};
    }
    const std::u32string code_points = text::decode(s);
    for (std::size_t start = 0; start < code_points.size();) {
        const bool separators = separator(code_points[start]);
        std::size_t end = start + 1;
        while (end < code_points.size() && separator(code_points[end]) == separators) ++end;
        out += text::to_upper(text::encode(std::u32string_view(code_points).substr(start, 1)));
        out += text::to_lower(text::encode(std::u32string_view(code_points).substr(start + 1, end - start - 1)));
        start = end;
    }
    return {};
}

Result f_title(Context& context, const Value& input, Args& args) {
    std::string out;
    JINJA_CHECK(w_title(context, input, args, out));
    return Value(std::move(out));  // plain text, also of markup
}

Result f_trim(Context&, const Value& input, Args& args) {
    const Value chars = args.get(0, "chars", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    std::optional<std::string> set;
    // With no chars, nullopt goes to strip and whitespace is trimmed; otherwise the chars must be
    // a string, and both ends are trimmed.
    if (!chars.is_none()) {
        JINJA_TRY(given, detail::string_argument(chars, "filter 'trim'", "chars"));
        set = std::move(given);
    }
    return keep_markup(input, text::strip(s, set, true, true));
}

Result f_center(Context& context, const Value& input, Args& args) {
    const Value width_arg = args.get(0, "width", Value(80));
    JINJA_CHECK(args.finish());
    JINJA_TRY(width, count_argument(width_arg));
    JINJA_TRY(s, input.to_string());
    // A width of zero or less returns the text without padding.
    if (width <= 0) return Value(std::move(s));
    // The padded size is checked against the context's limit before center builds it.
    JINJA_CHECK(context.check_size(static_cast<std::size_t>(width) + s.size()));
    return keep_markup(input, text::center(s, static_cast<std::size_t>(width)));
}

Result f_replace(Context& context, const Value& input, Args& args) {
    JINJA_TRY(old_arg, args.require(0, "old"));
    JINJA_TRY(new_arg, args.require(1, "new"));
    const Value count_arg = args.get(2, "count", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(old_text, old_arg.to_string());
    JINJA_TRY(new_text, new_arg.to_string());
    // -1 means every occurrence is replaced.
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
        // A string width is used as the indentation as it stands.
        indention = width.as_string();
    } else {
        JINJA_TRY(n, count_argument(width));
        if (n > 0) {
            // A numeric width is checked against the limit before that many spaces are allocated.
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(n)));
            indention.assign(static_cast<std::size_t>(n), ' ');
        }
    }
    const std::vector<std::string> lines = text::split_lines(s + "\n");
    // Bounds the output: the text plus one indentation per line and one more for `first`.
    JINJA_CHECK(context.check_size(s.size() + indention.size() * (lines.size() + 1)));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        // Lines after the first are indented, and empty ones only when `blank` is set; the first
        // line is handled by `first` below.
        if (i > 0 && (blank || !lines[i].empty())) out += indention;
        out += lines[i];
    }
    // `first` prepends the indentation to the whole result, even when the first line is empty.
    if (first) out = indention + out;
    return keep_markup(input, std::move(out));
}

namespace {

// What truncate makes of `input` (whose text `s` is, in `storage` when printed): nullopt when the
// text stays whole, else the shortened text with the end joined to it (escaped for markup input).
std::expected<std::optional<std::string>, RenderFault> truncation(const Value& input, Args& args, std::string& storage,
                                                                  std::string_view& s) {
    const Value length_arg = args.get(0, "length", Value(255));
    const Value killwords_arg = args.get(1, "killwords", Value(false));
    static const Value ellipsis("...");  // made once: a default costs no allocation per call
    const Value end_arg = args.get(2, "end", ellipsis);
    const Value leeway_arg = args.get(3, "leeway", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(text_of_input, detail::text_of(input, storage));
    s = text_of_input;
    JINJA_TRY(length, count_argument(length_arg));
    JINJA_TRY(killwords, truth(killwords_arg));
    std::string end_storage;
    JINJA_TRY(end, detail::text_of(end_arg, end_storage));
    long long leeway = 5;
    if (!leeway_arg.is_none()) {
        JINJA_TRY(given, count_argument(leeway_arg));
        leeway = given;
    }
    // Lengths are counted in code points, not bytes, for both the end text and the input.
    const auto end_length = static_cast<long long>(text::length(end));
    // The end text must fit within `length`.
    if (length < end_length) {
        return fault("expected length >= " + std::to_string(end_length) + ", got " + std::to_string(length));
    }
    if (leeway < 0) return fault("expected leeway >= 0, got " + std::to_string(leeway));
    if (input.is_undefined()) return std::nullopt;  // of length 0: Jinja2 returns it as it is
    const std::size_t code_point_count = text::length(s);
    // With the defaults (255, leeway 5), text of up to 260 code points stays whole; 261 code
    // points are cut to 252 before the end is added.
    if (static_cast<long long>(code_point_count) <= length + leeway) return std::nullopt;
    const auto keep = static_cast<std::size_t>(length - end_length);
    // When the code point count equals the byte count, the text is ASCII and is cut directly.
    std::string kept = code_point_count == s.size()
                           ? std::string(s.substr(0, keep))  // ASCII: one byte per code point
                           : text::encode(std::u32string_view(text::decode(s)).substr(0, keep));
    if (!killwords) {
        const std::size_t space = kept.rfind(' ');
        // Without killwords the cut goes back to the last blank, dropping a partial word and the
        // blank itself; with no blank, the cut text is kept as it is.
        if (space != std::string::npos) kept.resize(space);
    }
    // Markup escapes the end joined to it.
    if (input.is_markup() && !end_arg.is_markup()) {
        kept += detail::escape_html(end);
    } else {
        kept += end;
    }
    return kept;
}

}  // namespace

Result f_truncate(Context&, const Value& input, Args& args) {
    std::string storage;
    std::string_view s;
    JINJA_TRY(cut, truncation(input, args, storage, s));
    // Text left whole is returned as the original value when that value is a string or undefined
    // (markup stays markup); any other value becomes its printed text.
    if (!cut) return input.is_undefined() || input.is_string() ? input : Value(std::string(s));
    return keep_markup(input, std::move(*cut));
}

Written w_truncate(Context&, const Value& input, Args& args, std::string& out) {
    std::string storage;
    std::string_view s;
    JINJA_TRY(cut, truncation(input, args, storage, s));
    // `s` still points into `storage` or the input here, since both outlive this statement.
    out += cut ? std::string_view(*cut) : s;
    return {};
}

Result f_wordcount(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : text::decode(s)) {
        const bool word_char = c == '_' || text::is_alnum(c);
        // A word is a run of letters, digits and underscores: "foo-bar baz_1" has 3.
        if (word_char && !in_word) ++words;
        in_word = word_char;
    }
    return Value(static_cast<std::uint64_t>(words));
}

Result f_striptags(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(value, input.to_string());
    // Comments first, then tags, each only when closed.
    for (std::size_t start; (start = value.find("<!--")) != std::string::npos;) {
        const std::size_t end = value.find("-->", start);
        if (end == std::string::npos) break;
        // The whole comment, "-->" included, is removed; an unclosed "<!--" ends the pass and
        // leaves the rest untouched.
        value.erase(start, end + 3 - start);
    }
    // Comments are gone before this pass, so a ">" inside a comment cannot end a tag early.
    for (std::size_t start; (start = value.find('<')) != std::string::npos;) {
        const std::size_t end = value.find('>', start);
        if (end == std::string::npos) break;
        value.erase(start, end + 1 - start);
    }
    std::string collapsed;
    // Rejoining the words with one blank collapses every whitespace run and drops whitespace at
    // both ends.
    for (const auto& word : text::split_whitespace(value, -1)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    // References are decoded only after the tags are gone, so "&lt;b&gt;" comes out as the text
    // "<b>" and is not stripped; the result is a plain string, not markup.
    return Value(unescape_entities(collapsed));
}

// Markup of the escaped text; markup stays as it is.
Result f_escape(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    // Markup is already escaped and is returned unchanged, so it is never escaped twice.
    if (input.is_markup()) return input;
    JINJA_TRY(s, input.to_string());
    return Value::markup(detail::escape_html(s));
}

// Escapes markup too.
Result f_forceescape(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, input.to_string());
    // Markup is escaped as well, so its "&amp;" becomes "&amp;amp;".
    return Value::markup(detail::escape_html(s));
}

Result f_safe(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_markup()) return input;
    JINJA_TRY(s, input.to_string());
    // The text is marked as markup without any escaping.
    return Value::markup(std::move(s));
}

// A string (markup included) as it is, anything else printed.
Result f_string(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_string()) return input;
    JINJA_TRY(s, input.to_string());
    return Value(std::move(s));
}

Result f_urlencode(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (!input.is_list() && !input.is_map()) {
        JINJA_TRY(s, input.to_string());
        // A scalar is quoted as a whole, with "/" kept.
        return Value(url_quote(s, false));
    }
    std::string out;
    const auto append = [&](const Value& key, const Value& value) -> std::expected<void, RenderFault> {
        JINJA_TRY(k, key.to_string());
        JINJA_TRY(v, value.to_string());
        if (!out.empty()) out += '&';
        // Keys and values are quoted in query form, where "/" is escaped and a blank becomes "+":
        // {"a b": "c/d"} gives "a+b=c%2Fd".
        out += url_quote(k, true) + "=" + url_quote(v, true);
        return {};
    };
    if (input.is_map()) {
        for (const auto& [key, value] : input.as_map()) JINJA_CHECK(append(Value(key), value));
    } else {
        for (const auto& item : input.as_list()) {
            // Each list item must be a two-element sequence: a key and a value.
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
        // None and undefined values leave out their attribute entirely.
        if (value.is_none() || value.is_undefined()) continue;
        if (key.find_first_of(" \t\n\r\f\v/>=") != std::string::npos) {
            return fault("Invalid character in attribute name: '" + key + "'");
        }
        JINJA_TRY(text_value, value.to_string());
        if (!out.empty()) out += ' ';
        // The key is always escaped; a markup value goes in as it is, and any other value is
        // escaped. {"class": "a b", "id": none} gives ` class="a b"`.
        out += detail::escape_html(key) + "=\"" + (value.is_markup() ? text_value : detail::escape_html(text_value)) + "\"";
    }
    // The leading blank is added only when at least one attribute was written.
    if (autospace && !out.empty()) out.insert(out.begin(), ' ');
    return Value(std::move(out));
}

}  // namespace mervel::jinja::filters
