// Tests of the compact JSON writer: string escapes, the float layout, member order, and the round
// trip through the reader on hand-picked and on generated values.
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"

namespace mervel::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1A\x1F", 4), R"("\u0000\u0001\u001a\u001f")"},
        {"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a\nb\"", R"("a\nb\"")"},
    };
    for (const auto& [text, expected] : cases) {
        // Starting from a non-empty buffer checks that write_string appends to the text already
        // there rather than replacing it.
        std::string out = "prefix:";
        write_string(text, out);
        EXPECT_EQ(out, "prefix:" + expected);
    }
}

// Non-finite values are written as null. Finite ones are plain decimals with at least one digit
// after the point for magnitudes from 1e-5 up to below 1e16. Outside that range they use exponent
// form with no '+' and no leading zeros. For example, 9999999999999998.0 stays plain and 1e16
// switches to "1e16".
TEST(JsonWriter, FloatLayout) {
    const std::pair<double, std::string> cases[] = {
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e-5, "0.00001"},
        {-2.5e-5, "-0.000025"},
        {1.2345e-4, "0.00012345"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1.0000000000000002, "1.0000000000000002"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& [value, expected] : cases) {
        std::string out;
        write_float(value, out);
        EXPECT_EQ(out, expected) << "for " << value;
        // Non-finite values read back as null rather than as a float, so only finite ones are
        // round-tripped.
        if (!std::isfinite(value)) continue;
        const auto back = read(out);
        ASSERT_TRUE(back && back->is_float()) << out;
        EXPECT_EQ(back->as_float(), value) << out;
        // The sign is checked on its own because -0.0 == 0.0 is true, so EXPECT_EQ alone would
        // accept a lost sign.
        EXPECT_EQ(std::signbit(back->as_float()), std::signbit(value)) << out;
    }
}

// Any finite double: strtod reads the text back to the same double, and the layout follows the
// magnitude rule.
TEST(JsonWriter, FloatsRoundTripThroughStrtod) {
    // The fixed seed makes every run draw the same sequence, so a failing value can be reproduced.
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = random();
        if (i % 2 == 0) {
            // Half the draws in the range where the layout switches, from 1e-7 to 1e18.
            const double magnitude = std::pow(10.0, -7.0 + static_cast<double>(random() % 25000) / 1000.0);
            std::memcpy(&bits, &magnitude, sizeof bits);
            // The mask leaves the exponent bits alone, so the magnitude stays near the chosen
            // power while the sign and low mantissa bits vary.
            bits ^= random() & 0x8000'0000'000F'FFFFu;  // sign and low mantissa bits
        }
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Odd draws are raw bit patterns, which may be infinities or NaNs; those are skipped.
        if (!std::isfinite(value)) continue;
        std::string text;
        write_float(value, text);
        char* end = nullptr;
        const double back = std::strtod(text.c_str(), &end);
        // strtod must consume the whole text; stopping early would mean trailing characters it
        // could not parse.
        ASSERT_EQ(end, text.c_str() + text.size()) << text;
        ASSERT_EQ(back, value) << text;
        ASSERT_EQ(std::signbit(back), std::signbit(value)) << text;

        const double magnitude = std::fabs(value);
        const std::size_t e = text.find('e');
        // Zero counts as plain even though it lies below 1e-5, matching "0.0" and "-0.0" in
        // FloatLayout.
        if (magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
            ASSERT_EQ(e, std::string::npos) << text;
            ASSERT_NE(text.find('.'), std::string::npos) << text;
            ASSERT_NE(text.back(), '.') << text;
        } else {
            ASSERT_NE(e, std::string::npos) << text;
            ASSERT_EQ(text.find('+'), std::string::npos) << text;
            // The minus sign of a negative exponent is stepped over, so that e-06 and e06 are both
            // caught as leading zeros.
            const std::size_t first_exponent_digit = text[e + 1] == '-' ? e + 2 : e + 1;
            ASSERT_NE(text[first_exponent_digit], '0') << text;
        }
    }
}

// Integers keep the full unsigned and signed 64-bit range. Object members come out in byte order
// of their keys whatever the insertion order: "Z" (0x5A) before "a" (0x61), with the 0xC3-led key
// last.
TEST(JsonWriter, CompactText) {
    const std::pair<Value, std::string> cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(-1), "-1"},
        {Value(2.0), "2.0"},
        {Value("s"), R"("s")"},
        {Value(Array{}), "[]"},
        {Value(Object{}), "{}"},
        {Value(Array{Value(1), Value("two"), Value(Array{Value()}), Value(Object{})}), R"([1,"two",[null],{}])"},
        {Value(Object{{"b", Value(1)}, {"a", Value(Array{Value(true)})}, {"\xC3\xA9", Value()}, {"Z", Value(-2)}}),
         "{\"Z\":-2,\"a\":[true],\"b\":1,\"\xC3\xA9\":null}"},
        {Value(Object{{"line\nbreak", Value("tab\t")}}), R"({"line\nbreak":"tab\t"})"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(write_compact(value), expected);
        // The appending overload must give the same text after whatever the buffer already holds.
        std::string out = "[";
        write_compact(value, out);
        EXPECT_EQ(out, "[" + expected);
    }
}

// Each text is already in the writer's form (sorted keys, no spaces, the float layout above), so
// reading and writing it again must change nothing.
TEST(JsonWriter, CanonicalTextsComeBackUnchanged) {
    const std::string texts[] = {
        R"({"":0,"a":{"b":[1,-2,3.5,1e-7,"x\u0001y",true,false,null]},"b":[]})",
        R"([18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0,0.00001])",
        "[\"\xF0\x9F\x98\x80\\\"\\\\\\b\\f\\n\\r\\t\"]",
    };
    for (const std::string& text : texts) {
        const auto value = read(text);
        ASSERT_TRUE(value) << text << ": " << value.error().to_string();
        EXPECT_EQ(write_compact(*value), text);
    }
}

// Random trees of every kind of value, with strings holding control characters, quotes,
// backslashes and multi-byte characters: reading the written text gives the same tree.
class RandomValues {
public:
    explicit RandomValues(std::uint64_t seed) : random_(seed) {}

    Value make(int depth) {
        // The top level is always an array or an object; below it scalars get likelier with depth.
        const std::uint64_t kind = depth == 0 ? 7 + random_() % 2 : random_() % (depth < 6 ? 9 : 7);
        switch (kind) {
            case 0: return Value();
            case 1: return Value(random_() % 2 == 0);
            // Shifting by a random amount from 0 to 63 spreads values from the full 64-bit range
            // down to small numbers.
            case 2: return Value(static_cast<std::uint64_t>(random_() >> (random_() % 64)));
            // Forcing the top bit on makes the value negative before the shift, so this kind
            // supplies negative integers.
            case 3: return Value(static_cast<std::int64_t>(random_() | (std::uint64_t{1} << 63)) >> (random_() % 63));
            case 4: return Value(make_double());
            case 5:
            // Strings take two of the kinds, so they are drawn twice as often as any other scalar.
            case 6: return Value(make_string());
            case 7: {
                Array array;
                for (auto n = random_() % 6; n > 0; --n) array.push_back(make(depth + 1));
                return Value(std::move(array));
            }
            default: {
                Object object;
                // A repeated key overwrites the earlier member, so an object can end up with fewer
                // members than n.
                for (auto n = random_() % 6; n > 0; --n) object.insert_or_assign(make_string(), make(depth + 1));
                return Value(std::move(object));
            }
        }
    }

private:
    std::mt19937_64 random_;

    double make_double() {
        for (;;) {
            const std::uint64_t bits = random_();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            // Half the finite draws are kept as they are. The other half are scaled by the power
            // of two that moves their exponent to zero, which keeps the random mantissa at a
            // magnitude near one.
            if (std::isfinite(value)) return random_() % 2 ? value : std::ldexp(value, -std::ilogb(value));
        }
    }

    std::string make_string() {
        static const char* const pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x1F", "\x7F", "\xC3\xA9",
                                             "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0123456789abcdef"};
        std::string text;
        // Between 0 and 11 pieces are joined, so empty strings are generated too.
        for (auto n = random_() % 12; n > 0; --n) text += pieces[random_() % std::size(pieces)];
        return text;
    }
};

TEST(JsonWriter, RandomValuesRoundTrip) {
    RandomValues values(42);
    for (int i = 0; i < 2000; ++i) {
        const Value value = values.make(0);
        const std::string text = write_compact(value);
        const auto back = read(text);
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        // Besides tree equality, writing the parsed tree again must reproduce the same text.
        ASSERT_TRUE(*back == value) << text;
        ASSERT_EQ(write_compact(*back), text);
    }
}

}  // namespace
}  // namespace mervel::json
