// The two signing back ends agree: P-384 on nettle (p384_nettle) against the OpenSSL arithmetic that
// signs P-256 (ecdsa_sign, public_point) on the same scalars and hashes, hashes at and around the
// group order included; the RFC 6979 key's public point from nettle; P-256 with GMP's nonce inverse
// gives the published signatures; the nonce generator gives the published k first and, after
// a rejected candidate, the next one of RFC 6979 §3.2 step h.3 (computed here with OpenSSL's HMAC).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/ecdsa.hpp"
#include "crypto/keys.hpp"
#include "crypto/p384_nettle.hpp"
#include "crypto/rfc6979.hpp"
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
    const auto* group = &detail::CurveGroup::get(crypto::Curve::P384);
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
            EXPECT_EQ(to_hex(detail::p384_public_point(key, compressed)), to_hex(expected)) << to_hex(key);
        }
    }
}

TEST(EcdsaBackends, P384PublicPointOfTheRfc6979Key) {
    const auto v = rfc6979_curve("A.2.6");
    const auto point = detail::p384_public_point(from_hex(v["x"].get<std::string>()), false);
    EXPECT_EQ(to_hex(point), "04" + to_hex(from_hex(v["Ux"].get<std::string>())) + to_hex(from_hex(v["Uy"].get<std::string>())));
}

TEST(EcdsaBackends, P256WithGmpInverseGivesThePublishedSignatures) {
    const auto* group = &detail::CurveGroup::get(crypto::Curve::P256);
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
        // The same number twice: nothing of one call's scratch reaches the next.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(to_hex(detail::ecdsa_sign(*group, d.get(), x, hash)), expected) << message;
        ++rows;
    }
    EXPECT_EQ(rows, 2);
}

// RFC 6979 §3.2 steps b to h with OpenSSL's one-shot HMAC: the first `count` candidates.
std::vector<Bytes> reference_candidates(const EVP_MD* md, const Bytes& x, const Bytes& h, int count) {
    const std::size_t size = static_cast<std::size_t>(EVP_MD_get_size(md));
    Bytes v(size, 0x01), k(size, 0x00);
    const auto hmac = [&](const Bytes& key, const Bytes& data) {
        Bytes out(size);
        unsigned int length = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
        return out;
    };
    k = hmac(k, cat({v, {0x00}, x, h}));
    v = hmac(k, v);
    k = hmac(k, cat({v, {0x01}, x, h}));
    v = hmac(k, v);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            k = hmac(k, cat({v, {0x00}}));
            v = hmac(k, v);
        }
        v = hmac(k, v);
        out.push_back(v);
    }
    return out;
}

TEST(EcdsaBackends, NonceGeneratorGivesThePublishedKThenTheNextCandidates) {
    struct Case {
        std::string section, hash;
        std::size_t size;
        const EVP_MD* md;
    };
    for (const Case& c : {Case{"A.2.5", "SHA-256", 32, EVP_sha256()}, Case{"A.2.6", "SHA-384", 48, EVP_sha384()}}) {
        SCOPED_TRACE(c.section);
        const auto v = rfc6979_curve(c.section);
        const Bytes x = from_hex(v["x"].get<std::string>());
        const auto q = bignum(from_hex(v["q"].get<std::string>()));
        int rows = 0;
        for (const auto& row : v["signatures"]) {
            if (row["hash"] != c.hash) continue;
            const std::string message = row["message"];
            const Bytes bytes(message.begin(), message.end());
            Bytes digest;
            if (c.size == 32) {
                const auto d = crypto::sha256(bytes);
                digest.assign(d.begin(), d.end());
            } else {
                const auto d = crypto::sha384(bytes);
                digest.assign(d.begin(), d.end());
            }
            // bits2octets: the hash as an integer, reduced modulo q.
            auto h = bignum(digest);
            BN_CTX* ctx = BN_CTX_new();
            ASSERT_EQ(BN_nnmod(h.get(), h.get(), q.get(), ctx), 1);
            BN_CTX_free(ctx);
            Bytes h_octets(c.size);
            ASSERT_EQ(BN_bn2binpad(h.get(), h_octets.data(), static_cast<int>(c.size)), static_cast<int>(c.size));

            detail::NonceGenerator nonces(c.size, x, h_octets);
            const auto expected = reference_candidates(c.md, x, h_octets, 3);
            const auto first = nonces.next();
            EXPECT_EQ(to_hex(Bytes(first.begin(), first.end())), to_hex(from_hex(row["k"].get<std::string>()))) << message;
            EXPECT_EQ(to_hex(Bytes(first.begin(), first.end())), to_hex(expected[0]));
            for (int i = 1; i < 3; ++i) {
                const auto next = nonces.next();
                EXPECT_EQ(to_hex(Bytes(next.begin(), next.end())), to_hex(expected[static_cast<std::size_t>(i)])) << i;
            }
            ++rows;
        }
        EXPECT_EQ(rows, 2);
    }
}

}  // namespace
