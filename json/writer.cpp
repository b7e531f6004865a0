// The compact JSON writer: a Value back to text with no whitespace, object members in name order.
//
// Floats take the shortest digits that read back to the same double (std::to_chars) and are laid
// out in decimal or exponent notation by the magnitude rule of writer.hpp.
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace mervel::json {
namespace {

// Formats with std::to_chars into a stack buffer and appends only the characters written; 24 bytes
// hold any 64-bit integer, 20 digits plus a minus sign.
template <typename Integer>
void write_integer(Integer value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

std::string write_compact(const Value& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

// Each Kind has one case; arrays and objects recurse and append straight into the same `out`, so
// nested values share one buffer.
void write_compact(const Value& value, std::string& out) {
    switch (value.kind()) {
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            break;
        case Value::Kind::Unsigned:
            write_integer(value.as_unsigned(), out);
            break;
        case Value::Kind::Negative:
            write_integer(value.as_negative(), out);
            break;
        case Value::Kind::Float:
            write_float(value.as_float(), out);
            break;
        case Value::Kind::String:
            write_string(value.as_string(), out);
            break;
        case Value::Kind::Array: {
            out.push_back('[');
            // A comma goes before every element but the first, so [] and [1,2] come out with no
            // trailing separator.
            bool first = true;
            for (const Value& element : value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(element, out);
            }
            out.push_back(']');
            break;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            // Members are written in the order as_object iterates them; names go through the same
            // escaping as string values.
            for (const auto& [name, member] : value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(name, out);
                out.push_back(':');
                write_compact(member, out);
            }
            out.push_back('}');
            break;
        }
    }
}

void write_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the characters not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Every byte from 0x20 up other than quote and backslash stays in the pending run and is
        // copied unchanged, including DEL and each byte of a multi-byte UTF-8 sequence.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain run before the escaped byte, so unescaped text is appended in slices
        // rather than byte by byte.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void write_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no text for infinities and NaN
        return;
    }
    // signbit is also set for -0.0, so negative zero is written -0.0 by the zero case below.
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);
    // Zero is below 1e-5, so without this case it would take the exponent branch and come out as
    // 0e0.
    if (magnitude == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits as d[.ddd]e±XX; split into the digits and the decimal exponent
    // of the first digit.
    char buffer[32];
    // Scientific format always gives one digit before the point and a signed exponent of at least
    // two digits: 1234.5 gives 1.2345e+03.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits(text.substr(0, e));
    // 1.2345 becomes 12345; a single digit, as in 1e+02, has no point to erase.
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    int exponent = 0;
    const bool exponent_negative = text[e + 1] == '-';
    // from_chars rejects a leading plus, so parsing starts after the sign character; leading zeros
    // are accepted, 03 reads as 3.
    std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after the sign
    if (exponent_negative) exponent = -exponent;
    const auto count = static_cast<int>(digits.size());

    // The decimal test uses the value itself, not the exponent, with the same bounds as
    // writer.hpp.
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        if (exponent >= 0) {
            // More digits than the integer part needs: digits 12345 with exponent 3 give 1234.5.
            if (count > exponent + 1) {
                out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
                out.push_back('.');
                out.append(digits, static_cast<std::size_t>(exponent + 1));
            } else {
                // All digits belong to the integer part: digits 1 with exponent 2 are padded with
                // two zeros to 100.0.
                out += digits;
                out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
                out += ".0";
            }
        } else {
            // A fraction below one: digits 125 with exponent -3 give 0., two zeros, then 125, that
            // is 0.00125.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    // Exponent form: 1.5e-07 becomes 1.5e-7 and 1e+16 becomes 1e16, as write_integer writes no
    // plus sign or leading zeros.
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    write_integer(exponent, out);
}

}  // namespace mervel::json
