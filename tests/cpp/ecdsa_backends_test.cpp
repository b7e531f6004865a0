// The two signing back ends agree: P-384 on nettle (p384_nettle) against the OpenSSL arithmetic that
// signs P-256 (ecdsa_sign, public_point) on the same scalars and hashes, hashes at and around the
// group order included; the RFC 6979 key's public point from nettle; the P-256 blinded inverse gives
// the published signature on every call.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/ecdsa.hpp"
#include "crypto/keys.hpp"
#include "crypto/p384_nettle.hpp"
#include "crypto/sha2.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace detail = mervel::crypto::detail;

namespace {

using namespace signing_test;

const Bytes p384_order = from_hex(
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");

nlohmann::json rfc6979_curve(const std::string& section) {
    const auto doc = nlohmann::json::parse(read_file(vectors + "/rfc6979/rfc6979_ecdsa_p256_p384.json"));
    for (const auto& curve : doc["curves"])
        if (curve["section"] == section) return curve;
    ADD_FAILURE() << section;
    return {};
}

detail::Bignum bignum(const Bytes& octets) {
    detail::Bignum out(BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
    BN_set_flags(out.get(), BN_FLG_CONSTTIME);
    return out;
}

// `value` + delta as 48 big-endian octets (delta small, no overflow past 2^384 in the cases used).
Bytes add(Bytes value, int delta) {
    int carry = delta;
    for (std::size_t i = value.size(); i-- > 0 && carry != 0;) {
        const int sum = value[i] + carry;
        value[i] = static_cast<std::uint8_t>(sum & 0xff);
        carry = sum >> 8;
    }
    return value;
}

TEST(EcdsaBackends, P384OnNettleSignsAsTheOpenSslArithmetic) {
    const auto* group = detail::CurveGroup::get(crypto::Curve::P384);
    ASSERT_NE(group, nullptr);
    const auto v = rfc6979_curve("A.2.6");
    const std::vector<Bytes> keys = {
        from_hex(v["x"].get<std::string>()),
        add(p384_order, -1),                                   // the largest scalar
        cat({Bytes(47, 0x00), Bytes{0x01}}),                   // the smallest
        cat({Bytes(24, 0x00), from_hex("0123456789abcdef0123456789abcdef0123456789abcdef")}),  // a short one
    };
    const auto sample = crypto::sha384(Bytes{'s', 'a', 'm', 'p', 'l', 'e'});
    const std::vector<Bytes> hashes = {
        Bytes(sample.begin(), sample.end()),
        Bytes(48, 0x00),
        Bytes(48, 0xff),            // above n: bits2octets reduces it
        p384_order,                 // n itself reduces to 0
        add(p384_order, -1),
        add(p384_order, 1),
    };
    for (const auto& key : keys) {
        ASSERT_EQ(key.size(), 48u);
        const auto d = bignum(key);
        for (const auto& hash : hashes) {
            SCOPED_TRACE(to_hex(key) + " / " + to_hex(hash));
            EXPECT_EQ(to_hex(detail::p384_sign(key, hash)), to_hex(detail::ecdsa_sign(*group, d.get(), key, hash)));
        }
        for (bool compressed : {false, true}) {
            const auto expected = detail::public_point(*group, d.get(), compressed);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(to_hex(detail::p384_public_point(key, compressed)), to_hex(*expected)) << to_hex(key);
        }
    }
}

TEST(EcdsaBackends, P384PublicPointOfTheRfc6979Key) {
    const auto v = rfc6979_curve("A.2.6");
    const auto point = detail::p384_public_point(from_hex(v["x"].get<std::string>()), false);
    EXPECT_EQ(to_hex(point), "04" + to_hex(from_hex(v["Ux"].get<std::string>())) + to_hex(from_hex(v["Uy"].get<std::string>())));
}

TEST(EcdsaBackends, P256BlindedInverseGivesThePublishedSignatureEveryTime) {
    const auto* group = detail::CurveGroup::get(crypto::Curve::P256);
    ASSERT_NE(group, nullptr);
    const auto v = rfc6979_curve("A.2.5");
    const Bytes x = from_hex(v["x"].get<std::string>());
    const auto d = bignum(x);
    int rows = 0;
    for (const auto& row : v["signatures"]) {
        if (row["hash"] != "SHA-256") continue;
        const std::string message = row["message"];
        const auto hash = crypto::sha256(Bytes(message.begin(), message.end()));
        std::string expected = row["r"].get<std::string>() + row["s"].get<std::string>();
        for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A fresh blinding factor each call; the signature never changes.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(to_hex(detail::ecdsa_sign(*group, d.get(), x, hash)), expected) << message;
        ++rows;
    }
    EXPECT_EQ(rows, 2);
}

}  // namespace
