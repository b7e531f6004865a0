// The diagnostic dump: the worked-example envelope and a manifest with every kind of command
// argument, exactly; scalars in RFC 8949 §8 notation; the input errors; and hostile input (deep
// nesting of wrapped sequences, every one- and two-byte input) that must come back as text or error.
#include "inspect/diag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "tests/cpp/signing_support.hpp"

namespace cbor = mervel::cbor;
namespace inspect = mervel::inspect;

namespace {

using namespace signing_test;

// Encodes an item to its CBOR bytes so each test can describe its input as a structure and still
// feed `dump` raw bytes.
Bytes to_cbor(const cbor::Item& item) { return *cbor::encode(item); }
// Puts an item's encoding inside a byte string, the bstr-wrapped form that the dump shows
// unwrapped between `<<` and `>>`.
cbor::Item wrap(const cbor::Item& item) { return cbor::bytes(to_cbor(item)); }
cbor::Item i(std::int64_t v) { return cbor::integer(v); }

// Expects `dump` to succeed and records its error text if it does not. On failure it returns the
// empty string, so the caller's EXPECT_EQ fails as well and shows the whole expected text beside
// it.
std::string dumped(const Bytes& bytes) {
    auto text = inspect::dump(bytes);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text ? *text : "";
}

// The dump names tag 107 and each envelope and manifest key in slash comments. It names digest
// algorithm -16 as sha256 and shows every byte string that holds one data item between `<<` and
// `>>`.
TEST(Dump, WorkedExampleEnvelope) {
    // The 63-byte unsigned envelope of the minimal manifest.
    const Bytes envelope = from_hex(
        "d86ba2025827815824822f5820"
        "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"
        "0350a30101020103" "49a20281814100044180");
    // Indentation is two spaces per level. A container that holds a non-empty container is broken
    // across lines, while `[h'00']` and `<< [] >>` stay inline.
    EXPECT_EQ(dumped(envelope),
              "/ SUIT_Envelope / 107({\n"
              "  / authentication-wrapper / 2: << [\n"
              "    / digest / << [\n"
              "      / algorithm-id / -16 / sha256 /,\n"
              "      / digest-bytes / h'3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395'\n"
              "    ] >>\n"
              "  ] >>,\n"
              "  / manifest / 3: << {\n"
              "    / manifest-version / 1: 1,\n"
              "    / manifest-sequence-number / 2: 1,\n"
              "    / common / 3: << {\n"
              "      / components / 2: [\n"
              "        [h'00']\n"
              "      ],\n"
              "      / shared-sequence / 4: << [] >>\n"
              "    } >>\n"
              "  } >>\n"
              "})\n");
    // The bare bstr-wrapped manifest, and its map alone.
    const std::string manifest_text =
        "{\n"
        "  / manifest-version / 1: 1,\n"
        "  / manifest-sequence-number / 2: 1,\n"
        "  / common / 3: << {\n"
        "    / components / 2: [\n"
        "      [h'00']\n"
        "    ],\n"
        "    / shared-sequence / 4: << [] >>\n"
        "  } >>\n"
        "}";
    // Given as a bare byte string, the manifest is unwrapped at the top level. The map inside `<<
    // >>` starts at indent zero, so the wrapper itself adds no indentation level, just as inside
    // the envelope.
    EXPECT_EQ(dumped(from_hex("50a30101020103" "49a20281814100044180")), "<< " + manifest_text + " >>\n");
    // The map alone gives the same text without `<< >>`. In both forms the top-level dump ends
    // with one newline.
    EXPECT_EQ(dumped(from_hex("a30101020103" "49a20281814100044180")), manifest_text + "\n");
}

// Parameter and command names depend on context. Key 30 is named component-metadata inside a
// parameter map, but as a command number it is shown bare. Unknown keys and commands keep only
// their number.
TEST(Dump, CommandArgumentsParametersAndSeveredMembers) {
    // A 16-byte value. Under parameter 1 the dump adds an 8-4-4-4-12 grouped form, while the same
    // bytes under the unknown key 99 get only the `h'...'` form.
    const Bytes vendor = from_hex("fa6b4a53d5ad5fdfbe9de663e4d41ffe");
    // These entries cover the named argument forms: a wrapped digest with algorithm -44, a wrapped
    // version comparison whose type 2 is named, and a URI whose quote characters must come out
    // escaped.
    const cbor::Item parameters = cbor::map({
        {i(1), cbor::bytes(vendor)},
        {i(3), wrap(cbor::array({i(-44), cbor::bytes(Bytes(2, 0xab))}))},
        {i(28), wrap(cbor::array({i(2), cbor::array({i(1), i(-2)})}))},
        {i(21), cbor::text("http://x/\"a\"")},
        {i(99), cbor::bytes(vendor)},
    });
    // A command sequence is a flat array of command/argument pairs. The dump prints each pair on
    // one line as `name / number, argument`. The try-each alternatives are wrapped sequences or
    // null, and each alternative is dumped as a sequence in its own right.
    const cbor::Item install = cbor::array({
        i(20), parameters,
        i(15), cbor::array({wrap(cbor::array({i(21), i(2)})), wrap(cbor::array({})), cbor::null()}),
        i(32), wrap(cbor::array({i(12), i(0)})),
        i(9), cbor::text("7"),
        i(34), cbor::map({{i(1), cbor::map({{i(4), i(5)}, {i(30), cbor::bytes(Bytes{0xa0})}})}}),
        i(35), cbor::map({{i(0), cbor::array({i(21), i(-1)})}}),
        i(30), i(15),
        i(77), i(1),
    });
    // Key 7's content is not read as commands, so the dump falls back to generic notation for it.
    // Key 16 holds a plain array that the dump still shows with digest member names.
    const cbor::Item manifest = cbor::map({
        {i(1), i(1)},
        {i(2), i(4)},
        {i(6), wrap(cbor::array({i(1), i(0)}))},
        {i(20), wrap(install)},
        {i(16), cbor::array({i(-16), cbor::bytes(Bytes(1, 0x01))})},
        {i(7), wrap(cbor::array({i(1)}))},  // not a list of pairs
    });
    // Pairs are written `number, argument` with a comma rather than the colon used for map
    // entries. The override-multiple map's component-index keys stay bare, and so do the keys of
    // the copy-params map.
    EXPECT_EQ(dumped(to_cbor(manifest)),
              "{\n"
              "  / manifest-version / 1: 1,\n"
              "  / manifest-sequence-number / 2: 4,\n"
              "  / set-version / 6: << [1, 0] >>,\n"
              "  / install / 20: << [\n"
              "    / directive-override-parameters / 20, {\n"
              "      / vendor-id / 1: h'fa6b4a53d5ad5fdfbe9de663e4d41ffe' / fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe /,\n"
              "      / image-digest / 3: << [\n"
              "        / algorithm-id / -44 / sha512 /,\n"
              "        / digest-bytes / h'abab'\n"
              "      ] >>,\n"
              "      / version / 28: << [\n"
              "        / comparison-type / 2 / greater-equal /,\n"
              "        / comparison-value / [1, -2]\n"
              "      ] >>,\n"
              "      / uri / 21: \"http://x/\\\"a\\\"\",\n"
              "      99: h'fa6b4a53d5ad5fdfbe9de663e4d41ffe'\n"
              "    },\n"
              "    / directive-try-each / 15, [\n"
              "      << [\n"
              "        / directive-fetch / 21, 2\n"
              "      ] >>,\n"
              "      << [] >>,\n"
              "      null\n"
              "    ],\n"
              "    / directive-run-sequence / 32, << [\n"
              "      / directive-set-component-index / 12, 0\n"
              "    ] >>,\n"
              "    / custom / 9, \"7\",\n"
              "    / directive-override-multiple / 34, {\n"
              "      1: {\n"
              "        / use-before / 4: 5,\n"
              "        / component-metadata / 30: h'a0'\n"
              "      }\n"
              "    },\n"
              "    / directive-copy-params / 35, {\n"
              "      0: [21, -1]\n"
              "    },\n"
              "    30, 15,\n"
              "    77, 1\n"
              "  ] >>,\n"
              "  / payload-fetch / 16: [\n"
              "    / algorithm-id / -16 / sha256 /,\n"
              "    / digest-bytes / h'01'\n"
              "  ],\n"
              "  / validate / 7: << [1] >>\n"
              "}\n");
}

// The authentication wrapper: element 0 is shown as a digest, and later elements that wrap a
// tagged COSE structure get COSE member names. Byte strings that do not hold exactly one item stay
// as bytes. These are `h'ff'` and the empty manifest `h''`.
TEST(Dump, AuthenticationBlocksAndHeaders) {
    // COSE_Sign1 with a wrapped protected header carrying alg -35, an unprotected kid, a nil
    // payload and a one-byte signature.
    const cbor::Item sign1 = cbor::tag(18, cbor::array({wrap(cbor::map({{i(1), i(-35)}})), cbor::map({{i(4), cbor::bytes(Bytes{0x31})}}),
                                                        cbor::null(), cbor::bytes(Bytes{0x00})}));
    // In COSE_Mac0 the dump calls the fourth member tag rather than signature, and names alg 5 as
    // HMAC-256-256.
    const cbor::Item mac0 = cbor::tag(17, cbor::array({wrap(cbor::map({{i(1), i(5)}})), cbor::map({}), cbor::null(),
                                                       cbor::bytes(Bytes{0x01})}));
    // A tag the dump does not name comes out in plain generic form, `40([])`.
    const cbor::Item other = cbor::tag(40, cbor::array({}));
    const cbor::Item wrapper = cbor::array({wrap(cbor::array({i(-16), cbor::bytes({})})), wrap(sign1), wrap(mac0),
                                            wrap(other), cbor::bytes(Bytes{0xff})});
    // The text key `"#x"` is printed quoted in the output, which shows that non-integer map keys
    // are dumped as they stand.
    const cbor::Item envelope = cbor::map({{i(2), wrap(wrapper)}, {i(3), cbor::bytes({})}, {cbor::text("#x"), cbor::bytes(Bytes{0x01})}});
    EXPECT_EQ(dumped(to_cbor(envelope)),
              "{\n"
              "  / authentication-wrapper / 2: << [\n"
              "    / digest / << [\n"
              "      / algorithm-id / -16 / sha256 /,\n"
              "      / digest-bytes / h''\n"
              "    ] >>,\n"
              "    << / COSE_Sign1 / 18([\n"
              "      / protected / << {\n"
              "        / alg / 1: -35 / ES384 /\n"
              "      } >>,\n"
              "      / unprotected / {\n"
              "        / kid / 4: h'31'\n"
              "      },\n"
              "      / payload / null,\n"
              "      / signature / h'00'\n"
              "    ]) >>,\n"
              "    << / COSE_Mac0 / 17([\n"
              "      / protected / << {\n"
              "        / alg / 1: 5 / HMAC-256-256 /\n"
              "      } >>,\n"
              "      / unprotected / {},\n"
              "      / payload / null,\n"
              "      / tag / h'01'\n"
              "    ]) >>,\n"
              "    << 40([]) >>,\n"
              "    h'ff'\n"
              "  ] >>,\n"
              "  / manifest / 3: h'',\n"
              "  \"#x\": h'01'\n"
              "}\n");
}

// Calls `diag` on single items, which returns text with no trailing newline, unlike `dump`. The
// table covers the integer extremes, bignums (9-byte and 16-byte contents shown in decimal, a
// 17-byte one kept as `2(h'...')`), floats with `.0`, -0.0, NaN and Infinity, simple values, text
// escapes, indefinite lengths collapsed to definite ones, and the line-breaking rules.
TEST(Dump, ScalarsInDiagnosticNotation) {
    struct Case {
        const char* hex;
        const char* text;
    };
    // Layout rules visible here: `{1: 2, 3: 4}` stays inline, but an array holding arrays breaks,
    // `[[0]]` breaks at both levels, and even a flat array of 25 integers is put one element per
    // line.
    const Case cases[] = {
        {"00", "0"},
        {"17", "23"},
        {"1bffffffffffffffff", "18446744073709551615"},
        {"20", "-1"},
        {"3bffffffffffffffff", "-18446744073709551616"},
        {"c249010000000000000000", "18446744073709551616"},
        {"c350ffffffffffffffffffffffffffffffff", "-340282366920938463463374607431768211456"},
        {"c2510100000000000000000000000000000000", "2(h'0100000000000000000000000000000000')"},
        {"f93e00", "1.5"},
        {"f93c00", "1.0"},
        {"f98000", "-0.0"},
        {"fb7e37e43c8800759c", "1e+300"},
        {"f97e00", "NaN"},
        {"f9fc00", "-Infinity"},
        {"f4", "false"},
        {"f5", "true"},
        {"f6", "null"},
        {"f7", "undefined"},
        {"f0", "simple(16)"},
        {"f3", "simple(19)"},
        {"f820", "simple(32)"},
        {"f8ff", "simple(255)"},
        {"82f6f7", "[null, undefined]"},
        {"40", "h''"},
        {"60", "\"\""},
        {"6a225c0a01c3a90d097f2f", "\"\\\"\\\\\\n\\u0001\u00e9\\r\\t\\u007f/\""},
        {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")"},
        {"9f0102ff", "[1, 2]"},
        {"5f42010243030405ff", "h'0102030405'"},
        {"a201020304", "{1: 2, 3: 4}"},
        {"8301820203820405", "[\n  1,\n  [2, 3],\n  [4, 5]\n]"},
        {"a1818100a0", "{\n  [\n    [0]\n  ]: {}\n}"},
        {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
         "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6,\n  7,\n  8,\n  9,\n  10,\n  11,\n  12,\n  13,\n  14,\n  15,\n  16,"
         "\n  17,\n  18,\n  19,\n  20,\n  21,\n  22,\n  23,\n  24,\n  25\n]"},
    };
    // `keep_simple` lets the simple values in the table decode into items, so they reach `diag`
    // rather than being refused.
    for (const Case& c : cases) {
        auto decoded = cbor::decode_first(from_hex(c.hex), cbor::DecodeOptions{.keep_simple = true});
        ASSERT_TRUE(decoded.has_value()) << c.hex;
        EXPECT_EQ(inspect::diag(decoded->item), c.text) << c.hex;
    }
}

// Decoder errors carry the prefix "failed to decode CBOR:" and the byte offset where decoding
// stopped. The leftover-bytes message has no such prefix and states the count as "1 bytes".
TEST(Dump, InputThatIsNotOneDataItem) {
    // Empty input fails at offset 0.
    EXPECT_EQ(inspect::dump({}).error(), "failed to decode CBOR: unexpected end of input at byte 0");
    EXPECT_EQ(inspect::dump(from_hex("d86ba2")).error(), "failed to decode CBOR: unexpected end of input at byte 3");
    EXPECT_EQ(inspect::dump(from_hex("f818")).error(),
              "failed to decode CBOR: two-byte simple value 24 is not well-formed at byte 0");
    EXPECT_EQ(inspect::dump(from_hex("fc")).error(), "failed to decode CBOR: reserved additional information value 28 at byte 0");
    // Simple values other than false, true and null are shown, not refused (the dump keeps them).
    EXPECT_EQ(dumped(from_hex("82f6f7")), "[null, undefined]\n");
    EXPECT_EQ(dumped(from_hex("f0")), "simple(16)\n");
    // The first item decodes, and the one byte left after it is reported instead of being dumped.
    EXPECT_EQ(inspect::dump(from_hex("0102")).error(), "1 bytes follow the CBOR data item");
    // A byte string that is not exactly one data item stays a byte string.
    EXPECT_EQ(dumped(from_hex("420102")), "h'0102'\n");
    EXPECT_EQ(dumped(from_hex("41ff")), "h'ff'\n");
}

// A command sequence nested `levels` deep through try-each alternatives.
cbor::Item nested_sequence(int levels) {
    // Builds the nesting from the inside out. It starts from the empty sequence, and each pass
    // wraps the previous sequence into the single alternative of a new try-each pair. For example,
    // levels 2 gives `[15, [<<[15, [<<[]>>]]>>]]`, and levels 0 gives `[]`.
    cbor::Item sequence = cbor::array({});
    for (int level = 0; level < levels; ++level) sequence = cbor::array({i(15), cbor::array({wrap(sequence)})});
    return sequence;
}

// Places the nested sequence under manifest key 7, which the dump names validate, next to the
// version entry.
Bytes nested_sequences(int levels) { return to_cbor(cbor::map({{i(1), i(1)}, {i(7), wrap(nested_sequence(levels))}})); }

// The dump of nested_sequences(levels): each level shown unwrapped as long as the nesting (one level
// for the manifest map, then three per level: the byte string, the command list and the try-each
// array) stays below 128; the next level's byte string as h'...'.
std::string nested_sequences_dump(int levels) {
    // Two spaces per indent level, as in the dump.
    const auto pad = [](int indent) { return std::string(static_cast<std::size_t>(indent) * 2, ' '); };
    // Counts the levels the dump is expected to unwrap. For 3000 levels, the test still passes at
    // unwrapped 42 (1 + 126 = 127 < 128) and stops at 43 (1 + 129 = 130). For 10 levels, all 10
    // are unwrapped.
    int unwrapped = 0;
    while (unwrapped < levels && 1 + 3 * unwrapped < 128) ++unwrapped;
    std::string opening = "{\n  / manifest-version / 1: 1,\n  / validate / 7: ";
    std::string closing;
    // Each level appends its opening to the end of `opening` and puts its closing in front of
    // `closing`. The closings therefore come out innermost first, mirroring the openings.
    for (int level = 0; level < unwrapped; ++level) {
        // At level k the command list sits at indent 1 + 2k, the try-each line one deeper, and the
        // alternatives two deeper. That is where the next level's `<< [` begins, so level k + 1's
        // list lands at 1 + 2(k + 1).
        const int indent = 1 + 2 * level;  // of the command list
        opening += "<< [\n" + pad(indent + 1) + "/ directive-try-each / 15, [\n" + pad(indent + 2);
        closing = "\n" + pad(indent + 1) + "]\n" + pad(indent) + "] >>" + closing;
    }
    // Beyond the limit, the rest of the nesting (levels − unwrapped deep, 2957 for 3000 levels)
    // appears as the hex of its encoding.
    std::string innermost = "h'" + to_hex(to_cbor(nested_sequence(levels - unwrapped))) + "'";
    // When every level fits, the innermost alternative is the empty sequence, unwrapped like the
    // others.
    if (unwrapped == levels) innermost = "<< [] >>";
    return opening + innermost + closing + "\n}\n";
}

// Two limits are checked: the dump's own unwrapping depth, and the decoder's nesting depth. The
// exhaustive loop passes only if no input crashes or hangs. It does not check any particular
// output.
TEST(Dump, DeepNestingIsBoundedAndHostileBytesNeverCrash) {
    // 3000 levels of wrapped sequences: unwrapped to the limit, byte strings beyond it; 10 levels:
    // all unwrapped.
    EXPECT_EQ(dumped(nested_sequences(3000)), nested_sequences_dump(3000));
    EXPECT_EQ(dumped(nested_sequences(10)), nested_sequences_dump(10));
    // The decoder's own nesting limit: 257 arrays deep is refused, 256 is shown.
    EXPECT_EQ(inspect::dump(Bytes(257, 0x81)).error(),
              "failed to decode CBOR: nesting deeper than 256 arrays, maps and tags at byte 256");
    // 256 openings completed by a final item, exactly at the limit, which must decode and dump.
    Bytes deepest(256, 0x81);
    deepest.push_back(0x00);
    EXPECT_TRUE(inspect::dump(deepest).has_value());
    // Every one- and two-byte input gives a text or an error.
    std::size_t texts = 0;
    // 256 one-byte inputs plus 65536 two-byte inputs, each passed to `dump` once.
    for (unsigned first = 0; first < 256; ++first) {
        if (inspect::dump(Bytes{static_cast<std::uint8_t>(first)}).has_value()) ++texts;
        for (unsigned second = 0; second < 256; ++second) {
            if (inspect::dump(Bytes{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)}).has_value())
                ++texts;
        }
    }
    // At least one short input must dump as text, so the loop reaches the text path and not only
    // the error path.
    EXPECT_GT(texts, 0u);
}

}  // namespace
