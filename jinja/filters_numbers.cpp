// The number filters: abs, int and float (with Python's parsing of numbers in text), round, sum,
// min and max.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "jinja/filters.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja::filters {

namespace {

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

// Python's round(x, n) for floats: the decimal value of x rounded half to even at n places.
double round_float(double x, long long n) {
    if (!std::isfinite(x) || n > 330) return x;
    if (n >= 0 && n <= 22) {
        // 10^n is exact for n <= 22, and so are the halfway points between integers below 2^52. The
        // product x * 10^n, rounded, cannot pass such a point (rounding is monotonic), only land on
        // it; off the halfway points it rounds to the integer nearest to the exact product, and that
        // integer divided by 10^n is the correctly rounded decimal, as parsing the digits gives. On a
        // halfway point the exact path below decides.
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const double scale = powers[n];
        const double scaled = x * scale;
        if (std::fabs(scaled) < 0x1p52) {
            const double nearest = std::nearbyint(scaled);
            if (std::fabs(scaled - nearest) != 0.5) return nearest / scale;
        }
    }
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

}  // namespace

Result f_abs(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    if (input.is_int()) return Value::integer(input.as_int() < 0 ? -input.as_int() : input.as_int());
    if (input.is_bool()) return Value(input.as_bool() ? 1 : 0);
    if (input.is_float()) return Value(std::fabs(input.as_float()));
    return fault("bad operand type for abs(): '" + input.type_name() + "'");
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
    // Jinja2 takes int() of a float at once: nan is a ValueError, answered with the default, but
    // infinity an OverflowError, which it lets through. Text that reads as a non-finite float gives
    // the default.
    if (input.is_float() && std::isinf(input.as_float())) return fault("cannot convert float infinity to integer");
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

Result f_round(Context&, const Value& input, Args& args) {
    const Value precision_arg = args.get(0, "precision", Value(0));
    static const Value common_method("common");  // made once: a default costs no allocation per call
    const Value method_arg = args.get(1, "method", common_method);
    JINJA_CHECK(args.finish());
    const std::string_view method = method_arg.is_string() ? std::string_view(method_arg.as_string()) : std::string_view();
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

Result f_max(Context& context, const Value& input, Args& args) { return min_or_max(context, input, args, true); }
Result f_min(Context& context, const Value& input, Args& args) { return min_or_max(context, input, args, false); }

}  // namespace mervel::jinja::filters
