// Python's printf-style formatting: the format filter, which the `%` operator on strings also uses.
// Markup text escapes what %s, %r and %a insert.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "jinja/filters.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja::filters {

namespace {

// One parsed conversion. Width and precision of -1 mean none was given; type defaults to 's'.
struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    long long width = -1, precision = -1;
    char type = 's';
};

// Appends `sign` and `body` padded to the width of `spec` (zeros after the sign for numbers with the
// 0 flag, spaces after them with the - flag, spaces before them otherwise).
void append_padded(std::string& out, std::string_view body, std::string_view sign, const Spec& spec, bool numeric) {
    // The body is measured with text::length, not in bytes, so multi-byte characters count once.
    // For example, width 5, sign "-" and body "42" give total 3 and fill 2: zero padding gives
    // "-0042", left alignment "-42  ", otherwise "  -42".
    const auto total = static_cast<long long>(text::length(body) + sign.size());
    if (spec.width <= total) {
        out += sign;
        out += body;
        return;
    }
    const auto fill = static_cast<std::size_t>(spec.width - total);
    if (spec.left) {
        out += sign;
        out += body;
        out.append(fill, ' ');
    } else if (spec.zero && numeric) {
        out += sign;
        out.append(fill, '0');
        out += body;
    } else {
        out.append(fill, ' ');
        out += sign;
        out += body;
    }
}

// A minus sign wins over the + flag, and + wins over the space flag; with none of these the sign
// is empty.
std::string_view sign_of(bool negative, const Spec& spec) {
    if (negative) return "-";
    if (spec.plus) return "+";
    if (spec.space) return " ";
    return "";
}

// Appends one conversion to `out`; `escape` (markup text being formatted) escapes what %s, %r and %a
// insert.
std::expected<void, RenderFault> format_one(std::string& out, const Value& arg, const Spec& spec, bool escape) {
    // Each case appends to `out` and returns nothing, or returns a fault.
    switch (spec.type) {
    case 's':
    case 'r':
    case 'a': {
        // %r and %a write the value as it prints inside a list (strings quoted).
        std::string storage;
        std::string_view s;
        // %s uses the value's own text; with markup input, a plain argument is HTML-escaped, while
        // an argument that is already markup goes in unchanged.
        if (spec.type == 's') {
            JINJA_TRY(plain, detail::text_of(arg, storage));
            if (escape && !arg.is_markup()) {
                storage = detail::escape_html(plain);
                s = storage;
            } else {
                s = plain;  // a string's own text, or the printed form in `storage`
            }
        } else if (arg.is_undefined()) {
            s = "Undefined";  // Python's repr() of an undefined value does not fail
        } else {
            // Printing a one-element list gives the quoted form, and dropping the first and last
            // characters strips the brackets: 'a' prints as "['a']" and becomes "'a'".
            JINJA_CHECK(Value(List{arg}).print_to(storage));
            storage = storage.substr(1, storage.size() - 2);
            if (escape) storage = detail::escape_html(storage);
            s = storage;
        }
        std::string cut;
        // Precision cuts by code points, so no UTF-8 sequence is split: "héllo" with %.2s gives
        // "hé".
        if (spec.precision >= 0) {
            const std::u32string code_points = text::decode(s);
            if (static_cast<long long>(code_points.size()) > spec.precision) {
                cut = text::encode(std::u32string_view(code_points).substr(0, static_cast<std::size_t>(spec.precision)));
                s = cut;
            }
        }
        append_padded(out, s, "", spec, false);
        return {};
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
            // A bool counts as 0 or 1, so %d of true gives "1".
            number = arg.is_int() ? arg.as_int() : arg.as_bool();
        } else if (arg.is_float() && decimal) {
            const double d = arg.as_float();
            if (!std::isfinite(d)) return fault(std::isnan(d) ? "cannot convert float NaN to integer" : "cannot convert float infinity to integer");
            // Finite floats of this magnitude or more fault instead of being converted.
            if (std::fabs(d) >= 1.8446744073709552e19) return fault("integer overflow");
            // Truncation goes toward zero: %d of -3.7 gives "-3".
            number = static_cast<Int128>(std::trunc(d));
        } else {
            JINJA_CHECK(arg.require_defined());
            return fault(std::string("%") + spec.type + " format: " + (decimal ? "a real number" : "an integer") +
                         " is required, not " + arg.type_name());
        }
        const bool negative = number < 0;
        // Negating number + 1 and then adding 1 back avoids overflow for the most negative Int128;
        // for -5 this gives 4 and then 5.
        __extension__ unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(number + 1)) + 1
                                                             : static_cast<unsigned __int128>(number);
        const unsigned base = decimal ? 10 : spec.type == 'o' ? 8 : 16;
        const char* digits = spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Written from the end of a buffer (128 bits take at most 43 octal digits); magnitudes of 64
        // bits, nearly all, are divided in 64-bit arithmetic.
        char buffer[48];
        char* start = buffer + sizeof buffer;
        // A magnitude that fits 64 bits is divided with 64-bit operations; larger ones use the
        // 128-bit loop below.
        if (magnitude <= UINT64_MAX) {
            auto small = static_cast<std::uint64_t>(magnitude);
            do {
                *--start = digits[small % base];
                small /= base;
            } while (small != 0);
        } else {
            do {
                *--start = digits[static_cast<unsigned>(magnitude % base)];
                magnitude /= base;
            } while (magnitude != 0);
        }
        std::string_view body(start, static_cast<std::size_t>(buffer + sizeof buffer - start));
        std::string padded;
        // For integers, precision is a minimum digit count, padded with leading zeros: %.5d of 42
        // gives "00042".
        if (spec.precision > static_cast<long long>(body.size())) {
            padded.assign(static_cast<std::size_t>(spec.precision) - body.size(), '0');
            padded += body;
            body = padded;
        }
        std::string sign(sign_of(negative, spec));
        // The base prefix joins the sign, so zero fill goes after it: %#06x of 255 gives "0x00ff",
        // and %#x of -255 gives "-0xff".
        if (spec.alternate && !decimal) sign += spec.type == 'o' ? "0o" : spec.type == 'x' ? "0x" : "0X";
        append_padded(out, body, sign, spec, true);
        return {};
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
        // Any value that to_double accepts is formatted; otherwise an undefined argument reports
        // its own fault first.
        const auto number = arg.to_double();
        if (!number) {
            JINJA_CHECK(arg.require_defined());
            return fault("must be real number, not " + arg.type_name());
        }
        // Builds a printf pattern such as "%#.*g" with the precision passed as an argument; the
        // default precision is 6, as in Python.
        std::string format = "%";
        if (spec.alternate) format += '#';
        format += ".*";
        format += spec.type;
        // The caller has bounded the precision by the size limit, so it fits an int.
        const int precision = spec.precision < 0 ? 6 : static_cast<int>(spec.precision);
        // Only the magnitude is printed, and the sign is added by append_padded, so zero padding
        // lands after the sign.
        const double magnitude = std::fabs(*number);
        // The first snprintf only measures the length; the second writes into a buffer of that
        // size, using the terminator slot std::string keeps past size().
        const int length = std::snprintf(nullptr, 0, format.c_str(), precision, magnitude);
        std::string body(static_cast<std::size_t>(std::max(length, 0)), '\0');
        std::snprintf(body.data(), body.size() + 1, format.c_str(), precision, magnitude);
        // signbit makes -0.0 print as "-0.000000", and NaN never gets a minus sign.
        const bool negative = std::signbit(*number) && !std::isnan(*number);
        // Zero padding is only used when the number is finite, so inf and nan are padded with
        // spaces even with the 0 flag.
        append_padded(out, body, sign_of(negative, spec), spec, std::isfinite(*number));
        return {};
    }
    case 'c': {
        if (escape) return fault("%c requires an int or a unicode character, not _MarkupEscapeHelper");
        // A string argument must be exactly one code point long; it is written as it is.
        if (arg.is_string()) {
            if (text::length(arg.as_string()) != 1) return fault("%c requires an int or a unicode character, not a string of length " + std::to_string(text::length(arg.as_string())));
            append_padded(out, arg.as_string(), "", spec, false);
            return {};
        }
        JINJA_TRY(code, integer_argument(arg));
        // An integer must be a valid code point, 0 through 0x10FFFF, and is encoded as UTF-8.
        if (code < 0 || code > 0x10FFFF) return fault("%c arg not in range(0x110000)");
        std::string character;
        text::append_code_point(static_cast<char32_t>(code), character);
        append_padded(out, character, "", spec, false);
        return {};
    }
    default: break;
    }
    // Any type letter the switch does not handle, including a byte of a multi-byte character, ends
    // formatting with this fault.
    return fault(std::string("unsupported format character '") + spec.type + "'");
}

}  // namespace

// Takes either positional or keyword arguments, never both; keywords fill %(name)s conversions.
Written w_format(Context& context, const Value& input, Args& args, std::string& out) {
    const std::span<const Value> positional = args.rest_view(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    if (!positional.empty() && !named.empty()) return fault("can't handle positional and keyword arguments at the same time");
    std::string pattern_storage;
    JINJA_TRY(pattern, detail::text_of(input, pattern_storage));
    // The size checks below measure only what this call has added, not text already in `out`.
    const std::size_t start = out.size();
    std::size_t next = 0;
    // The arguments are read in place: they live in the call's arguments until the filter returns.
    const auto take_positional = [&]() -> std::expected<const Value*, RenderFault> {
        if (!named.empty()) return fault("format requires a mapping");
        if (next >= positional.size()) return fault("not enough arguments for format string");
        return &positional[next++];
    };
    // The pattern is scanned byte by byte; UTF-8 bytes are never '%', so they are copied through
    // unchanged.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (++i >= pattern.size()) return fault("incomplete format");
        std::optional<std::string> key;
        // "%(name)s" takes the key up to the first ')', with no nesting, and parsing continues
        // after it.
        if (pattern[i] == '(') {
            const std::size_t close = pattern.find(')', i);
            if (close == std::string::npos) return fault("incomplete format key");
            key = std::string(pattern.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        Spec spec;
        // Flags may come in any order and may repeat.
        for (; i < pattern.size(); ++i) {
            const char c = pattern[i];
            if (c == '-') spec.left = true;
            else if (c == '0') spec.zero = true;
            else if (c == '+') spec.plus = true;
            else if (c == ' ') spec.space = true;
            else if (c == '#') spec.alternate = true;
            else break;
        }
        // A '*' takes the next positional argument as the number, clamped by count_argument.
        // Digits are read in decimal and capped at 1,000,000,000.
        const auto read_number = [&](long long& target) -> std::expected<void, RenderFault> {
            if (i < pattern.size() && pattern[i] == '*') {
                JINJA_TRY(star, take_positional());
                JINJA_TRY(n, count_argument(*star));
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
        // A negative width from '*' means left alignment: "%*d" with -5 and 42 gives "42   ".
        if (spec.width < -1) {
            spec.left = true;
            spec.width = -spec.width;
        }
        // A '.' with no digits after it sets precision 0, so "%.f" of 2.5 prints with no decimals.
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            spec.precision = 0;
            JINJA_CHECK(read_number(spec.precision));
        }
        while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'l' || pattern[i] == 'L')) ++i;
        if (i >= pattern.size()) return fault("incomplete format");
        spec.type = pattern[i];
        // "%%" writes one percent sign and uses no argument.
        if (spec.type == '%') {
            out += '%';
            continue;
        }
        // Width pads every conversion and precision pads numbers with digits: both are asked of the
        // size limit before anything is built.
        if (spec.width > 0) JINJA_CHECK(context.check_size(static_cast<std::size_t>(spec.width) + out.size() - start));
        // Precision only adds zero digits for numeric conversions; for strings it only shortens,
        // so it needs no check.
        if (spec.precision > 0 && std::string_view("diuoxXeEfFgG").find(spec.type) != std::string_view::npos) {
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(spec.precision) + out.size() - start));
        }
        // A keyed conversion needs keyword arguments; a key that is not found faults with the key
        // in quotes.
        const Value* arg = nullptr;
        if (key) {
            if (named.empty()) return fault("format requires a mapping");
            const auto found = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == *key; });
            if (found == named.end()) return fault("'" + *key + "'");
            arg = &found->second;
        } else {
            JINJA_TRY(taken, take_positional());
            arg = taken;
        }
        // Escaping depends on whether the pattern itself is markup.
        JINJA_CHECK(format_one(out, *arg, spec, input.is_markup()));
    }
    // Unused positional arguments fault; unused keyword arguments do not.
    if (named.empty() && next < positional.size()) return fault("not all arguments converted during string formatting");
    return {};
}

// Used when a template needs the value itself rather than printed output.
Result f_format(Context& context, const Value& input, Args& args) {
    std::string out;
    JINJA_CHECK(w_format(context, input, args, out));
    return keep_markup(input, std::move(out));
}

}  // namespace mervel::jinja::filters
