// Tests of the strict JSON reader: every fault description with its exact position, the value
// model (number kinds and their boundaries, strings, member order and duplicates), the nesting
// limit, float reading against the C library's strtod, and JSONTestSuite's parsing cases.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "json/writer.hpp"
#include "vectors.hpp"

namespace mervel::json {
namespace {

// The closed list of fault descriptions the reader may use.
const std::set<std::string> all_descriptions = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Renders a read result as "value " plus compact JSON, or "error " plus the positioned message.
// One string comparison then checks both the outcome and its content.
std::string shown(const std::expected<Value, ParseError>& result) {
    return result ? "value " + write_compact(*result) : "error " + result.error().to_string();
}

// Every reading of these tests goes through both trees: json::read and json::read_document must
// give the same value (kinds, float signs and member order included) or the same fault.
std::expected<Value, ParseError> read_checked(std::string_view text) {
    auto value = read(text);
    const auto document = read_document(text);
    if (value) {
        EXPECT_TRUE(document) << "read_document refused what read took: " << document.error().to_string();
        if (document) {
            // to_value turns the compact tree's root into a Value tree so both results can be
            // compared with ==. Their written texts are compared as well, so a difference that
            // only shows once written also fails.
            const Value compact = to_value(document->root());
            EXPECT_TRUE(compact == *value) << write_compact(compact) << " against " << write_compact(*value);
            EXPECT_EQ(write_compact(compact), write_compact(*value));
        }
    } else {
        EXPECT_FALSE(document) << "read_document took what read refused: " << value.error().to_string();
        if (!document) {
            // Both readers must refuse with the same ParseError, with description, line and column
            // alike.
            EXPECT_EQ(document.error(), value.error());
        }
    }
    return value;
}

// An input paired with the complete message it must fail with, description and position included.
struct FaultCase {
    std::string input;
    std::string message;
};

TEST(JsonReader, EachFaultHasItsDescriptionAndPosition) {
    // The message is the description followed by " at line L column C", both counted from 1 in
    // bytes. "[1, 2" has five bytes, so its end falls at column 6. "0x10" reads 0 and fails at the
    // x, column 2. "[1,]" reports the trailing comma at the bracket after it, column 4.
    const FaultCase cases[] = {
        // End of input inside each construct; the column is one past the last character.
        {"", "EOF while parsing a value at line 1 column 1"},
        {" \n\t", "EOF while parsing a value at line 2 column 2"},
        {"[", "EOF while parsing a list at line 1 column 2"},
        {"[1, 2", "EOF while parsing a list at line 1 column 6"},
        {"[1,", "EOF while parsing a value at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 8"},
        {"\"\\uD800\\", "EOF while parsing a string at line 1 column 9"},
        {"\"\xC3", "EOF while parsing a string at line 1 column 3"},
        {"tr", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 3"},
        {"1E-", "EOF while parsing a value at line 1 column 4"},
        // Structure.
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\",1}", "expected `:` at line 1 column 5"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"trUe", "expected ident at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 4"},
        {"[fals ]", "expected ident at line 1 column 6"},
        {"[}", "expected value at line 1 column 2"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"True", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{1:2}", "expected `\"` at line 1 column 2"},
        {"{a:2}", "expected `\"` at line 1 column 2"},
        {"{\"a\":1,,}", "expected `\"` at line 1 column 8"},
        {"{]", "expected `\"` at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,\n ]", "trailing comma at line 2 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}}", "trailing characters at line 1 column 3"},
        {"truex", "trailing characters at line 1 column 5"},
        {"0x10", "trailing characters at line 1 column 2"},
        {"1.5.2", "trailing characters at line 1 column 4"},
        {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
        // Numbers.
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"[00]", "invalid number at line 1 column 3"},
        {"-a", "invalid number at line 1 column 2"},
        {"- 1", "invalid number at line 1 column 2"},
        {"[-Infinity]", "invalid number at line 1 column 3"},
        {"1.]", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"2e+]", "invalid number at line 1 column 4"},
        {"[1e400]", "number out of range at line 1 column 2"},
        {"[1, -1.5e309]", "number out of range at line 1 column 5"},
        {"17976931348623158079372897140530342456354" + std::string(309 - 41, '0'),  // above DBL_MAX + half a step
         "number out of range at line 1 column 1"},
        // Strings.
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\U0041\"", "invalid escape at line 1 column 3"},
        {"\"\\u00G1\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\\n\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
        {"\"\\uD800\\u12\"", "unexpected end of hex escape at line 1 column 12"},
        {"\"\\uDC00\"", "invalid unicode code point at line 1 column 2"},
        {"[\"ok\", \"x\\uDFFF\"]", "invalid unicode code point at line 1 column 10"},
        {"\"\\uDd1e\\uD834\"", "invalid unicode code point at line 1 column 2"},
        {"\"ab\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},           // overlong
        {"\"\xE0\x9F\xBF\"", "invalid unicode code point at line 1 column 2"},       // overlong
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},       // surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},   // above U+10FFFF
        {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},           // cut short
        {"\"\xC3\xA9\xFF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"x\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 3"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\uDBFF\\uDBFF\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\uD800abc\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"[\n\"line\nbreak\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 6"},
        {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        // Nesting: the 129th opening is refused.
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        // Lines count line feeds only; a carriage return is one more byte of the line.
        {"[\r\n1,\r\n  x]", "expected value at line 3 column 3"},
        {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
    };
    // The description each case produces is collected. The final check then proves that every
    // description in the closed list is reached by at least one case.
    std::set<std::string> reached;
    for (const FaultCase& c : cases) {
        const auto result = read_checked(c.input);
        ASSERT_FALSE(result) << "input " << c.input << " gave " << shown(result);
        EXPECT_EQ(result.error().to_string(), c.message) << "input " << c.input;
        EXPECT_TRUE(all_descriptions.contains(result.error().description));
        reached.insert(result.error().description);
    }
    EXPECT_EQ(reached, all_descriptions);
}

// Runs of spaces (taken eight at a time) of every length up to past two words, after a line break
// or other whitespace, with tabs and carriage returns inside them, ending at a value, at a fault or
// at the end of the text: values are read and faults are placed as byte by byte.
TEST(JsonReader, WhitespaceRunsOfEveryLength) {
    const auto position = [](const std::string& before) {
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
        return " at line " + std::to_string(line) + " column " + std::to_string(before.size() - line_start + 1);
    };
    // A run is 0 to 26 spaces, then the inner piece, then spaces % 9 more spaces. This makes runs
    // from 0 to well over 16 bytes, with tabs, carriage returns and line breaks at many offsets of
    // the eight-byte scan.
    for (std::size_t spaces = 0; spaces <= 26; ++spaces) {
        for (const std::string lead : {"", "\n", "\r\n", "\t", " "}) {
            for (const std::string inner : {"", "\t", "\r", "\n", " \n "}) {
                const std::string run = lead + std::string(spaces, ' ') + inner + std::string(spaces % 9, ' ');
                SCOPED_TRACE("run of " + std::to_string(run.size()) + " bytes: lead " + std::to_string(lead.size()) +
                             ", spaces " + std::to_string(spaces) + ", inner " + std::to_string(inner.size()));
                // The run is put around every token and after the root, so whitespace skipping is
                // checked beside each kind of token in arrays and objects. The value must still
                // come out as the plain compact form.
                EXPECT_EQ(shown(read_checked("[" + run + "1" + run + "," + run + "{" + run + "\"a\"" + run + ":" + run +
                                             "true" + run + "}" + run + "]" + run)),
                          "value [1,{\"a\":true}]");
                // Each fault sits right after a run, so its expected position is derived from the
                // text before it. A form feed is not JSON whitespace and is refused where a value
                // must start.
                EXPECT_EQ(shown(read_checked("[" + run + "x")), "error expected value" + position("[" + run));
                EXPECT_EQ(shown(read_checked("[1" + run)), "error EOF while parsing a list" + position("[1" + run));
                EXPECT_EQ(shown(read_checked("{" + run + "1")), "error expected `\"`" + position("{" + run));
                EXPECT_EQ(shown(read_checked("1" + run + "x")), "error trailing characters" + position("1" + run));
                EXPECT_EQ(shown(read_checked(run + "\f")), "error expected value" + position(run));
            }
        }
    }
}

TEST(JsonReader, ErrorFieldsMatchItsText) {
    const auto result = read_checked("[1,\n  2,\n  ]");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ParseError{"trailing comma", 3, 3}));
    EXPECT_EQ(result.error().to_string(), "trailing comma at line 3 column 3");
}

struct ValueCase {
    std::string input;
    Value expected;
};

// Escapes decode to UTF-8 bytes, and a surrogate pair of escapes joins into one four-byte
// sequence. An escaped zero gives an embedded NUL kept in the string, and raw multi-byte text
// passes through unchanged. Whitespace around the root and between tokens, tabs and CRLF included,
// is skipped.
TEST(JsonReader, ReadsValues) {
    const ValueCase cases[] = {
        {"null", Value()},
        {" true ", Value(true)},
        {"\tfalse\r\n", Value(false)},
        {"0", Value(std::uint64_t{0})},
        {"-0", Value(std::uint64_t{0})},  // the integer zero, whatever its sign
        {"42", Value(std::uint64_t{42})},
        {"-42", Value(std::int64_t{-42})},
        {"\"\"", Value("")},
        {"\"plain\"", Value("plain")},
        {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
        {R"("\u0041\u00e9\u20AC\uD834\uDD1E")", Value("A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E")},
        {R"("\u0000")", Value(std::string(1, '\0'))},
        {R"("\uDBFF\uDFFF")", Value("\xF4\x8F\xBF\xBF")},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBF\x7F\"", Value("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBF\x7F")},
        {"[]", Value(Array{})},
        {"[ ]", Value(Array{})},
        {"{ }", Value(Object{})},
        {"[1,[2,[3]],{}]", Value(Array{Value(1), Value(Array{Value(2), Value(Array{Value(3)})}), Value(Object{})})},
        {R"({"a":{"b":[true,null]},"c":"d"})",
         Value(Object{{"a", Value(Object{{"b", Value(Array{Value(true), Value()})}})}, {"c", Value("d")}})},
        {R"({"k\u0041":1})", Value(Object{{"kA", Value(1)}})},
        {"\n  [\n    1 ,\n    2\n  ]\n", Value(Array{Value(1), Value(2)})},
    };
    for (const ValueCase& c : cases) {
        const auto result = read_checked(c.input);
        ASSERT_TRUE(result) << "input " << c.input << " gave " << shown(result);
        EXPECT_TRUE(*result == c.expected) << "input " << c.input << " gave " << shown(result);
    }
}

TEST(JsonReader, NumberKindsAndBoundaries) {
    struct NumberCase {
        std::string input;
        Value expected;
    };
    const NumberCase cases[] = {
        {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"99999999999999999999", Value(1e20)},
        {"9223372036854775807", Value(std::uint64_t{9223372036854775807})},
        {"9223372036854775808", Value(std::uint64_t{9223372036854775808u})},
        {"-9223372036854775807", Value(std::int64_t{-9223372036854775807})},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775808.0)},
        {"-18446744073709551616", Value(-18446744073709551616.0)},
        {"1234567890123456789", Value(std::uint64_t{1234567890123456789})},
        {"1.0", Value(1.0)},
        {"1e3", Value(1000.0)},
        {"1E+3", Value(1000.0)},
        {"0.0", Value(0.0)},
        {"-0.0", Value(-0.0)},
        {"-0e0", Value(-0.0)},
        {"0e99999", Value(0.0)},
        {"1.5e-7", Value(1.5e-7)},
        {"5e-324", Value(5e-324)},
        {"2.4703282292062328e-324", Value(5e-324)},  // just above half the least subnormal
        {"2e-324", Value(0.0)},                     // rounds to zero
        {"-1e-400", Value(-0.0)},
        {"123e-10000000", Value(0.0)},
        {"0.000000000000000000000000000000000000000000000000000000000000000000001e-300", Value(0.0)},
        {"1.7976931348623157e308", Value(std::numeric_limits<double>::max())},
        {"17976931348623157" + std::string(309 - 17, '0'), Value(std::numeric_limits<double>::max())},
        // Correct rounding: 2^53 + 1 lies half-way and goes to even; a little more goes up.
        {"9007199254740993.0", Value(9007199254740992.0)},
        {"9007199254740993.000000000000001", Value(9007199254740994.0)},
    };
    // The kind is checked on its own, so a right value in the wrong kind still fails. For floats
    // the sign bit is checked too, since 0.0 and -0.0 compare equal as doubles. 2e-324 lies below
    // half the least subnormal, 5e-324, so it reads as 0.0 instead of failing.
    for (const NumberCase& c : cases) {
        const auto result = read_checked(c.input);
        ASSERT_TRUE(result) << "input " << c.input << " gave " << shown(result);
        ASSERT_EQ(result->kind(), c.expected.kind()) << "input " << c.input << " gave " << shown(result);
        EXPECT_TRUE(*result == c.expected) << "input " << c.input << " gave " << shown(result);
        if (c.expected.is_float()) {
            EXPECT_EQ(std::signbit(result->as_float()), std::signbit(c.expected.as_float())) << "input " << c.input;
        }
    }
}

// glibc's strtod rounds correctly; every float text must read as the same double.
TEST(JsonReader, FloatsAgreeWithStrtod) {
    // The generator is seeded, so every run draws the same 20000 texts. Each has an optional
    // minus, 1 to 25 integer digits, a point, 1 to 25 fraction digits and an exponent from -340 to
    // 320. Magnitudes therefore run from far below the least subnormal to far above the largest
    // double.
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int> digit_count(1, 25);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> exponent(-340, 320);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        if (random() % 2) text += '-';
        const int integer_digits = digit_count(random);
        // The first digit is drawn from 1 to 9, because the reader refuses a leading zero followed
        // by more digits.
        text += static_cast<char>('1' + digit(random) % 9);
        for (int d = 1; d < integer_digits; ++d) text += static_cast<char>('0' + digit(random));
        text += '.';
        const int fraction_digits = digit_count(random);
        for (int d = 0; d < fraction_digits; ++d) text += static_cast<char>('0' + digit(random));
        text += 'e' + std::to_string(exponent(random));

        const double expected = std::strtod(text.c_str(), nullptr);
        const auto result = read_checked(text);
        // Where strtod overflows to infinity, the reader must refuse the text as out of range
        // instead of giving inf. Underflow to zero must be accepted with its sign.
        if (std::isinf(expected)) {
            ASSERT_FALSE(result) << text;
            EXPECT_EQ(result.error().description, "number out of range") << text;
            continue;
        }
        ASSERT_TRUE(result) << text << " gave " << shown(result);
        ASSERT_TRUE(result->is_float()) << text;
        EXPECT_EQ(result->as_float(), expected) << text;
        EXPECT_EQ(std::signbit(result->as_float()), std::signbit(expected)) << text;
    }
}

TEST(JsonReader, MembersInByteOrderAndLaterDuplicateWins) {
    const auto result = read_checked(R"({"b":1,"\u00e9":2,"a":3,"Z":4,"b":{"x":[1]},"a":5,"":6})");
    ASSERT_TRUE(result) << shown(result);
    std::vector<std::string> names;
    for (const auto& [name, value] : result->as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Z", "a", "b", "\xC3\xA9"}));
    EXPECT_TRUE(*result->find("a") == Value(5));
    EXPECT_TRUE(*result->find("b") == Value(Object{{"x", Value(Array{Value(1)})}}));
    EXPECT_EQ(result->find("missing"), nullptr);
    EXPECT_EQ(read_checked("[1]")->find("a"), nullptr);
}

// Up to 128 open arrays or objects are accepted, in any mix. The opening that would make 129 is
// refused at its own column.
TEST(JsonReader, NestingLimit) {
    const std::string deepest_arrays = std::string(128, '[') + std::string(128, ']');
    const auto arrays = read_checked(deepest_arrays);
    ASSERT_TRUE(arrays) << shown(arrays);
    const Value* inner = &*arrays;
    // Walks 127 levels down and checks that the innermost value is an empty array, so the whole
    // depth was built.
    for (int level = 1; level < 128; ++level) inner = &inner->as_array().at(0);
    EXPECT_TRUE(*inner == Value(Array{}));

    std::string deepest_objects;
    for (int level = 0; level < 128; ++level) deepest_objects += "{\"k\":";
    deepest_objects += "1" + std::string(128, '}');
    EXPECT_TRUE(read_checked(deepest_objects)) << shown(read_checked(deepest_objects));

    std::string mixed;
    for (int level = 0; level < 64; ++level) mixed += "[{\"k\":";
    std::string mixed_closing;
    for (int level = 0; level < 64; ++level) mixed_closing += "}]";
    EXPECT_TRUE(read_checked(mixed + "0" + mixed_closing)) << shown(read_checked(mixed + "0" + mixed_closing));
    // Each "[{\"k\":" is six bytes, so 64 of them fill 384 bytes and 128 levels. The extra bracket
    // is refused at column 385.
    const auto too_deep = read_checked(mixed + "[0]");
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(mixed.size() + 1));

    // Each "{\"k\":" is five bytes, so 128 of them end at byte 640. The next brace, the 129th
    // level, is refused at column 641.
    const auto objects = read_checked(deepest_objects.substr(0, 5 * 128) + "{\"k\":1}" + std::string(129, '}'));
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().to_string(), "recursion limit exceeded at line 1 column 641");

    // A huge nesting is refused at its 129th level without going any deeper.
    const auto huge = read_checked(std::string(100000, '['));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "recursion limit exceeded at line 1 column 129");
    // A lambda run on the spot builds 100000 object openings. Refusal at column 641, the same
    // place as with just 129, shows that depth is checked before reading goes any deeper.
    const auto huge_objects = read_checked([] {
        std::string text;
        for (int level = 0; level < 100000; ++level) text += "{\"a\":";
        return text;
    }());
    ASSERT_FALSE(huge_objects);
    EXPECT_EQ(huge_objects.error().to_string(), "recursion limit exceeded at line 1 column 641");
}

// Strings are scanned several bytes at a time: put every byte value at every offset of a
// string long enough for the wide scan and check the outcome against the byte-by-byte rules.
TEST(JsonReader, EveryByteAtEveryOffsetOfAString) {
    // The 24-byte content puts the changed byte at offsets 0 to 19, with room after it for a wide
    // read, at column offset + 2. A quote ends the string early, leaving trailing characters from
    // offset + 3. A backslash escapes the following 'a', refused at offset + 3. A byte from 0x80
    // up, alone among ASCII, is refused at its own column. 0x7F is accepted.
    for (int offset = 0; offset < 20; ++offset) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string content(24, 'a');
            content[static_cast<std::size_t>(offset)] = static_cast<char>(byte);
            const std::string input = "\"" + content + "\"";
            const auto result = read_checked(input);
            const std::string column = std::to_string(offset + 2);
            const std::string where = "byte " + std::to_string(byte) + " at " + std::to_string(offset);
            if (byte == '"') {
                ASSERT_FALSE(result) << where;
                EXPECT_EQ(result.error().to_string(), "trailing characters at line 1 column " + std::to_string(offset + 3));
            } else if (byte == '\\') {
                ASSERT_FALSE(result) << where;
                EXPECT_EQ(result.error().to_string(), "invalid escape at line 1 column " + std::to_string(offset + 3));
            } else if (byte < 0x20) {
                ASSERT_FALSE(result) << where;
                EXPECT_EQ(result.error().to_string(),
                          "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                              column);
            } else if (byte >= 0x80) {
                ASSERT_FALSE(result) << where;
                EXPECT_EQ(result.error().to_string(), "invalid unicode code point at line 1 column " + column);
            } else {
                ASSERT_TRUE(result) << where << ": " << shown(result);
                EXPECT_EQ(result->as_string(), content) << where;
            }
        }
    }
}

TEST(JsonReader, EscapesAndMultiByteCharactersAtEveryOffset) {
    const std::pair<std::string, std::string> pieces[] = {
        {"\\n", "\n"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [written, decoded] : pieces) {
        for (std::size_t before = 0; before < 18; ++before) {
            const std::string input = "\"" + std::string(before, 'x') + written + std::string(17, 'y') + "\"";
            const auto result = read_checked(input);
            ASSERT_TRUE(result) << input << ": " << shown(result);
            EXPECT_EQ(result->as_string(), std::string(before, 'x') + decoded + std::string(17, 'y')) << input;
        }
    }
}

// What the reading rules decide for the cases JSONTestSuite leaves to the implementation: the
// description of the fault, or "" when the text is accepted.
const std::map<std::string, std::string> implementation_cases = {
    {"i_number_double_huge_neg_exp.json", ""},
    {"i_number_huge_exp.json", "number out of range"},
    {"i_number_neg_int_huge_exp.json", "number out of range"},
    {"i_number_pos_double_huge_exp.json", "number out of range"},
    {"i_number_real_neg_overflow.json", "number out of range"},
    {"i_number_real_pos_overflow.json", "number out of range"},
    {"i_number_real_underflow.json", ""},
    {"i_number_too_big_neg_int.json", ""},
    {"i_number_too_big_pos_int.json", ""},
    {"i_number_very_big_negative_int.json", ""},
    {"i_object_key_lone_2nd_surrogate.json", "invalid unicode code point"},
    {"i_string_1st_surrogate_but_2nd_missing.json", "lone leading surrogate in hex escape"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", "lone leading surrogate in hex escape"},
    {"i_string_UTF-16LE_with_BOM.json", "expected value"},
    {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point"},
    {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", "lone leading surrogate in hex escape"},
    {"i_string_incomplete_surrogate_pair.json", "invalid unicode code point"},
    {"i_string_incomplete_surrogates_escape_valid.json", "lone leading surrogate in hex escape"},
    {"i_string_invalid_lonely_surrogate.json", "lone leading surrogate in hex escape"},
    {"i_string_invalid_surrogate.json", "lone leading surrogate in hex escape"},
    {"i_string_invalid_utf-8.json", "invalid unicode code point"},
    {"i_string_inverted_surrogates_U+1D11E.json", "invalid unicode code point"},
    {"i_string_iso_latin_1.json", "invalid unicode code point"},
    {"i_string_lone_second_surrogate.json", "invalid unicode code point"},
    {"i_string_lone_utf8_continuation_byte.json", "invalid unicode code point"},
    {"i_string_not_in_unicode_range.json", "invalid unicode code point"},
    {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point"},
    {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point"},
    {"i_string_overlong_sequence_6_bytes_null.json", "invalid unicode code point"},
    {"i_string_truncated-utf-8.json", "invalid unicode code point"},
    {"i_string_utf16BE_no_BOM.json", "expected value"},
    {"i_string_utf16LE_no_BOM.json", "expected value"},
    {"i_structure_500_nested_arrays.json", "recursion limit exceeded"},
    {"i_structure_UTF-8_BOM_empty_object.json", "expected value"},
};

// Files are sorted by the first letter of their names. y must be accepted, n refused, and i
// checked against implementation_cases when listed there, otherwise only run. The two counters
// show that both y and n files were found, so an empty listing can't pass quietly.
TEST(JsonReader, JsonTestSuiteParsingCases) {
    int accepted = 0;
    int rejected = 0;
    for (const auto& name : test_vectors::listed("jsontestsuite/test_parsing")) {
        const std::string text = test_vectors::read("jsontestsuite/test_parsing/" + name);
        const auto result = read_checked(text);
        if (!result) {
            // Every fault is one of the list, placed inside the text or just past its end.
            EXPECT_TRUE(all_descriptions.contains(result.error().description)) << name << ": " << shown(result);
            EXPECT_GE(result.error().line, 1u) << name;
            EXPECT_GE(result.error().column, 1u) << name;
            EXPECT_LE(result.error().column, text.size() + 1) << name;
        }
        switch (name[0]) {
            case 'y':
                EXPECT_TRUE(result) << name << ": " << shown(result);
                ++accepted;
                break;
            case 'n':
                EXPECT_FALSE(result) << name << ": " << shown(result);
                ++rejected;
                break;
            case 'i': {
                const auto expected = implementation_cases.find(name);
                if (expected == implementation_cases.end()) break;  // only required not to crash
                if (expected->second.empty()) {
                    EXPECT_TRUE(result) << name << ": " << shown(result);
                } else {
                    ASSERT_FALSE(result) << name << ": " << shown(result);
                    EXPECT_EQ(result.error().description, expected->second) << name;
                }
                break;
            }
            default:
                break;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace mervel::json

// Objects of more than a handful of members arriving out of order take the sorting path; of equal
// names the last one read wins there too.
TEST(JsonReaderObjects, LargeUnorderedObjectKeepsLastDuplicate) {
    // The text lists k139 down to k100, then repeats k105 and k100 with string values: 42 members
    // written, 40 distinct names. The object must hold 40 members in strictly rising order, with
    // the later strings in place of 5 and 0.
    std::string text = "{";
    for (int i = 39; i >= 0; --i) text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
    text += "\"k105\":\"last\",\"k100\":\"also last\"}";
    auto value = mervel::json::read(text);
    ASSERT_TRUE(value.has_value());
    const auto& object = value->as_object();
    ASSERT_EQ(object.size(), 40u);
    std::string previous;
    for (const auto& [name, member] : object) {
        // previous starts empty, which sorts below every name. A strict less-than fails on any
        // duplicate left behind.
        EXPECT_LT(previous, name);
        previous = name;
    }
    EXPECT_EQ(*value->find("k105"), mervel::json::Value("last"));
    EXPECT_EQ(*value->find("k100"), mervel::json::Value("also last"));
    EXPECT_EQ(*value->find("k139"), mervel::json::Value(39));
}

// The compact tree's own lookups: a front-to-back search up to 8 members, a binary search above,
// each hit and each miss between, before and after the names; and a moved Document keeps its nodes.
TEST(JsonDocument, FindAndMembersAcrossObjectSizes) {
    // Sizes straddle the 8-member switch from linear to binary search and the 16-member threshold
    // for sorting. Names use even numbers (k100, k102, and so on), so each odd k101 + 2i falls
    // between two names or after the last as a miss. "a" and "" fall before all names and "z"
    // after them.
    for (int size : {0, 1, 2, 8, 9, 17, 40}) {
        std::string text = "{";
        // Out of order (the sorting path above 16 members), with a duplicate of every third name.
        for (int i = size - 1; i >= 0; --i) {
            text += "\"k" + std::to_string(100 + 2 * i) + "\":" + std::to_string(i) + ",";
            if (i % 3 == 0) text += "\"k" + std::to_string(100 + 2 * i) + "\":\"again " + std::to_string(i) + "\",";
        }
        // Drops the comma after the last member. With size 0 the text is just "{", so nothing is
        // dropped.
        if (text.back() == ',') text.pop_back();
        text += "}";
        auto read = mervel::json::read_document(text);
        ASSERT_TRUE(read.has_value()) << text;
        const mervel::json::Document document = std::move(*read);
        const auto& root = document.root();
        ASSERT_TRUE(root.is_object());
        ASSERT_EQ(root.as_object().size(), static_cast<std::size_t>(size));
        std::string previous;
        for (const auto& [name, value] : root.as_object()) {
            EXPECT_LT(previous, name);
            previous = std::string(name);
            // find must return the very node the iteration yields, not just an equal one.
            EXPECT_EQ(root.find(name), &value);
        }
        for (int i = 0; i < size; ++i) {
            const auto* member = root.find("k" + std::to_string(100 + 2 * i));
            ASSERT_NE(member, nullptr) << size << " " << i;
            // Every third name was written twice, so its later "again" string wins over the
            // number.
            if (i % 3 == 0) EXPECT_EQ(member->as_string(), "again " + std::to_string(i));
            else EXPECT_EQ(member->as_unsigned(), static_cast<std::uint64_t>(i));
            EXPECT_EQ(root.find("k" + std::to_string(101 + 2 * i)), nullptr);
        }
        EXPECT_EQ(root.find("a"), nullptr);
        EXPECT_EQ(root.find("z"), nullptr);
        EXPECT_EQ(root.find(""), nullptr);
    }
    const auto array = mervel::json::read_document("[1]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->root().find("a"), nullptr);
}

// Texts from 64 KiB up keep one copy of each member name: thousands of repeated names, a thousand
// distinct ones (the name table grows several times), duplicates and names out of order read the
// same as the Value tree.
TEST(JsonDocument, LargeTextWithSharedNamesMatchesTheValueTree) {
    std::string text = "[";
    // Each of 3000 records holds the long suit name, an inner object where image-size appears
    // first as a number and then as "later", one of a thousand names n0 to n999 (each used three
    // times), and "a". The closing object repeats z out of order.
    for (int i = 0; i < 3000; ++i) {
        text += R"({"suit-directive-override-parameters":{"image-size":)" + std::to_string(i) +
                R"(,"component-slot":1,"image-size":"later"},"n)" + std::to_string(i % 1000) + R"(":[],"a":null},)";
    }
    text += R"({"z":1,"y":2,"x":3,"z":"last"}])";
    // The text must reach 64 KiB, since name sharing starts there.
    ASSERT_GE(text.size(), std::size_t{64} << 10);
    const auto value = mervel::json::read(text);
    const auto document = mervel::json::read_document(text);
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(document.has_value());
    EXPECT_TRUE(mervel::json::to_value(document->root()) == *value);
    // Sorted by bytes, a record's members run "a", then its n name, then the long name. So the
    // first member of each record is "a", the name whose storage is compared at the end.
    const auto& first = document->root().as_array()[0];
    ASSERT_EQ(first.as_object().size(), 3u);
    EXPECT_EQ(first.find("suit-directive-override-parameters")->find("image-size")->as_string(), "later");
    const auto& last = document->root().as_array().back();
    EXPECT_EQ(last.find("z")->as_string(), "last");
    // One record per distinct name: equal names share their bytes.
    EXPECT_EQ(first.as_object()[0].name().data(), document->root().as_array()[1].as_object()[0].name().data());
}
