// Python's arithmetic on template values: + - * / // % ** on integers (bounded to -2^63 .. 2^64-1),
// floats, strings (markup escapes what is joined to it), lists and tuples, and `%` formatting.
#include "jinja/evaluator_internal.hpp"

namespace mervel::jinja::detail {

// Value::integer rejects a value outside the range a template integer may hold; the failure
// becomes a render error at `offset` rather than an expected value.
Value Evaluator::checked_int(Int128 v, std::uint32_t offset) {
    auto r = Value::integer(v);
    if (!r) raise(offset, r.error().message);
    return *r;
}

// Builds Python's wording, and `**` is shown as "** or pow()", so `'a' - 1` fails with
// "unsupported operand type(s) for -: " followed by the two type names in quotes.
[[noreturn]] void Evaluator::type_error(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
    std::string shown = op == "**" ? "** or pow()" : std::string(op);
    raise(offset, "unsupported operand type(s) for " + shown + ": '" + a.type_name() + "' and '" + b.type_name() + "'");
}

// Caps the item count so that a list's element storage stays within max_output bytes; with
// max_output 1048576 and a 32-byte Value this would be 32768 items.
std::size_t Evaluator::max_list_items() const { return limits_.max_output / sizeof(Value); }

Value Evaluator::repeat(const Value& seq, Int128 times, std::uint32_t offset) {
    // A negative count acts as zero, as in Python, so `'ab' * -2` gives an empty string.
    if (times < 0) times = 0;
    if (seq.is_string()) {
        const std::string& s = seq.as_string();
        std::string out;
        if (!s.empty() && times != 0) {  // else any count: no work to do
            // The bound divides instead of multiplying, so it cannot overflow: with s.size() 3 and
            // max_output 10 the limit is 3, and a count of 4 raises before any memory is reserved.
            if (times > static_cast<Int128>(limits_.max_output / s.size())) raise(offset, "result too large");
            out.reserve(s.size() * static_cast<std::size_t>(times));
            for (Int128 i = 0; i < times; ++i) out += s;
        }
        return seq.is_markup() ? Value::markup(std::move(out)) : Value(std::move(out));
    }
    const List& l = seq.as_list();
    List out;
    // The result keeps the tuple form of the input, and every other form becomes a plain list; an
    // empty input or a zero count returns an empty list or tuple of that form.
    out.form = l.is_tuple() ? List::Form::Tuple : List::Form::List;
    if (l.empty() || times == 0) return Value(std::move(out));
    // Same bound as for strings, in list items: with max_list_items() 100 and 7 items, a count
    // above 14 raises.
    if (times > static_cast<Int128>(max_list_items() / l.size())) raise(offset, "result too large");
    out.reserve(l.size() * static_cast<std::size_t>(times));
    for (Int128 i = 0; i < times; ++i) out.insert(out.end(), l.begin(), l.end());
    return Value(std::move(out));
}

// Divides two integers into the correctly rounded double, which converting each operand to double
// first would not give above 2^53. Each operand is turned into its unsigned magnitude; the form
// -(x + 1) + 1 keeps negation from overflowing at the most negative value.
double Evaluator::true_divide(Int128 x, Int128 y) {
    const bool negative = (x < 0) != (y < 0);
    __extension__ using U128 = unsigned __int128;
    const U128 a = x < 0 ? static_cast<U128>(-(x + 1)) + 1 : static_cast<U128>(x);
    const U128 b = y < 0 ? static_cast<U128>(-(y + 1)) + 1 : static_cast<U128>(y);
    double result = 0.0;
    // Below 2^53 both magnitudes are exact doubles, so the quotient is rounded once, e.g. 7 / 2
    // gives 3.5.
    if (a < (U128{1} << 53) && b < (U128{1} << 53)) {
        result = static_cast<double>(a) / static_cast<double>(b);  // both exact: one rounding
    } else if (a != 0) {
        // Scale the numerator to 127 bits, so that the integer quotient has at least 63 of them
        // (operands are below 2^64), and fold an inexact remainder into its lowest bit: that bit
        // lies below the rounding point, so converting the quotient rounds as the exact value does.
        int width = 0;
        // Counts the significant bits: a = 10 (binary 1010) gives width 4 and scale 123.
        for (U128 rest = a; rest != 0; rest >>= 1) ++width;
        const int scale = 127 - width;
        const U128 numerator = a << scale;
        U128 quotient = numerator / b;
        // This sticky bit marks an inexact quotient, so a value just above a rounding tie is not
        // rounded down as if it were the tie itself.
        if (numerator % b != 0) quotient |= 1;
        // ldexp divides by 2^scale exactly, undoing the earlier shift.
        result = std::ldexp(static_cast<double>(quotient), -scale);
    }
    return negative ? -result : result;
}

// Python's float modulo and floor division: the remainder takes the sign of the divisor. For -7
// and 3, fmod gives -1, whose sign differs from 3, so mod becomes 2 and div goes from -2 to -3.
double Evaluator::py_fmod(double a, double b, double* div_out) {
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the sign of the divisor, so 6 % -3 gives -0.0.
        mod = std::copysign(0.0, b);
    }
    if (div_out) {
        double floordiv;
        if (div != 0.0) {
            floordiv = std::floor(div);
            // div comes from a rounded division and may lie just below a whole number, so a
            // fraction above one half rounds it up instead of flooring.
            if (div - floordiv > 0.5) floordiv += 1.0;
        } else {
            // A zero quotient keeps the sign of the true quotient, e.g. -0.0 for 1 // -3.0.
            floordiv = std::copysign(0.0, a / b);
        }
        *div_out = floordiv;
    }
    return mod;
}

Value Evaluator::arith(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
    // Formatting prints its argument: the silent undefined of `a if c` as nothing.
    if (op == "%" && a.is_string()) return format_percent(a, b, offset);
    // Every operator other than string formatting refuses an undefined operand, strict or silent,
    // and fails with that value's own message.
    if (a.is_undefined()) raise(offset, a.as_undefined().message);
    if (b.is_undefined()) raise(offset, b.as_undefined().message);
    bool nums = is_num(a) && is_num(b);
    bool floats = nums && (a.is_float() || b.is_float());
    if (op == "+") {
        // Both operands are already in range, so their 128-bit sum cannot overflow; only the range
        // check can fail.
        if (nums) return floats ? Value(float_of(a) + float_of(b)) : checked_int(int_of(a) + int_of(b), offset);
        if (a.is_string() && b.is_string()) {
            if (a.is_markup() || b.is_markup()) {
                // Markup escapes the plain string joined to it.
                std::string out = a.is_markup() ? a.as_string() : escape_html(a.as_string());
                out += b.is_markup() ? b.as_string() : escape_html(b.as_string());
                if (out.size() > limits_.max_output) raise(offset, "result too large");
                return Value::markup(std::move(out));
            }
            // The length is checked before the concatenation allocates anything.
            if (a.as_string().size() + b.as_string().size() > limits_.max_output) raise(offset, "result too large");
            return Value(a.as_string() + b.as_string());
        }
        if (a.is_list() && b.is_list()) {
            // A list and a tuple do not mix, e.g. [1] + (2,) raises "can only concatenate list
            // (not ...) to list".
            if (a.is_tuple() != b.is_tuple()) {
                const char* left = a.is_tuple() ? "tuple" : "list";
                raise(offset, std::string("can only concatenate ") + left + " (not \"" + b.type_name() + "\") to " + left);
            }
            if (a.as_list().size() + b.as_list().size() > max_list_items()) raise(offset, "result too large");
            List out = a.as_list();
            if (out.is_tuple()) out.form = List::Form::Tuple;
            out.insert(out.end(), b.as_list().begin(), b.as_list().end());
            return Value(std::move(out));
        }
        type_error(op, a, b, offset);
    }
    if (op == "-") {
        if (!nums) type_error(op, a, b, offset);
        return floats ? Value(float_of(a) - float_of(b)) : checked_int(int_of(a) - int_of(b), offset);
    }
    if (op == "*") {
        if (nums) {
            if (floats) return Value(float_of(a) * float_of(b));
            Int128 r;
            // Two operands near 2^64 can have a product beyond the signed 128-bit range, so the
            // multiplication itself is checked before the range check.
            if (__builtin_mul_overflow(int_of(a), int_of(b), &r)) raise(offset, "integer overflow");
            return checked_int(r, offset);
        }
        // A bool counts as 0 or 1, so 'ab' * True gives 'ab'.
        if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) return repeat(a, int_of(b), offset);
        if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) return repeat(b, int_of(a), offset);
        type_error(op, a, b, offset);
    }
    if (op == "/") {
        if (!nums) type_error(op, a, b, offset);
        // float_of also covers integers, so this catches 1 / 0 as well as 1 / 0.0.
        if (float_of(b) == 0.0) raise(offset, "division by zero");
        // Integer operands go through true_divide so that values above 2^53 are rounded once, not
        // twice.
        if (!floats) return Value(true_divide(int_of(a), int_of(b)));
        return Value(float_of(a) / float_of(b));
    }
    if (op == "//") {
        if (!nums) type_error(op, a, b, offset);
        if (floats) {
            if (float_of(b) == 0.0) raise(offset, "float floor division by zero");
            double div;
            py_fmod(float_of(a), float_of(b), &div);
            return Value(div);
        }
        Int128 x = int_of(a), y = int_of(b);
        if (y == 0) raise(offset, "integer division or modulo by zero");
        Int128 q = x / y;
        // C++ division truncates toward zero, and Python floors: for -7 // 2, q is -3, the
        // remainder is nonzero and the signs differ, so q becomes -4.
        if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
        return checked_int(q, offset);
    }
    if (op == "%") {
        if (!nums) type_error(op, a, b, offset);
        if (floats) {
            if (float_of(b) == 0.0) raise(offset, "float modulo");
            return Value(py_fmod(float_of(a), float_of(b), nullptr));
        }
        Int128 x = int_of(a), y = int_of(b);
        if (y == 0) raise(offset, "integer modulo by zero");
        Int128 r = x % y;
        // Gives the remainder the divisor's sign, so -7 % 2 goes from -1 to 1.
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return checked_int(r, offset);
    }
    if (op == "**") {
        if (!nums) type_error(op, a, b, offset);
        // A non-negative integer exponent uses square-and-multiply on Int128, and each product is
        // checked. A negative exponent goes to the float path, as in Python.
        if (!floats && int_of(b) >= 0) {
            Int128 base = int_of(a), exp = int_of(b), result = 1;
            while (exp > 0) {
                if (exp & 1) {
                    if (__builtin_mul_overflow(result, base, &result) || result > int_max || result < int_min) {
                        raise(offset, "integer overflow");
                    }
                }
                exp >>= 1;
                if (exp > 0 && __builtin_mul_overflow(base, base, &base)) raise(offset, "integer overflow");
                if (exp > 0 && (base > int_max || base < -int_max)) {
                    // Any further multiplication by this base overflows unless result is 0.
                    if (result != 0) raise(offset, "integer overflow");
                }
            }
            return checked_int(result, offset);
        }
        double x = float_of(a), y = float_of(b);
        if (x == 0.0 && y < 0) raise(offset, "0.0 cannot be raised to a negative power");
        if (x < 0 && std::floor(y) != y) raise(offset, "complex results are not supported");
        double r = std::pow(x, y);
        // An infinite result counts as overflow only when both inputs are finite; inf ** 2 stays
        // inf.
        if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) raise(offset, "numerical result out of range");
        return Value(r);
    }
    raise(offset, "unknown operator " + std::string(op));
}

// Python's `%` formatting: a tuple spreads into positional arguments, a map into keywords, and any
// other value becomes the single positional argument. The work is handed to the "format" filter.
// Only a strict undefined is refused here, so a silent one reaches the filter.
Value Evaluator::format_percent(const Value& text, const Value& args, std::uint32_t offset) {
    if (args.is_strict_undefined()) raise(offset, args.as_undefined().message);
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
    if (args.is_tuple()) {
        positional = args.as_list();
    } else if (args.is_map()) {
        for (const auto& [key, value] : args.as_map()) named.emplace_back(key, value);
    } else {
        positional.push_back(args);
    }
    Args call(std::move(positional), std::move(named));
    return apply_filter(find_filter("format"), "format", text, call, offset);
}

}  // namespace mervel::jinja::detail
