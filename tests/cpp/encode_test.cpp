// The manifest encoder: the published byte-exact examples, shortest heads at every boundary, the
// byte-string wrapping and flat command arrays, digest names, failures and the envelope writer.
#include "suit/encode.hpp"
#include "suit/encode_steps.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/reader.hpp"
#include "crypto/sha2.hpp"
#include "io/files.hpp"
#include "suit/vocabulary.hpp"
#include "vectors.hpp"

namespace mervel {
namespace {

// Joins the parts in order into one vector; expected outputs are built as a head followed by the
// payload it announces.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Runs one writing step on a fresh writer and returns its bytes; a failed writer becomes a
// non-fatal test failure, and since gtest evaluates the streamed message only when the expectation
// fails, error() is dereferenced only when an error exists.
template <class Write>
Bytes written(Write&& write) {
    cbor::Writer out;
    write(out);
    EXPECT_FALSE(out.failed()) << out.error()->message;
    // Taking from the rvalue moves the buffer out rather than copying it; the writer is not used
    // afterwards.
    return std::move(out).take();
}

// The two items one command adds to a flat command array, its code and then its argument: an empty
// override-parameters command gives 14 a0, code 20 and an empty map.
Bytes pair(const SuitCommand& command) {
    return written([&](cbor::Writer& out) { serialize_pair(out, command); });
}

// A parameter's key followed by its value, as one entry of a parameters map.
Bytes entry(const SuitParameter& parameter) {
    return written([&](cbor::Writer& out) { write_entry(out, parameter); });
}

// The basis of the byte-exact examples; the component list holds one identifier made of the single
// byte 00.
SuitManifest minimal_manifest() {
    SuitManifest manifest;
    manifest.version = 1;
    manifest.sequence_number = 1;
    manifest.common.components = {{{0x00}}};
    return manifest;
}

// The bstr-wrapped minimal manifest: head 50 announces the 16 bytes after it, a map of three
// entries (a3) whose third value is itself a 9-byte string (49) holding the common section.
const Bytes minimal_encoding{0x50, 0xa3, 0x01, 0x01, 0x02, 0x01, 0x03, 0x49, 0xa2,
                             0x02, 0x81, 0x81, 0x41, 0x00, 0x04, 0x41, 0x80};

// Places an override of the image digest, named by `algorithm` with two digest bytes, in the
// shared sequence, so the name reaches the encoder inside the common section.
SuitManifest manifest_with_image_digest(std::string algorithm) {
    auto manifest = minimal_manifest();
    manifest.common.shared_sequence = {
        {cmd::DirectiveOverrideParameters{{param::ImageDigest{SuitDigest{std::move(algorithm), {0x01, 0x02}}}}}}};
    return manifest;
}

TEST(EncodeTest, HeadsAreShortest) {
    // Each value sits on one side of a boundary between argument sizes: 23 is the last that fits
    // in the initial byte, 24 the first that needs one more byte, 256 the first needing two, 65536
    // the first needing four and 2^32 the first needing eight.
    const struct {
        std::uint64_t value;
        Bytes encoded;
    } unsigned_cases[] = {
        {0, {0x00}},
        {23, {0x17}},
        {24, {0x18, 0x18}},
        {255, {0x18, 0xff}},
        {256, {0x19, 0x01, 0x00}},
        {65535, {0x19, 0xff, 0xff}},
        {65536, {0x1a, 0x00, 0x01, 0x00, 0x00}},
        {4294967295, {0x1a, 0xff, 0xff, 0xff, 0xff}},
        {4294967296, {0x1b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {std::numeric_limits<std::uint64_t>::max(), {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : unsigned_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(written([&](cbor::Writer& out) { out.unsigned_integer(c.value); }), c.encoded);
    }
    // A negative n is written with major type 1 and argument -1-n: -1 gives 20, -24 gives 37, -25
    // needs argument 24 and gives 38 18, and the int64 minimum has argument 2^63-1, giving 3b 7f
    // ff..., while the maximum goes out unsigned as 1b 7f ff....
    const struct {
        std::int64_t value;
        Bytes encoded;
    } signed_cases[] = {
        {0, {0x00}},
        {-1, {0x20}},
        {-24, {0x37}},
        {-25, {0x38, 0x18}},
        {-256, {0x38, 0xff}},
        {-257, {0x39, 0x01, 0x00}},
        {-4294967296, {0x3a, 0xff, 0xff, 0xff, 0xff}},
        {-4294967297, {0x3b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {std::numeric_limits<std::int64_t>::min(), {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {std::numeric_limits<std::int64_t>::max(), {0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : signed_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(written([&](cbor::Writer& out) { out.signed_integer(c.value); }), c.encoded);
    }
    // Simple values f4, f5 and f6; tag 107 needs a one-byte argument (d8 6b); map(0) and array(24)
    // write only container heads, a0 and 98 18, with no elements after them.
    EXPECT_EQ(written([](cbor::Writer& out) {
                  out.boolean(false);
                  out.boolean(true);
                  out.null();
                  out.tag(107);
                  out.map(0);
                  out.array(24);
              }),
              (Bytes{0xf4, 0xf5, 0xf6, 0xd8, 0x6b, 0xa0, 0x98, 0x18}));
}

// Writes a JSON value of RFC 8949 Appendix A through the writer: integers, booleans, null, text and
// arrays of those; false for anything else (floats, maps, values beyond 64 bits).
bool write_json(cbor::Writer& out, const json::Value& value) {
    // Recurses into arrays and returns false at the first element of an unsupported kind; the
    // writer then holds a partial item, which the caller discards along with the writer.
    switch (value.kind()) {
        case json::Value::Kind::Null: out.null(); return true;
        case json::Value::Kind::Bool: out.boolean(value.as_bool()); return true;
        case json::Value::Kind::Unsigned: out.unsigned_integer(value.as_unsigned()); return true;
        case json::Value::Kind::Negative: out.signed_integer(value.as_negative()); return true;
        case json::Value::Kind::String: out.text_string(value.as_string()); return true;
        case json::Value::Kind::Array:
            // The array head is written before its elements, so its count is the JSON array's size
            // whether or not every element can be written.
            out.array(value.as_array().size());
            for (const auto& element : value.as_array()) {
                if (!write_json(out, element)) return false;
            }
            return true;
        default: return false;
    }
}

// Each item with a decoded value and a true round-trip flag is written and its hex compared with
// the file's hex; all other items are skipped.
TEST(EncodeTest, Rfc8949AppendixA) {
    const auto text = test_vectors::read("cbor-appendix-a/appendix_a.json");
    const auto items = json::read(text);
    ASSERT_TRUE(items.has_value()) << items.error().to_string();
    int written_items = 0;
    for (const auto& item : items->as_array()) {
        const auto* decoded = item.find("decoded");
        if (decoded == nullptr || !item.find("roundtrip")->as_bool()) continue;
        // A fresh writer per item, so partial output from a skipped item never reaches the next
        // comparison.
        cbor::Writer out;
        if (!write_json(out, *decoded)) continue;
        SCOPED_TRACE(item.find("hex")->as_string());
        EXPECT_EQ(crypto::to_hex(out.bytes()), item.find("hex")->as_string());
        ++written_items;
    }
    // Without this check a file whose items were all skipped would pass while comparing nothing.
    EXPECT_GT(written_items, 0) << "no usable items in appendix_a.json";
}

// Byte-string heads at the same boundaries as integers: length 23 is 57 (40 plus 23), 24 is 58 18,
// 256 takes two length bytes and 65536 four.
TEST(EncodeTest, StringHeads) {
    EXPECT_EQ(written([](cbor::Writer& out) { out.byte_string(Bytes(23, 0xaa)); }),
              concat({{0x57}, Bytes(23, 0xaa)}));
    EXPECT_EQ(written([](cbor::Writer& out) { out.byte_string(Bytes(24, 0xaa)); }),
              concat({{0x58, 0x18}, Bytes(24, 0xaa)}));
    EXPECT_EQ(written([](cbor::Writer& out) { out.byte_string(Bytes(256, 0xaa)); }),
              concat({{0x59, 0x01, 0x00}, Bytes(256, 0xaa)}));
    EXPECT_EQ(written([](cbor::Writer& out) { out.byte_string(Bytes(65536, 0xaa)); }),
              concat({{0x5a, 0x00, 0x01, 0x00, 0x00}, Bytes(65536, 0xaa)}));
    // The head counts UTF-8 bytes, not characters: é is c3 a9, so the head is 62.
    EXPECT_EQ(written([](cbor::Writer& out) { out.text_string("é"); }), (Bytes{0x62, 0xc3, 0xa9}));
    EXPECT_EQ(written([](cbor::Writer& out) { out.byte_string(Bytes{}); }), Bytes{0x40});
}

// The examples published with the manifest format, byte for byte.
TEST(EncodeTest, WorkedExamples) {
    EXPECT_EQ(try_encode_manifest(minimal_manifest()).value(), minimal_encoding);

    // The payload-installation sequence raises the map to four entries (a4) and appends key 20
    // (14) with a 5-byte string holding [1, 15, 12, 0], two commands as flat code and argument
    // pairs; the wrapper then announces 16 + 1 + 1 + 5 = 23 bytes, head 57.
    auto installation = minimal_manifest();
    installation.sequences = {{SuitSequenceKind::PayloadInstallation,
                               {{cmd::ConditionVendorIdentifier{15}}, {cmd::DirectiveSetComponentIndex{0}}}}};
    EXPECT_EQ(try_encode_manifest(installation).value(),
              (Bytes{0x57, 0xa4, 0x01, 0x01, 0x02, 0x01, 0x03, 0x49, 0xa2, 0x02, 0x81, 0x81, 0x41, 0x00, 0x04, 0x41,
                     0x80, 0x14, 0x45, 0x84, 0x01, 0x0f, 0x0c, 0x00}));

    // Try-each with true: code 15 (0f) and an array of three, each alternative as a byte string
    // (43 for [21, 2], 41 for the empty list 80), then a trailing null f6.
    EXPECT_EQ(pair({cmd::DirectiveTryEach{{{{cmd::DirectiveFetch{2}}}, {}}, true}}),
              (Bytes{0x0f, 0x83, 0x43, 0x82, 0x15, 0x02, 0x41, 0x80, 0xf6}));
    // Parameters go into the map in list order: key 14 (0e) with 1024 written 19 04 00, then key
    // 12 (0c) with true.
    EXPECT_EQ(pair({cmd::DirectiveOverrideParameters{{param::ImageSize{1024}, param::StrictOrder{true}}}}),
              (Bytes{0x14, 0xa2, 0x0e, 0x19, 0x04, 0x00, 0x0c, 0xf5}));
    // The version key is 28, so it needs a second byte (18 1c); its value is a byte string of
    // [comparison, [parts]], comparison 2 here for greater-or-equal and 5 below for lesser.
    EXPECT_EQ(entry(param::Version{{SuitVersionComparison::GreaterEqual, {1, 2}}}),
              (Bytes{0x18, 0x1c, 0x45, 0x82, 0x02, 0x82, 0x01, 0x02}));
    EXPECT_EQ(entry(param::Version{{SuitVersionComparison::Lesser, {-1}}}),
              (Bytes{0x18, 0x1c, 0x44, 0x82, 0x05, 0x81, 0x20}));
    // A custom command is code 9 with its text as a text string.
    EXPECT_EQ(pair({cmd::CommandCustom{"7"}}), (Bytes{0x09, 0x61, 0x37}));

    // Set-version is key 6 with a 4-byte string of [1, 0, -2], -2 being 21; the wrapper grows from
    // 16 to 22 bytes, head 56.
    auto set_version = minimal_manifest();
    set_version.set_version = std::vector<std::int64_t>{1, 0, -2};
    EXPECT_EQ(try_encode_manifest(set_version).value(),
              (Bytes{0x56, 0xa4, 0x01, 0x01, 0x02, 0x01, 0x03, 0x49, 0xa2, 0x02, 0x81, 0x81, 0x41, 0x00, 0x04, 0x41,
                     0x80, 0x06, 0x44, 0x83, 0x01, 0x00, 0x21}));
}

// The edge cases the manifest format spells out; every other code and key is checked against a
// CBOR decoder by tests/python/test_encode_cbor2.py.
TEST(EncodeTest, FormatEdgeCases) {
    // An empty try-each with false is only an empty array; true adds the null even when there are
    // no alternatives.
    EXPECT_EQ(pair({cmd::DirectiveTryEach{{}, false}}), (Bytes{0x0f, 0x80}));
    EXPECT_EQ(pair({cmd::DirectiveTryEach{{}, true}}), (Bytes{0x0f, 0x81, 0xf6}));
    // Run-sequence is code 32 (18 20), and its sequence stays byte-string wrapped when empty: 41
    // 80.
    EXPECT_EQ(pair({cmd::DirectiveRunSequence{}}), (Bytes{0x18, 0x20, 0x41, 0x80}));
    EXPECT_EQ(pair({cmd::DirectiveOverrideParameters{}}), (Bytes{0x14, 0xa0}));
    EXPECT_EQ(entry(param::Uri{"a"}), (Bytes{0x15, 0x61, 0x61}));
    // sha384 and sha512 map to -43 and -44, written 38 2a and 38 2b; an empty digest value is the
    // empty byte string 40.
    EXPECT_EQ(entry(param::ImageDigest{{"sha384", {}}}), (Bytes{0x03, 0x44, 0x82, 0x38, 0x2a, 0x40}));
    EXPECT_EQ(entry(param::ImageDigest{{"sha512", {}}}), (Bytes{0x03, 0x44, 0x82, 0x38, 0x2b, 0x40}));
    // -25 is the first negative that needs an argument byte, so the version byte string grows from
    // 4 to 5 bytes.
    EXPECT_EQ(entry(param::Version{{SuitVersionComparison::Equal, {-25}}}),
              (Bytes{0x18, 0x1c, 0x45, 0x82, 0x03, 0x81, 0x38, 0x18}));
    // A SHA-256 digest of 32 bytes is 36 bytes: 82 2f 58 20 and the digest.
    EXPECT_EQ(written([](cbor::Writer& out) { encode(out, SuitDigest{"sha256", Bytes(32, 0x11)}); }),
              concat({{0x82, 0x2f, 0x58, 0x20}, Bytes(32, 0x11)}));
}

TEST(EncodeTest, ManifestShape) {
    // Empty components and shared sequence still give both entries of the common section.
    EXPECT_EQ(written([](cbor::Writer& out) { encode(out, SuitCommon{}); }),
              (Bytes{0xa2, 0x02, 0x80, 0x04, 0x41, 0x80}));
    // Components [[], [h'', h'0102']] give 82 80 82 40 42 01 02, and the shared sequence [21, 2]
    // becomes the 3-byte string 43 82 15 02.
    EXPECT_EQ(written([](cbor::Writer& out) {
                  encode(out, SuitCommon{{{}, {{}, {0x01, 0x02}}}, {{cmd::DirectiveFetch{2}}}});
              }),
              (Bytes{0xa2, 0x02, 0x82, 0x80, 0x82, 0x40, 0x42, 0x01, 0x02, 0x04, 0x43, 0x82, 0x15, 0x02}));

    // Sequence keys, in list order, after the set-version entry; 64-bit version and sequence number.
    SuitManifest manifest;
    // 2^32 is the smallest version needing an 8-byte argument, and the largest sequence number
    // fills all eight bytes.
    manifest.version = 4294967296;
    manifest.sequence_number = std::numeric_limits<std::uint64_t>::max();
    manifest.set_version = std::vector<std::int64_t>{-1};
    // The expected keys come out 7, 16, 20, 9, 8, in this list's order rather than sorted, so map
    // order follows manifest.sequences; with keys 1, 2, 3 and 6 that makes nine entries (a9).
    for (auto kind : {SuitSequenceKind::ImageValidation, SuitSequenceKind::PayloadFetch,
                      SuitSequenceKind::PayloadInstallation, SuitSequenceKind::Invoke, SuitSequenceKind::Load}) {
        manifest.sequences.push_back({kind, {}});
    }
    EXPECT_EQ(written([&](cbor::Writer& out) { encode(out, manifest); }),
              (Bytes{0xa9, 0x01, 0x1b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
                     0x02, 0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,        //
                     0x03, 0x46, 0xa2, 0x02, 0x80, 0x04, 0x41, 0x80,                    //
                     0x06, 0x42, 0x81, 0x20,                                            //
                     0x07, 0x41, 0x80, 0x10, 0x41, 0x80, 0x14, 0x41, 0x80, 0x09, 0x41, 0x80, 0x08, 0x41, 0x80}));
}

// The bstr wrapper of the manifest takes the shortest head for the manifest's length.
TEST(EncodeTest, ManifestWrapperHead) {
    // For 239, the component head is 58 ef (2 bytes), the common section 7 + 2 + 239 = 248 bytes
    // with head 58 f8, and the manifest 6 + 2 + 248 = 256 bytes, the first length that needs a
    // two-byte head.
    const struct {
        std::size_t component_size;
        Bytes head;
    } cases[] = {
        // manifest bytes: 6 + head + common section of 7 + head + component_size bytes
        {8, {0x57}},                             // 23 bytes
        {9, {0x58, 0x18}},                       // 24 bytes
        {239, {0x59, 0x01, 0x00}},               // 256 bytes
        {65517, {0x5a, 0x00, 0x01, 0x00, 0x00}}, // 65536 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component_size);
        auto manifest = minimal_manifest();
        // One component whose identifier is a single byte string of component_size bytes.
        manifest.common.components = {{Bytes(c.component_size, 0x5a)}};
        const auto encoded = try_encode_manifest(manifest).value();
        // The unwrapped encoding is the body, so the wrapped result must be exactly the expected
        // head followed by it.
        const auto body = written([&](cbor::Writer& out) { encode(out, manifest); });
        EXPECT_EQ(encoded, concat({c.head, body}));
    }
}

// The encoder works out the size of a manifest of a few dozen commands before writing it and
// allocates its buffer once: across every record of the model, with integers, strings and lists on
// both sides of the head sizes' boundaries, the buffer ends exactly full (never grown past it, never
// larger). Sized or grown (a large manifest), it holds the same bytes as a writer that grows as it
// goes.
TEST(EncodeTest, TheOutputIsAllocatedOnceAtItsSize) {
    // Lengths and values straddle head boundaries: 23 against 24, 255 against 256, 65536, the
    // uint64 maximum and version parts beyond 32 bits, so any misjudged head size in the size pass
    // shows up as capacity differing from size.
    const std::vector<SuitParameter> every_parameter{
        param::VendorId{Bytes(16, 1)},
        param::ClassId{Bytes(23, 2)},
        param::ImageDigest{SuitDigest{"sha256", Bytes(32, 3)}},
        param::ImageDigest{SuitDigest{"sha512", Bytes(64, 4)}},
        param::ComponentSlot{24},
        param::StrictOrder{true},
        param::SoftFailure{false},
        param::ImageSize{65536},
        param::Content{Bytes(256, 5)},
        param::Uri{std::string(24, 'u')},
        param::SourceComponent{255},
        param::InvokeArgs{{}},
        param::DeviceId{Bytes(16, 6)},
        param::FetchArguments{Bytes(1, 7)},
        param::Version{SuitVersionMatch{SuitVersionComparison::LesserEqual, {-25, 0, 4294967296, -4294967297}}},
        param::EncryptionInfo{Bytes(3, 8)},
        param::UseBefore{std::numeric_limits<std::uint64_t>::max()},
        param::MinimumBattery{23},
        param::UpdatePriority{-257},
        param::WaitInfo{Bytes(2, 9)},
        param::ComponentMetadata{Bytes(65536, 10)},
    };
    // Arguments step across every head size from 0 to 2^32, and the nested try-each, run-sequence
    // and override-multiple place wrapped sequences and parameter maps inside the flat array.
    const CommandList commands{
        {cmd::ConditionVendorIdentifier{0}},
        {cmd::ConditionClassIdentifier{23}},
        {cmd::ConditionDeviceIdentifier{24}},
        {cmd::ConditionImageMatch{255}},
        {cmd::ConditionCheckContent{256}},
        {cmd::ConditionComponentSlot{65535}},
        {cmd::ConditionAbort{65536}},
        {cmd::DirectiveSetComponentIndex{4294967295}},
        {cmd::DirectiveFetch{4294967296}},
        {cmd::DirectiveCopy{1}},
        {cmd::DirectiveWrite{2}},
        {cmd::DirectiveInvoke{3}},
        {cmd::DirectiveSwap{4}},
        {cmd::ConditionVersion{15}},
        {cmd::DirectiveTryEach{{{{cmd::DirectiveFetch{2}}}, {}}, true}},
        {cmd::DirectiveTryEach{{}, false}},
        {cmd::DirectiveOverrideParameters{every_parameter}},
        {cmd::DirectiveRunSequence{{{cmd::DirectiveCopy{1}}, {cmd::DirectiveRunSequence{{}}}}}},
        {cmd::DirectiveSetParameters{{param::ImageSize{1}}}},
        {cmd::DirectiveOverrideMultiple{{{0, every_parameter}, {300, {}}}}},
        {cmd::DirectiveCopyParams{{{1, {1, -2, 70000}}, {2, {}}}}},
        {cmd::ExtendedPolicyCommand{suit::command::wait, 15}},
        {cmd::CommandCustom{R"({"a":[1,2]})"}},
    };
    // Combines the command list in both the shared and the payload-fetch sequence with
    // dependencies, set-version, a reference URI, a manifest component id and text in two
    // languages, one of them empty.
    SuitManifest everything = minimal_manifest();
    everything.version = 24;
    everything.sequence_number = std::numeric_limits<std::uint64_t>::max();
    everything.common.components = {{Bytes(1, 0)}, {}, {Bytes(300, 1), Bytes(24, 2)}};
    everything.common.shared_sequence = commands;
    everything.common.dependencies = {{1, std::nullopt}, {256, ComponentIdentifier{Bytes(4, 3)}}};
    everything.set_version = std::vector<std::int64_t>{1, -24, 1000};
    for (auto kind : {SuitSequenceKind::ImageValidation, SuitSequenceKind::PayloadFetch,
                      SuitSequenceKind::PayloadInstallation, SuitSequenceKind::Uninstall}) {
        everything.sequences.push_back({kind, kind == SuitSequenceKind::PayloadFetch ? commands : CommandList{}});
    }
    everything.reference_uri = std::string(23, 'r');
    everything.manifest_component_id = ComponentIdentifier{Bytes(2, 4)};
    everything.text = std::vector<SuitTextLanguage>{
        {"en", {{1, "vendor"}, {2, std::string(300, 't')}}, {{{Bytes(1, 5)}, {{3, "model"}}}}},
        {"de", {}, {}},
    };
    // Covers sizing with the has_shared_sequence flag cleared.
    SuitManifest without_shared = minimal_manifest();
    without_shared.common.has_shared_sequence = false;
    SuitManifest large = minimal_manifest();
    // 40000 set-component-index commands with 70000, each 6 bytes (code 0c, then 1a and four
    // bytes), about 240000 bytes, beyond the 65535 that a two-byte length head can hold.
    large.common.shared_sequence.assign(40000, SuitCommand{cmd::DirectiveSetComponentIndex{70000}});

    for (const SuitManifest* manifest : {&everything, &without_shared, &large}) {
        const auto encoded = try_encode_manifest(*manifest).value();
        // Only the two smaller manifests must come out with capacity equal to size; the large one
        // is compared by its bytes alone.
        if (manifest != &large) {
            EXPECT_EQ(encoded.capacity(), encoded.size());
        }
        // The reference bytes: a plain writer that grows as it writes the bstr-wrapped manifest.
        cbor::Writer growing;
        encode(growing, CborBstr{*manifest});
        EXPECT_EQ(encoded, growing.bytes());
    }
}

// The COSE value of a SUIT_Digest algorithm this system computes, by name.
std::optional<std::int64_t> digest_algorithm_id(std::string_view name) {
    const auto* algorithm = suit::supported_digest(name);
    if (algorithm == nullptr) return std::nullopt;
    return algorithm->value;
}

TEST(EncodeTest, DigestAlgorithmIds) {
    EXPECT_EQ(digest_algorithm_id("sha256"), -16);
    EXPECT_EQ(digest_algorithm_id("sha384"), -43);
    EXPECT_EQ(digest_algorithm_id("sha512"), -44);
    // Matching is exact: a change of case, a hyphen, a trailing space or an extra character each
    // give nothing.
    for (const char* name : {"SHA256", "Sha256", "sha-256", "SHA-256", "sha256 ", "sha1", "", "sha2566"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(digest_algorithm_id(name), std::nullopt);
    }
    // The explicit length of 7 keeps the NUL inside the view; a lookup that stopped at the first
    // NUL would take this for sha256.
    EXPECT_EQ(digest_algorithm_id(std::string_view("sha256\0", 7)), std::nullopt);
}

// For each unsupported name: no value, kind UnsupportedAlgorithm, and a message naming the
// algorithm and the parameter.
TEST(EncodeTest, UnsupportedDigestNamesFailWithoutBytes) {
    for (const char* algorithm : {"sha1", "SHA256", "sha-256", ""}) {
        SCOPED_TRACE(algorithm);
        const auto encoded = try_encode_manifest(manifest_with_image_digest(algorithm));
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error().kind(), Error::Kind::UnsupportedAlgorithm);
        EXPECT_EQ(encoded.error().to_string(),
                  "Unsupported COSE algorithm: " + std::string(algorithm) + " for image-digest");
    }
    // The entry writes nothing before it fails.
    cbor::Writer out;
    // The writer's own message lacks the "Unsupported COSE algorithm: " prefix that
    // try_encode_manifest's error text shows.
    write_entry(out, param::ImageDigest{{"md5", {}}});
    EXPECT_TRUE(out.bytes().empty());
    EXPECT_EQ(out.error()->message, "md5 for image-digest");
    // The digest record refuses the same names in its own words.
    cbor::Writer digest_out;
    // The digest writer rejects the same kind of name but reports SuitDigest instead of
    // image-digest.
    encode(digest_out, SuitDigest{"SHA256", {}});
    EXPECT_TRUE(digest_out.bytes().empty());
    EXPECT_EQ(digest_out.error(), CborError{"SHA256 for SuitDigest"});
}

// A failure deep inside wrapped sequences reaches the top unchanged; the first one is kept.
TEST(EncodeTest, FailurePassesThroughWrappersAndTheFirstWins) {
    const SuitCommand bad_md5{cmd::DirectiveOverrideParameters{{param::ImageDigest{{"md5", {0x00}}}}}};
    const SuitCommand bad_sha1{cmd::DirectiveOverrideParameters{{param::ImageDigest{{"sha1", {0x00}}}}}};
    auto manifest = minimal_manifest();
    // The md5 command sits in a run-sequence inside the second alternative of a try-each in image
    // validation, after a valid copy; image validation is written before the Load sequence holding
    // sha1, so md5 is the error kept.
    manifest.sequences = {
        {SuitSequenceKind::ImageValidation,
         {{cmd::DirectiveTryEach{{{}, {{cmd::DirectiveRunSequence{{{cmd::DirectiveCopy{1}}, bad_md5}}}}}, true}}}},
        {SuitSequenceKind::Load, {bad_sha1}},
    };
    EXPECT_EQ(try_encode_manifest(manifest).error().to_string(), "Unsupported COSE algorithm: md5 for image-digest");

    // A failing wrapped item leaves nothing of itself behind, not even the commands before the fault.
    cbor::Writer partial;
    // One byte written before the failing item; after the failure the output is exactly that byte
    // again.
    partial.unsigned_integer(16);
    const CommandList commands{{cmd::DirectiveFetch{2}}, bad_sha1, {cmd::DirectiveFetch{3}}};
    // The sha1 command is second of three, so the first fetch had already been written inside the
    // byte string when the failure came.
    encode(partial, CborBstr{FlatSequence{commands}});
    EXPECT_EQ(partial.bytes(), Bytes{0x10});
    EXPECT_EQ(partial.error(), CborError{"sha1 for image-digest"});

    cbor::Writer out;
    // A second fail does not replace the first error.
    out.fail("first");
    out.fail("second");
    EXPECT_EQ(out.error(), CborError{"first"});
}

TEST(EncodeTest, EncodingIsDeterministic) {
    auto manifest = minimal_manifest();
    manifest.sequences = {{SuitSequenceKind::PayloadFetch,
                           {{cmd::DirectiveOverrideParameters{{param::Uri{"coap://example"}, param::ImageSize{9}}}},
                            {cmd::DirectiveFetch{2}}}}};
    // Two encodings of one manifest are equal, and on success encode_manifest returns the same
    // bytes as try_encode_manifest.
    EXPECT_EQ(try_encode_manifest(manifest).value(), try_encode_manifest(manifest).value());
    EXPECT_EQ(encode_manifest(manifest), try_encode_manifest(manifest).value());
}

TEST(EncodeDeathTest, EncodeManifestTreatsFailureAsInternalFault) {
    // encode_manifest returns no error: on failure it ends the process with a message that wraps
    // the encoding error's text.
    EXPECT_DEATH(encode_manifest(manifest_with_image_digest("sha1")),
                 "internal fault: an accepted manifest could not be encoded: Unsupported COSE algorithm: sha1 for "
                 "image-digest");
}

TEST(EncodeTest, UnsignedEnvelopeWorkedExample) {
    // The wrapped manifest is hashed as is, its 50 head included.
    const auto manifest_bytes = try_encode_manifest(minimal_manifest()).value();
    ASSERT_EQ(manifest_bytes, minimal_encoding);
    const auto digest = crypto::sha256(manifest_bytes);
    const Bytes digest_bytes(digest.begin(), digest.end());
    EXPECT_EQ(digest_bytes, (Bytes{0x3a, 0xb8, 0xbd, 0xff, 0x4c, 0xc2, 0x4c, 0x54, 0xa6, 0x56, 0x3b,
                                   0x83, 0x3c, 0x3a, 0x1c, 0x3e, 0xc5, 0x00, 0x77, 0xa6, 0x3d, 0x63,
                                   0xc6, 0x5a, 0x3d, 0x6b, 0x67, 0x7e, 0x9d, 0x15, 0x83, 0x95}));

    const SuitEnvelope envelope{{SuitDigest{"sha256", digest_bytes}, {}}, minimal_manifest()};
    const auto encoded = try_encode_envelope(envelope).value();
    // 63 = tag d8 6b (2) + map head a2 (1) + key 02 (1) + 58 27 (2) + the 39-byte wrapper + key 03
    // (1) + the 17-byte manifest; the wrapper is 81, then 58 24 and the 36-byte SUIT_Digest.
    EXPECT_EQ(encoded.size(), 63u);
    EXPECT_EQ(encoded, concat({{0xd8, 0x6b, 0xa2, 0x02, 0x58, 0x27, 0x81, 0x58, 0x24, 0x82, 0x2f, 0x58, 0x20},
                               digest_bytes,
                               {0x03},
                               minimal_encoding}));
}

TEST(EncodeTest, EnvelopeFailures) {
    // An unsupported name in the envelope's digest fails in the digest writer, so the message
    // names SuitDigest.
    SuitEnvelope bad_digest{{SuitDigest{"md5", Bytes(16, 0)}, {}}, minimal_manifest()};
    EXPECT_EQ(try_encode_envelope(bad_digest).error().to_string(), "Unsupported COSE algorithm: md5 for SuitDigest");

    // A valid envelope digest does not mask a failure in the manifest; the manifest's error comes
    // through unchanged.
    SuitEnvelope bad_manifest{{SuitDigest{"sha256", Bytes(32, 0)}, {}}, manifest_with_image_digest("sha1")};
    EXPECT_EQ(try_encode_envelope(bad_manifest).error().to_string(),
              "Unsupported COSE algorithm: sha1 for image-digest");

}

TEST(EncodeTest, AuthenticationBlocksFollowTheDigestAsByteStrings) {
    const Bytes digest(32, 0x11);
    // Each block is written as a byte string after the digest: d2 80 becomes 42 d2 80 and f6
    // becomes 41 f6.
    const SuitEnvelope envelope{{SuitDigest{"sha256", digest}, {Bytes{0xd2, 0x80}, Bytes{0xf6}}}, minimal_manifest()};
    // The wrapper becomes an array of three (83) and its length 39 + 3 + 2 = 44, head 58 2c.
    const auto encoded = try_encode_envelope(envelope).value();
    // [bstr(SUIT_Digest), h'd280', h'f6'] in the wrapper, which grows by the two blocks.
    EXPECT_EQ(encoded, concat({{0xd8, 0x6b, 0xa2, 0x02, 0x58, 0x2c, 0x83, 0x58, 0x24, 0x82, 0x2f, 0x58, 0x20},
                               digest,
                               {0x42, 0xd2, 0x80, 0x41, 0xf6, 0x03},
                               try_encode_manifest(minimal_manifest()).value()}));
}

}  // namespace
}  // namespace mervel
