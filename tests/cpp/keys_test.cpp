// Signing keys: RFC 6979 signatures from PEM, the published PEM files, the strict PEM text rules, and
// the DER structures (PKCS#8, SEC1) with their scalar and public-key checks; KeySigner::from_pem's order of curves.
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
using crypto::Curve;

namespace {

using namespace signing_test;
const std::string p256_failure = "failed to parse P-256 PEM key (tried PKCS8 and SEC1): crypto error";
const std::string p384_failure = "failed to parse P-384 PEM key (tried PKCS8 and SEC1): crypto error";

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- RFC 6979 keys and structures -----------------------------------------------------------------

struct CurveVectors {
    Bytes x, ux, uy, q;
    nlohmann::json rows;
};

CurveVectors rfc6979(const std::string& section) {
    const auto doc = nlohmann::json::parse(read_file(vectors + "/rfc6979/rfc6979_ecdsa_p256_p384.json"));
    for (const auto& curve : doc["curves"]) {
        if (curve["section"] != section) continue;
        return {from_hex(curve["x"].get<std::string>()), from_hex(curve["Ux"].get<std::string>()),
                from_hex(curve["Uy"].get<std::string>()), from_hex(curve["q"].get<std::string>()), curve["signatures"]};
    }
    ADD_FAILURE() << section;
    return {};
}

Bytes uncompressed(const CurveVectors& v) { return cat({{0x04}, v.ux, v.uy}); }
Bytes compressed(const CurveVectors& v, bool flip = false) {
    const bool odd = (v.uy.back() & 1) != flip;
    return cat({{static_cast<std::uint8_t>(odd ? 0x03 : 0x02)}, v.ux});
}

// ---- tests ------------------------------------------------------------------------------------------

TEST(Rfc6979, SignaturesFromPemMatchAppendixA25AndA26) {
    struct Case {
        std::string section, hash, pem_file;
        Curve curve;
    };
    const std::vector<Case> cases = {
        {"A.2.5", "SHA-256", "p256-pkcs8-no-pub.openssl-rfc6979-A.2.5.pem", Curve::P256},
        {"A.2.6", "SHA-384", "p384-pkcs8-no-pub.openssl-rfc6979-A.2.6.pem", Curve::P384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        const auto v = rfc6979(c.section);
        // The published file has 76-character lines, which this reader refuses; the same DER in
        // 64-character lines is read. The SEC1 form with the public key gives the same key.
        const std::string published = read_file(vectors + "/pem-keys/" + c.pem_file);
        EXPECT_FALSE(crypto::PrivateKey::from_pem(published, c.curve).has_value());
        const auto params = c.curve == Curve::P256 ? oid::prime256v1 : oid::secp384r1;
        for (const std::string& text : {pem("PRIVATE KEY", pem_body(published)), pem("EC PRIVATE KEY", sec1(v.x, params, uncompressed(v)))}) {
            auto signer = crypto::PrivateKey::from_pem(text, c.curve);
            ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
            EXPECT_EQ(signer->curve(), c.curve);
            EXPECT_EQ(signer->public_point(), uncompressed(v));
            int rows = 0;
            for (const auto& row : v.rows) {
                if (row["hash"] != c.hash) continue;
                const std::string message = row["message"];
                const auto signature = signer->sign(Bytes(message.begin(), message.end()));
                EXPECT_EQ(to_hex(signature), lower(row["r"].get<std::string>() + row["s"].get<std::string>())) << message;
                ++rows;
            }
            EXPECT_EQ(rows, 2);
        }
    }
}

TEST(Rfc6979, HighSIsNotNormalised) {
    // RFC 6979 A.2.5, P-256/SHA-256 "sample": s = F7CB... lies above n/2 and is kept as computed.
    const auto v = rfc6979("A.2.5");
    auto signer = crypto::PrivateKey::from_pem(pem("EC PRIVATE KEY", sec1(v.x, {}, {})), Curve::P256);
    ASSERT_TRUE(signer.has_value());
    const std::string message = "sample";
    const auto signature = signer->sign(Bytes(message.begin(), message.end()));
    const Bytes s(signature.begin() + 32, signature.end());
    Bytes half_n = v.q;  // n >> 1
    for (std::size_t i = half_n.size(); i-- > 0;) {
        half_n[i] = static_cast<std::uint8_t>(half_n[i] >> 1);
        if (i > 0 && (v.q[i - 1] & 1)) half_n[i] |= 0x80;
    }
    EXPECT_GT(s, half_n);
    EXPECT_EQ(to_hex(s), "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
}

TEST(Signer, SameTextGivesEqualSignersAndSignaturesAreDeterministic) {
    const std::string text = read_file(vectors + "/pem-keys/p384-pkcs8-with-pub.node-ec_p384_private.pem");
    auto a = cose::KeySigner::from_pem(text);
    auto b = cose::KeySigner::from_pem(text);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->curve(), Curve::P384);
    EXPECT_EQ(a->key().public_point(), b->key().public_point());
    const Bytes message = {1, 2, 3};
    EXPECT_EQ(a->sign(message), b->sign(message));
    EXPECT_EQ(a->sign(message)->size(), 96u);
    EXPECT_NE(a->sign(message), a->sign(Bytes{1, 2, 4}));
    cose::KeySigner moved = std::move(*a);
    EXPECT_EQ(moved.sign(message), b->sign(message));
}

struct FileCase {
    std::string file;
    std::optional<Curve> curve;  // nullopt: KeySigner::from_pem refuses it
};

TEST(PemFiles, PublishedKeysLoadOrAreRefusedWithTheP384Message) {
    const std::vector<FileCase> cases = {
        {"p256-pkcs8-with-pub.suit-manifest-draft.pem", Curve::P256},
        {"p256-pkcs8-with-pub.mbedtls-ec_256_prv.pk8.pem", Curve::P256},
        {"p256-pkcs8-with-pub.node-ec_p256_private.pem", Curve::P256},
        {"p256-sec1.mbedtls-ec_256_prv.pem", Curve::P256},
        {"p256-sec1.suit-firmware-encryption-draft.pem", Curve::P256},  // CRLF line breaks
        {"p384-pkcs8-with-pub.node-ec_p384_private.pem", Curve::P384},
        {"p384-sec1.mbedtls-ec_384_prv.pem", Curve::P384},
        // 76-character base64 lines
        {"p256-pkcs8-inner-params.mbedtls-ec_prv.pk8param.pem", {}},
        {"p256-pkcs8-no-pub-inner-params.mbedtls-ec_prv.pk8nopubparam.pem", {}},
        {"p256-pkcs8-no-pub.mbedtls-ec_prv.pk8nopub.pem", {}},
        {"p256-pkcs8-no-pub.openssl-rfc6979-A.2.5.pem", {}},
        {"p384-pkcs8-no-pub.openssl-rfc6979-A.2.6.pem", {}},
        // public keys
        {"p256-public.mbedtls-ec_256_pub.pem", {}},
        {"p256-public.node-ec_p256_public.pem", {}},
        {"p256-public.openssl-rfc6979-A.2.5.pem", {}},
        {"p256-public.suit-manifest-draft.pem", {}},
        {"p384-public.mbedtls-ec_384_pub.pem", {}},
        {"p384-public.node-ec_p384_public.pem", {}},
        {"p384-public.openssl-rfc6979-A.2.6.pem", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = read_file(vectors + "/pem-keys/" + c.file);
        auto signer = cose::KeySigner::from_pem(text);
        if (!c.curve) {
            ASSERT_FALSE(signer.has_value());
            EXPECT_EQ(signer.error(), crypto::Error::invalid_key(p384_failure));
            EXPECT_EQ(signer.error().to_string(), "invalid key: " + p384_failure);
            continue;
        }
        ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
        EXPECT_EQ(signer->curve(), *c.curve);
    }
    // The private keys with long lines load once their body is wrapped at 64 characters.
    for (const auto& [file, curve] : std::vector<std::pair<std::string, Curve>>{
             {"p256-pkcs8-inner-params.mbedtls-ec_prv.pk8param.pem", Curve::P256},
             {"p256-pkcs8-no-pub-inner-params.mbedtls-ec_prv.pk8nopubparam.pem", Curve::P256},
             {"p256-pkcs8-no-pub.mbedtls-ec_prv.pk8nopub.pem", Curve::P256},
             {"p384-pkcs8-no-pub.openssl-rfc6979-A.2.6.pem", Curve::P384}}) {
        auto signer = cose::KeySigner::from_pem(pem("PRIVATE KEY", pem_body(read_file(vectors + "/pem-keys/" + file))));
        ASSERT_TRUE(signer.has_value()) << file;
        EXPECT_EQ(signer->curve(), curve) << file;
    }
}

// The PEM text rules, on one P-256 PKCS#8 key (the RFC 6979 A.2.5 key; 67 bytes of DER, so the
// base64 body is a 64-character line and a 28-character one ending in "==").
class PemText : public ::testing::Test {
protected:
    void SetUp() override {
        v = rfc6979("A.2.5");
        der = pkcs8(sec1(v.x, {}, {}));
        good = pem("PRIVATE KEY", der);
    }
    CurveVectors v;
    Bytes der;
    std::string good;
};

TEST_F(PemText, LayoutsThatAreRead) {
    std::string no_break_after_end = good;
    no_break_after_end.pop_back();
    std::string mixed = good;
    mixed.replace(mixed.find('\n'), 1, "\r\n");
    mixed.replace(mixed.rfind('\n', mixed.size() - 2), 1, "\r");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"LF", good},
        {"CRLF", pem("PRIVATE KEY", der, 64, "\r\n")},
        {"CR", pem("PRIVATE KEY", der, 64, "\r")},
        {"mixed line breaks", mixed},
        {"no line break after END", no_break_after_end},
        {"explanatory text before BEGIN", "Key for tests\nsecond line -----BEGIN X-----\n" + good},
        {"text before BEGIN with CRLF", "Key for tests\r\n" + good},
    };
    for (const auto& [name, text] : cases) {
        auto signer = crypto::PrivateKey::from_pem(text, Curve::P256);
        ASSERT_TRUE(signer.has_value()) << name;
        EXPECT_EQ(signer->public_point(), uncompressed(v)) << name;
    }
}

TEST_F(PemText, LayoutsThatAreRefused) {
    const std::string body = base64(der);
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The final quantum "xx==" with one of its unused bits set.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bad_padding = good;
    const auto pad = bad_padding.find("==");
    ASSERT_NE(pad, std::string::npos);
    bad_padding[pad - 1] = alphabet[alphabet.find(bad_padding[pad - 1]) | 1];
    ASSERT_NE(bad_padding, good);
    // The body character at `index` (of the first line) replaced by `to`.
    auto in_body = [&](std::size_t index, std::string_view to) {
        std::string s = good;
        s.replace(good.find('\n') + 1 + index, 1, to);
        return s;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty text", ""},
        {"two line breaks after END", good + "\n"},
        {"CRLF and LF after END", pem("PRIVATE KEY", der, 64, "\r\n") + "\n"},
        {"a blank after END", good + " "},
        {"text after END", good + "trailer\n"},
        {"a second block", good + good},
        {"a parameters block in front", pem("EC PARAMETERS", oid::prime256v1) + good},
        {"BEGIN not at the start of a line", "x" + good},
        {"BEGIN after a lone CR", "Key for tests\r" + good},
        {"65-character lines", pem("PRIVATE KEY", der, 65)},
        {"63-character lines", pem("PRIVATE KEY", der, 63)},
        {"76-character lines", pem("PRIVATE KEY", der, 76)},
        {"a blank line in the body", in_body(64, "\n\n")},
        {"a blank line before END", replaced("\n-----END", "\n\n-----END")},
        {"a header line", replaced("-----\n", "-----\nProc-Type: 4,ENCRYPTED\n\n")},
        {"a space in a line", in_body(10, " ")},
        {"trailing blank on BEGIN", replaced("KEY-----\n", "KEY----- \n")},
        {"label of another form", replaced("BEGIN PRIVATE KEY", "BEGIN ENCRYPTED PRIVATE KEY")},
        {"lower-case label", replaced("BEGIN PRIVATE KEY", "BEGIN private key")},
        {"END label differs", replaced("END PRIVATE KEY", "END EC PRIVATE KEY")},
        {"no END line", good.substr(0, good.find("-----END"))},
        {"no body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"},
        {"padding removed", replaced("==", "")},
        {"unused bits set", bad_padding},
        {"URL-safe alphabet", in_body(5, "-")},
        {"URL-safe alphabet", in_body(5, "_")},
        {"a character outside the alphabet", in_body(3, "*")},
        {"padding inside the body", in_body(4, "=")},
    };
    for (const auto& [name, text] : cases) {
        auto signer = crypto::PrivateKey::from_pem(text, Curve::P256);
        ASSERT_FALSE(signer.has_value()) << name;
        EXPECT_EQ(signer.error(), crypto::Error::invalid_key(p256_failure)) << name;
        auto loaded = cose::KeySigner::from_pem(text);
        ASSERT_FALSE(loaded.has_value()) << name;
        EXPECT_EQ(loaded.error().to_string(), "invalid key: " + p384_failure) << name;
    }
}

struct DerCase {
    std::string name;
    std::string label;
    Bytes der;
    std::optional<Curve> curve;  // what KeySigner::from_pem yields; nullopt: refused
};

TEST(KeyStructures, Sec1AndPkcs8AreCheckedForTheAttemptsCurve) {
    const auto p256 = rfc6979("A.2.5");
    const auto p384 = rfc6979("A.2.6");
    const Bytes x = p256.x;
    Bytes n = p256.q;
    Bytes n_minus_1 = n;
    n_minus_1.back() = static_cast<std::uint8_t>(n_minus_1.back() - 1);
    Bytes wrong_y = uncompressed(p256);
    wrong_y.back() ^= 1;
    Bytes hybrid = uncompressed(p256);
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (p256.uy.back() & 1));
    const Bytes short_d(x.begin() + 8, x.end());  // 24 bytes
    const Bytes sec = sec1(x, {}, {});
    const std::vector<DerCase> cases = {
        // SEC1
        {"SEC1, d only", "EC PRIVATE KEY", sec, Curve::P256},
        {"SEC1 with parameters and uncompressed point", "EC PRIVATE KEY", sec1(x, oid::prime256v1, uncompressed(p256)), Curve::P256},
        {"SEC1 with compressed point", "EC PRIVATE KEY", sec1(x, {}, compressed(p256)), Curve::P256},
        {"SEC1 parameters naming another curve are not consulted", "EC PRIVATE KEY", sec1(x, oid::secp384r1, {}), Curve::P256},
        {"SEC1 P-384 with its point", "EC PRIVATE KEY", sec1(p384.x, oid::secp384r1, uncompressed(p384)), Curve::P384},
        {"SEC1 P-384 compressed point", "EC PRIVATE KEY", sec1(p384.x, {}, compressed(p384)), Curve::P384},
        {"SEC1 24-byte scalar", "EC PRIVATE KEY", sec1(short_d, {}, {}), Curve::P256},
        {"SEC1 d = n - 1", "EC PRIVATE KEY", sec1(n_minus_1, {}, {}), Curve::P256},
        {"SEC1 23-byte scalar", "EC PRIVATE KEY", sec1(Bytes(x.begin() + 9, x.end()), {}, {}), {}},
        {"SEC1 d = 0", "EC PRIVATE KEY", sec1(Bytes(32, 0), {}, {}), {}},
        {"SEC1 d = 0, 48 bytes", "EC PRIVATE KEY", sec1(Bytes(48, 0), {}, {}), {}},
        {"SEC1 P-384 d = n", "EC PRIVATE KEY", sec1(p384.q, {}, {}), {}},
        // d = n of P-256 is below the order of P-384: the last attempt reads it as a P-384 key.
        {"SEC1 d = n of P-256", "EC PRIVATE KEY", sec1(n, {}, {}), Curve::P384},
        {"SEC1 P-256 scalar with a leading zero byte (33 bytes)", "EC PRIVATE KEY", sec1(cat({{0x00}, x}), {}, {}), Curve::P384},
        {"SEC1 point of the wrong parity", "EC PRIVATE KEY", sec1(x, {}, compressed(p256, true)), {}},
        {"SEC1 point not d×G", "EC PRIVATE KEY", sec1(x, {}, wrong_y), {}},
        {"SEC1 hybrid point", "EC PRIVATE KEY", sec1(x, {}, hybrid), {}},
        {"SEC1 point of the other curve", "EC PRIVATE KEY", sec1(x, {}, uncompressed(p384)), {}},
        {"SEC1 empty point", "EC PRIVATE KEY", sec1(x, {}, Bytes{}), {}},
        {"SEC1 point with unused bits", "EC PRIVATE KEY",
         tlv(0x30, cat({version1, tlv(0x04, x), tlv(0xa1, tlv(0x03, cat({{0x01}, uncompressed(p256)})))})), {}},
        {"SEC1 point without its EXPLICIT tag", "EC PRIVATE KEY",
         tlv(0x30, cat({version1, tlv(0x04, x), tlv(0x81, cat({{0x00}, uncompressed(p256)}))})), {}},
        {"SEC1 version 0", "EC PRIVATE KEY", sec1(x, {}, {}, version0), {}},
        {"SEC1 version 2", "EC PRIVATE KEY", sec1(x, {}, {}, Bytes{0x02, 0x01, 0x02}), {}},
        {"SEC1 bytes after the structure", "EC PRIVATE KEY", cat({sec, {0x00}}), {}},
        {"SEC1 element after the public key", "EC PRIVATE KEY", tlv(0x30, cat({version1, tlv(0x04, x), tlv(0x02, {0x00})})), {}},
        {"SEC1 non-minimal length", "EC PRIVATE KEY", cat({{0x30, 0x81, static_cast<std::uint8_t>(sec.size() - 2)}, Bytes(sec.begin() + 2, sec.end())}), {}},
        {"SEC1 indefinite length", "EC PRIVATE KEY", cat({{0x30, 0x80}, Bytes(sec.begin() + 2, sec.end()), {0x00, 0x00}}), {}},
        {"SEC1 body under the PKCS#8 label", "PRIVATE KEY", sec, {}},
        // PKCS#8
        {"PKCS#8 minimal", "PRIVATE KEY", pkcs8(sec), Curve::P256},
        {"PKCS#8 inner parameters", "PRIVATE KEY", pkcs8(sec1(x, oid::prime256v1, uncompressed(p256))), Curve::P256},
        {"PKCS#8 P-384", "PRIVATE KEY", pkcs8(sec1(p384.x, {}, uncompressed(p384)), oid::secp384r1), Curve::P384},
        {"PKCS#8 attributes", "PRIVATE KEY", pkcs8(sec, oid::prime256v1, version0, tlv(0xa0, tlv(0x30, oid::prime256v1))), Curve::P256},
        {"PKCS#8 v2 with the public key", "PRIVATE KEY", pkcs8(sec, oid::prime256v1, version1, tlv(0x81, cat({{0x00}, uncompressed(p256)}))), Curve::P256},
        {"PKCS#8 v2 with another public key", "PRIVATE KEY", pkcs8(sec, oid::prime256v1, version1, tlv(0x81, cat({{0x00}, wrong_y}))), {}},
        {"PKCS#8 v1 with a public key", "PRIVATE KEY", pkcs8(sec, oid::prime256v1, version0, tlv(0x81, cat({{0x00}, uncompressed(p256)}))), {}},
        {"PKCS#8 version 2", "PRIVATE KEY", pkcs8(sec, oid::prime256v1, Bytes{0x02, 0x01, 0x02}), {}},
        // The curve identifier decides in PKCS#8: a 32-byte scalar under secp384r1 is a P-384 key.
        {"PKCS#8 P-256 scalar under secp384r1", "PRIVATE KEY", pkcs8(sec, oid::secp384r1), Curve::P384},
        {"PKCS#8 P-256 point under secp384r1", "PRIVATE KEY", pkcs8(sec1(x, {}, uncompressed(p256)), oid::secp384r1), {}},
        {"PKCS#8 RSA algorithm", "PRIVATE KEY",
         tlv(0x30, cat({version0, tlv(0x30, cat({oid::rsa_encryption, {0x05, 0x00}})), tlv(0x04, sec)})), {}},
        {"PKCS#8 without curve", "PRIVATE KEY", tlv(0x30, cat({version0, tlv(0x30, oid::ec_public_key), tlv(0x04, sec)})), {}},
        {"PKCS#8 explicit curve parameters", "PRIVATE KEY",
         tlv(0x30, cat({version0, tlv(0x30, cat({oid::ec_public_key, tlv(0x30, version1)})), tlv(0x04, sec)})), {}},
        {"PKCS#8 bad inner key", "PRIVATE KEY", pkcs8(sec1(Bytes(32, 0), {}, {})), {}},
        {"PKCS#8 body under the SEC1 label", "EC PRIVATE KEY", pkcs8(sec), {}},
        {"PKCS#8 bytes after the structure", "PRIVATE KEY", cat({pkcs8(sec), {0x05, 0x00}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signer = cose::KeySigner::from_pem(pem(c.label, c.der));
        if (!c.curve) {
            ASSERT_FALSE(signer.has_value());
            EXPECT_EQ(signer.error(), crypto::Error::invalid_key(p384_failure));
            continue;
        }
        ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
        EXPECT_EQ(signer->curve(), *c.curve);
    }
}

TEST(KeyStructures, ShortScalarsAreLeftPaddedToTheCurveSize) {
    const auto v = rfc6979("A.2.5");
    const Bytes d(v.x.begin() + 8, v.x.end());
    auto signer = crypto::PrivateKey::from_pem(pem("EC PRIVATE KEY", sec1(d, {}, {})), Curve::P256);
    ASSERT_TRUE(signer.has_value());
    // The same value written in 32 bytes is the same key.
    auto full = crypto::PrivateKey::from_pem(pem("EC PRIVATE KEY", sec1(cat({Bytes(8, 0), d}), {}, {})), Curve::P256);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(signer->public_point(), full->public_point());
    EXPECT_EQ(signer->sign(Bytes{7}), full->sign(Bytes{7}));
}

TEST(KeyStructures, FromPemReadsOnlyTheRequestedCurve) {
    const auto p384 = rfc6979("A.2.6");
    const std::string text = pem("PRIVATE KEY", pkcs8(sec1(p384.x, {}, {}), oid::secp384r1));
    auto as_p256 = crypto::PrivateKey::from_pem(text, Curve::P256);
    ASSERT_FALSE(as_p256.has_value());
    EXPECT_EQ(as_p256.error().to_string(), "invalid key: " + p256_failure);
    auto as_p384 = crypto::PrivateKey::from_pem(text, Curve::P384);
    ASSERT_TRUE(as_p384.has_value());
    EXPECT_EQ(as_p384->curve(), Curve::P384);
}

}  // namespace
