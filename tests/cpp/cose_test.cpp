// COSE_Sign1 blocks: the Sig_structure bytes, the block layout for both curves, and the cose-wg
// ES256 examples, which are RFC 6979 deterministic and so are reproduced exactly.
#include "cose/sign1.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace cbor = mervel::cbor;
using crypto::Curve;

namespace {

using namespace signing_test;

const Bytes es256_header = {0xa1, 0x01, 0x26};
const Bytes es384_header = {0xa1, 0x01, 0x38, 0x22};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

cose::KeySigner load(const std::string& file) {
    auto signer = cose::KeySigner::from_pem(read_file(vectors + "/pem-keys/" + file));
    if (!signer) throw std::runtime_error(file + ": the key does not load: " + signer.error().to_string());
    return std::move(*signer);
}

TEST(SigStructure, IsTheContextTheProtectedHeaderAnEmptyAadAndThePayload) {
    const Bytes prefix256 = cat({{0x84, 0x6a}, text_bytes("Signature1"), {0x43}, es256_header, {0x40}});
    const Bytes prefix384 = cat({{0x84, 0x6a}, text_bytes("Signature1"), {0x44}, es384_header, {0x40}});
    const Bytes digest = cat({{0x82, 0x2f, 0x58, 0x20}, Bytes(32, 0x5a)});
    struct Case {
        Bytes header, payload, expected;
    };
    const std::vector<Case> cases = {
        {es256_header, digest, cat({prefix256, {0x58, 0x24}, digest})},
        {es384_header, digest, cat({prefix384, {0x58, 0x24}, digest})},
        {es256_header, {}, cat({prefix256, {0x40}})},
        {es256_header, Bytes(23, 7), cat({prefix256, {0x57}, Bytes(23, 7)})},
        {es256_header, Bytes(24, 7), cat({prefix256, {0x58, 0x18}, Bytes(24, 7)})},
        {es256_header, Bytes(255, 7), cat({prefix256, {0x58, 0xff}, Bytes(255, 7)})},
        {es256_header, Bytes(256, 7), cat({prefix256, {0x59, 0x01, 0x00}, Bytes(256, 7)})},
        {{}, {1}, cat({{0x84, 0x6a}, text_bytes("Signature1"), {0x40, 0x40, 0x41, 0x01}})},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(cose::sig_structure(c.header, c.payload)), to_hex(c.expected));
    EXPECT_EQ(cose::sig_structure(es256_header, digest).size(), 55u);
    EXPECT_EQ(cose::sig_structure(es384_header, digest).size(), 56u);
    const auto empty = to_hex(cose::sig_structure(es256_header, {}));
    EXPECT_EQ(empty.substr(empty.size() - 4), "4040");  // external_aad and the empty payload
}

TEST(SignDigest, BlockLayoutForBothCurves) {
    struct Case {
        std::string key_file;
        Bytes prefix;
        std::size_t length;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {"p256-pkcs8-with-pub.suit-manifest-draft.pem", from_hex("584ad28443a10126a0f65840"), 76, es256_header},
        {"p384-pkcs8-with-pub.node-ec_p384_private.pem", from_hex("586bd28444a1013822a0f65860"), 109, es384_header},
    };
    const Bytes digest = cat({{0x82, 0x2f, 0x58, 0x20}, Bytes(32, 0xc3)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_file);
        const auto signer = load(c.key_file);
        for (const Bytes& payload : {digest, Bytes{}, Bytes(300, 1)}) {
            auto block = signing_test::sign_digest(payload, signer);
            ASSERT_TRUE(block.has_value());
            ASSERT_EQ(block->size(), c.length);
            EXPECT_EQ(Bytes(block->begin(), block->begin() + static_cast<long>(c.prefix.size())), c.prefix);
            // The signature is r || s over the Sig_structure of the same protected bytes.
            const Bytes signature(block->begin() + static_cast<long>(c.prefix.size()), block->end());
            EXPECT_EQ(signature, signer.sign(cose::sig_structure(c.header, payload)));
            // Same key and payload: the same block.
            EXPECT_EQ(*signing_test::sign_digest(payload, signer), *block);
            // The block is a bstr holding the tag-18 COSE_Sign1 [protected, {}, null, signature].
            auto outer = cbor::decode_first(*block);
            ASSERT_TRUE(outer.has_value());
            EXPECT_EQ(outer->consumed, block->size());
            auto inner = cbor::decode_first(outer->item.get_if<cbor::ByteString>()->bytes);
            ASSERT_TRUE(inner.has_value());
            const auto expected = cbor::tag(18, cbor::array({cbor::bytes(c.header), cbor::map({}), cbor::null(), cbor::bytes(signature)}));
            EXPECT_EQ(inner->item, expected);
        }
    }
}

// A Signer for the JWK of a cose-wg example (SEC1 with the JWK's public point, which is checked).
cose::KeySigner jwk_signer(const nlohmann::json& key) {
    const bool p256 = key["crv"] == "P-256";
    const Bytes d = unbase64(key["d"].get<std::string>());
    const Bytes point = cat({{0x04}, unbase64(key["x"].get<std::string>()), unbase64(key["y"].get<std::string>())});
    auto signer = cose::KeySigner::from_pem(pem("EC PRIVATE KEY", sec1(d, {}, point)), p256 ? Curve::P256 : Curve::P384);
    EXPECT_TRUE(signer.has_value());
    return std::move(*signer);
}

// The last element of the published COSE_Sign1 (tagged or not): the signature.
Bytes published_signature(const nlohmann::json& example) {
    auto decoded = cbor::decode_first(from_hex(example["output"]["cbor"].get<std::string>()));
    EXPECT_TRUE(decoded.has_value());
    const cbor::Item* item = &decoded->item;
    if (const auto* tag = item->get_if<cbor::Tag>()) item = tag->content.get();
    return item->get_if<cbor::Array>()->items.back().get_if<cbor::ByteString>()->bytes;
}

TEST(CoseWgExamples, Es256SignaturesAreReproducedExactly) {
    for (const std::string file : {"RFC8152_Appendix_C_2_1", "ecdsa-examples_ecdsa-sig-01", "sign1-tests_sign-pass-01",
                                   "sign1-tests_sign-pass-02", "sign1-tests_sign-pass-03"}) {
        SCOPED_TRACE(file);
        const auto example = nlohmann::json::parse(read_file(vectors + "/cose-sign1/pass/" + file + ".json"));
        const auto signer = jwk_signer(example["input"]["sign0"]["key"]);
        const Bytes to_be_signed = from_hex(example["intermediates"]["ToBeSign_hex"].get<std::string>());
        const Bytes signature = published_signature(example);
        EXPECT_EQ(to_hex(*signer.sign(to_be_signed)), to_hex(signature));

        // Where the example has our protected header and no external data, sign_digest over its
        // payload yields our block around the very same signature.
        const auto& input = example["input"]["sign0"];
        if (input.contains("protected") && input["protected"] == nlohmann::json{{"alg", "ES256"}} && !input.contains("external")) {
            const Bytes payload = text_bytes(example["input"]["plaintext"].get<std::string>());
            EXPECT_EQ(cose::sig_structure(es256_header, payload), to_be_signed);
            auto block = signing_test::sign_digest(payload, signer);
            ASSERT_TRUE(block.has_value());
            EXPECT_EQ(to_hex(*block), "584ad28443a10126a0f65840" + to_hex(signature));
        }
    }
}

TEST(CoseWgExamples, Es384ExampleUsesANonStandardNonceSoOnlyTheStructureMatches) {
    // ecdsa-sig-02 derived k with HMAC-SHA-256; RFC 6979 uses HMAC-SHA-384 for ES384. Its
    // Sig_structure is ours; its signature is not (verification is left to the Python peer test).
    // The expected r || s below is the collector's independent RFC 6979 computation (vectors README).
    const auto example = nlohmann::json::parse(read_file(vectors + "/cose-sign1/pass/ecdsa-examples_ecdsa-sig-02.json"));
    const auto signer = jwk_signer(example["input"]["sign0"]["key"]);
    const Bytes payload = text_bytes(example["input"]["plaintext"].get<std::string>());
    const Bytes to_be_signed = from_hex(example["intermediates"]["ToBeSign_hex"].get<std::string>());
    EXPECT_EQ(cose::sig_structure(es384_header, payload), to_be_signed);
    const auto ours = *signer.sign(to_be_signed);
    EXPECT_NE(ours, published_signature(example));
    EXPECT_EQ(to_hex(ours),
              "722d7b20264e6662e26e17d517c6fd39298be3d7b7b10d529fb0e8baf5249ae560ebe399c8100f12c3e0daf13b4fc3a9"
              "737eb9015e99928211f847d71c3c6949ed07a81335915b4f7cbbc004a82b552da53a6cd7dd1a575afc8e7d7006bf3cc1");
}

}  // namespace
