// The built-in tests (`x is defined`, `x is divisibleby 3`, ...), with Jinja2 3.1 semantics.
//
// `escaped` is true for markup (what `escape` and `safe` give); `sameas` compares none, booleans,
// numbers and strings by value and lists, maps and objects by identity.
//
// As in Jinja2, the tests that only ask a value's type take a strict undefined value without failing
// (`x.missing is none` is false, `is callable` true); the others fail with its message.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "jinja/builtin_support.hpp"
#include "jinja/builtins.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja {
namespace {

using Result = std::expected<bool, RenderFault>;

// The one argument of a comparison test.
std::expected<Value, RenderFault> operand(Args& args, std::string_view name) {
    JINJA_TRY(other, args.require(0, name));
    JINJA_CHECK(args.finish());
    return other;
}

Result t_defined(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return !v.is_undefined();
}

Result t_undefined(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_undefined();
}

Result t_none(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_none();
}

Result t_boolean(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_bool();
}

Result t_true(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_bool() && v.as_bool();
}

Result t_false(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_bool() && !v.as_bool();
}

Result t_integer(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_int();
}

Result t_float(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_float();
}

// Python's numbers.Number includes bool.
Result t_number(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_number() || v.is_bool();
}

Result t_string(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_string();
}

Result t_mapping(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_map();
}

// Anything with a length and items: strings, lists and maps; the silent undefined (length 0) too,
// not a strict one (whose length fails, which the test takes as "no").
Result t_sequence(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    if (v.is_undefined()) return !v.is_strict_undefined();
    return v.is_string() || v.is_list() || v.is_map();
}

Result t_iterable(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_string() || v.is_list() || v.is_map() || v.is_undefined();
}

// An undefined value is callable (calling it fails).
Result t_callable(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_callable() || v.is_undefined();
}

Result t_escaped(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_markup();
}

Result t_lower(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, v.to_string());
    return text::all_lower(s);
}

Result t_upper(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(s, v.to_string());
    return text::all_upper(s);
}

// Python's `a % b`, as the parity and divisibility tests need it: numbers, or for a string the
// printf-style formatting of the format filter.
std::expected<Value, RenderFault> modulo(Context& context, const Value& a, const Value& b) {
    const auto integral = [](const Value& v) { return v.is_int() || v.is_bool(); };
    if (a.is_string()) {
        Args format_args(b.is_tuple() ? std::vector<Value>(b.as_list()) : std::vector<Value>{b}, {});
        return context.call_filter("format", a, format_args);
    }
    if (!(a.is_number() || a.is_bool()) || !(b.is_number() || b.is_bool())) {
        JINJA_CHECK(a.require_defined());
        JINJA_CHECK(b.require_defined());
        return fault("unsupported operand type(s) for %: '" + a.type_name() + "' and '" + b.type_name() + "'");
    }
    if (integral(a) && integral(b)) {
        const Int128 x = a.is_bool() ? a.as_bool() : a.as_int();
        const Int128 y = b.is_bool() ? b.as_bool() : b.as_int();
        if (y == 0) return fault("integer division or modulo by zero");
        Int128 r = x % y;
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return Value::integer(r);
    }
    const double x = *a.to_double();
    const double y = *b.to_double();
    if (y == 0.0) return fault("float modulo");
    double r = std::fmod(x, y);
    if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
    return Value(r);
}

std::expected<bool, RenderFault> remainder_is(Context& context, const Value& v, const Value& divisor, int expected) {
    if (v.is_int() && divisor.is_int() && divisor.as_int() > 0) {
        // The common case without building values: a floor remainder of a positive divisor, in
        // 64-bit arithmetic when both fit.
        if (v.as_int() >= INT64_MIN && v.as_int() <= INT64_MAX && divisor.as_int() <= INT64_MAX) {
            std::int64_t r = static_cast<std::int64_t>(v.as_int()) % static_cast<std::int64_t>(divisor.as_int());
            if (r < 0) r += static_cast<std::int64_t>(divisor.as_int());
            return r == expected;
        }
        Int128 r = v.as_int() % divisor.as_int();
        if (r < 0) r += divisor.as_int();
        return r == expected;
    }
    JINJA_TRY(r, modulo(context, v, divisor));
    return equals(r, Value(expected));
}

Result t_divisibleby(Context& context, const Value& v, Args& args) {
    JINJA_TRY(num, operand(args, "num"));
    return remainder_is(context, v, num, 0);
}

Result t_even(Context& context, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return remainder_is(context, v, Value(2), 0);
}

Result t_odd(Context& context, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return remainder_is(context, v, Value(2), 1);
}

Result t_eq(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    return equals_checked(v, other);
}

Result t_ne(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    JINJA_TRY(same, equals_checked(v, other));
    return !same;
}

Result t_lt(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    return detail::less(v, other);
}

Result t_gt(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    return detail::less(other, v);
}

Result t_le(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    JINJA_TRY(greater, detail::less(other, v));
    if (greater) return false;
    // Not greater: less or equal, unless unordered (NaN).
    return equals(v, other) || *detail::less(v, other);
}

Result t_ge(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    JINJA_TRY(smaller, detail::less(v, other));
    if (smaller) return false;
    return equals(v, other) || *detail::less(other, v);
}

// `value in seq`: substring, list element or map key (an undefined value fails where it is compared
// or hashed, as for the `in` operator).
Result t_in(Context&, const Value& v, Args& args) {
    JINJA_TRY(seq, operand(args, "seq"));
    if (!seq.is_list()) JINJA_CHECK(v.require_defined());
    if (seq.is_string()) {
        if (!v.is_string()) return fault("'in <string>' requires string as left operand, not " + v.type_name());
        return seq.as_string().find(v.as_string()) != std::string::npos;
    }
    if (seq.is_list()) {
        const auto& items = seq.as_list();
        for (const auto& item : items) {
            JINJA_TRY(same, equals_checked(item, v));
            if (same) return true;
        }
        return false;
    }
    if (seq.is_map()) {
        JINJA_CHECK(detail::require_hashable(v));
        return v.is_string() && seq.as_map().find(v.as_string()) != nullptr;
    }
    JINJA_CHECK(seq.require_defined());
    if (seq.is_undefined()) return false;
    return fault("argument of type '" + seq.type_name() + "' is not iterable");
}

Result t_sameas(Context&, const Value& v, Args& args) {
    JINJA_TRY(other, operand(args, "other"));
    if (v.kind() != other.kind()) return false;
    switch (v.kind()) {
    case Value::Kind::None: return true;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::String: return equals(v, other);
    case Value::Kind::List: return v.list_ptr() == other.list_ptr();
    case Value::Kind::Map: return v.map_ptr() == other.map_ptr();
    case Value::Kind::Object: return v.object_ptr() == other.object_ptr();
    case Value::Kind::Undefined: return false;
    }
    return false;
}

Result t_filter(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_string() && find_filter(v.as_string()) != nullptr;
}

Result t_test(Context&, const Value& v, Args& args) {
    JINJA_CHECK(args.finish());
    return v.is_string() && find_test(v.as_string()) != nullptr;
}

struct NamedTest {
    std::string_view name;
    Test test;
};

constexpr std::array tests = {
    NamedTest{"!=", {t_ne, false}},
    NamedTest{"<", {t_lt, false}},
    NamedTest{"<=", {t_le, false}},
    NamedTest{"==", {t_eq, false}},
    NamedTest{">", {t_gt, false}},
    NamedTest{">=", {t_ge, false}},
    NamedTest{"boolean", {t_boolean, true}},
    NamedTest{"callable", {t_callable, true}},
    NamedTest{"defined", {t_defined, true}},
    NamedTest{"divisibleby", {t_divisibleby, false}},
    NamedTest{"eq", {t_eq, false}},
    NamedTest{"equalto", {t_eq, false}},
    NamedTest{"escaped", {t_escaped, true}},
    NamedTest{"even", {t_even, false}},
    NamedTest{"false", {t_false, true}},
    NamedTest{"filter", {t_filter, false}},
    NamedTest{"float", {t_float, true}},
    NamedTest{"ge", {t_ge, false}},
    NamedTest{"greaterthan", {t_gt, false}},
    NamedTest{"gt", {t_gt, false}},
    NamedTest{"in", {t_in, false}},
    NamedTest{"integer", {t_integer, true}},
    NamedTest{"iterable", {t_iterable, false}},
    NamedTest{"le", {t_le, false}},
    NamedTest{"lessthan", {t_lt, false}},
    NamedTest{"lower", {t_lower, false}},
    NamedTest{"lt", {t_lt, false}},
    NamedTest{"mapping", {t_mapping, true}},
    NamedTest{"ne", {t_ne, false}},
    NamedTest{"none", {t_none, true}},
    NamedTest{"number", {t_number, true}},
    NamedTest{"odd", {t_odd, false}},
    NamedTest{"sameas", {t_sameas, true}},
    NamedTest{"sequence", {t_sequence, true}},
    NamedTest{"string", {t_string, true}},
    NamedTest{"test", {t_test, false}},
    NamedTest{"true", {t_true, true}},
    NamedTest{"undefined", {t_undefined, true}},
    NamedTest{"upper", {t_upper, false}},
};

static_assert(std::is_sorted(tests.begin(), tests.end(), [](const NamedTest& a, const NamedTest& b) { return a.name < b.name; }));

}  // namespace

const Test* find_test(std::string_view name) {
    const auto found = std::lower_bound(tests.begin(), tests.end(), name, [](const NamedTest& entry, std::string_view key) {
        // The first bytes decide most steps without a string comparison (names are never empty).
        const auto a = static_cast<unsigned char>(entry.name[0]);
        const auto b = key.empty() ? 0 : static_cast<unsigned char>(key[0]);
        if (a != b) return a < b;
        return entry.name < key;
    });
    if (found == tests.end() || found->name != name) return nullptr;
    return &found->test;
}

}  // namespace mervel::jinja
