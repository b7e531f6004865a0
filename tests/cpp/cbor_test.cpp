// The generic CBOR codec: RFC 8949 Appendix A both ways, the not-well-formed collection, every 1- and
// 2-byte input, hostile heads and nesting, the preferred serialization of the encoder, and the
// writer's deterministic map order (RFC 8949 §4.2.1).
#include "cbor/decode.hpp"
#include "cbor/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/signing_support.hpp"

namespace cbor = mervel::cbor;

namespace {

using namespace signing_test;

// Builds a text-string item from a C string, so table entries can write the text inline.
cbor::Item from_text(const char* s) { return cbor::text(s); }
// Wraps a double as a float item; the float tests compare decoded items against these, so NaN and
// signed zero must survive that comparison for them to pass.
cbor::Item from_float(double d) { return cbor::Item{cbor::Float{d}}; }
// Builds an integer item straight from its sign flag and the high and low 64-bit halves of the
// stored value.
cbor::Item big(bool negative, std::uint64_t high, std::uint64_t low) { return cbor::Item{cbor::Integer{negative, high, low}}; }

// The decimal integer `digits` (optionally signed) in the decoder's integer model.
cbor::Item decimal_integer(std::string digits) {
    // A leading minus selects the negative form; it is stripped so the loop below reads only
    // digits.
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.erase(0, 1);
    // __extension__ keeps pedantic builds from warning about the GCC/Clang 128-bit type, which
    // holds the values just past 64 bits that the appendix uses.
    __extension__ typedef unsigned __int128 u128;
    u128 value = 0;
    // Accumulates the magnitude in 128 bits; for example "18446744073709551616" (2^64) gives high
    // half 1 and low half 0.
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    // A negative integer is stored as -1 minus the stored value, so the magnitude is reduced by
    // one; -2^64-1 gives magnitude 2^64+1, stored 2^64, high 1 and low 0.
    if (negative) value -= 1;  // -1 - magnitude
    // Splits the 128-bit value into its high and low 64-bit halves for the item.
    return big(negative, static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value));
}

// Reads JSON into CBOR items directly, keeping object member order and integers of any size (the
// appendix holds +-2^64 and -2^64-1, which a double cannot carry).
class ItemBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // Each scalar callback hands its item to add, which places it at the top level, in the open
    // array, or under the pending map key.
    bool null() override { return add(cbor::null()); }
    bool boolean(bool v) override { return add(cbor::Item{v}); }
    bool number_integer(number_integer_t v) override { return add(cbor::integer(v)); }
    // Unsigned values get their own path so values above the int64 range keep their size.
    bool number_unsigned(number_unsigned_t v) override { return add(cbor::Item{cbor::Integer::from_unsigned(v)}); }
    bool number_float(number_float_t v, const string_t& raw) override {
        // nlohmann reports integers that fit neither 64-bit type as floats, with the raw text
        // kept; text without a point or exponent is re-read exactly as a decimal integer instead
        // of through the rounded double.
        if (raw.find_first_of(".eE") == std::string::npos) return add(decimal_integer(raw));
        return add(from_float(v));
    }
    bool string(string_t& v) override { return add(cbor::text(v)); }
    // Returning false stops the parse, so any binary value makes sax_parse fail and the reader
    // throw.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // An opened object becomes an empty map on the stack; members are appended as they arrive,
        // which keeps the file's member order.
        stack_.push_back({cbor::map({}), {}});
        return true;
    }
    bool key(string_t& k) override {
        // The key waits on the open map until its value arrives through add; each new key
        // overwrites it.
        stack_.back().key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        stack_.push_back({cbor::array({}), {}});
        return true;
    }
    bool end_array() override { return close(); }
    // Any syntax error stops the parse and sax_parse returns false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // The finished top-level item; it is set by add once no container remains open.
    cbor::Item result;

private:
    // One container still being filled, with the key waiting for the next value when the container
    // is a map.
    struct Open {
        cbor::Item item;
        std::string key;
    };
    // Chooses where a finished value goes: the result when no container is open, the innermost
    // array, or otherwise the innermost map under the pending key as a text key.
    bool add(cbor::Item item) {
        if (stack_.empty()) {
            result = std::move(item);
        } else if (auto* array = stack_.back().item.get_if<cbor::Array>()) {
            array->items.push_back(std::move(item));
        } else {
            stack_.back().item.get_if<cbor::Map>()->entries.push_back({cbor::text(stack_.back().key), std::move(item)});
        }
        return true;
    }
    bool close() {
        // Moves the finished container off the stack before adding it, so it lands in its parent,
        // or in result when it was the outermost.
        cbor::Item done = std::move(stack_.back().item);
        stack_.pop_back();
        return add(std::move(done));
    }
    std::vector<Open> stack_;
};

cbor::Item read_json_items(const std::string& path) {
    ItemBuilder builder;
    // Both a syntax error and a binary value end in this throw, naming the file.
    if (!nlohmann::json::sax_parse(read_file(path), &builder)) throw std::runtime_error(path + ": not JSON");
    return std::move(builder.result);
}

// Looks up the first entry whose key is the text `name`; `object` has to be a map, since the Map
// pointer is used unchecked, and null means the member is absent.
const cbor::Item* member(const cbor::Item& object, const std::string& name) {
    for (const auto& entry : object.get_if<cbor::Map>()->entries)
        if (entry.key == cbor::text(name)) return &entry.value;
    return nullptr;
}

// The appendix's entries written in diagnostic notation, as items; those that this decoder refuses map
// to their decoding error.
struct DiagnosticExpectation {
    // Exactly one of the two is set: the item the entry must decode to, or the exact error the
    // decoder must give.
    std::optional<cbor::Item> item;
    std::optional<cbor::DecodeError> error;
};

// Maps the appendix's diagnostic text, for entries that carry no decoded value, to what the
// decoder must produce; the keys must match the file's text character for character.
std::map<std::string, DiagnosticExpectation> diagnostic_table() {
    const double inf = std::numeric_limits<double>::infinity();
    std::map<std::string, DiagnosticExpectation> table;
    table["Infinity"] = {from_float(inf), {}};
    table["-Infinity"] = {from_float(-inf), {}};
    table["NaN"] = {from_float(std::numeric_limits<double>::quiet_NaN()), {}};
    table["undefined"] = {cbor::null(), {}};  // undefined reads as null
    // These simple values are refused with the error reported at offset 0, the start of the item.
    table["simple(16)"] = {{}, cbor::DecodeError{"unsupported simple value 16", 0}};
    table["simple(24)"] = {{}, cbor::DecodeError{"two-byte simple value 24 is not well-formed", 0}};
    table["simple(255)"] = {{}, cbor::DecodeError{"unsupported simple value 255", 0}};
    table["0(\"2013-03-21T20:04:00Z\")"] = {cbor::tag(0, from_text("2013-03-21T20:04:00Z")), {}};
    table["1(1363896240)"] = {cbor::tag(1, cbor::integer(1363896240)), {}};
    table["1(1363896240.5)"] = {cbor::tag(1, from_float(1363896240.5)), {}};
    table["23(h'01020304')"] = {cbor::tag(23, cbor::bytes(Bytes{1, 2, 3, 4})), {}};
    table["24(h'6449455446')"] = {cbor::tag(24, cbor::bytes(from_hex("6449455446"))), {}};
    table["32(\"http://www.example.com\")"] = {cbor::tag(32, from_text("http://www.example.com")), {}};
    table["h''"] = {cbor::bytes(Bytes{}), {}};
    table["h'01020304'"] = {cbor::bytes(Bytes{1, 2, 3, 4}), {}};
    table["{1: 2, 3: 4}"] = {cbor::map({{cbor::integer(1), cbor::integer(2)}, {cbor::integer(3), cbor::integer(4)}}), {}};
    // A chunked byte string reads as one definite byte string holding the joined chunks.
    table["(_ h'0102', h'030405')"] = {cbor::bytes(Bytes{1, 2, 3, 4, 5}), {}};
    return table;
}

TEST(CborAppendixA, DecodesToTheListedValueAndEncodesBack) {
    const auto entries = read_json_items(vectors + "/cbor-appendix-a/appendix_a.json");
    const auto table = diagnostic_table();
    std::size_t checked = 0;
    // Each entry has hex and roundtrip members and either a decoded value or a diagnostic string,
    // which is looked up in the table.
    for (const auto& entry : entries.get_if<cbor::Array>()->items) {
        const std::string hex = member(entry, "hex")->get_if<cbor::TextString>()->text;
        const bool roundtrip = *member(entry, "roundtrip")->get_if<bool>();
        SCOPED_TRACE(hex);
        std::optional<cbor::Item> expected;
        if (const auto* decoded = member(entry, "decoded")) {
            expected = *decoded;
        } else {
            const std::string diagnostic = member(entry, "diagnostic")->get_if<cbor::TextString>()->text;
            const auto row = table.find(diagnostic);
            // A diagnostic missing from the table fails the test rather than being skipped.
            ASSERT_NE(row, table.end()) << diagnostic;
            // Entries the decoder must refuse are checked against their exact error, counted, and
            // skip the encoding checks.
            if (row->second.error) {
                auto result = cbor::decode_first(from_hex(hex));
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), *row->second.error);
                ++checked;
                continue;
            }
            expected = row->second.item;
        }
        const Bytes input = from_hex(hex);
        auto decoded = cbor::decode_first(input);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        // The whole input must be one item, with nothing left over.
        EXPECT_EQ(decoded->consumed, input.size());
        EXPECT_EQ(decoded->item, *expected);
        auto encoded = cbor::encode(decoded->item);
        ASSERT_TRUE(encoded.has_value());
        // The other direction: the listed value encodes to the listed bytes when they are preferred.
        EXPECT_EQ(to_hex(*cbor::encode(*expected)), to_hex(*encoded));
        // f7 is left out because undefined decodes as null and so is written back as null, not as
        // the listed bytes.
        if (roundtrip && hex != "f7") {
            EXPECT_EQ(to_hex(*encoded), hex);
        }
        ++checked;
    }
    // The count ties the test to the file: a missing or extra entry, or one skipped by mistake,
    // changes it.
    EXPECT_EQ(checked, 82u);
}

TEST(CborDecoder, KeepsSimpleValuesWhenAskedAndEncodesThemBack) {
    // With keep_simple, unassigned simple values decode as Simple items instead of being refused,
    // and false, true and null still decode as usual.
    const cbor::DecodeOptions keep{.keep_simple = true};
    struct Case {
        std::string hex;
        std::optional<std::uint8_t> simple;  // none: false, true or null as usual
    };
    for (const Case& c : std::vector<Case>{{"e0", 0}, {"f0", 16}, {"f3", 19}, {"f7", 23}, {"f820", 32}, {"f8ff", 255},
                                           {"f4", {}}, {"f6", {}}}) {
        SCOPED_TRACE(c.hex);
        // Each case must decode and then encode back to exactly its input bytes, which proves the
        // simple value's width is kept.
        auto decoded = cbor::decode_first(from_hex(c.hex), keep);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        if (c.simple) EXPECT_EQ(decoded->item, cbor::Item{cbor::Simple{*c.simple}});
        else EXPECT_EQ(decoded->item.get_if<cbor::Simple>(), nullptr);
        EXPECT_EQ(to_hex(*cbor::encode(decoded->item)), c.hex);
    }
    // The two-byte forms of 0-31 stay faults, and without the option nothing changes.
    EXPECT_EQ(cbor::decode_first(from_hex("f81f"), keep).error().description, "two-byte simple value 31 is not well-formed");
    // Without the option, f7 still reads as null as in the appendix test.
    EXPECT_EQ(cbor::decode_first(from_hex("f7"))->item, cbor::null());
    // A Simple of 24 has no well-formed encoding, so the encoder refuses it.
    EXPECT_FALSE(cbor::encode(cbor::Item{cbor::Simple{24}}).has_value());
}

TEST(CborAppendixA, NonPreferredFormsComeBackPreferred) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"f7", "f6"},                          // undefined reads as null
        {"fa7f800000", "f97c00"},              // Infinity
        {"fbfff0000000000000", "f9fc00"},      // -Infinity
        {"fb7ff8000000000000", "f97e00"},      // NaN
        {"fa7fc00001", "f97e00"},              // NaN with a payload
        {"f97e01", "f97e00"},
        {"fb3ff0000000000000", "f93c00"},      // 1.0
        {"5f42010243030405ff", "450102030405"},
        {"7f657374726561646d696e67ff", "6973747265616d696e67"},
        {"bf6346756ef563416d7421ff", "a26346756ef563416d7421"},
        {"1800", "00"},
        {"3a00000000", "20"},
        {"c24101", "01"},                      // bignum that fits 64 bits
        {"c25000000000000000000000000000000001", "01"},
        {"c34100", "20"},
        {"c2490000000000000000ff", "18ff"},
        {"c2500000000000000001ffffffffffffffff", "c24901ffffffffffffffff"},
        {"c350ffffffffffffffffffffffffffffffff", "c350ffffffffffffffffffffffffffffffff"},
        {"c2510100000000000000000000000000000000", "c2510100000000000000000000000000000000"},  // 17 bytes: a tag
        {"c26161", "c26161"},                  // tag 2 on text: a tag
        {"d9ffff00", "d9ffff00"},
        {"db000000000000000200", "c200"},      // tag 2 on an integer: a tag, shortest head
    };
    // Each input decodes to an item whose encoding is the preferred form; inputs already
    // preferred, or that must stay tags, come back unchanged.
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        auto decoded = cbor::decode_first(from_hex(input));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(to_hex(*cbor::encode(decoded->item)), expected);
    }
}

TEST(CborNotWellFormed, EveryItemOfTheCollectionIsRefused) {
    // Every entry of this collection is malformed; the test only needs its hex member.
    const auto entries = read_json_items(vectors + "/cbor-appendix-a/fail.pr5-unmerged.json");
    std::size_t count = 0;
    for (const auto& entry : entries.get_if<cbor::Array>()->items) {
        const std::string hex = member(entry, "hex")->get_if<cbor::TextString>()->text;
        const Bytes input = from_hex(hex);
        auto result = cbor::decode_first(input);
        // Only the first item is read: an input whose fault lies after a complete first item (80 ff)
        // decodes, and then the rest, read as an item of its own, is what fails.
        if (result.has_value()) {
            // If the first item decodes, bytes must remain after it, or the whole input would
            // count as well-formed.
            ASSERT_LT(result->consumed, input.size()) << hex;
            EXPECT_FALSE(cbor::decode_first(std::span(input).subspan(result->consumed)).has_value()) << hex;
        }
        ++count;
    }
    // The entry count pins the collection's size, so a truncated or changed file is noticed.
    EXPECT_EQ(count, 679u);
}

// Every input of one and two bytes either decodes or fails with a description; a decoded item encodes,
// and the encoding decodes to the same item and encodes to the same bytes again.
TEST(CborSweep, EveryOneAndTwoByteInputDecodesOrFailsCleanly) {
    // Counts successful decodes so the test cannot pass with every input failing.
    std::size_t decoded_count = 0;
    for (unsigned length = 1; length <= 2; ++length) {
        // Runs all 256 one-byte and all 65,536 two-byte values.
        for (unsigned value = 0; value < (1u << (8 * length)); ++value) {
            Bytes input;
            // Writes the value big-endian into `length` bytes; for length 2, value 0x1801 gives
            // bytes 0x18 then 0x01.
            for (unsigned i = 0; i < length; ++i) input.push_back(static_cast<std::uint8_t>(value >> (8 * (length - 1 - i))));
            auto decoded = cbor::decode_first(input);
            if (!decoded) {
                // A failure must carry a description and an offset no further than the input's
                // end.
                ASSERT_FALSE(decoded.error().description.empty());
                ASSERT_LE(decoded.error().offset, input.size());
                continue;
            }
            ++decoded_count;
            ASSERT_GE(decoded->consumed, 1u);
            ASSERT_LE(decoded->consumed, input.size());
            // Encode, decode, encode again: the item must survive and the second encoding must
            // equal the first, so the encoder's output is stable.
            auto first = cbor::encode(decoded->item);
            ASSERT_TRUE(first.has_value());
            auto again = cbor::decode_first(*first);
            ASSERT_TRUE(again.has_value()) << to_hex(input);
            ASSERT_EQ(again->consumed, first->size());
            ASSERT_EQ(again->item, decoded->item) << to_hex(input);
            ASSERT_EQ(*cbor::encode(again->item), *first) << to_hex(input);
        }
    }
    EXPECT_GT(decoded_count, 0u);
}

struct ErrorCase {
    std::string hex;
    // Compared with the whole text, so both the description and the " at byte N" suffix are
    // checked.
    std::string message;  // DecodeError::to_string()
};

TEST(CborDecodeErrors, DescribeTheFaultAndItsOffset) {
    const std::vector<ErrorCase> cases = {
        {"", "unexpected end of input at byte 0"},
        {"18", "unexpected end of input at byte 1"},
        {"1b0000", "unexpected end of input at byte 3"},
        {"1c", "reserved additional information value 28 at byte 0"},
        {"821e", "reserved additional information value 30 at byte 1"},
        {"1f", "indefinite length is not allowed for major type 0 at byte 0"},
        {"3f", "indefinite length is not allowed for major type 1 at byte 0"},
        {"df00", "indefinite length is not allowed for major type 6 at byte 0"},
        {"ff", "unexpected break code at byte 0"},
        {"82ff", "unexpected break code at byte 1"},
        {"4301", "unexpected end of input at byte 2"},
        {"5f4101", "unexpected end of input at byte 3"},
        {"5f6161ff", "indefinite-length string chunk is not a definite string of the same type at byte 1"},
        {"5f5f4100ffff", "indefinite-length string chunk is not a definite string of the same type at byte 1"},
        {"7f01ff", "indefinite-length string chunk is not a definite string of the same type at byte 1"},
        {"62c080", "text string is not valid UTF-8 at byte 0"},        // overlong
        {"63eda080", "text string is not valid UTF-8 at byte 0"},      // surrogate
        {"64f4908080", "text string is not valid UTF-8 at byte 0"},    // above U+10FFFF
        {"61ff", "text string is not valid UTF-8 at byte 0"},
        {"62e282", "text string is not valid UTF-8 at byte 0"},        // truncated sequence
        {"7f61c361a9ff", "text string is not valid UTF-8 at byte 1"},  // a character split over chunks
        {"f0", "unsupported simple value 16 at byte 0"},
        {"e0", "unsupported simple value 0 at byte 0"},
        {"f81f", "two-byte simple value 31 is not well-formed at byte 0"},
        {"f820", "unsupported simple value 32 at byte 0"},
        {"bf01ff", "indefinite-length map ends after a key at byte 2"},
        {"a101", "unexpected end of input at byte 2"},
        {"9f01", "unexpected end of input at byte 2"},
        {"c2", "unexpected end of input at byte 1"},
        // Heads claiming more than the input holds fail before anything is allocated.
        {"5b7fffffffffffffff00", "unexpected end of input at byte 10"},
        {"7bffffffffffffffff", "unexpected end of input at byte 9"},
        {"9b7fffffffffffffff00", "unexpected end of input at byte 10"},
        {"bb4000000000000000", "unexpected end of input at byte 9"},
        {"9bffffffffffffffff", "unexpected end of input at byte 9"},
        {"5f5b7fffffffffffffffff", "unexpected end of input at byte 11"},
    };
    // Each input must fail, and the text must match exactly, offset included.
    for (const auto& c : cases) {
        auto result = cbor::decode_first(from_hex(c.hex));
        ASSERT_FALSE(result.has_value()) << c.hex;
        EXPECT_EQ(result.error().to_string(), c.message) << c.hex;
    }
}

// `levels` nested containers (or tags) around the integer 0.
Bytes nested(std::uint8_t opener, std::size_t levels) {
    // Each level is one opener byte; maps also take a key byte, so a map level is two bytes and
    // the integer 0 is its value.
    Bytes input;
    for (std::size_t i = 0; i < levels; ++i) {
        input.push_back(opener);
        if (opener == 0xa1) input.push_back(0x00);  // the key; the value is the next level
    }
    input.push_back(0x00);
    // Indefinite arrays need one break byte per level after the innermost 0.
    if (opener == 0x9f) input.insert(input.end(), levels, 0xff);
    return input;
}

TEST(CborDepth, TwoHundredFiftySixLevelsDecodeAndOneMoreFails) {
    // Definite arrays, one-entry maps, tag 6 and indefinite arrays must all reach exactly 256
    // levels.
    for (std::uint8_t opener : {std::uint8_t{0x81}, std::uint8_t{0xa1}, std::uint8_t{0xc6}, std::uint8_t{0x9f}}) {
        SCOPED_TRACE(int{opener});
        const Bytes ok = nested(opener, 256);
        auto decoded = cbor::decode_first(ok);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(decoded->consumed, ok.size());
        // Written back with definite lengths: the indefinite form becomes the 0x81 one.
        EXPECT_EQ(*cbor::encode(decoded->item), opener == 0x9f ? nested(0x81, 256) : ok);

        auto refused = cbor::decode_first(nested(opener, 257));
        ASSERT_FALSE(refused.has_value());
        // The error points at the 257th opener: byte 256 for one-byte levels, byte 512 for maps,
        // whose levels take two bytes.
        const std::size_t offset = opener == 0xa1 ? 2 * 256 : 256;
        EXPECT_EQ(refused.error(), (cbor::DecodeError{"nesting deeper than 256 arrays, maps and tags", offset}));
    }
    // Arrays, maps and tags count together.
    Bytes mixed;
    // Each pass adds an array and a map, two levels in three bytes, so 100 passes give 200 levels
    // in 300 bytes.
    for (int i = 0; i < 100; ++i) mixed.insert(mixed.end(), {0x81, 0xa1, 0x00});
    // 57 tags raise the depth to 257; the 57th tag is the 257th level and sits at byte 300 + 56,
    // where the error must point.
    mixed.insert(mixed.end(), 57, 0xc6);
    mixed.push_back(0x00);
    EXPECT_EQ(cbor::decode_first(mixed).error().offset, 300u + 56u);
}

TEST(CborDepth, HostileNestingFailsAtTheLimitWithoutRecursingFurther) {
    for (std::uint8_t opener : {std::uint8_t{0x81}, std::uint8_t{0x9f}, std::uint8_t{0xc6}, std::uint8_t{0xbf}}) {
        // 100,000 identical openers would go 100,000 levels deep; the decoder must stop at the
        // 257th, at byte 256, for each opener.
        const Bytes input(100000, opener);
        auto result = cbor::decode_first(input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "nesting deeper than 256 arrays, maps and tags at byte 256");
    }
    // An indefinite array of 100,000 empty arrays is wide, not deep: it decodes.
    Bytes wide{0x9f};
    // 100,000 empty arrays inside one indefinite array is one level of nesting with a large count.
    wide.insert(wide.end(), 100000, 0x80);
    wide.push_back(0xff);
    auto decoded = cbor::decode_first(wide);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->item.get_if<cbor::Array>()->items.size(), 100000u);
}

TEST(CborEncoder, RefusesTreesDeeperThanTheDecoderAccepts) {
    cbor::Item item = cbor::integer(0);
    // 256 array levels around 0: the deepest tree the decoder accepts, so the encoder must accept
    // it too.
    for (int i = 0; i < 256; ++i) item = cbor::array({std::move(item)});
    ASSERT_TRUE(cbor::encode(item).has_value());
    // One more level, here a tag, makes 257, which the encoder must refuse with the decoder's
    // message, minus an offset.
    item = cbor::tag(1, std::move(item));
    auto result = cbor::encode(item);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "nesting deeper than 256 arrays, maps and tags");
}

TEST(CborDecoder, ReadsTheFirstItemOnlyAndKeepsMapOrderAndDuplicates) {
    // Nine bytes of input, of which only the first seven belong to the first item.
    const Bytes input = from_hex("a3020102010300ff00");
    auto decoded = cbor::decode_first(input);
    ASSERT_TRUE(decoded.has_value());
    // Only the first item's bytes are consumed; the trailing two are left for the caller.
    EXPECT_EQ(decoded->consumed, 7u);
    const auto& entries = decoded->item.get_if<cbor::Map>()->entries;
    ASSERT_EQ(entries.size(), 3u);
    // Duplicate keys are kept as separate entries, in input order, not merged.
    EXPECT_EQ(entries[0], (cbor::MapEntry{cbor::integer(2), cbor::integer(1)}));
    EXPECT_EQ(entries[1], (cbor::MapEntry{cbor::integer(2), cbor::integer(1)}));
    EXPECT_EQ(entries[2], (cbor::MapEntry{cbor::integer(3), cbor::integer(0)}));
    // Re-encoding keeps duplicates and order and writes nothing of the trailing bytes.
    EXPECT_EQ(to_hex(*cbor::encode(decoded->item)), "a3020102010300");
}

TEST(CborEncoder, WritesIntegersWithShortestHeadsAndMinimalBignums) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each value must use the shortest head that holds it, and values past 64 bits become tag 2 or
    // 3 bignums with no leading zero bytes.
    const std::vector<std::pair<cbor::Item, std::string>> cases = {
        {cbor::integer(0), "00"},
        {cbor::integer(23), "17"},
        {cbor::integer(24), "1818"},
        {cbor::integer(255), "18ff"},
        {cbor::integer(256), "190100"},
        {cbor::integer(65535), "19ffff"},
        {cbor::integer(65536), "1a00010000"},
        {cbor::integer(4294967295), "1affffffff"},
        {cbor::integer(4294967296), "1b0000000100000000"},
        {cbor::integer(-1), "20"},
        {cbor::integer(-24), "37"},
        {cbor::integer(-25), "3818"},
        {cbor::integer(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff"},
        {big(false, 0, max), "1bffffffffffffffff"},
        {big(true, 0, max), "3bffffffffffffffff"},
        {big(false, 1, 0), "c249010000000000000000"},
        {big(true, 0xff, 0), "c349ff0000000000000000"},
        {big(false, 0x100, 1), "c24a0100" "0000000000000001"},
        {big(false, max, max), "c250ffffffffffffffffffffffffffffffff"},
        {big(true, max, max), "c350ffffffffffffffffffffffffffffffff"},
    };
    // Every encoding must also decode back to the same item, so the bignum forms are read as plain
    // integers again.
    for (const auto& [item, hex] : cases) {
        auto encoded = cbor::encode(item);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(to_hex(*encoded), hex);
        EXPECT_EQ(cbor::decode_first(*encoded)->item, item) << hex;
    }
}

TEST(CborEncoder, WritesFloatsInTheShortestWidthThatKeepsTheValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // A float is written as half, single or double, whichever is the narrowest that holds the
    // value exactly.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "f90000"},
        {-0.0, "f98000"},
        {1.0, "f93c00"},
        {-4.0, "f9c400"},
        {65504.0, "f97bff"},                     // largest half
        {65505.0, "fa477fe100"},
        {65520.0, "fa477ff000"},                 // would round to the half Infinity
        {std::ldexp(1.0, -14), "f90400"},        // smallest normal half
        {std::ldexp(1.0, -24), "f90001"},        // smallest subnormal half
        {std::ldexp(3.0, -24), "f90003"},
        {std::ldexp(1.0, -25), "fa33000000"},
        {std::ldexp(1.0, -149), "fa00000001"},   // smallest subnormal single
        {std::ldexp(1.0, -150), "fb3690000000000000"},
        {1.0 + std::ldexp(1.0, -10), "f93c01"},
        {1.0 + std::ldexp(1.0, -11), "fa3f801000"},
        {1.0 + std::ldexp(1.0, -23), "fa3f800001"},
        {1.0 + std::ldexp(1.0, -24), "fb3ff0000010000000"},
        {100000.0, "fa47c35000"},
        {static_cast<double>(std::numeric_limits<float>::max()), "fa7f7fffff"},
        {1.1, "fb3ff199999999999a"},
        {1e300, "fb7e37e43c8800759c"},
        {std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
        {inf, "f97c00"},
        {-inf, "f9fc00"},
        {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
        {-std::numeric_limits<double>::quiet_NaN(), "f97e00"},
        {std::numeric_limits<double>::signaling_NaN(), "f97e00"},
    };
    // The decoded float must equal the original, so each narrower width used has to keep the value
    // exactly.
    for (const auto& [value, hex] : cases) {
        auto encoded = cbor::encode(from_float(value));
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(to_hex(*encoded), hex) << value;
        auto decoded = cbor::decode_first(*encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->item, from_float(value)) << hex;
    }
}

TEST(CborEncoder, WritesStringsArraysMapsAndTagsWithDefiniteLengths) {
    // 256 bytes need a two-byte length, which tests the 0x59 head.
    const Bytes long_bytes(256, 0xab);
    // 24 items are the first count that needs a one-byte length after the head.
    std::vector<cbor::Item> items(24, cbor::null());
    const std::vector<std::pair<cbor::Item, std::string>> cases = {
        {cbor::bytes(Bytes{}), "40"},
        {cbor::bytes(Bytes(23, 1)), "57" + to_hex(Bytes(23, 1))},
        {cbor::bytes(Bytes(24, 1)), "5818" + to_hex(Bytes(24, 1))},
        {cbor::bytes(long_bytes), "590100" + to_hex(long_bytes)},
        {cbor::text(""), "60"},
        {cbor::text("\xc3\xbc"), "62c3bc"},
        {cbor::array({}), "80"},
        {cbor::array(items), "9818" + to_hex(Bytes(24, 0xf6))},
        {cbor::map({}), "a0"},
        {cbor::tag(107, cbor::map({})), "d86ba0"},
        {cbor::tag(65536, cbor::null()), "da00010000f6"},
        {cbor::Item{true}, "f5"},
        {cbor::Item{false}, "f4"},
        {cbor::null(), "f6"},
    };
    // Only the encoding is compared; these items round-trip in the other tests.
    for (const auto& [item, hex] : cases) EXPECT_EQ(to_hex(*cbor::encode(item)), hex);
}

}  // namespace

namespace {

// The keys of the example in RFC 8949 §4.2.1, in the order it gives as correctly sorted.
std::vector<cbor::Item> rfc8949_sorted_keys() {
    // Integers first, then texts, arrays and the simple value: the order given by comparing the
    // encoded keys byte-wise.
    return {cbor::integer(10),    cbor::integer(100),
            cbor::integer(-1),    cbor::text("z"),
            cbor::text("aa"),     cbor::array({cbor::integer(100)}),
            cbor::array({cbor::integer(-1)}), cbor::Item{false}};
}

// Each key's value is its index in `keys`, so after sorting the values show where each key came
// from.
cbor::Item map_of(const std::vector<cbor::Item>& keys) {
    std::vector<cbor::MapEntry> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], cbor::integer(static_cast<std::int64_t>(i))});
    return cbor::map(std::move(entries));
}

TEST(CborWriter, DeterministicModeSortsEveryMapByItsEncodedKeys) {
    const auto sorted = rfc8949_sorted_keys();
    // Keys given in every rotation of the reversed order: always the RFC's order, values travelling
    // with their keys; the default mode keeps the order given.
    for (std::size_t shift = 0; shift < sorted.size(); ++shift) {
        // The reversed list, then rotated, gives every cyclic starting point of an order that
        // differs from the sorted one.
        std::vector<cbor::Item> given(sorted.rbegin(), sorted.rend());
        std::rotate(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(shift), given.end());
        std::vector<cbor::MapEntry> expected_entries;
        for (const cbor::Item& key : sorted) {
            // The value that travels with a key is its index in `given`; at shift 0, key 10 is
            // last in the reversed list, so the expected entry is {10, 7}.
            const auto at = std::find(given.begin(), given.end(), key) - given.begin();
            expected_entries.push_back({key, cbor::integer(at)});
        }
        const cbor::Item map = map_of(given);
        // Deterministic output must equal the plain encoding of the entries already in sorted
        // order.
        EXPECT_EQ(*cbor::encode(map, {.deterministic = true}), *cbor::encode(cbor::map(expected_entries)));
        // Default mode: the order given.
        auto kept = cbor::decode_first(*cbor::encode(map));
        ASSERT_TRUE(kept.has_value());
        // Without the option the map decodes back with its keys in the order given.
        EXPECT_EQ(kept->item, map);
    }
}

TEST(CborWriter, DeterministicModeSortsNestedAndWrappedMapsInPlace) {
    // {"b": {2: 0, 1: 0}, "a": 24(<< {"y": 0, "x": [{3: 0, 0: 0}]} >>)} written through the writer.
    const auto write = [](cbor::Options options) {
        // The writer takes calls in document order: a map header with its count, then key and
        // value calls, with no explicit close.
        cbor::Writer out(options);
        out.map(2);
        out.text_string("b");
        out.map(2);
        // The comma operator runs these left to right, the key first, then its value.
        out.unsigned_integer(2), out.unsigned_integer(0);
        out.unsigned_integer(1), out.unsigned_integer(0);
        out.text_string("a");
        out.tag(24);
        // begin_wrapped returns a position; everything written until end_wrapped becomes the byte
        // string that tag 24 carries.
        const std::size_t start = out.begin_wrapped();
        out.map(2);
        out.text_string("y"), out.unsigned_integer(0);
        out.text_string("x");
        out.array(1);
        out.map(2);
        out.unsigned_integer(3), out.unsigned_integer(0);
        out.unsigned_integer(0), out.unsigned_integer(0);
        // Closing the wrap after the innermost map is where sorting must reach inside the wrapped
        // bytes as well.
        out.end_wrapped(start);
        return std::move(out).take();
    };
    // The wrapped map, built with its keys already sorted (nested map included), is encoded first
    // so its bytes can serve as the tag's content.
    const Bytes inner = *cbor::encode(cbor::map({{cbor::text("x"), cbor::array({cbor::map({{cbor::integer(0), cbor::integer(0)},
                                                                                          {cbor::integer(3), cbor::integer(0)}})})},
                                                 {cbor::text("y"), cbor::integer(0)}}));
    const cbor::Item expected = cbor::map({{cbor::text("a"), cbor::tag(24, cbor::bytes(inner))},
                                           {cbor::text("b"), cbor::map({{cbor::integer(1), cbor::integer(0)},
                                                                        {cbor::integer(2), cbor::integer(0)}})}});
    // Deterministic mode must sort the outer map, the nested map and the maps inside the wrapped
    // bytes.
    EXPECT_EQ(write({.deterministic = true}), *cbor::encode(expected));
    // The default mode writes what it is given, wrapped item included.
    const auto plain = write({});
    auto decoded = cbor::decode_first(plain);
    ASSERT_TRUE(decoded.has_value());
    // Default mode keeps "b" first, as it was written.
    EXPECT_EQ(decoded->item.get_if<cbor::Map>()->entries.front().key, cbor::text("b"));
    // The plain writer output is exactly one item, with no bytes left over.
    EXPECT_EQ(decoded->consumed, plain.size());
}

}  // namespace
