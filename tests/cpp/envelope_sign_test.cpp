// Signing encoded envelopes: the SUIT draft examples signed again (identical apart from the randomized
// published signatures), the wrapper sizes, envelopes of other shapes (tags, duplicate keys,
// indefinite lengths, trailing bytes, earlier blocks) and every failure message of the editing steps.
#include "envelope/envelope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/sign1.hpp"
#include "crypto/sha2.hpp"
#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace cbor = mervel::cbor;

namespace {

using namespace signing_test;

// Directory of the published example files the first test reads in pairs.
const std::string suit_examples = vectors + "/suit-examples/draft-ietf-suit-manifest-37/";
// Protected headers {1: -7} and {1: -35}: 26 is -7 and 38 22 is -35, the COSE values for ES256 and
// ES384.
const Bytes es256_header = {0xa1, 0x01, 0x26};
const Bytes es384_header = {0xa1, 0x01, 0x38, 0x22};

// Throws instead of returning, so a key that does not load stops the fixture with the path and the
// loader's message.
cose::KeySigner load(const std::string& path) {
    auto signer = cose::KeySigner::from_pem(read_file(path));
    if (!signer) throw std::runtime_error(path + ": the key does not load: " + signer.error().to_string());
    return std::move(*signer);
}

// The CBOR byte string holding `content`, head included.
Bytes bstr(const Bytes& content) { return *cbor::encode(cbor::bytes(content)); }

// The SHA-256 SUIT_Digest of `manifest_bstr`: 82 2f 58 20 and the 32 digest bytes.
Bytes suit_digest(const Bytes& manifest_bstr) {
    const auto hash = crypto::sha256(manifest_bstr);
    return cat({{0x82, 0x2f, 0x58, 0x20}, Bytes(hash.begin(), hash.end())});
}

// The bstr-wrapped minimal manifest {1: 1, 2: 1, 3: << {2: [[h'00']], 4: << [] >>} >>}.
const Bytes manifest = from_hex("50a30101020103" "49a20281814100044180");

// The unsigned envelope as envelope assembly writes it.
Bytes unsigned_envelope() {
    // Assembled from parts here rather than by envelope assembly, so the signing tests do not
    // depend on it.
    return cat({{0xd8, 0x6b, 0xa2, 0x02}, bstr(cat({{0x81}, bstr(suit_digest(manifest))})), {0x03}, manifest});
}

// Each test gets both keys loaded afresh.
class EnvelopeSigning : public ::testing::Test {
protected:
    cose::KeySigner p256 = load(vectors + "/pem-keys/p256-pkcs8-with-pub.suit-manifest-draft.pem");
    cose::KeySigner p384 = load(vectors + "/pem-keys/p384-sec1.mbedtls-ec_384_prv.pem");

    // The wrapper content after signing `digest` once more with `signer` on top of `elements`.
    Bytes signed_wrapper(const Bytes& digest, const cose::KeySigner& signer, std::vector<Bytes> blocks = {}) {
        // The new block is appended after any earlier blocks.
        blocks.push_back(*signing_test::sign_digest(digest, signer));
        Bytes content = bstr(digest);
        for (const auto& b : blocks) content = cat({content, b});
        // The array head is 80 plus the digest element plus the blocks: with no earlier blocks it
        // is 82; a single-byte head like this holds only while the count stays at 23 or below.
        return cat({{static_cast<std::uint8_t>(0x80 + 1 + blocks.size())}, content});
    }
};

// Only the 64 signature bytes may differ from the published file; the length and every other byte
// must match.
TEST_F(EnvelopeSigning, SuitDraftExamplesMatchApartFromTheRandomizedSignature) {
    const std::vector<std::pair<std::string, std::string>> examples = {
        {"example0.unsigned.hex", "example0.signed.hex"},   {"example1.unsigned.hex", "example1.signed.hex"},
        {"example2.severed-unsigned.hex", "example2.severed-signed.hex"},
        {"example3.unsigned.hex", "example3.signed.hex"},   {"example4.unsigned.hex", "example4.signed.hex"},
        {"example5.unsigned.hex", "example5.signed.hex"},
    };
    // Start of a P-256 block: a 74-byte string (58 4a) holding tag 18 (d2) and a four-element
    // array of the 3-byte protected header, an empty map, a null payload and the 58 40 head of a
    // 64-byte signature.
    const Bytes block_prefix = from_hex("584ad28443a10126a0f65840");
    for (const auto& [unsigned_file, signed_file] : examples) {
        SCOPED_TRACE(unsigned_file);
        const Bytes input = from_hex(read_file(suit_examples + unsigned_file));
        const Bytes published = from_hex(read_file(suit_examples + signed_file));
        auto result = mervel::sign_envelope(input, p256);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        ASSERT_EQ(result->size(), published.size());
        // The first match of the prefix in the published bytes; the signature starts right after
        // it.
        const auto at = std::search(published.begin(), published.end(), block_prefix.begin(), block_prefix.end());
        ASSERT_NE(at, published.end());
        const auto signature_offset = static_cast<std::size_t>(at - published.begin()) + block_prefix.size();
        for (std::size_t i = 0; i < published.size(); ++i) {
            if (i >= signature_offset && i < signature_offset + 64) continue;
            ASSERT_EQ((*result)[i], published[i]) << "byte " << i;
        }
        // Our signature is r || s over the Sig_structure of the SUIT_Digest found in the wrapper.
        const Bytes digest = *mervel::digest_from_authentication(*mervel::extract_authentication(input));
        const Bytes signature(result->begin() + static_cast<long>(signature_offset),
                              result->begin() + static_cast<long>(signature_offset + 64));
        // Compared against a fresh signature over the same Sig_structure, which requires the
        // signer to give equal output for equal input, as the repeated signing in the next test
        // also checks.
        EXPECT_EQ(signature, p256.sign(cose::sig_structure(es256_header, digest)));
        EXPECT_EQ(to_hex(Bytes(digest.begin(), digest.begin() + 4)), "822f5820");
    }
}

// P-256: 1 + 38 + 76 = 115 (82, then 58 24 with the digest, then 58 4a and 74 bytes); P-384: 1 +
// 38 + 109 = 148, its block headed 58 6b with a 96-byte signature.
TEST_F(EnvelopeSigning, WrapperGrowsTo115Or148BytesAndNothingElseChanges) {
    const Bytes input = unsigned_envelope();
    // The 63-byte unsigned envelope of the minimal manifest, as envelope assembly writes it.
    ASSERT_EQ(to_hex(input), "d86ba2025827815824822f5820"
                             "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"
                             "0350a30101020103" "49a20281814100044180");
    const Bytes digest = suit_digest(manifest);
    struct Case {
        const cose::KeySigner* signer;
        std::size_t wrapper_length;
        std::string entry_head;
        Bytes block_prefix;
        Bytes header;
    };
    for (const auto& c : std::vector<Case>{{&p256, 115, "025873", from_hex("584ad28443a10126a0f65840"), es256_header},
                                          {&p384, 148, "025894", from_hex("586bd28444a1013822a0f65860"), es384_header}}) {
        auto result = mervel::sign_envelope(input, *c.signer);
        ASSERT_TRUE(result.has_value());
        const Bytes wrapper = signed_wrapper(digest, *c.signer);
        ASSERT_EQ(wrapper.size(), c.wrapper_length);
        // Only the value under key 2 changes; tag, map head, key 3 and the manifest stay as they
        // were.
        EXPECT_EQ(to_hex(*result), "d86ba2" + c.entry_head + to_hex(wrapper) + "03" + to_hex(manifest));
        // The wrapper: 82, the digest element, then the block over the encoded SUIT_Digest.
        EXPECT_EQ(to_hex(Bytes(wrapper.begin(), wrapper.begin() + 39)), "825824" + to_hex(digest));
        EXPECT_EQ(Bytes(wrapper.begin() + 39, wrapper.begin() + 39 + static_cast<long>(c.block_prefix.size())), c.block_prefix);
        const Bytes signature(wrapper.begin() + 39 + static_cast<long>(c.block_prefix.size()), wrapper.end());
        EXPECT_EQ(signature, c.signer->sign(cose::sig_structure(c.header, digest)));
        // The Sig_structure's payload is the bstr of the SUIT_Digest: 58 24 82 2f 58 20 ...
        const auto tbs = to_hex(cose::sig_structure(c.header, digest));
        // The last 38 bytes are 58 24 and the 36-byte digest, so the payload is the final item of
        // the structure.
        EXPECT_EQ(tbs.substr(tbs.size() - 2 * 38, 12), "5824822f5820");
        // Signing the same input again gives identical bytes.
        EXPECT_EQ(*mervel::sign_envelope(input, *c.signer), *result);
    }
}

TEST_F(EnvelopeSigning, EnvelopesOfOtherShapesAreSignedAndWrittenBack) {
    const Bytes digest = suit_digest(manifest);
    // The unsigned wrapper: an array of one element, the byte string of the digest.
    const Bytes wrapper = cat({{0x81}, bstr(digest)});
    const Bytes signed_wrap = bstr(signed_wrapper(digest, p256));
    const Bytes rest = cat({{0x03}, manifest});
    struct Case {
        std::string name;
        Bytes input, expected;
    };
    // Each input is rewritten at key 2 alone, keeping tags, key order and other entries; the
    // expected bytes also show shortest heads, definite lengths, the first of duplicate keys being
    // signed, bytes after the first item dropped and the bignum 2 (c2 41 02) taken as key 2 and
    // written 02.
    const std::vector<Case> cases = {
        {"no tag", cat({{0xa2, 0x02}, bstr(wrapper), rest}), cat({{0xa2, 0x02}, signed_wrap, rest})},
        {"a foreign tag", cat({{0xc6, 0xa2, 0x02}, bstr(wrapper), rest}), cat({{0xc6, 0xa2, 0x02}, signed_wrap, rest})},
        {"several tags", cat({{0xd8, 0x6b, 0xd9, 0x01, 0x00, 0xc0, 0xa2, 0x02}, bstr(wrapper), rest}),
         cat({{0xd8, 0x6b, 0xd9, 0x01, 0x00, 0xc0, 0xa2, 0x02}, signed_wrap, rest})},
        {"key 2 later in the map", cat({{0xd8, 0x6b, 0xa2}, rest, {0x02}, bstr(wrapper)}), cat({{0xd8, 0x6b, 0xa2}, rest, {0x02}, signed_wrap})},
        {"key 2 twice: the first is signed, the second kept", cat({{0xa3, 0x02}, bstr(wrapper), {0x02, 0x41, 0x00}, rest}),
         cat({{0xa3, 0x02}, signed_wrap, {0x02, 0x41, 0x00}, rest})},
        {"trailing bytes dropped", cat({{0xd8, 0x6b, 0xa2, 0x02}, bstr(wrapper), rest, {0xff, 0x00, 0x01}}),
         cat({{0xd8, 0x6b, 0xa2, 0x02}, signed_wrap, rest})},
        {"indefinite lengths written definite",
         cat({{0xd8, 0x6b, 0xbf, 0x02, 0x5f}, bstr(Bytes(wrapper.begin(), wrapper.begin() + 5)), bstr(Bytes(wrapper.begin() + 5, wrapper.end())),
              {0xff, 0x03, 0x5f}, manifest, {0xff, 0xff}}),
         cat({{0xd8, 0x6b, 0xa2, 0x02}, signed_wrap, rest})},
        {"indefinite wrapper array",
         cat({{0xa1, 0x02}, bstr(cat({{0x9f}, bstr(digest), {0xff}}))}), cat({{0xa1, 0x02}, signed_wrap})},
        {"non-preferred heads written shortest", cat({{0xd8, 0x6b, 0xb9, 0x00, 0x02, 0x18, 0x02, 0x59, 0x00, 0x27}, wrapper, rest}),
         cat({{0xd8, 0x6b, 0xa2, 0x02}, signed_wrap, rest})},
        {"bignum key 2 is the integer 2", cat({{0xa1, 0xc2, 0x41, 0x02}, bstr(wrapper)}), cat({{0xa1, 0x02}, signed_wrap})},
    };
    // All cases are signed with the P-256 key, so signed_wrap is the same expected value for each.
    for (const auto& c : cases) {
        auto result = mervel::sign_envelope(c.input, p256);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
        EXPECT_EQ(to_hex(*result), to_hex(c.expected)) << c.name;
    }
}

// Signing a signed envelope appends: the wrapper keeps the P-256 block and adds the P-384 block
// after it.
TEST_F(EnvelopeSigning, ExistingBlocksAreKeptAndTheNewOneAppended) {
    const Bytes digest = suit_digest(manifest);
    auto once = mervel::sign_envelope(unsigned_envelope(), p256);
    ASSERT_TRUE(once.has_value());
    auto twice = mervel::sign_envelope(*once, p384);
    ASSERT_TRUE(twice.has_value());
    const Bytes first_block = *signing_test::sign_digest(digest, p256);
    const Bytes expected_wrapper = signed_wrapper(digest, p384, {first_block});
    EXPECT_EQ(to_hex(*twice), "d86ba202" + to_hex(bstr(expected_wrapper)) + "03" + to_hex(manifest));
    // 39 for the array head and digest element, 76 for the P-256 block and 109 for the P-384
    // block.
    EXPECT_EQ(expected_wrapper.size(), 39u + 76u + 109u);
}

// Element 0 is signed as whatever bytes it holds; nothing checks that it is a SUIT_Digest.
TEST_F(EnvelopeSigning, Element0IsSignedAsFoundWhateverItHolds) {
    const Bytes element = {'n', 'o', 't', ' ', 'a', ' ', 'd', 'i', 'g', 'e', 's', 't'};
    const Bytes input = cat({{0xa1, 0x02}, bstr(cat({{0x81}, bstr(element)}))});
    auto result = mervel::sign_envelope(input, p256);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(to_hex(*result), to_hex(cat({{0xa1, 0x02}, bstr(signed_wrapper(element, p256))})));
}

TEST(EnvelopeEditing, StepsWorkOnBytesOfAnyFittingShape) {
    // replace_authentication puts a bstr in place of any value under key 2, keeping the position.
    auto replaced = mervel::replace_authentication(from_hex("a2016161026162"), Bytes{0x80});
    ASSERT_TRUE(replaced.has_value());
    // Key 1 and its text stay; the text "b" under key 2 becomes 41 80, a byte string holding the
    // new wrapper.
    EXPECT_EQ(to_hex(*replaced), "a201616102" "4180");
    // append_authentication_block needs no element 0, and appends the block's item as decoded.
    auto appended = mervel::append_authentication_block(Bytes{0x80}, from_hex("4201020304"));
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(to_hex(*appended), "81420102");
    // The undefined value f7 comes back as null f6 in the appended element.
    EXPECT_EQ(to_hex(*mervel::append_authentication_block(from_hex("8101"), from_hex("f7"))), "8201f6");
    // extract and digest hand back the contents, not the byte strings.
    EXPECT_EQ(to_hex(*mervel::extract_authentication(from_hex("a1024381410a"))), "81410a");
    // Element 0 of [h'0a', 1] comes back as the single byte 0a.
    EXPECT_EQ(to_hex(*mervel::digest_from_authentication(from_hex("82410a01"))), "0a");
}

// One expected failure: its input bytes and the full display text.
struct FailureCase {
    std::string name;
    Bytes input;
    std::string message;  // the display text
};

// Cases follow the order in which the steps check: decoding the envelope, the top-level map,
// finding key 2, its type, decoding the wrapper, its type, emptiness, then element 0.
TEST_F(EnvelopeSigning, SignEnvelopeFailuresInTheOrderOfTheSteps) {
    const Bytes digest = suit_digest(manifest);
    const Bytes whole = unsigned_envelope();
    // Truncation ends input at byte 62 because the unsigned envelope is 63 bytes; text "2" and
    // float 2.0 are not key 2; with key 2 twice only the first is examined, so its null fails; 62
    // c3 28 is text whose second byte cannot follow c3 in UTF-8, reported at byte 1 of the
    // wrapper.
    const std::vector<FailureCase> cases = {
        {"empty input", {}, "invalid envelope: failed to decode CBOR: unexpected end of input at byte 0"},
        {"not well-formed", {0xd8, 0x6b, 0xa2, 0x02, 0x5c}, "invalid envelope: failed to decode CBOR: reserved additional information value 28 at byte 4"},
        {"truncated", Bytes(whole.begin(), whole.end() - 1), "invalid envelope: failed to decode CBOR: unexpected end of input at byte 62"},
        {"an array", from_hex("d86b820241a0"), "invalid envelope: top-level CBOR item is not a map"},
        {"a tagged byte string", from_hex("c64100"), "invalid envelope: top-level CBOR item is not a map"},
        {"no key 2", cat({{0xd8, 0x6b, 0xa1}, {0x03}, manifest}), "invalid envelope: missing suit-authentication-wrapper (key 2)"},
        {"key \"2\" is text", from_hex("a161324180"), "invalid envelope: missing suit-authentication-wrapper (key 2)"},
        {"key 2.0 is a float", from_hex("a1f940004180"), "invalid envelope: missing suit-authentication-wrapper (key 2)"},
        {"key 2 holds text", from_hex("a1026161"), "invalid envelope: suit-authentication-wrapper (key 2) is not a bstr"},
        {"key 2 holds an array", cat({{0xa1, 0x02, 0x81}, bstr(digest)}), "invalid envelope: suit-authentication-wrapper (key 2) is not a bstr"},
        {"first key 2 is not a bstr, the second is", cat({{0xa2, 0x02, 0xf6, 0x02}, bstr(cat({{0x81}, bstr(digest)}))}),
         "invalid envelope: suit-authentication-wrapper (key 2) is not a bstr"},
        {"wrapper not CBOR", from_hex("a10241ff"), "invalid envelope: failed to decode SUIT_Authentication: unexpected break code at byte 0"},
        {"wrapper empty", from_hex("a10240"), "invalid envelope: failed to decode SUIT_Authentication: unexpected end of input at byte 0"},
        {"wrapper a map", from_hex("a10241a0"), "invalid envelope: SUIT_Authentication is not an array"},
        {"wrapper a tagged array", cat({{0xa1, 0x02}, bstr(cat({{0xd8, 0x6b, 0x81}, bstr(digest)}))}), "invalid envelope: SUIT_Authentication is not an array"},
        {"wrapper an empty array", from_hex("a1024180"), "invalid envelope: SUIT_Authentication array is empty"},
        {"element 0 text", from_hex("a102438161 61"), "invalid envelope: SUIT_Authentication[0] is not a bstr"},
        {"element 0 a SUIT_Digest not wrapped", cat({{0xa1, 0x02}, bstr(cat({{0x81}, digest}))}), "invalid envelope: SUIT_Authentication[0] is not a bstr"},
        {"wrapper with text that is not UTF-8", from_hex("a1024481 62c328"), "invalid envelope: failed to decode SUIT_Authentication: text string is not valid UTF-8 at byte 1"},
    };
    for (const auto& c : cases) {
        auto result = mervel::sign_envelope(c.input, p256);
        ASSERT_FALSE(result.has_value()) << c.name;
        // Every failure, whatever the step, has kind InvalidEnvelope, and its display text begins
        // "invalid envelope: ".
        EXPECT_EQ(result.error().kind(), crypto::Error::Kind::InvalidEnvelope) << c.name;
        EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    }
}

TEST(EnvelopeEditing, EachStepReportsItsOwnFailures) {
    // message() is the error's own text, without the "invalid envelope: " prefix that to_string
    // adds.
    auto message = [](const std::expected<Bytes, crypto::Error>& r) { return r ? std::string("ok") : r.error().message(); };
    EXPECT_EQ(message(mervel::extract_authentication(from_hex("ff"))), "failed to decode CBOR: unexpected break code at byte 0");
    EXPECT_EQ(message(mervel::replace_authentication(from_hex("ff"), {})), "failed to decode CBOR: unexpected break code at byte 0");
    EXPECT_EQ(message(mervel::replace_authentication(from_hex("c180"), {})), "top-level CBOR item is not a map");
    // a1 03 41 announces a one-byte string that is absent, so decoding ends at byte 3 before key 2
    // is sought.
    EXPECT_EQ(message(mervel::replace_authentication(from_hex("a10341"), {})), "failed to decode CBOR: unexpected end of input at byte 3");
    EXPECT_EQ(message(mervel::replace_authentication(from_hex("a10301"), {})), "missing suit-authentication-wrapper (key 2)");
    EXPECT_EQ(message(mervel::digest_from_authentication(from_hex("a0"))), "SUIT_Authentication is not an array");
    // 5f opens an indefinite byte string that never ends.
    EXPECT_EQ(message(mervel::append_authentication_block(from_hex("5f"), from_hex("40"))),
              "failed to decode SUIT_Authentication: unexpected end of input at byte 1");
    // The wrapper is checked before the block is looked at.
    EXPECT_EQ(message(mervel::append_authentication_block(from_hex("a0"), from_hex("ff"))), "SUIT_Authentication is not an array");
    EXPECT_EQ(message(mervel::append_authentication_block(from_hex("80"), from_hex("ff"))),
              "failed to decode authentication block: unexpected break code at byte 0");
    EXPECT_EQ(message(mervel::append_authentication_block(from_hex("80"), {})),
              "failed to decode authentication block: unexpected end of input at byte 0");
    // A block 255 arrays deep fits into the wrapper; one 256 deep decodes, but the wrapper around it
    // would nest 257 levels and is not written.
    const Bytes wrapper = cat({{0x81}, Bytes(254, 0x81), {0x80}});  // 256 levels
    // The 256-level wrapper itself decodes.
    ASSERT_TRUE(mervel::cbor::decode_first(wrapper).has_value());
    // The block is appended inside the outermost array, one level down: 255 levels plus that one
    // makes 256 and passes, 256 plus one makes 257 and fails when the wrapper is encoded.
    EXPECT_EQ(message(mervel::append_authentication_block(wrapper, cat({Bytes(255, 0x81), {0x00}}))), "ok");
    EXPECT_EQ(message(mervel::append_authentication_block(wrapper, cat({Bytes(256, 0x81), {0x00}}))),
              "failed to encode SUIT_Authentication: nesting deeper than 256 arrays, maps and tags");
}

}  // namespace
