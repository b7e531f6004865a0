// The pieces of mervel-tool below its command line: the near-miss search and pointers of findings,
// the expansion of single-value version shorthands, the order check, and decompile on small inputs
// whose answer is plain from the CBOR written out here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "tests/cpp/signing_support.hpp"
#include "tool/build.hpp"
#include "tool/canonical.hpp"
#include "tool/decompile.hpp"
#include "tool/findings.hpp"
#include "tool/lint.hpp"

namespace {

using namespace mervel;
using signing_test::from_hex;
using signing_test::to_hex;

// Reads JSON written in a test. A parse failure is recorded without stopping the test, and a
// default Value comes back so the later comparison fails too, with the text shown.
json::Value parsed(std::string_view text) {
    auto value = json::read(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
}

TEST(ToolFindings, DidYouMeanPicksTheNearestNameOrNone) {
    const std::vector<std::string_view> names = {"sequence", "suit-set-version", "suit-common", "version",
                                                 "sequence-number", "greater", "greater-equal", "payload-installation"};
    struct Case {
        std::string_view given;
        std::string_view expected;
    };
    // Each case tries one kind of slip: an extra letter, a capital, a missing "suit-" prefix, a
    // longer form, a shortened name, an underscore for a hyphen. "firmware" and "x" are near no
    // name, so an empty result means no suggestion.
    for (const Case& c : std::vector<Case>{{"sequences", "sequence"},
                                           {"Sequence", "sequence"},
                                           {"set-version", "suit-set-version"},
                                           {"common", "suit-common"},
                                           {"greater-equals", "greater-equal"},
                                           {"payload-install", "payload-installation"},
                                           {"sequence_number", "sequence-number"},
                                           {"firmware", ""},
                                           {"x", ""}}) {
        EXPECT_EQ(tool::did_you_mean(c.given, names), c.expected) << c.given;
    }
}

TEST(ToolFindings, PointersEscapeAndLinesShowTheDocument) {
    // Inside a segment "~" becomes "~0" and "/" becomes "~1", so "b/c~d" stays one segment when
    // appended to "/a".
    EXPECT_EQ(tool::pointer_to("/a", "b/c~d"), "/a/b~1c~0d");
    // An empty base is the document itself, and an index is appended as its decimal digits.
    EXPECT_EQ(tool::pointer_to("", std::size_t{3}), "/3");
    const tool::Finding whole{tool::Severity::Warning, "code", "", "say"};
    // An empty pointer is printed as "(document)". The line is severity, pointer and message, then
    // the code in brackets.
    EXPECT_EQ(tool::line_of(whole), "warning: (document): say [code]");
}

TEST(ToolBuild, SingleVersionShorthandsBecomeTheirTwoCommands) {
    // There are three version conditions. Two hold a one-entry value list and one holds two
    // entries, so only the first two are shorthands.
    json::Value description = parsed(R"({"version": 1, "sequence-number": 1,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": [
            {"suit-directive-run-sequence": [{"suit-condition-version": {"comparison": "lesser", "value": [[2, 1]], "policy": 3}}]}]},
        "sequence": {"suit-invoke": [
            {"suit-condition-version": {"comparison": "equal", "value": [[1], [2]]}},
            {"suit-condition-version": {"comparison": "greater", "value": [[0, 9]]}},
            {"suit-directive-invoke": 15}]}})");
    const auto changed = tool::expand_single_version_shorthands(description);
    // The pointers name each rewritten condition where it stood before the rewrite, in document
    // order. The "equal" condition has two values, so it is not a shorthand and is absent.
    EXPECT_EQ(changed, (std::vector<std::string>{
                           "/suit-common/suit-shared-sequence/0/suit-directive-run-sequence/0/suit-condition-version",
                           "/sequence/suit-invoke/1/suit-condition-version"}));
    // Each shorthand becomes an override of the version parameter, with the single value unwrapped
    // from [[2, 1]] to [2, 1] and no policy. The condition follows with the given policy (3) as
    // its argument, or 15 when none is given. Later entries move down by one, so invoke is now at
    // index 3.
    const json::Value expected = parsed(R"({"version": 1, "sequence-number": 1,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": [
            {"suit-directive-run-sequence": [
                {"suit-directive-override-parameters": {"version": {"comparison": "lesser", "value": [2, 1]}}},
                {"suit-condition-version": 3}]}]},
        "sequence": {"suit-invoke": [
            {"suit-condition-version": {"comparison": "equal", "value": [[1], [2]]}},
            {"suit-directive-override-parameters": {"version": {"comparison": "greater", "value": [0, 9]}}},
            {"suit-condition-version": 15},
            {"suit-directive-invoke": 15}]}})");
    EXPECT_EQ(description, expected);
}

TEST(ToolOrder, EveryWrappedLevelIsCheckedButDigestsAreNot) {
    // {2: 0, 1: 0}: out of order at the top.
    auto found = tool::order_findings(from_hex("a202000100"));
    // Key 2 before key 1 gives one finding, placed at "/" because the map is the top level.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].code, "non-canonical-order");
    EXPECT_EQ(found[0].pointer, "/");
    // [h'<< {10: 0, 9: 0} >>']: found inside the byte string, at its position.
    found = tool::order_findings(from_hex("8145a20a000900"));
    ASSERT_EQ(found.size(), 1u);
    // The wrapped map is checked as CBOR of its own, and its finding is placed at the byte
    // string's index in the outer array.
    EXPECT_EQ(found[0].pointer, "/0");
    // A byte string that is not an array, map or tag is not looked into (a digest that reads as CBOR).
    EXPECT_TRUE(tool::order_findings(from_hex("a2010002420a00")).empty());
    // -1 (0x20) sorts after 10 (0x0a) in bytewise order; a second key 1 is not in strict order.
    EXPECT_TRUE(tool::order_findings(from_hex("a20a002000")).empty());
    EXPECT_EQ(tool::order_findings(from_hex("a201000100")).size(), 1u);
    // 0 written as 18 00: not preferred serialization.
    found = tool::order_findings(from_hex("a1011800"));
    // The map is in order but its value takes two bytes where one would do, so the single finding
    // concerns the encoding, not the order.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].code, "non-preferred-encoding");
}

TEST(ToolDecompile, MervelsManifestComesBackExactly) {
    const std::string description = R"({"version": 1, "sequence-number": 7, "suit-set-version": [1, -2],
        "suit-common": {"suit-components": [["00", ""]], "suit-shared-sequence": [
            {"suit-directive-override-parameters": {"vendor-id": "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe",
                "image-digest": {"algorithm": "sha384", "digest": "0102"}, "strict-order": false}},
            {"suit-directive-try-each": [[{"suit-condition-abort": 1}], [], null]},
            {"suit-command-custom": {"b": [1, 2.5]}}]},
        "sequence": {"suit-load": [{"suit-condition-version": {"comparison": "lesser", "value": [[1, 2]], "policy": 2}}]}})";
    auto manifest = parse(description);
    ASSERT_TRUE(manifest.has_value());
    const Bytes wrapped = encode_manifest(*manifest);
    auto decompiled = tool::decompile(wrapped);
    ASSERT_TRUE(decompiled.has_value()) << decompiled.error();
    EXPECT_TRUE(decompiled->exact);
    EXPECT_TRUE(decompiled->lost.empty());
    EXPECT_EQ(decompiled->description, parsed(description));
}

// The update-management vocabulary: override-multiple by component index (10 sorts before 2 as a
// member name, after it as a key), copy-params by name and by label, and the parameters comes back as
// the description it was built from, to the same bytes.
TEST(ToolDecompile, UpdateManagementVocabularyComesBackExactly) {
    // There are eleven components, so index 10 exists. The last override is 2^63 − 1, the largest
    // signed 64-bit value, so a parameter at its limit goes through both directions.
    const std::string description = R"({"version": 1, "sequence-number": 2,
        "suit-common": {"suit-components": [["00"], ["01"], ["02"], ["0a"], ["0b"], ["0c"], ["0d"], ["0e"], ["0f"],
                                            ["10"], ["11"]]},
        "sequence": {"payload-installation": [
            {"suit-directive-override-multiple": {
                "10": {"use-before": 1767225600, "minimum-battery": 1200, "update-priority": -3},
                "2": {"uri": "https://example.com/2", "wait-info": "a1051a69556100", "component-metadata": "a10501"}}},
            {"suit-condition-use-before": 15}, {"suit-condition-minimum-battery": 15},
            {"suit-condition-update-authorized": 2}, {"suit-directive-wait": 15},
            {"suit-directive-copy-params": {"2": ["uri", "wait-info", 0, -5], "10": ["update-priority"]}},
            {"suit-directive-override-parameters": {"update-priority": 9223372036854775807}}]}})";
    // encode_canonical builds from the JSON value rather than from text. The round trip at the end
    // must match its output byte for byte.
    auto built = tool::encode_canonical(parsed(description));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_TRUE(tool::order_findings(*built).empty());
    auto decompiled = tool::decompile(*built);
    ASSERT_TRUE(decompiled.has_value()) << decompiled.error();
    EXPECT_TRUE(decompiled->lost.empty()) << ::testing::PrintToString(decompiled->lost.size());
    EXPECT_TRUE(decompiled->rebuilds);
    EXPECT_EQ(decompiled->description, parsed(description));
    EXPECT_EQ(tool::encode_canonical(decompiled->description).value(), *built);
}

TEST(ToolDecompile, WhatADescriptionCannotHoldIsReported) {
    // The manifest {1: 1, 2: 0, 3: << {2: [[h'00']], 4: << [20, {4: -1, 0: 5}, 4, 0, 21, 4, 30, 15] >>} >>}:
    // parameter 4 (use-before) is an unsigned integer in a description, parameter 0 has no name, and
    // neither has command 30 (in no current draft); condition 4 (use-before) has one in mervel-tool's
    // (extended) descriptions.
    const Bytes sequence = from_hex("88" "14" "a2" "0420" "0005" "04" "00" "15" "04" "181e" "0f");
    // Common holds the components [[h'00']] and key 4, whose byte-string value is appended below.
    Bytes common = from_hex("a2" "02818141" "00" "04");
    // 0x40 + 14 = 0x4e. The short header only works for lengths under 24, and both inner strings
    // keep to that (14 and 22).
    common.push_back(static_cast<std::uint8_t>(0x40 + sequence.size()));
    common.insert(common.end(), sequence.begin(), sequence.end());
    // Keys 1 and 2 give version 1 and sequence number 0. Key 3 is the common block, wrapped with
    // header 0x40 + 22 = 0x56.
    Bytes inner = from_hex("a3" "0101" "0200" "03");
    inner.push_back(static_cast<std::uint8_t>(0x40 + common.size()));
    inner.insert(inner.end(), common.begin(), common.end());
    // 6 header bytes + 1 + 22 = 29. That is past 23, so the outer string needs 0x58 followed by a
    // separate length byte.
    Bytes wrapped{0x58, static_cast<std::uint8_t>(inner.size())};  // 29 bytes: a one-byte length
    wrapped.insert(wrapped.end(), inner.begin(), inner.end());

    auto decompiled = tool::decompile(wrapped);
    ASSERT_TRUE(decompiled.has_value()) << decompiled.error();
    EXPECT_FALSE(decompiled->exact);
    std::vector<std::string> lost;
    // Each finding is flattened to its pointer and message, so a failure prints all three
    // readably.
    for (const tool::Finding& finding : decompiled->lost) lost.push_back(finding.pointer + " " + finding.message);
    ASSERT_EQ(lost.size(), 3u) << ::testing::PrintToString(lost);
    EXPECT_EQ(lost[0], "/suit-common/suit-shared-sequence/0/suit-directive-override-parameters/use-before the value of "
                       "\"use-before\" has a form a description cannot hold (left out of the description)");
    EXPECT_EQ(lost[1], "/suit-common/suit-shared-sequence/0/suit-directive-override-parameters parameter 0 has no name "
                       "in a description (left out of the description)");
    // The pointer counts commands in the manifest, so command 30 is at 3 even though the
    // description below keeps only three entries.
    EXPECT_EQ(lost[2], "/suit-common/suit-shared-sequence/3 command 30 has no name in a description (left out of the "
                       "description)");
    EXPECT_FALSE(decompiled->rebuilds);
    // Both parameters of the override are gone, which leaves it empty. The use-before condition
    // keeps its argument 0, command 21 appears by name with 4, and sequence number 0 is kept.
    EXPECT_EQ(decompiled->description, parsed(R"({"version": 1, "sequence-number": 0, "suit-common": {
        "suit-components": [["00"]], "suit-shared-sequence": [{"suit-directive-override-parameters": {}},
        {"suit-condition-use-before": 0}, {"suit-directive-fetch": 4}]}})"));
    // A bare integer is neither form. A tagged empty map is taken for an envelope but lacks its
    // manifest.
    EXPECT_EQ(tool::decompile(from_hex("01")).error(), "the input is neither an envelope nor a bstr-wrapped manifest");
    EXPECT_EQ(tool::decompile(from_hex("d86ba0")).error(), "the envelope has no manifest (key 3, a byte string)");
}

TEST(ToolBuild, RefusesWithFindingsAndCompatKeepsMervelsBytes) {
    core::Description description;
    description.text = R"({"version": 1, "sequence-number": 1,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []}})";
    // An empty shared sequence is a finding that stops the build, so no envelope comes back.
    const tool::Built refused = tool::build(description, {}, {});
    EXPECT_FALSE(refused.envelope.has_value());
    ASSERT_EQ(refused.findings.size(), 1u);
    EXPECT_EQ(refused.findings[0].code, "empty-sequence");
    // With compat the same finding is reported, but the envelope is made anyway.
    const tool::Built compat = tool::build(description, {}, tool::BuildOptions{.compat = true});
    ASSERT_TRUE(compat.envelope.has_value());
    EXPECT_EQ(compat.findings, refused.findings);
    auto manifest = parse(description.text);
    ASSERT_TRUE(manifest.has_value());
    const Bytes wrapped = encode_manifest(*manifest);
    // compat output must match mervel's own encoder: the same manifest size, and the wrapped
    // manifest bytes must appear inside the envelope.
    EXPECT_EQ(compat.manifest_size, wrapped.size());
    const std::string envelope = to_hex(*compat.envelope);
    EXPECT_NE(envelope.find(to_hex(wrapped)), std::string::npos);
}

}  // namespace
