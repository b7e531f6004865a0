// Verification: COSE_Sign1 against the cose-wg examples (detached), envelopes that mervel signs
// (both curves) and the SUIT draft's signed examples, every single-bit change of a signed envelope,
// and a table of envelopes broken in one place each, with the report's exact lines and verdict.
#include "inspect/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/sign1.hpp"
#include "envelope/envelope.hpp"
#include "crypto/sha2.hpp"
#include "cose/verify.hpp"
#include "envelope/envelope.hpp"
#include "suit/parse.hpp"
#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace cbor = mervel::cbor;
namespace inspect = mervel::inspect;
using crypto::Curve;
using crypto::PublicKey;
using Outcome = cose::Sign1Check::Outcome;

namespace {

using namespace signing_test;

// Directories of the PEM key vectors and of the SUIT draft's example envelopes.
const std::string keys_dir = vectors + "/pem-keys/";
const std::string suit_examples = vectors + "/suit-examples/draft-ietf-suit-manifest-37/";

// Throws instead of expecting. GoogleTest reports an exception as a failure of the test that hit
// it, and this also works in the fixture's member initializers, which cannot use ASSERT.
PublicKey public_key(const std::string& path) {
    auto key = PublicKey::from_pem(read_file(path));
    if (!key) throw std::runtime_error(path + ": the public key does not load");
    return std::move(*key);
}

// Like `public_key`, but for a signing key, and the error text goes into the exception message.
cose::KeySigner signer(const std::string& path) {
    auto loaded = cose::KeySigner::from_pem(read_file(path));
    if (!loaded) throw std::runtime_error(path + ": the key does not load: " + loaded.error().to_string());
    return std::move(*loaded);
}

Bytes to_cbor(const cbor::Item& item) { return *cbor::encode(item); }
// The CBOR byte-string encoding of `content`, head included. This is the form that is hashed and
// spliced into hand-built envelopes.
Bytes bstr(const Bytes& content) { return to_cbor(cbor::bytes(content)); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ends every line with a newline, so the expected report texts end with one as well.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// ---- COSE_Sign1 -------------------------------------------------------------------------------

// The example's COSE_Sign1 with its payload taken out (nil), and that payload.
struct Detached {
    Bytes message;
    Bytes payload;
};
// Decodes the example's COSE_Sign1 and accepts it tagged or bare. It saves array item 2 (the
// payload) as raw bytes before replacing that item with null, then encodes the result as the
// message to verify with a detached payload.
Detached detach(const nlohmann::json& example) {
    auto decoded = cbor::decode_first(from_hex(example["output"]["cbor"].get<std::string>()));
    EXPECT_TRUE(decoded.has_value());
    cbor::Item* item = &decoded->item;
    if (auto* tag = item->get_if<cbor::Tag>()) item = tag->content.get();
    auto& items = item->get_if<cbor::Array>()->items;
    Detached out{{}, items[2].get_if<cbor::ByteString>()->bytes};
    items[2] = cbor::null();
    out.message = to_cbor(decoded->item);
    return out;
}

PublicKey jwk_key(const nlohmann::json& jwk) {
    // Any curve name other than P-256 is taken as P-384. The x and y coordinates are decoded from
    // the JWK and joined behind 04 to form an uncompressed point.
    const Curve curve = jwk["crv"] == "P-256" ? Curve::P256 : Curve::P384;
    auto key = PublicKey::from_point(curve, cat({{0x04}, unbase64(jwk["x"].get<std::string>()),
                                                 unbase64(jwk["y"].get<std::string>())}));
    EXPECT_TRUE(key.has_value());
    return std::move(*key);
}

nlohmann::json example(const std::string& name) {
    return nlohmann::json::parse(read_file(vectors + "/cose-sign1/" + name + ".json"));
}

// Outcome has three values. Verified means a key checked the signature. Failed means the structure
// or the signature is wrong. Unverified means nothing could be checked, as with an unsupported
// algorithm. `algorithm` is empty when the protected header has none, and a text label keeps its
// quotes.
TEST(VerifySign1, CoseWgExamplesDetached) {
    struct Case {
        const char* file;
        Outcome outcome;
        const char* algorithm;
        const char* reason;
    };
    const Case cases[] = {
        {"pass/RFC8152_Appendix_C_2_1", Outcome::Verified, "ES256", ""},
        {"pass/ecdsa-examples_ecdsa-sig-01", Outcome::Verified, "ES256", ""},
        {"pass/sign1-tests_sign-pass-03", Outcome::Verified, "ES256", ""},
        {"pass/ecdsa-examples_ecdsa-sig-02", Outcome::Verified, "ES384", ""},
        // External data is not part of a SUIT signature: the Sig_structure here has none.
        {"pass/sign1-tests_sign-pass-02", Outcome::Failed, "ES256", "signature does not verify with any given P-256 key"},
        // The algorithm only in the unprotected header (and h'a0' signed as h'').
        {"pass/sign1-tests_sign-pass-01", Outcome::Failed, "", "no algorithm in the protected header"},
        {"fail/sign1-tests_sign-fail-01", Outcome::Failed, "", "COSE_Sign1 has tag 998, expected 18"},
        {"fail/sign1-tests_sign-fail-02", Outcome::Failed, "ES256", "signature does not verify with any given P-256 key"},
        {"fail/sign1-tests_sign-fail-03", Outcome::Unverified, "-999", "algorithm -999 is not supported"},
        {"fail/sign1-tests_sign-fail-04", Outcome::Unverified, "\"unknown\"", "algorithm \"unknown\" is not supported"},
        {"fail/sign1-tests_sign-fail-06", Outcome::Failed, "ES256", "signature does not verify with any given P-256 key"},
        {"fail/sign1-tests_sign-fail-07", Outcome::Failed, "ES256", "signature does not verify with any given P-256 key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto json = example(c.file);
        const auto detached = detach(json);
        const std::vector<PublicKey> keys = {jwk_key(json["input"]["sign0"]["key"])};
        const auto check = cose::verify_sign1(detached.message, detached.payload, keys);
        EXPECT_EQ(check.outcome, c.outcome);
        EXPECT_EQ(check.algorithm, c.algorithm);
        EXPECT_EQ(check.reason, c.reason);
        // A key index is reported only when the outcome is Verified.
        EXPECT_EQ(check.key.has_value(), c.outcome == Outcome::Verified);
    }
}

// Keys are filtered by the algorithm's curve before any is tried. The returned index is zero-based
// into the given list.
TEST(VerifySign1, KeysAreChosenByTheAlgorithmsCurve) {
    const auto json = example("pass/RFC8152_Appendix_C_2_1");
    const auto detached = detach(json);
    const PublicKey right = jwk_key(json["input"]["sign0"]["key"]);
    const PublicKey other_p256 = public_key(keys_dir + "p256-public.node-ec_p256_public.pem");
    const PublicKey p384 = public_key(keys_dir + "p384-public.node-ec_p384_public.pem");

    // The P-384 key is skipped, the other P-256 key fails and the matching one verifies. The
    // result is index 2, the third entry.
    auto check = cose::verify_sign1(detached.message, detached.payload, std::vector{p384, other_p256, right});
    EXPECT_EQ(check.outcome, Outcome::Verified);
    EXPECT_EQ(check.key, 2u);

    // With no key of the right curve the result is Unverified rather than Failed. An empty key
    // list gets the same reason.
    check = cose::verify_sign1(detached.message, detached.payload, std::vector{p384});
    EXPECT_EQ(check.outcome, Outcome::Unverified);
    EXPECT_EQ(check.reason, "no P-256 public key given");

    check = cose::verify_sign1(detached.message, detached.payload, std::vector<PublicKey>{});
    EXPECT_EQ(check.reason, "no P-256 public key given");

    // A P-256 key that does not match counts as a failed signature, not as a missing key.
    check = cose::verify_sign1(detached.message, detached.payload, std::vector{other_p256});
    EXPECT_EQ(check.outcome, Outcome::Failed);
    EXPECT_EQ(check.reason, "signature does not verify with any given P-256 key");
}

// A COSE_Sign1 from its four items, tagged.
Bytes sign1(cbor::Item protected_header, cbor::Item unprotected, cbor::Item payload, cbor::Item signature) {
    std::vector<cbor::Item> items;
    items.push_back(std::move(protected_header));
    items.push_back(std::move(unprotected));
    items.push_back(std::move(payload));
    items.push_back(std::move(signature));
    return to_cbor(cbor::tag(18, cbor::array(std::move(items))));
}

TEST(VerifySign1, MalformedStructuresAndHeaders) {
    const std::vector<PublicKey> keys = {public_key(keys_dir + "p256-public.suit-manifest-draft.pem")};
    // Every case uses the same protected header unless it is itself the item under test.
    const Bytes es256 = {0xa1, 0x01, 0x26};
    // Filler signature. Most cases are refused before the signature is checked, so its value
    // matters only in the cases that reach verification.
    const Bytes signature(64, 0x11);
    const auto sig = [&] { return cbor::bytes(signature); };
    const auto header = [](std::vector<cbor::MapEntry> entries) { return cbor::map(std::move(entries)); };
    struct Case {
        const char* name;
        Bytes message;
        Outcome outcome;
        const char* reason;
    };
    Bytes undefined_payload = sign1(cbor::bytes(es256), header({}), cbor::null(), sig());
    undefined_payload[7] = 0xf7;  // d2 84 43 a1 01 26 a0 f6: the generic decoder reads f7 as null too
    // The reasons show the order of the checks: decoding and trailing bytes, array shape,
    // protected and unprotected header types, a header label repeated across both headers, nil
    // payload, signature type, presence and support of the algorithm, crit, signature length, and
    // finally the curve check. Only an unsupported algorithm or crit leaves a block Unverified.
    const Case cases[] = {
        {"undefined payload", undefined_payload, Outcome::Failed, "payload is not detached (nil)"},
        {"not CBOR", {0x84, 0x43}, Outcome::Failed, "failed to decode COSE_Sign1: unexpected end of input at byte 2"},
        {"trailing byte", cat({sign1(cbor::bytes(es256), header({}), cbor::null(), sig()), {0x00}}), Outcome::Failed,
         "1 bytes follow the COSE_Sign1"},
        {"three items", to_cbor(cbor::tag(18, cbor::array({cbor::bytes(es256), header({}), cbor::null()}))),
         Outcome::Failed, "COSE_Sign1 is not an array of 4 items"},
        {"protected as a map", sign1(header({}), header({}), cbor::null(), sig()), Outcome::Failed,
         "protected header is not a bstr"},
        {"protected not CBOR", sign1(cbor::bytes(Bytes{0xa1, 0x01}), header({}), cbor::null(), sig()), Outcome::Failed,
         "failed to decode protected header: unexpected end of input at byte 2"},
        {"protected with trailing bytes", sign1(cbor::bytes(Bytes{0xa1, 0x01, 0x26, 0x00}), header({}), cbor::null(), sig()),
         Outcome::Failed, "1 bytes follow the protected header"},
        {"protected an array", sign1(cbor::bytes(Bytes{0x80}), header({}), cbor::null(), sig()), Outcome::Failed,
         "protected header is not a map"},
        {"unprotected a bstr", sign1(cbor::bytes(es256), cbor::bytes({}), cbor::null(), sig()), Outcome::Failed,
         "unprotected header is not a map"},
        {"alg in both headers", sign1(cbor::bytes(es256), header({{cbor::integer(1), cbor::integer(-7)}}), cbor::null(), sig()),
         Outcome::Failed, "header label 1 appears more than once"},
        {"kid twice", sign1(cbor::bytes(es256), header({{cbor::integer(4), cbor::bytes({})}, {cbor::integer(4), cbor::bytes({})}}),
                            cbor::null(), sig()),
         Outcome::Failed, "header label 4 appears more than once"},
        {"attached payload", sign1(cbor::bytes(es256), header({}), cbor::bytes({}), sig()), Outcome::Failed,
         "payload is not detached (nil)"},
        {"signature a text", sign1(cbor::bytes(es256), header({}), cbor::null(), cbor::text("x")), Outcome::Failed,
         "signature is not a bstr"},
        {"empty protected header", sign1(cbor::bytes({}), header({{cbor::integer(1), cbor::integer(-7)}}), cbor::null(), sig()),
         Outcome::Failed, "no algorithm in the protected header"},
        {"EdDSA", sign1(cbor::bytes(Bytes{0xa1, 0x01, 0x27}), header({}), cbor::null(), sig()), Outcome::Unverified,
         "algorithm -8 is not supported"},
        {"critical header", sign1(cbor::bytes(Bytes{0xa2, 0x01, 0x26, 0x02, 0x81, 0x18, 0x63}), header({}), cbor::null(), sig()),
         Outcome::Unverified, "critical header parameters are not supported"},
        {"short signature", sign1(cbor::bytes(es256), header({}), cbor::null(), cbor::bytes(Bytes(63, 1))), Outcome::Failed,
         "signature is 63 bytes, ES256 needs 64"},
        {"ES384 signature length under ES256", sign1(cbor::bytes(es256), header({}), cbor::null(), cbor::bytes(Bytes(96, 1))),
         Outcome::Failed, "signature is 96 bytes, ES256 needs 64"},
        {"r and s zero", sign1(cbor::bytes(es256), header({}), cbor::null(), cbor::bytes(Bytes(64, 0))), Outcome::Failed,
         "signature does not verify with any given P-256 key"},
        {"r and s all ones (above n)", sign1(cbor::bytes(es256), header({}), cbor::null(), cbor::bytes(Bytes(64, 0xff))),
         Outcome::Failed, "signature does not verify with any given P-256 key"},
    };
    for (const Case& c : cases) {
        // Each case is verified with the detached payload "payload", against one P-256 key.
        const auto check = cose::verify_sign1(c.message, text_bytes("payload"), keys);
        EXPECT_EQ(check.outcome, c.outcome) << c.name;
        EXPECT_EQ(check.reason, c.reason) << c.name;
    }
}

TEST(VerifyEcdsa, SignaturesOfTheSignerVerifyAndChangedOnesDoNot) {
    for (const char* file : {"p256-sec1.mbedtls-ec_256_prv.pem", "p384-sec1.mbedtls-ec_384_prv.pem"}) {
        SCOPED_TRACE(file);
        const auto key = signer(keys_dir + file);
        // Loaded from the private-key file, PublicKey takes its public half, which therefore pairs
        // with the signer.
        const auto verifying = PublicKey::from_pem(read_file(keys_dir + file));
        ASSERT_TRUE(verifying.has_value());
        const Bytes message = text_bytes("sample");
        Bytes signature = *key.sign(message);
        EXPECT_TRUE(crypto::verify_ecdsa(*verifying, message, signature));
        // A changed message, a signature one byte short, and a flipped bit in s must each fail.
        EXPECT_FALSE(crypto::verify_ecdsa(*verifying, text_bytes("samplf"), signature));
        EXPECT_FALSE(crypto::verify_ecdsa(*verifying, message, Bytes(signature.begin(), signature.end() - 1)));
        signature[signature.size() / 2] ^= 0x80;  // the top bit of s
        EXPECT_FALSE(crypto::verify_ecdsa(*verifying, message, signature));
    }
}

// ---- envelopes --------------------------------------------------------------------------------

// A manifest description with a shared sequence, an installation sequence and an image digest.
constexpr std::string_view description = R"({
  "version": 1,
  "sequence-number": 7,
  "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": [{"suit-directive-set-component-index": 0}]},
  "sequence": {"payload-installation": [
    {"suit-directive-override-parameters": {
      "image-digest": {"algorithm": "sha256", "digest": "abababababababababababababababababababababababababababababababab"},
      "image-size": 1024}},
    {"suit-directive-write": 15}]}
})";

// Parses the JSON description and builds its envelope, signed by `with` or left unsigned when
// `with` is null. Any failure is recorded and the result is dereferenced regardless.
Bytes mervel_envelope(const cose::KeySigner* with) {
    auto manifest = mervel::parse(description);
    EXPECT_TRUE(manifest.has_value());
    auto envelope = mervel::build_envelope(std::move(*manifest), with);
    EXPECT_TRUE(envelope.has_value());
    return std::move(*envelope);
}

// Signing keys on both curves, with the public keys from the files paired with them in the
// public-key tests.
class EnvelopeVerification : public ::testing::Test {
protected:
    cose::KeySigner p256 = signer(keys_dir + "p256-sec1.mbedtls-ec_256_prv.pem");
    cose::KeySigner p384 = signer(keys_dir + "p384-sec1.mbedtls-ec_384_prv.pem");
    PublicKey p256_public = public_key(keys_dir + "p256-public.mbedtls-ec_256_pub.pem");
    PublicKey p384_public = public_key(keys_dir + "p384-public.mbedtls-ec_384_pub.pem");
};

TEST_F(EnvelopeVerification, EnvelopesMervelSignsVerifyOnBothCurves) {
    const Bytes signed256 = mervel_envelope(&p256);
    const Bytes signed384 = mervel_envelope(&p384);
    // The report numbers keys from one. `p256_public` is second in the list, so it shows as "key
    // 2", while `verify_sign1`'s index for the same key would be 1.
    auto report = inspect::verify(signed256, std::vector{p384_public, p256_public});
    EXPECT_TRUE(report.ok()) << report.failure();
    EXPECT_EQ(joined(report.lines()), "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 2\n");
    report = inspect::verify(signed384, std::vector{p384_public});
    EXPECT_TRUE(report.ok()) << report.failure();
    EXPECT_EQ(joined(report.lines()), "digest (sha256): verified\nblock 1 (COSE_Sign1, ES384): verified with key 1\n");

    // Signed twice, by both keys: both blocks verify.
    auto twice = mervel::sign_envelope(signed256, p384);
    ASSERT_TRUE(twice.has_value());
    report = inspect::verify(*twice, std::vector{p256_public, p384_public});
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(joined(report.lines()),
              "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n"
              "block 2 (COSE_Sign1, ES384): verified with key 2\n");
    // With the P-384 key only, the ES256 block stays unverified and the ES384 one carries the verdict.
    report = inspect::verify(*twice, std::vector{p384_public});
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.lines()[1], "block 1 (COSE_Sign1, ES256): unverified: no P-256 public key given");

    // The unsigned envelope: the digest matches, but nothing vouches for it.
    report = inspect::verify(mervel_envelope(nullptr), std::vector{p256_public});
    EXPECT_TRUE(report.digest_ok());
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.failure(), "no authentication block");
    // The wrong key of the right curve fails the block.
    report = inspect::verify(signed256, std::vector{public_key(keys_dir + "p256-public.node-ec_p256_public.pem")});
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.failure(), "block 1: signature does not verify with any given P-256 key");
    // With only a P-384 key the ES256 block is unverified, not failed. The failure is therefore
    // the general "no authentication block verified" instead of a "block 1:" reason.
    report = inspect::verify(signed256, std::vector{p384_public});
    EXPECT_EQ(report.failure(), "no authentication block verified");
}

TEST_F(EnvelopeVerification, EverySingleBitFlipIsCaught) {
    // The smallest envelope: the minimal manifest, signed on each curve.
    const Bytes manifest = from_hex("50a30101020103" "49a20281814100044180");
    const auto hash = crypto::sha256(manifest);
    // A hand-encoded SUIT_Digest around the SHA-256 of the wrapped manifest. It has the same
    // prefix as the digest in the worked-example envelope.
    const Bytes digest = cat({{0x82, 0x2f, 0x58, 0x20}, Bytes(hash.begin(), hash.end())});
    // The unsigned envelope built byte by byte, with one digest in the authentication array, so
    // `sign_envelope` adds exactly one block.
    const Bytes unsigned_envelope = cat({{0xd8, 0x6b, 0xa2, 0x02}, bstr(cat({{0x81}, bstr(digest)})), {0x03}, manifest});
    for (const cose::KeySigner* key : {&p256, &p384}) {
        const auto envelope = mervel::sign_envelope(unsigned_envelope, *key);
        ASSERT_TRUE(envelope.has_value());
        const std::vector keys = {p256_public, p384_public};
        ASSERT_TRUE(inspect::verify(*envelope, keys).ok());
        std::size_t envelope_errors = 0, digest_failures = 0, block_failures = 0, unverified = 0;
        // Every bit of the signed envelope is flipped once. For example, bit 13 is flipped by
        // XORing byte 1 with 0x20. Each flipped copy must fail to verify and must come with a
        // reason.
        for (std::size_t bit = 0; bit < envelope->size() * 8; ++bit) {
            Bytes flipped = *envelope;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const auto report = inspect::verify(flipped, keys);
            ASSERT_FALSE(report.ok()) << "bit " << bit;
            ASSERT_FALSE(report.failure().empty()) << "bit " << bit;
            // Failures are sorted by the first check that caught them: an envelope structure
            // error, then a digest mismatch, then a block failure (failure text starting with
            // "block"). Anything left, such as a block made unverifiable, counts as unverified.
            if (report.error) ++envelope_errors;
            else if (!report.digest_ok()) ++digest_failures;
            else if (report.failure().starts_with("block")) ++block_failures;
            else ++unverified;
        }
        // Every kind of failure occurs: structure, digest, signature, and blocks left unverified.
        EXPECT_GT(envelope_errors, 0u);
        EXPECT_GT(digest_failures, 0u);
        EXPECT_GT(block_failures, 0u);
        EXPECT_GT(unverified, 0u);
    }
}

TEST(SuitDraftExamples, SignedExamplesVerifyWithTheDraftsKey) {
    const std::vector keys = {public_key(suit_examples + "signing-key-public.pem")};
    // Each signed example must verify with the draft's key, and its report must have exactly the
    // digest line and one ES256 block.
    for (const char* name : {"example0", "example1", "example2", "example3", "example4", "example5"}) {
        SCOPED_TRACE(name);
        auto report = inspect::verify(from_hex(read_file(suit_examples + name + ".signed.hex")), keys);
        EXPECT_TRUE(report.ok()) << report.failure();
        EXPECT_EQ(joined(report.lines()), "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n");
        // The unsigned form is checked for every example except example2.
        if (std::string(name) != "example2") {
            report = inspect::verify(from_hex(read_file(suit_examples + name + ".unsigned.hex")), keys);
            EXPECT_EQ(report.failure(), "no authentication block");
        }
    }
    // The severed-signed variant of example2 must verify as well.
    auto report = inspect::verify(from_hex(read_file(suit_examples + "example2.severed-signed.hex")), keys);
    EXPECT_TRUE(report.ok()) << report.failure();
    // The private key serves as well: its public half is taken.
    const std::vector from_private = {public_key(suit_examples + "signing-key-private.pem")};
    EXPECT_TRUE(inspect::verify(from_hex(read_file(suit_examples + "example0.signed.hex")), from_private).ok());
}

// ---- envelopes broken in one place --------------------------------------------------------------

// Builds envelopes from their parts; every part can be replaced.
struct Parts {
    // Defaults to tag 107. Reset it to build an untagged map.
    std::optional<std::uint64_t> tag = 107;
    std::optional<cbor::Item> wrapper;  // the key-2 value; by default the bstr of `authentication`
    // The items of the authentication array. They are used only when `wrapper` is unset.
    std::vector<cbor::Item> authentication;
    std::optional<cbor::Item> manifest;  // the key-3 value
    std::vector<cbor::MapEntry> extra;

    // Writes key 2 first, then key 3 if set, then `extra` in order. Entries are pushed without any
    // check, so `extra` can repeat a key.
    Bytes bytes() const {
        std::vector<cbor::MapEntry> entries;
        entries.push_back({cbor::integer(2), wrapper ? *wrapper : cbor::bytes(to_cbor(cbor::array(authentication)))});
        if (manifest) entries.push_back({cbor::integer(3), *manifest});
        for (const auto& entry : extra) entries.push_back(entry);
        cbor::Item map = cbor::map(std::move(entries));
        return to_cbor(tag ? cbor::tag(*tag, std::move(map)) : std::move(map));
    }
};

TEST(BrokenEnvelopes, EachFaultHasItsReason) {
    const cose::KeySigner key = signer(keys_dir + "p256-sec1.mbedtls-ec_256_prv.pem");
    const std::vector keys = {public_key(keys_dir + "p256-public.mbedtls-ec_256_pub.pem")};
    const Bytes manifest_content = from_hex("a30101020103" "49a20281814100044180");
    const Bytes manifest = bstr(manifest_content);
    const auto sha256 = crypto::sha256(manifest);
    const auto sha384 = crypto::sha384(manifest);
    const auto sha512 = crypto::sha512(manifest);
    // Encodes a SUIT_Digest from any algorithm number and any digest bytes, so the algorithm and
    // the length can be mismatched on purpose.
    const auto suit_digest = [](std::int64_t alg, std::span<const std::uint8_t> bytes) {
        return to_cbor(cbor::array({cbor::integer(alg), cbor::bytes(bytes)}));
    };
    const Bytes digest256 = suit_digest(-16, sha256);
    // `sign_digest` returns encoded COSE_Sign1 bytes. They are decoded back into an item so they
    // can sit in the authentication array, and `bytes()` encodes that array again.
    const auto signed_block = [&](const Bytes& digest) { return cbor::decode_first(*signing_test::sign_digest(digest, key))->item; };
    // A valid starting point for each case: the SHA-256 digest with a signature over it, and the
    // manifest. Each case then changes one part.
    const auto parts = [&](const Bytes& digest) {
        Parts p;
        p.authentication = {cbor::bytes(digest), signed_block(digest)};
        p.manifest = cbor::bytes(manifest_content);
        return p;
    };
    // A byte string wrapping the given tag around an empty four-item structure. It is enough for
    // blocks whose tag alone decides how they are handled.
    const auto tagged_block = [](std::uint64_t tag) {
        return cbor::bytes(to_cbor(cbor::tag(tag, cbor::array({cbor::bytes({}), cbor::map({}), cbor::null(), cbor::bytes({})}))));
    };

    struct Case {
        const char* name;
        Bytes envelope;
        const char* lines;
        const char* failure;  // empty: ok
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, Bytes envelope, const char* lines, const char* failure) {
        cases.push_back({name, std::move(envelope), lines, failure});
    };
    add("good", parts(digest256).bytes(),
        "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n", "");
    {
        Parts p = parts(digest256);
        p.tag.reset();
        add("untagged", p.bytes(), "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n", "");
    }
    {
        Parts p = parts(suit_digest(-43, sha384));
        add("sha384 digest", p.bytes(), "digest (sha384): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n", "");
        p = parts(suit_digest(-44, sha512));
        add("sha512 digest", p.bytes(), "digest (sha512): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n", "");
    }
    {
        // The digest covers the manifest bytes as they stand, here with a non-shortest head.
        const Bytes long_head = cat({{0x58, static_cast<std::uint8_t>(manifest_content.size())}, manifest_content});
        const auto hash = crypto::sha256(long_head);
        Parts p = parts(suit_digest(-16, hash));
        Bytes envelope = p.bytes();
        const Bytes short_entry = cat({{0x03}, manifest});
        // Finds key 3 followed by the shortest-head manifest, then swaps in the long-head bytes.
        // `Parts` cannot express this, since its encoder writes the shortest head.
        auto at = std::search(envelope.begin(), envelope.end(), short_entry.begin(), short_entry.end());
        ASSERT_NE(at, envelope.end());
        envelope.erase(at + 1, at + 1 + static_cast<std::ptrdiff_t>(manifest.size()));
        envelope.insert(at + 1, long_head.begin(), long_head.end());
        add("manifest with a two-byte head", envelope,
            "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n", "");
    }
    add("not CBOR", {0xd8, 0x6b, 0xa2}, "envelope: failed: failed to decode envelope: unexpected end of input at byte 3\n",
        "failed to decode envelope: unexpected end of input at byte 3");
    add("trailing byte", cat({parts(digest256).bytes(), {0xf6}}), "envelope: failed: 1 bytes follow envelope\n",
        "1 bytes follow envelope");
    {
        Parts p = parts(digest256);
        p.tag = 108;
        add("tag 108", p.bytes(), "envelope: failed: envelope has tag 108, expected 107 or none\n",
            "envelope has tag 108, expected 107 or none");
    }
    // The inner content is itself tagged 107, so removing the outer tag leaves a tag rather than a
    // map.
    add("tag 107 twice", to_cbor(cbor::tag(107, cbor::decode_first(parts(digest256).bytes())->item)),
        "envelope: failed: envelope is not a map\n", "envelope is not a map");
    add("an array", to_cbor(cbor::array({})), "envelope: failed: envelope is not a map\n", "envelope is not a map");
    {
        Parts p = parts(digest256);
        p.extra.push_back({cbor::integer(3), cbor::bytes(manifest_content)});
        add("key 3 twice", p.bytes(), "envelope: failed: the envelope map has a key more than once\n",
            "the envelope map has a key more than once");
        Bytes bignum_key = parts(digest256).bytes();
        bignum_key[3] = 0xc2;  // key 2 as the bignum 2(h'02')
        bignum_key.insert(bignum_key.begin() + 4, {0x41, 0x02});
        add("key 2 as a bignum", bignum_key, "envelope: failed: the envelope map has a key not in preferred serialization\n",
            "the envelope map has a key not in preferred serialization");
        p = parts(digest256);
        p.manifest.reset();
        add("no manifest", p.bytes(), "envelope: failed: missing suit-manifest (key 3)\n", "missing suit-manifest (key 3)");
        p = parts(digest256);
        p.manifest = cbor::array({});
        add("manifest not a bstr", p.bytes(), "envelope: failed: suit-manifest (key 3) is not a bstr\n",
            "suit-manifest (key 3) is not a bstr");
        p = parts(digest256);
        p.wrapper = cbor::array({});
        add("wrapper not a bstr", p.bytes(), "envelope: failed: suit-authentication-wrapper (key 2) is not a bstr\n",
            "suit-authentication-wrapper (key 2) is not a bstr");
        p = parts(digest256);
        p.wrapper = cbor::bytes(Bytes{0x82, 0x40});
        add("wrapper truncated", p.bytes(),
            "envelope: failed: failed to decode SUIT_Authentication: unexpected end of input at byte 2\n",
            "failed to decode SUIT_Authentication: unexpected end of input at byte 2");
        p = parts(digest256);
        p.wrapper = cbor::bytes(Bytes{0xa0});
        add("wrapper a map", p.bytes(), "envelope: failed: SUIT_Authentication is not an array\n",
            "SUIT_Authentication is not an array");
        p = parts(digest256);
        p.authentication.clear();
        add("wrapper empty", p.bytes(), "envelope: failed: SUIT_Authentication array is empty\n",
            "SUIT_Authentication array is empty");
        p = parts(digest256);
        p.authentication[0] = cbor::array({});
        add("digest not a bstr", p.bytes(), "envelope: failed: SUIT_Authentication[0] is not a bstr\n",
            "SUIT_Authentication[0] is not a bstr");
    }
    {
        Parts p = parts(digest256);
        // Changing the manifest breaks only the digest. The block still verifies, because it signs
        // the digest bytes, not the manifest.
        p.manifest = cbor::bytes(from_hex("a30102020103" "49a20281814100044180"));  // sequence number 2
        add("manifest changed", p.bytes(),
            "digest (sha256): failed: digest does not match the manifest\n"
            "block 1 (COSE_Sign1, ES256): verified with key 1\n",
            "digest: digest does not match the manifest");
        // An unsupported or malformed digest stops none of the block checks. Each block line still
        // follows, and the failure is prefixed "digest: ".
        p = parts(suit_digest(-18, sha256));
        add("shake128 digest", p.bytes(),
            "digest: failed: unsupported digest algorithm -18\nblock 1 (COSE_Sign1, ES256): verified with key 1\n",
            "digest: unsupported digest algorithm -18");
        // 48 bytes under algorithm -16 are refused by length before any hash is compared.
        p = parts(suit_digest(-16, sha384));
        add("48 bytes under sha256", p.bytes(),
            "digest (sha256): failed: digest is 48 bytes, sha256 needs 32\n"
            "block 1 (COSE_Sign1, ES256): verified with key 1\n",
            "digest: digest is 48 bytes, sha256 needs 32");
        p = parts(to_cbor(cbor::array({cbor::integer(-16)})));
        add("digest without bytes", p.bytes(),
            "digest: failed: SUIT_Digest is not an array of an algorithm and a bstr\n"
            "block 1 (COSE_Sign1, ES256): verified with key 1\n",
            "digest: SUIT_Digest is not an array of an algorithm and a bstr");
        p = parts(cat({digest256, {0x00}}));
        add("digest with a trailing byte", p.bytes(),
            "digest: failed: 1 bytes follow SUIT_Digest\nblock 1 (COSE_Sign1, ES256): verified with key 1\n",
            "digest: 1 bytes follow SUIT_Digest");
    }
    {
        // Blocks that cannot be checked are listed as unverified. The report stays ok because the
        // COSE_Sign1 block verified.
        Parts p = parts(digest256);
        p.authentication.push_back(tagged_block(17));
        p.authentication.push_back(tagged_block(98));
        p.authentication.push_back(tagged_block(97));
        add("COSE_Mac0, COSE_Sign and COSE_Mac beside a signature", p.bytes(),
            "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n"
            "block 2 (COSE_Mac0): unverified: COSE_Mac0 is not verified\n"
            "block 3 (COSE_Sign): unverified: COSE_Sign is not verified\n"
            "block 4 (COSE_Mac): unverified: COSE_Mac is not verified\n",
            "");
        p = parts(digest256);
        p.authentication.erase(p.authentication.begin() + 1);
        p.authentication.push_back(tagged_block(17));
        // With the signature removed, only the unverifiable COSE_Mac0 is left, so nothing vouches
        // for the digest.
        add("COSE_Mac0 alone", p.bytes(),
            "digest (sha256): verified\nblock 1 (COSE_Mac0): unverified: COSE_Mac0 is not verified\n",
            "no authentication block verified");
        p = parts(digest256);
        p.authentication.push_back(cbor::integer(1));
        add("block not a bstr", p.bytes(),
            "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n"
            "block 2 (unknown): failed: authentication block is not a bstr\n",
            "block 2: authentication block is not a bstr");
        // Tag 16 is none of the four accepted COSE tags, so the block fails with kind "unknown".
        p = parts(digest256);
        p.authentication.push_back(tagged_block(16));
        add("COSE_Encrypt0 block", p.bytes(),
            "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n"
            "block 2 (unknown): failed: not a tagged COSE_Sign1, COSE_Sign, COSE_Mac0 or COSE_Mac\n",
            "block 2: not a tagged COSE_Sign1, COSE_Sign, COSE_Mac0 or COSE_Mac");
        p = parts(digest256);
        p.authentication.push_back(cbor::bytes(Bytes{0xd2}));
        add("block truncated", p.bytes(),
            "digest (sha256): verified\nblock 1 (COSE_Sign1, ES256): verified with key 1\n"
            "block 2 (unknown): failed: failed to decode authentication block: unexpected end of input at byte 1\n",
            "block 2: failed to decode authentication block: unexpected end of input at byte 1");
        p = parts(digest256);
        // A signature over different digest bytes fails the block, even though the envelope's own
        // digest matches the manifest.
        p.authentication[1] = signed_block(suit_digest(-16, sha384));  // signs another payload
        add("signature over another digest", p.bytes(),
            "digest (sha256): verified\n"
            "block 1 (COSE_Sign1, ES256): failed: signature does not verify with any given P-256 key\n",
            "block 1: signature does not verify with any given P-256 key");
    }

    // For every case, `ok()` holds exactly when `failure()` is empty. The lines and the failure
    // must match exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = inspect::verify(c.envelope, keys);
        EXPECT_EQ(joined(report.lines()), c.lines);
        EXPECT_EQ(report.failure(), c.failure);
        EXPECT_EQ(report.ok(), std::string(c.failure).empty());
    }
}

}  // namespace
