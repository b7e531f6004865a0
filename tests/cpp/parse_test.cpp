// The manifest reader: every fault with its exact display text and location, the order in which
// faults are found, and the model built from accepted descriptions.
#include "suit/parse.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "suit/encode.hpp"
#include "suit/parse_steps.hpp"
#include "suit/vocabulary.hpp"

namespace mervel {
namespace {

constexpr std::string_view minimal = R"({"version": 1, "sequence-number": 1,
  "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []}})";

std::string document_with_shared(std::string_view shared) {
    return std::string(R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["00"]],)") +
           R"( "suit-shared-sequence": )" + std::string(shared) + "}}";
}

std::string document_with_sequences(std::string_view sequences) {
    return std::string(R"({"version": 1, "sequence-number": 1,)") +
           R"( "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []}, "sequence": )" +
           std::string(sequences) + "}";
}

// A document whose "payload-fetch" sequence is `commands`.
std::string document_with_commands(std::string_view commands) {
    return document_with_sequences(R"({"payload-fetch": )" + std::string(commands) + "}");
}

// A document whose "payload-fetch" sequence overrides the parameters `parameters` (a JSON object).
std::string document_with_parameters(std::string_view parameters) {
    return document_with_commands(R"([{"suit-directive-override-parameters": )" + std::string(parameters) + "}]");
}

// The display text of the reader's error, or a marker when the description is accepted.
std::string fault(std::string_view description) {
    const auto manifest = parse(description);
    return manifest ? std::string("<accepted>") : manifest.error().to_string();
}

SuitManifest accepted(std::string_view description) {
    auto manifest = parse(description);
    if (!manifest) {
        ADD_FAILURE() << "rejected: " << manifest.error().to_string() << "\n" << description;
        return {};
    }
    return std::move(*manifest);
}

CommandList payload_fetch(std::string_view commands) {
    auto manifest = accepted(document_with_commands(commands));
    if (manifest.sequences.size() != 1) {
        ADD_FAILURE() << "no payload-fetch sequence";
        return {};
    }
    return std::move(manifest.sequences[0].commands);
}

std::vector<SuitParameter> parameters_of(std::string_view parameters) {
    auto commands = payload_fetch(R"([{"suit-directive-override-parameters": )" + std::string(parameters) + "}]");
    if (commands.size() != 1) return {};
    return std::get<cmd::DirectiveOverrideParameters>(commands[0].command).parameters;
}

struct FaultCase {
    std::string description;
    std::string display;
};

void expect_faults(const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(fault(c.description), c.display);
    }
}

TEST(ParseTest, DocumentFaults) {
    const std::string no_version = "Unsupported input: No version";
    const std::string invalid_version = "Unsupported input: Invalid version";
    const std::string invalid_set_version = "Unsupported input: Invalid suit-set-version";
    const std::string no_components = "Unsupported input: No suit-components";
    const std::string invalid_components = "Unsupported input: Invalid suit-components";
    const std::string common = R"("suit-common": {"suit-components": [], "suit-shared-sequence": []})";
    expect_faults({
        {"[]", no_version},
        {R"("version")", no_version},
        {"{}", no_version},
        {R"({"Version": 1, "sequence-number": 1, )" + common + "}", no_version},
        {R"({"version": 1.0, "sequence-number": 1, )" + common + "}", invalid_version},
        {R"({"version": -1, "sequence-number": 1, )" + common + "}", invalid_version},
        {R"({"version": "1", "sequence-number": 1, )" + common + "}", invalid_version},
        {R"({"version": null, "sequence-number": 1, )" + common + "}", invalid_version},
        {R"({"version": 18446744073709551616, "sequence-number": 1, )" + common + "}", invalid_version},
        {R"({"version": 1, "suit-set-version": [], "sequence-number": 1, )" + common + "}", invalid_set_version},
        {R"({"version": 1, "suit-set-version": null, "sequence-number": 1, )" + common + "}", invalid_set_version},
        {R"({"version": 1, "suit-set-version": 1, "sequence-number": 1, )" + common + "}", invalid_set_version},
        {R"({"version": 1, "suit-set-version": ["1"], "sequence-number": 1, )" + common + "}", invalid_set_version},
        {R"({"version": 1, "suit-set-version": [1, 2.5], "sequence-number": 1, )" + common + "}",
         invalid_set_version},
        {R"({"version": 1, "suit-set-version": [9223372036854775808], "sequence-number": 1, )" + common + "}",
         invalid_set_version},
        {R"({"version": 1, "suit-set-version": [[1]], "sequence-number": 1, )" + common + "}", invalid_set_version},
        {R"({"version": 1, )" + common + "}", "Unsupported input: No sequence-number"},
        {R"({"version": 1, "sequence-number": -1, )" + common + "}", "Unsupported input: Invalid sequence-number"},
        {R"({"version": 1, "sequence-number": 1e3, )" + common + "}", "Unsupported input: Invalid sequence-number"},
        {R"({"version": 1, "sequence-number": 1})", "Unsupported input: No suit-common"},
        {R"({"version": 1, "sequence-number": 1, "suit-common": [1]})", no_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": 5})", no_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": null})", no_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-shared-sequence": []}})", no_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": null}})", invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": "00"}})", invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": ["00"]}})", invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["0"]]}})", invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["zz"]]}})", invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["00", 0]]}})",
         invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [[], ["0x00"]]}})",
         invalid_components},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": []}})",
         "Unsupported command: Invalid command sequence in suit-shared-sequence"},
        {document_with_shared("null"), "Unsupported command: Invalid command sequence in suit-shared-sequence"},
        {document_with_shared("{}"), "Unsupported command: Invalid command sequence in suit-shared-sequence"},
        {document_with_sequences("[]"), "Unsupported command: Invalid command sequence"},
        {document_with_sequences("null"), "Unsupported command: Invalid command sequence"},
        {document_with_sequences(R"({"Payload-fetch": []})"),
         "Unsupported command: Unknown command sequence Payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [], "suit-install": [{}]})"),
         "Unsupported command: Unknown command sequence suit-install"},
        {document_with_sequences(R"({"suit-load": {}})"), "Unsupported command: Invalid command sequence in suit-load"},
    });
}

TEST(ParseTest, MalformedInputIsInvalidJson) {
    std::string deep(129, '[');
    deep += std::string(129, ']');
    expect_faults({
        {"", "Invalid JSON: EOF while parsing a value at line 1 column 1"},
        {std::string(minimal) + " x", "Invalid JSON: trailing characters at line 2 column 77"},
        {R"({"version": 1,})", "Invalid JSON: trailing comma at line 1 column 15"},
        {deep, "Invalid JSON: recursion limit exceeded at line 1 column 129"},
    });
    const auto error = parse("{").error();
    EXPECT_EQ(error.kind(), Error::Kind::InvalidJson);
    EXPECT_EQ(in_location(error, "suit-load"), error);
}

// The first fault in reading order wins, even when later members are faulty or missing too.
TEST(ParseTest, FaultOrder) {
    expect_faults({
        {R"({"suit-set-version": []})", "Unsupported input: No version"},
        {R"({"version": -1})", "Unsupported input: Invalid version"},
        {R"({"version": 1, "suit-set-version": []})", "Unsupported input: Invalid suit-set-version"},
        {R"({"version": 1, "sequence-number": "x"})", "Unsupported input: Invalid sequence-number"},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": 1}, "sequence": []})",
         "Unsupported input: Invalid suit-components"},
        {R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [],
            "suit-shared-sequence": [{}]}, "sequence": []})",
         "Unsupported command: Command entry must have exactly one key, got 0 in suit-shared-sequence"},
        // Named sequences are read in byte order of their names, not in document order.
        {document_with_sequences(R"({"payload-fetch": [{}], "image-validation": [5]})"),
         "Unsupported command: Invalid command entry in image-validation"},
        {document_with_sequences(R"({"suit-load": [{"suit-directive-fetch": -1}], "suit-invoke": [{"x": 1}]})"),
         "Unsupported command: Unknown command x in suit-invoke"},
        {document_with_sequences(R"({"suit-load": [{}], "Unknown": []})"),
         "Unsupported command: Unknown command sequence Unknown"},
        // Commands in array order; the first faulty entry ends the reading.
        {document_with_commands(R"([{"suit-directive-copy": 1}, {"suit-directive-copy": -1}, {}])"),
         "Unsupported command: Invalid suit-directive-copy argument in payload-fetch"},
        // Override parameters in byte order of their names.
        {document_with_parameters(R"({"vendor-id": 1, "class-id": 1})"),
         "Unsupported parameter: Invalid class-id parameter in payload-fetch"},
        {document_with_parameters(R"({"uri": 1, "Uri": 1})"),
         "Unsupported parameter: Unknown parameter Uri in payload-fetch"},
        // In an image digest the algorithm is judged before the digest.
        {document_with_parameters(R"({"image-digest": {"algorithm": "md5", "digest": "xyz"}})"),
         "Unsupported COSE algorithm: md5 for image-digest in payload-fetch"},
        {document_with_parameters(R"({"image-digest": {"digest": "00"}})"),
         "Unsupported parameter: Invalid image-digest parameter in payload-fetch"},
    });
}

TEST(ParseTest, CommandFaults) {
    const auto in_fetch = [](std::string_view commands) { return document_with_commands(commands); };
    const std::string prefix = "Unsupported command: ";
    const std::string located = " in payload-fetch";
    const auto wrong = [&](std::string_view command) {
        return prefix + "Invalid " + std::string(command) + " argument" + located;
    };
    std::vector<FaultCase> cases = {
        {in_fetch("{}"), prefix + "Invalid command sequence" + located},
        {in_fetch("null"), prefix + "Invalid command sequence" + located},
        {in_fetch("[5]"), prefix + "Invalid command entry" + located},
        {in_fetch("[null]"), prefix + "Invalid command entry" + located},
        {in_fetch(R"(["suit-directive-copy"])"), prefix + "Invalid command entry" + located},
        {in_fetch("[[]]"), prefix + "Invalid command entry" + located},
        {in_fetch("[{}]"), prefix + "Command entry must have exactly one key, got 0" + located},
        {in_fetch(R"([{"suit-directive-copy": 1, "suit-directive-swap": 1}])"),
         prefix + "Command entry must have exactly one key, got 2" + located},
        {in_fetch(R"([{"a": 1, "b": 2, "c": 3}])"), prefix + "Command entry must have exactly one key, got 3" + located},
        {in_fetch(R"([{"suit-directive-Copy": 1}])"), prefix + "Unknown command suit-directive-Copy" + located},
        {in_fetch(R"([{"": 1}])"), prefix + "Unknown command " + located},
        {in_fetch(R"([{"suit-directive-copy": -1}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-copy": 1.0}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-copy": "1"}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-copy": null}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-copy": true}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-copy": 18446744073709551616}])"), wrong("suit-directive-copy")},
        {in_fetch(R"([{"suit-directive-try-each": 5}])"), wrong("suit-directive-try-each")},
        {in_fetch(R"([{"suit-directive-try-each": {}}])"), wrong("suit-directive-try-each")},
        {in_fetch(R"([{"suit-directive-try-each": [5]}])"), prefix + "Invalid command sequence" + located},
        {in_fetch(R"([{"suit-directive-try-each": [[], {}]}])"), prefix + "Invalid command sequence" + located},
        {in_fetch(R"([{"suit-directive-try-each": [[5]]}])"), prefix + "Invalid command entry" + located},
        {in_fetch(R"([{"suit-directive-run-sequence": {}}])"), prefix + "Invalid command sequence" + located},
        {in_fetch(R"([{"suit-directive-run-sequence": 5}])"), prefix + "Invalid command sequence" + located},
        {in_fetch(R"([{"suit-directive-run-sequence": [{"suit-directive-fetch": -1}]}])"),
         wrong("suit-directive-fetch")},
        {in_fetch(R"([{"suit-directive-override-parameters": []}])"), wrong("suit-directive-override-parameters")},
        {in_fetch(R"([{"suit-directive-override-parameters": null}])"), wrong("suit-directive-override-parameters")},
    };
    // The integer-argument commands share one rule.
    for (const char* command : {"suit-condition-vendor-identifier", "suit-condition-class-identifier",
                                "suit-condition-device-identifier", "suit-condition-image-match",
                                "suit-condition-check-content", "suit-condition-component-slot",
                                "suit-condition-abort", "suit-directive-set-component-index", "suit-directive-fetch",
                                "suit-directive-copy", "suit-directive-write", "suit-directive-invoke",
                                "suit-directive-swap", "suit-condition-version"}) {
        cases.push_back({in_fetch(R"([{")" + std::string(command) + R"(": -1}])"), wrong(command)});
        cases.push_back({in_fetch(R"([{")" + std::string(command) + R"(": 2.5}])"), wrong(command)});
    }
    // The version-condition object.
    for (const char* argument : {
             "null",
             "true",
             R"("greater")",
             "[]",
             "{}",
             R"({"value": [[1]]})",
             R"({"comparison": "bigger", "value": [[1]]})",
             R"({"comparison": "Greater", "value": [[1]]})",
             R"({"comparison": 3, "value": [[1]]})",
             R"({"comparison": "equal"})",
             R"({"comparison": "equal", "value": null})",
             R"({"comparison": "equal", "value": {}})",
             R"({"comparison": "equal", "value": [1, 2]})",
             R"({"comparison": "equal", "value": [[1], 2]})",
             R"({"comparison": "equal", "value": [[1.5]]})",
             R"({"comparison": "equal", "value": [["1"]]})",
             R"({"comparison": "equal", "value": [[9223372036854775808]]})",
             R"({"comparison": "equal", "policy": -1, "value": [[1]]})",
             R"({"comparison": "equal", "policy": "15", "value": [[1]]})",
             R"({"comparison": "equal", "policy": null, "value": [[1]]})",
         }) {
        cases.push_back({in_fetch(R"([{"suit-condition-version": )" + std::string(argument) + "}]"),
                         wrong("suit-condition-version")});
    }
    expect_faults(cases);
}

TEST(ParseTest, ParameterFaults) {
    const auto invalid = [](std::string_view name) {
        return "Unsupported parameter: Invalid " + std::string(name) + " parameter in payload-fetch";
    };
    std::vector<FaultCase> cases = {
        {document_with_parameters(R"({"Image-size": 1})"),
         "Unsupported parameter: Unknown parameter Image-size in payload-fetch"},
        {document_with_parameters(R"({"policy": 1})"), "Unsupported parameter: Unknown parameter policy in payload-fetch"},
        {document_with_parameters(R"({"image-digest": {"algorithm": "SHA256", "digest": "00"}})"),
         "Unsupported COSE algorithm: SHA256 for image-digest in payload-fetch"},
        {document_with_parameters(R"({"image-digest": {"algorithm": "sha-256", "digest": "00"}})"),
         "Unsupported COSE algorithm: sha-256 for image-digest in payload-fetch"},
        {document_with_parameters(R"({"image-digest": {"algorithm": "sha1", "digest": "00"}})"),
         "Unsupported COSE algorithm: sha1 for image-digest in payload-fetch"},
        {document_with_parameters(R"({"image-digest": {"algorithm": "", "digest": "00"}})"),
         "Unsupported COSE algorithm:  for image-digest in payload-fetch"},
    };
    const struct {
        const char* name;
        std::vector<const char*> values;
    } invalid_values[] = {
        {"vendor-id",
         {"1", "null", R"("fa6b4a53d5ad5fdfbe9de663e4d41ff")", R"("fa6b4a53d5ad5fdfbe9de663e4d41ffe0")",
          R"("fa6b4a53d5ad5fdfbe9de663e4d41ffg")", R"("{fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe}")",
          R"("fa6b4a53 d5ad 5fdf be9d e663e4d41ffe")", R"("fa6b4a53d5ad5fdfbe9de663e4d41ffe00")",
          R"("fa6b4a53d5ad5fdfbe9de663e4d41f")"}},
        {"class-id", {"[]", R"("1492af14-2569-5e48-bf42-9b2d51f2ab4")"}},
        {"device-id", {"true", R"("")"}},
        {"image-digest",
         {R"("sha256")", "[]", "{}", R"({"algorithm": 1, "digest": "00"})", R"({"algorithm": "sha256"})",
          R"({"algorithm": "sha256", "digest": "0"})", R"({"algorithm": "sha256", "digest": 0})",
          R"({"algorithm": "sha256", "digest": "0x00"})"}},
        {"component-slot", {"-1", "1.0", R"("1")", "null"}},
        {"strict-order", {"1", "0", R"("true")", "null"}},
        {"soft-failure", {"0", R"("false")", "[]"}},
        {"image-size", {"1.5", "-1", "18446744073709551616", R"("1024")"}},
        {"content", {R"("abc")", R"("zz")", "5", "null", R"(" 00")"}},
        {"uri", {"5", "null", "[]"}},
        {"source-component", {"-1", "true"}},
        {"invoke-args", {R"("0")", "{}"}},
        {"fetch-arguments", {R"("g0")", "1"}},
        {"version",
         {"[]", "1", R"({"comparison": "bigger", "value": []})", R"({"comparison": "greater"})",
          R"({"value": [1]})", R"({"comparison": 1, "value": [1]})", R"({"comparison": "greater", "value": [[1]]})",
          R"({"comparison": "greater", "value": [1.5]})", R"({"comparison": "greater", "value": 1})",
          R"({"comparison": "greater", "value": [9223372036854775808]})"}},
    };
    for (const auto& row : invalid_values) {
        for (const char* value : row.values) {
            cases.push_back({document_with_parameters(R"({")" + std::string(row.name) + R"(": )" + value + "}"),
                             invalid(row.name)});
        }
    }
    expect_faults(cases);
}

// A fault anywhere inside a named or the shared sequence is located once, with the top-level name.
TEST(ParseTest, LocationIsAddedOnceAtTheTopLevelSequence) {
    const std::string deep_try_each =
        R"([{"suit-directive-try-each": [[{"suit-directive-try-each": [null, [{"suit-directive-try-each":
            [[{"suit-directive-run-sequence": [{"suit-directive-swap": -3}]}]]}]]}]]}])";
    expect_faults({
        {document_with_sequences(R"({"suit-load": )" + deep_try_each + "}"),
         "Unsupported command: Invalid suit-directive-swap argument in suit-load"},
        {document_with_shared(deep_try_each),
         "Unsupported command: Invalid suit-directive-swap argument in suit-shared-sequence"},
        {document_with_shared(R"([{"suit-directive-override-parameters": {"image-size": "x"}}])"),
         "Unsupported parameter: Invalid image-size parameter in suit-shared-sequence"},
        {document_with_sequences(
             R"({"payload-installation": [{"suit-directive-run-sequence": [{"suit-directive-override-parameters":
                 {"image-digest": {"algorithm": "md5", "digest": ""}}}]}]})"),
         "Unsupported COSE algorithm: md5 for image-digest in payload-installation"},
        {document_with_sequences(R"({"suit-invoke": [{"suit-directive-try-each": [[{"bogus": 0}]]}]})"),
         "Unsupported command: Unknown command bogus in suit-invoke"},
    });
}

TEST(ParseTest, SequenceOperationsOnTheirOwn) {
    // parse_command_sequence carries no location; parse_suit_command_sequence adds its name, except
    // for an unknown name.
    const auto entries = json::read(R"([{"suit-directive-fetch": 2}, {"x": 1}])").value();
    EXPECT_EQ(parse_command_sequence(entries).error().to_string(), "Unsupported command: Unknown command x");
    EXPECT_EQ(parse_suit_command_sequence("suit-invoke", entries).error().to_string(),
              "Unsupported command: Unknown command x in suit-invoke");
    EXPECT_EQ(parse_suit_command_sequence("SUIT-INVOKE", entries).error().to_string(),
              "Unsupported command: Unknown command sequence SUIT-INVOKE");
    EXPECT_EQ(parse_command_sequence(json::Value{}).error().to_string(), "Unsupported command: Invalid command sequence");

    const auto empty = parse_suit_command_sequence("payload-fetch", json::Value{json::Array{}});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (SuitCommandSequence{SuitSequenceKind::PayloadFetch, {}}));
}

TEST(ParseTest, MemberConversions) {
    const auto object = json::read(R"({"a": 18446744073709551615, "b": -1, "c": 1.0, "d": "1"})").value();
    EXPECT_EQ(parse_usize_member(object, "a").value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_usize_member(object, "b").error().to_string(), "Unsupported input: Invalid b");
    EXPECT_EQ(parse_usize_member(object, "c").error().to_string(), "Unsupported input: Invalid c");
    EXPECT_EQ(parse_usize_member(object, "d").error().to_string(), "Unsupported input: Invalid d");
    EXPECT_EQ(parse_usize_member(object, "e").error().to_string(), "Unsupported input: No e");
    EXPECT_EQ(parse_usize_member(json::Value{5}, "a").error().to_string(), "Unsupported input: No a");

    EXPECT_EQ(parse_hex("0A0b"), (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(parse_hex(""), Bytes{});
    EXPECT_EQ(parse_hex("fF00"), (Bytes{0xff, 0x00}));
    for (const char* bad : {"abc", "zz", "0x", " 0", "0 ", "g0", "-0", "0-"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_hex(bad).has_value());
    }

    const Bytes uuid{0xfa, 0x6b, 0x4a, 0x53, 0xd5, 0xad, 0x5f, 0xdf, 0xbe, 0x9d, 0xe6, 0x63, 0xe4, 0xd4, 0x1f, 0xfe};
    for (const char* good : {"fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe", "fa6b4a53d5ad5fdfbe9de663e4d41ffe",
                             "FA6B4A53D5AD5FDFBE9DE663E4D41FFE", "-fa6b-4a53d5ad5fdfbe9de663e4d41ffe--",
                             "f-a-6-b4a53d5ad5fdfbe9de663e4d41ffe"}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(parse_uuid_bytes(good), uuid);
    }
    for (const char* bad : {"", "----", "fa6b4a53-d5ad-5fdf-be9d-e663e4d41f", "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe00",
                            "{fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe}", "fa6b4a53 d5ad 5fdf be9d e663e4d41ffe",
                            "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_uuid_bytes(bad).has_value());
    }

    // Every byte value as either digit of a hex pair, against the C library's reading of hex digits.
    for (int c = 0; c < 256; ++c) {
        const char byte = static_cast<char>(c);
        const bool digit = std::isxdigit(c) != 0;
        const auto value = static_cast<std::uint8_t>(digit ? std::stoi(std::string(1, byte), nullptr, 16) : 0);
        SCOPED_TRACE(c);
        const auto high = parse_hex(std::string{byte, '7'});
        const auto low = parse_hex(std::string{'7', byte});
        ASSERT_EQ(high.has_value(), digit);
        ASSERT_EQ(low.has_value(), digit);
        if (digit) {
            EXPECT_EQ(*high, Bytes{static_cast<std::uint8_t>(value << 4 | 7)});
            EXPECT_EQ(*low, Bytes{static_cast<std::uint8_t>(0x70 | value)});
        }
    }

    // The usual 8-4-4-4-12 form is read by places: each digit place refuses what is not a digit, a
    // dash included, and a dash one place off is still read as dashes anywhere.
    const std::string canonical = "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe";
    for (std::size_t place = 0; place < canonical.size(); ++place) {
        if (canonical[place] == '-') continue;
        for (const char other : {'g', 'G', '-', ' ', '/', ':', '@', '`', '\0', '\x80'}) {
            std::string text = canonical;
            text[place] = other;
            SCOPED_TRACE(text);
            EXPECT_FALSE(parse_uuid_bytes(text).has_value());
        }
        std::string upper = canonical;
        upper[place] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[place])));
        EXPECT_EQ(parse_uuid_bytes(upper), uuid);
    }
    EXPECT_EQ(parse_uuid_bytes("fa6b4a53d-5ad-5fdf-be9d-e663e4d41ffe"), uuid);
    EXPECT_EQ(parse_uuid_bytes("fa6b4a5-3d5ad-5fdf-be9d-e663e4d41ffe"), uuid);
    EXPECT_FALSE(parse_uuid_bytes("fa6b4a53-d5ad-5fdf-be9d-e663e4d41ff-").has_value());

    EXPECT_EQ(parse_version_comparison("greater"), SuitVersionComparison::Greater);
    EXPECT_EQ(parse_version_comparison("greater-equal"), SuitVersionComparison::GreaterEqual);
    EXPECT_EQ(parse_version_comparison("equal"), SuitVersionComparison::Equal);
    EXPECT_EQ(parse_version_comparison("lesser-equal"), SuitVersionComparison::LesserEqual);
    EXPECT_EQ(parse_version_comparison("lesser"), SuitVersionComparison::Lesser);
    EXPECT_EQ(parse_version_comparison("Equal"), std::nullopt);
    EXPECT_EQ(parse_version_comparison("greater_equal"), std::nullopt);
    EXPECT_EQ(parse_version_comparison(""), std::nullopt);
}

TEST(ParseTest, MinimalDescriptionGivesTheWorkedExample) {
    const auto manifest = accepted(minimal);
    SuitManifest expected;
    expected.version = 1;
    expected.sequence_number = 1;
    expected.common.components = {{{0x00}}};
    EXPECT_EQ(manifest, expected);
    EXPECT_EQ(try_encode_manifest(manifest).value(),
              (Bytes{0x50, 0xa3, 0x01, 0x01, 0x02, 0x01, 0x03, 0x49, 0xa2, 0x02, 0x81, 0x81, 0x41, 0x00, 0x04, 0x41, 0x80}));
}

TEST(ParseTest, DocumentMembers) {
    // 64-bit bounds, negative set-version components, empty components, ignored members, duplicates.
    const auto manifest = accepted(R"({"version": 18446744073709551615, "sequence-number": 0, "extra": [1],
        "suit-set-version": [-9223372036854775808, 9223372036854775807, 0, -1],
        "suit-common": {"suit-components": [[], ["", "0A0b"], ["00"]], "suit-shared-sequence": [], "x": 1,
                        "suit-components": [[], ["", "0A0b"]]},
        "sequence": {}})");
    EXPECT_EQ(manifest.version, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(manifest.sequence_number, 0u);
    EXPECT_EQ(manifest.set_version, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                                               std::numeric_limits<std::int64_t>::max(), 0, -1}));
    EXPECT_EQ(manifest.common.components, (std::vector<ComponentIdentifier>{{}, {{}, {0x0a, 0x0b}}}));
    EXPECT_TRUE(manifest.sequences.empty());

    const auto plain = accepted(R"({"version": 0, "sequence-number": 7,
        "suit-common": {"suit-components": [], "suit-shared-sequence": []}})");
    EXPECT_FALSE(plain.set_version.has_value());
    EXPECT_TRUE(plain.common.components.empty());
    EXPECT_TRUE(plain.sequences.empty());
}

TEST(ParseTest, NamedSequencesFollowTheByteOrderOfTheirNames) {
    const auto manifest = accepted(document_with_sequences(R"({"suit-load": [], "suit-invoke": [{"suit-directive-invoke": 15}],
        "payload-installation": [], "payload-fetch": [], "image-validation": []})"));
    std::vector<SuitSequenceKind> kinds;
    for (const auto& sequence : manifest.sequences) kinds.push_back(sequence.kind);
    EXPECT_EQ(kinds, (std::vector<SuitSequenceKind>{SuitSequenceKind::ImageValidation, SuitSequenceKind::PayloadFetch,
                                                   SuitSequenceKind::PayloadInstallation, SuitSequenceKind::Invoke,
                                                   SuitSequenceKind::Load}));
    EXPECT_EQ(manifest.sequences[3].commands, CommandList{SuitCommand{cmd::DirectiveInvoke{15}}});
}

TEST(ParseTest, IntegerCommands) {
    const auto commands = payload_fetch(R"([
        {"suit-condition-vendor-identifier": 1}, {"suit-condition-class-identifier": 2},
        {"suit-condition-device-identifier": 3}, {"suit-condition-image-match": 4},
        {"suit-condition-check-content": 5}, {"suit-condition-component-slot": 6}, {"suit-condition-abort": 7},
        {"suit-directive-set-component-index": 8}, {"suit-directive-fetch": 9}, {"suit-directive-copy": 0},
        {"suit-directive-write": 11}, {"suit-directive-invoke": 12}, {"suit-directive-swap": 13},
        {"suit-condition-version": 18446744073709551615}])");
    const CommandList expected{
        {cmd::ConditionVendorIdentifier{1}}, {cmd::ConditionClassIdentifier{2}},
        {cmd::ConditionDeviceIdentifier{3}}, {cmd::ConditionImageMatch{4}},
        {cmd::ConditionCheckContent{5}},     {cmd::ConditionComponentSlot{6}},
        {cmd::ConditionAbort{7}},            {cmd::DirectiveSetComponentIndex{8}},
        {cmd::DirectiveFetch{9}},            {cmd::DirectiveCopy{0}},
        {cmd::DirectiveWrite{11}},           {cmd::DirectiveInvoke{12}},
        {cmd::DirectiveSwap{13}},            {cmd::ConditionVersion{std::numeric_limits<std::uint64_t>::max()}},
    };
    EXPECT_EQ(commands, expected);
}

// Command names are looked up among the names of their length: every command of the vocabulary is
// found by its name (an extended reading knows them all) and a name differing in one byte, or
// one byte longer or shorter, is unknown.
TEST(ParseTest, EveryCommandNameIsFoundAndNoNearName) {
    for (const auto& command : suit::commands) {
        if (command.json.empty()) continue;
        const std::string name(command.json);
        SCOPED_TRACE(name);
        const auto entry = [](const std::string& n) {
            return json::read("[{\"" + n + "\": 1}]").value();
        };
        // Accepted, or refused for its argument: known either way.
        const auto known = [](const std::expected<CommandList, Error>& read) {
            return read.has_value() || read.error().to_string().find("Unknown command") == std::string::npos;
        };
        EXPECT_TRUE(known(parse_command_sequence(entry(name), true)));
        if (suit::extended_command(command.value)) {
            EXPECT_EQ(parse_command_sequence(entry(name), false).error().to_string(),
                      "Unsupported command: Unknown command " + name);
        } else {
            EXPECT_TRUE(known(parse_command_sequence(entry(name), false)));
        }
        std::vector<std::string> near{name + "x", name.substr(0, name.size() - 1), "x" + name.substr(1)};
        for (const std::size_t place : {std::size_t{0}, name.size() / 2, name.size() - 1}) {
            std::string changed = name;
            changed[place] = changed[place] == 'z' ? 'y' : 'z';
            near.push_back(changed);
        }
        for (const auto& other : near) {
            if (suit::find_name(suit::commands, other) != nullptr) continue;  // another command's name
            EXPECT_EQ(parse_command_sequence(entry(other), true).error().to_string(),
                      "Unsupported command: Unknown command " + other);
        }
    }
}

TEST(ParseTest, TryEachAndRunSequence) {
    const auto commands = payload_fetch(R"([
        {"suit-directive-try-each": [[], null, [{"suit-directive-copy": 15}], null]},
        {"suit-directive-try-each": [null]},
        {"suit-directive-try-each": []},
        {"suit-directive-run-sequence": [{"suit-directive-run-sequence": []}, {"suit-directive-fetch": 2}]}])");
    const CommandList expected{
        {cmd::DirectiveTryEach{{{}, {{cmd::DirectiveCopy{15}}}}, true}},
        {cmd::DirectiveTryEach{{}, true}},
        {cmd::DirectiveTryEach{{}, false}},
        {cmd::DirectiveRunSequence{{{cmd::DirectiveRunSequence{}}, {cmd::DirectiveFetch{2}}}}},
    };
    EXPECT_EQ(commands, expected);
}

// Nested try-each as deep as the JSON reader admits: each level is an entry object, the try-each
// array and the alternative array.
TEST(ParseTest, DeepTryEachNesting) {
    constexpr int levels = 41;  // 3 levels of document + 3 per try-each + the innermost entry < 128
    std::string commands = R"([{"suit-directive-fetch": 7}])";
    for (int i = 0; i < levels; ++i) commands = R"([{"suit-directive-try-each": [null, )" + commands + "]}]";
    const auto manifest = accepted(document_with_sequences(R"({"suit-load": )" + commands + "}"));
    ASSERT_EQ(manifest.sequences.size(), 1u);
    const CommandList* list = &manifest.sequences[0].commands;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(list->size(), 1u);
        const auto& try_each = std::get<cmd::DirectiveTryEach>((*list)[0].command);
        EXPECT_TRUE(try_each.trailing_null);
        ASSERT_EQ(try_each.alternatives.size(), 1u);
        list = &try_each.alternatives[0];
    }
    EXPECT_EQ(*list, CommandList{SuitCommand{cmd::DirectiveFetch{7}}});
    EXPECT_TRUE(try_encode_manifest(manifest).has_value());

    // One more level passes the reader's nesting limit.
    commands = R"([{"suit-directive-try-each": [null, )" + commands + "]}]";
    EXPECT_EQ(parse(document_with_sequences(R"({"suit-load": )" + commands + "}")).error().kind(),
              Error::Kind::InvalidJson);
}

TEST(ParseTest, VersionConditionShorthand) {
    const auto alternative = [](SuitVersionComparison comparison, std::vector<std::int64_t> value,
                                std::uint64_t policy) {
        return CommandList{
            {cmd::DirectiveOverrideParameters{{param::Version{SuitVersionMatch{comparison, std::move(value)}}}}},
            {cmd::ConditionVersion{policy}}};
    };
    const auto commands = payload_fetch(R"([
        {"suit-condition-version": {"comparison": "greater-equal", "value": [[1, 2], [3]]}},
        {"suit-condition-version": {"comparison": "lesser", "policy": 0, "value": [[-1], []], "other": 1}},
        {"suit-condition-version": {"comparison": "equal", "value": []}}])");
    const CommandList expected{
        {cmd::DirectiveTryEach{{alternative(SuitVersionComparison::GreaterEqual, {1, 2}, 15),
                                alternative(SuitVersionComparison::GreaterEqual, {3}, 15)},
                               false}},
        {cmd::DirectiveTryEach{{alternative(SuitVersionComparison::Lesser, {-1}, 0),
                                alternative(SuitVersionComparison::Lesser, {}, 0)},
                               false}},
        {cmd::DirectiveTryEach{{}, false}},
    };
    EXPECT_EQ(commands, expected);
}

TEST(ParseTest, CustomCommandKeepsCompactJson) {
    const auto commands = payload_fetch(R"([
        {"suit-command-custom": {"z": [1, -2, 1.5], "a": {"y": null, "b": true}, "m": "q\"\n"}},
        {"suit-command-custom": null}, {"suit-command-custom": 7}, {"suit-command-custom": "text"},
        {"suit-command-custom": []}])");
    const CommandList expected{
        {cmd::CommandCustom{R"({"a":{"b":true,"y":null},"m":"q\"\n","z":[1,-2,1.5]})"}},
        {cmd::CommandCustom{"null"}},
        {cmd::CommandCustom{"7"}},
        {cmd::CommandCustom{R"("text")"}},
        {cmd::CommandCustom{"[]"}},
    };
    EXPECT_EQ(commands, expected);
}

TEST(ParseTest, EveryParameter) {
    const auto parameters = parameters_of(R"({
        "vendor-id": "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe",
        "class-id": "1492af1425695e48bf429b2d51f2ab45",
        "device-id": "-00112233-44556677-8899aabb-ccddeeff-",
        "image-digest": {"algorithm": "sha384", "digest": "00ff", "extra": 1},
        "component-slot": 18446744073709551615,
        "strict-order": true,
        "soft-failure": false,
        "image-size": 0,
        "content": "",
        "uri": "",
        "source-component": 3,
        "invoke-args": "C0ffee",
        "fetch-arguments": "01",
        "version": {"comparison": "lesser-equal", "value": [-9223372036854775808, 9223372036854775807], "policy": 1}})");
    const std::vector<SuitParameter> expected{
        param::ClassId{{0x14, 0x92, 0xaf, 0x14, 0x25, 0x69, 0x5e, 0x48, 0xbf, 0x42, 0x9b, 0x2d, 0x51, 0xf2, 0xab, 0x45}},
        param::ComponentSlot{std::numeric_limits<std::uint64_t>::max()},
        param::Content{{}},
        param::DeviceId{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        param::FetchArguments{{0x01}},
        param::ImageDigest{SuitDigest{"sha384", {0x00, 0xff}}},
        param::ImageSize{0},
        param::InvokeArgs{{0xc0, 0xff, 0xee}},
        param::SoftFailure{false},
        param::SourceComponent{3},
        param::StrictOrder{true},
        param::Uri{""},
        param::VendorId{{0xfa, 0x6b, 0x4a, 0x53, 0xd5, 0xad, 0x5f, 0xdf, 0xbe, 0x9d, 0xe6, 0x63, 0xe4, 0xd4, 0x1f, 0xfe}},
        param::Version{SuitVersionMatch{SuitVersionComparison::LesserEqual,
                                        {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()}}},
    };
    EXPECT_EQ(parameters, expected);

    EXPECT_EQ(parameters_of(R"({"image-digest": {"algorithm": "sha512", "digest": "ab"}, "uri": "coap://x/y"})"),
              (std::vector<SuitParameter>{param::ImageDigest{SuitDigest{"sha512", {0xab}}},
                                          param::Uri{"coap://x/y"}}));
    EXPECT_EQ(parameters_of(R"({"version": {"comparison": "greater", "value": []}, "image-size": 1, "image-size": 2})"),
              (std::vector<SuitParameter>{param::ImageSize{2},
                                          param::Version{SuitVersionMatch{SuitVersionComparison::Greater, {}}}}));
    EXPECT_EQ(parameters_of("{}"), std::vector<SuitParameter>{});
}

TEST(ParseTest, ParameterReaderOnItsOwn) {
    EXPECT_EQ(parse_suit_parameters("Uri", json::Value{"x"}).error().to_string(),
              "Unsupported parameter: Unknown parameter Uri");
    EXPECT_EQ(parse_suit_parameters("uri", json::Value{1}).error().to_string(),
              "Unsupported parameter: Invalid uri parameter");
    const auto digest = json::read(R"({"algorithm": "SHA384", "digest": "00"})").value();
    const auto error = parse_suit_parameters("image-digest", digest).error();
    EXPECT_EQ(error.kind(), Error::Kind::UnsupportedAlgorithm);
    EXPECT_EQ(error.to_string(), "Unsupported COSE algorithm: SHA384 for image-digest");
    EXPECT_EQ(parse_suit_parameters("uri", json::Value{"é"}).value(), SuitParameter{param::Uri{"é"}});
}

// mervel's reader knows none of the extended format: its commands, parameters and sequences are
// unknown to it, and its members leave the manifest as it was. Read as extended, they are in the model.
TEST(ParseTest, ExtendedDescriptionsOnlyWhenAsked) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-set-parameters": {"uri": "x"}}]})"),
         "Unsupported command: Unknown command suit-directive-set-parameters in payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-condition-dependency-integrity": 15}]})"),
         "Unsupported command: Unknown command suit-condition-dependency-integrity in payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-override-parameters": {"encryption-info": "a0"}}]})"),
         "Unsupported parameter: Unknown parameter encryption-info in payload-fetch"},
        {document_with_sequences(R"({"uninstall": []})"), "Unsupported command: Unknown command sequence uninstall"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-override-multiple": {"0": {"uri": "x"}}}]})"),
         "Unsupported command: Unknown command suit-directive-override-multiple in payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-copy-params": {"0": ["uri", -1]}}]})"),
         "Unsupported command: Unknown command suit-directive-copy-params in payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-override-parameters": {"update-priority": -2}}]})"),
         "Unsupported parameter: Unknown parameter update-priority in payload-fetch"},
        {document_with_sequences(R"({"payload-fetch": [{"suit-directive-override-parameters": {"component-metadata": "a0"}}]})"),
         "Unsupported parameter: Unknown parameter component-metadata in payload-fetch"},
    };
    for (const auto& [text, message] : refused) {
        const auto document = json::read(text).value();
        EXPECT_EQ(parse_document(document).error().to_string(), message) << text;
        EXPECT_TRUE(parse_document(document, true).has_value()) << text;
    }

    // The extended reader's faults in the update-management commands and parameters.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {R"({"suit-directive-override-multiple": {"01": {"uri": "x"}}})",
         "Unsupported command: Invalid suit-directive-override-multiple argument in payload-fetch"},
        {R"({"suit-directive-override-multiple": {"0": ["uri"]}})",
         "Unsupported command: Invalid suit-directive-override-multiple argument in payload-fetch"},
        {R"({"suit-directive-override-multiple": {"0": {"use-before": -1}}})",
         "Unsupported parameter: Invalid use-before parameter in payload-fetch"},
        {R"({"suit-directive-copy-params": {"0": ["url"]}})", "Unsupported parameter: Unknown parameter url in payload-fetch"},
        {R"({"suit-directive-copy-params": {"0": [9223372036854775808]}})",
         "Unsupported command: Invalid suit-directive-copy-params argument in payload-fetch"},
        {R"({"suit-directive-copy-params": ["uri"]})",
         "Unsupported command: Invalid suit-directive-copy-params argument in payload-fetch"},
        {R"({"suit-directive-override-parameters": {"update-priority": 9223372036854775808}})",
         "Unsupported parameter: Invalid update-priority parameter in payload-fetch"},
        {R"({"suit-directive-override-parameters": {"wait-info": "a"}})",
         "Unsupported parameter: Invalid wait-info parameter in payload-fetch"},
        {R"({"suit-directive-fetch-uri-list": 15})",
         "Unsupported command: Unknown command suit-directive-fetch-uri-list in payload-fetch"},
    };
    for (const auto& [entry, message] : faults) {
        const auto document = json::read(document_with_sequences("{\"payload-fetch\": [" + entry + "]}")).value();
        EXPECT_EQ(parse_document(document, true).error().to_string(), message) << entry;
    }

    const auto plain = json::read(minimal).value();
    auto with_members = plain;
    with_members.as_object().insert_or_assign("suit-reference-uri", json::Value{"https://example.com/m"});
    with_members.as_object().insert_or_assign("suit-text", json::read(R"({"en": {"update-description": "u"}})").value());
    EXPECT_EQ(encode_manifest(parse_document(with_members).value()), encode_manifest(parse_document(plain).value()));

    const auto extended = parse_document(with_members, true).value();
    EXPECT_EQ(extended.reference_uri, std::optional<std::string>("https://example.com/m"));
    ASSERT_TRUE(extended.text.has_value());
    EXPECT_EQ(*extended.text, (std::vector<SuitTextLanguage>{{"en", {{2, "u"}}, {}}}));

    auto no_shared = json::read(R"({"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["00"]]}})").value();
    EXPECT_EQ(parse_document(no_shared).error().to_string(),
              "Unsupported command: Invalid command sequence in suit-shared-sequence");
    EXPECT_FALSE(parse_document(no_shared, true).value().common.has_shared_sequence);

    for (std::string_view bad : {R"({"suit-text": {"en": {"vendor-name": "v"}}})", R"({"suit-reference-uri": 4})",
                                 R"({"suit-manifest-component-id": "00"})"}) {
        auto document = plain;
        const auto members = json::read(bad).value();
        for (const auto& [name, value] : members.as_object()) document.as_object().insert_or_assign(name, value);
        EXPECT_EQ(parse_document(document, true).error().kind(), Error::Kind::UnsupportedInput) << bad;
    }
}

}  // namespace
}  // namespace mervel
