// Public keys for verification: every public key of the test vectors, the public half of every
// private key the signing path accepts (equal to the paired public key and to RFC 6979's U), and the
// texts that are refused, each with its message.
#include "crypto/public_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
using crypto::Curve;
using crypto::PublicKey;

namespace {

using namespace signing_test;

// Directory of the PEM key vectors, shared by every loader in this file.
const std::string keys_dir = vectors + "/pem-keys/";

// The key file's PEM block with 64-character lines (the OpenSSL files have 76), which the strict
// reader requires.
std::string key_text(const std::string& file) {
    const std::string text = read_file(keys_dir + file);
    // Adding 11 skips `"-----BEGIN "`. The label then runs up to the next `-----`, and the key is
    // rebuilt from that label and the decoded body.
    const auto begin = text.find("-----BEGIN ") + 11;
    return pem(text.substr(begin, text.find("-----", begin) - begin), pem_body(text));
}

// Loads a public key from the normalized PEM, and records the file name and error text when
// loading fails.
PublicKey load(const std::string& file) {
    auto key = PublicKey::from_pem(key_text(file));
    EXPECT_TRUE(key.has_value()) << file << ": " << (key ? "" : key.error().to_string());
    return std::move(*key);
}

// The public point of the RFC 6979 test key on `curve` ("P-256", "P-384"): 04 || Ux || Uy.
Bytes rfc6979_point(const std::string& curve) {
    const auto document = nlohmann::json::parse(read_file(vectors + "/rfc6979/rfc6979_ecdsa_p256_p384.json"));
    for (const auto& entry : document["curves"]) {
        if (entry["curve"] == curve)
            return cat({{0x04}, from_hex(entry["Ux"].get<std::string>()), from_hex(entry["Uy"].get<std::string>())});
    }
    ADD_FAILURE() << curve;
    return {};
}

// Copies the key's point into Bytes, so it can be compared with the signer's point and
// hex-encoded.
Bytes point_of(const PublicKey& key) { return Bytes(key.point().begin(), key.point().end()); }

TEST(PublicKeyPem, PairedPublicAndPrivateKeysGiveTheSamePoint) {
    struct Pair {
        const char* public_file;
        const char* private_file;
        Curve curve;
    };
    // The pairs cover SEC1 private keys, and PKCS#8 keys with and without the embedded public key.
    // Without it, the public half has to be computed from the private scalar.
    const Pair pairs[] = {
        {"p256-public.suit-manifest-draft.pem", "p256-pkcs8-with-pub.suit-manifest-draft.pem", Curve::P256},
        {"p256-public.mbedtls-ec_256_pub.pem", "p256-sec1.mbedtls-ec_256_prv.pem", Curve::P256},
        {"p256-public.node-ec_p256_public.pem", "p256-pkcs8-with-pub.node-ec_p256_private.pem", Curve::P256},
        {"p256-public.openssl-rfc6979-A.2.5.pem", "p256-pkcs8-no-pub.openssl-rfc6979-A.2.5.pem", Curve::P256},
        {"p384-public.mbedtls-ec_384_pub.pem", "p384-sec1.mbedtls-ec_384_prv.pem", Curve::P384},
        {"p384-public.node-ec_p384_public.pem", "p384-pkcs8-with-pub.node-ec_p384_private.pem", Curve::P384},
        {"p384-public.openssl-rfc6979-A.2.6.pem", "p384-pkcs8-no-pub.openssl-rfc6979-A.2.6.pem", Curve::P384},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.private_file);
        const PublicKey from_public = load(pair.public_file);
        const PublicKey from_private = load(pair.private_file);
        EXPECT_EQ(from_public.curve(), pair.curve);
        EXPECT_EQ(from_public, from_private);
        // Uncompressed points: 1 + 2 × 32 = 65 bytes on P-256, and 1 + 2 × 48 = 97 on P-384.
        EXPECT_EQ(from_public.point().size(), pair.curve == Curve::P256 ? 65u : 97u);
        // The public half is the signer's own d×G.
        const auto signer = cose::KeySigner::from_pem(key_text(pair.private_file));
        ASSERT_TRUE(signer.has_value());
        EXPECT_EQ(signer->key().public_point(), point_of(from_public));
    }
    // The OpenSSL files for the RFC 6979 keys must carry the RFC's own U, read from the JSON
    // vectors.
    EXPECT_EQ(to_hex(point_of(load("p256-public.openssl-rfc6979-A.2.5.pem"))), to_hex(rfc6979_point("P-256")));
    EXPECT_EQ(to_hex(point_of(load("p384-public.openssl-rfc6979-A.2.6.pem"))), to_hex(rfc6979_point("P-384")));
}

// A SubjectPublicKeyInfo around `point` with the given algorithm and parameter OIDs.
std::string spki(const Bytes& point, const Bytes& curve_oid = oid::prime256v1,
                 const Bytes& algorithm_oid = oid::ec_public_key, const Bytes& trailer = {}) {
    return pem("PUBLIC KEY", tlv(0x30, cat({tlv(0x30, cat({algorithm_oid, curve_oid})), bit_string(point), trailer})));
}

TEST(PublicKeyPem, CompressedPointsAreReadAndOffCurvePointsRefused) {
    const PublicKey key = load("p256-public.suit-manifest-draft.pem");
    const Bytes point = point_of(key);
    // The x-coordinate is bytes 1 to 32 of the uncompressed P-256 point, after the prefix byte.
    const Bytes x(point.begin() + 1, point.begin() + 33);
    // The compressed prefix carries y's parity: 02 for even y, 03 for odd.
    const std::uint8_t parity = point.back() & 1 ? 0x03 : 0x02;

    // The compressed point must be decompressed to the same key as the uncompressed file.
    auto compressed = PublicKey::from_pem(spki(cat({{parity}, x})));
    ASSERT_TRUE(compressed.has_value());
    EXPECT_EQ(*compressed, key);

    // Flipping y's low bit changes y by one, and the test expects the result to fail the
    // curve-equation check rather than the encoding check.
    Bytes off_curve = point;
    off_curve.back() ^= 0x01;
    EXPECT_EQ(PublicKey::from_pem(spki(off_curve)).error().to_string(),
              "invalid key: public key point is not on the curve");
    // The x-coordinate of P-256's point with the other parity is on the curve too: a different key.
    auto other = PublicKey::from_pem(spki(cat({{static_cast<std::uint8_t>(parity ^ 1)}, x})));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, key);
}

TEST(PublicKeyPem, RefusedTextsAndTheirMessages) {
    const Bytes point = point_of(load("p256-public.suit-manifest-draft.pem"));
    // The single message for any text that is not strict PEM with one of the accepted labels.
    // Several differently broken inputs share it.
    const std::string unreadable =
        "invalid key: expected a P-256 or P-384 key in strict PEM (PUBLIC KEY, PRIVATE KEY or EC PRIVATE KEY)";
    const Bytes secp521r1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
    // 32 bytes of 0xff exceed P-256's field prime, so this x has no point and must be refused as
    // off the curve.
    const Bytes field_p = Bytes(32, 0xff);
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Each case breaks one layer: PEM framing and labels, the algorithm OID, the curve parameters,
    // the point encoding, or the DER shape. The expected message shows which check refuses it.
    const Case cases[] = {
        {"empty text", "", unreadable},
        {"RSA algorithm", spki(point, {0x05, 0x00}, oid::rsa_encryption),
         "invalid key: public key algorithm is not id-ecPublicKey"},
        {"P-521 curve", spki(point, secp521r1), "invalid key: public key curve is not P-256 or P-384"},
        {"explicit parameters", spki(point, tlv(0x30, {0x02, 0x01, 0x01})),
         "invalid key: public key curve is not P-256 or P-384"},
        {"P-256 point under the P-384 curve", spki(point, oid::secp384r1),
         "invalid key: public key point is not a SEC1 point of its curve"},
        {"point at infinity", spki({0x00}), "invalid key: public key point is not a SEC1 point of its curve"},
        {"hybrid point form", spki(cat({{0x06}, Bytes(point.begin() + 1, point.end())})),
         "invalid key: public key point is not a SEC1 point of its curve"},
        {"x outside the field", spki(cat({{0x02}, field_p})), "invalid key: public key point is not on the curve"},
        {"unused bits in the bit string",
         pem("PUBLIC KEY", tlv(0x30, cat({tlv(0x30, cat({oid::ec_public_key, oid::prime256v1})),
                                          tlv(0x03, cat({{0x01}, point}))}))),
         "invalid key: public key point is not a SEC1 point of its curve"},
        {"extra element", spki(point, oid::prime256v1, oid::ec_public_key, {0x05, 0x00}),
         "invalid key: PUBLIC KEY is not a DER SubjectPublicKeyInfo"},
        {"trailing bytes after the DER", pem("PUBLIC KEY", cat({pem_body(spki(point)), {0x00}})),
         "invalid key: PUBLIC KEY is not a DER SubjectPublicKeyInfo"},
        {"76-character lines", pem("PUBLIC KEY", pem_body(spki(point)), 76), unreadable},
        {"second block after the key", spki(point) + spki(point), unreadable},
        {"certificate label", pem("CERTIFICATE", pem_body(spki(point))), unreadable},
        {"private key with 76-character lines", read_file(keys_dir + "p256-pkcs8-inner-params.mbedtls-ec_prv.pk8param.pem"),
         unreadable},
    };
    // Every text must be refused, and the error's text must match exactly.
    for (const Case& c : cases) {
        auto key = PublicKey::from_pem(c.text);
        ASSERT_FALSE(key.has_value()) << c.name;
        EXPECT_EQ(key.error().to_string(), c.message) << c.name;
    }
}

}  // namespace
