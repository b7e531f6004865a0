// Fuzz target: loading signing keys from PEM text (`KeySigner::from_pem`, `PrivateKey::from_pem`, the strict PEM
// reader) and signing with whatever key was accepted.
//
// Input: the first byte chooses the form. '8' wraps the rest, as DER, into a well-formed "PRIVATE
// KEY" PEM block, 'S' into an "EC PRIVATE KEY" block (so that mutations reach the DER readers);
// any other first byte is dropped and the rest is the PEM text itself.
// Properties:
//  - the PEM reader gives back exactly the DER that was wrapped;
//  - KeySigner::from_pem accepts exactly when PrivateKey::from_pem accepts for P-256 or P-384, with
//    that curve and the same key, and otherwise fails with the one P-384 message;
//  - an accepted key signs deterministically, and its signature verifies with OpenSSL against its
//    public point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "fuzz/support.hpp"
#include "crypto/keys.hpp"
#include "crypto/pem.hpp"
#include "cose/signer.hpp"

namespace mervel::fuzz {
namespace {

using crypto::Curve;

std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::uint32_t b0 = der[i];
        const std::uint32_t b1 = i + 1 < der.size() ? der[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < der.size() ? der[i + 2] : 0;
        const std::uint32_t group = b0 << 16 | b1 << 8 | b2;
        body += alphabet[group >> 18 & 63];
        body += alphabet[group >> 12 & 63];
        body += i + 1 < der.size() ? alphabet[group >> 6 & 63] : '=';
        body += i + 2 < der.size() ? alphabet[group & 63] : '=';
    }
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + std::string(label) + "-----\n";
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Checks that `signature` (r || s) over `message` verifies with OpenSSL for the public key `point`
// (the key's d×G, uncompressed).
void check_signature(Curve curve, const std::vector<std::uint8_t>& point, std::span<const std::uint8_t> message,
                     const std::vector<std::uint8_t>& signature) {
    const bool p256 = curve == Curve::P256;
    FUZZ_CHECK(point.size() == (p256 ? 65u : 97u) && point[0] == 0x04, "public point size");
    unsigned char encoded[97];
    std::copy(point.begin(), point.end(), encoded);
    const std::size_t encoded_size = point.size();

    char group_name[16];
    std::string(p256 ? "prime256v1" : "secp384r1").copy(group_name, sizeof group_name - 1);
    group_name[p256 ? 10 : 9] = '\0';
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, encoded_size),
        OSSL_PARAM_construct_end(),
    };
    const PkeyCtx from_data(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw_key = nullptr;
    FUZZ_CHECK(from_data && EVP_PKEY_fromdata_init(from_data.get()) == 1 &&
                   EVP_PKEY_fromdata(from_data.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) == 1,
               "public key import");
    const Pkey key(raw_key);

    const std::size_t half = signature.size() / 2;
    const Sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    FUZZ_CHECK(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1, "signature import");
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
    FUZZ_CHECK(der_size > 0, "signature encoding");
    const MdCtx md(EVP_MD_CTX_new());
    const bool verified =
        md && EVP_DigestVerifyInit(md.get(), nullptr, p256 ? EVP_sha256() : EVP_sha384(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size), message.data(), message.size()) == 1;
    OPENSSL_free(der);
    FUZZ_CHECK(verified, "the signature does not verify with OpenSSL");
}

void check_key(std::string_view text) {
    const auto p256 = crypto::PrivateKey::from_pem(text, Curve::P256);
    const auto p384 = crypto::PrivateKey::from_pem(text, Curve::P384);
    const auto loaded = cose::KeySigner::from_pem(text);
    if (!p256 && !p384) {
        FUZZ_CHECK(!loaded, "KeySigner::from_pem accepts what from_pem refuses for both curves");
        FUZZ_CHECK(loaded.error().to_string() ==
                       "invalid key: failed to parse P-384 PEM key (tried PKCS8 and SEC1): crypto error",
                   loaded.error().to_string());
        FUZZ_CHECK(p256.error().to_string() ==
                       "invalid key: failed to parse P-256 PEM key (tried PKCS8 and SEC1): crypto error",
                   p256.error().to_string());
        return;
    }
    FUZZ_CHECK(loaded.has_value(), "KeySigner::from_pem refuses a key that from_pem accepts");
    const auto& expected = p256 ? *p256 : *p384;
    FUZZ_CHECK(loaded->curve() == expected.curve(), "KeySigner::from_pem picked another curve");
    FUZZ_CHECK(!p256 || p256->curve() == Curve::P256, "from_pem(P256) gave another kind");
    FUZZ_CHECK(!p384 || p384->curve() == Curve::P384, "from_pem(P384) gave another kind");
    const auto point = loaded->key().public_point();
    FUZZ_CHECK(point == expected.public_point(), "KeySigner::from_pem and from_pem read different keys");

    static constexpr std::string_view message_text = "mervel fuzz message";
    const std::span message(reinterpret_cast<const std::uint8_t*>(message_text.data()), message_text.size());
    const auto signature = loaded->key().sign(message);
    FUZZ_CHECK(signature.size() == (loaded->curve() == Curve::P256 ? 64u : 96u), "signature size");
    FUZZ_CHECK(expected.sign(message) == signature, "signing is not deterministic");
    FUZZ_CHECK(*loaded->sign(message) == signature, "the signer signs otherwise than its key");
    check_signature(loaded->curve(), point, message, signature);
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mervel;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] == '8' || data[0] == 'S') {
        const std::string_view label = data[0] == '8' ? "PRIVATE KEY" : "EC PRIVATE KEY";
        const std::string text = fuzz::pem_block(label, rest);
        if (!rest.empty()) {  // a block needs at least one body line
            const auto der = crypto::detail::read_pem(text, label);
            FUZZ_CHECK(der.has_value(), "the PEM reader refuses a well-formed block:\n" + text);
            const auto view = der->view();
            FUZZ_CHECK(std::equal(view.begin(), view.end(), rest.begin(), rest.end()), "the PEM reader changed the DER");
        }
        fuzz::check_key(text);
    } else {
        fuzz::check_key(fuzz::as_text(rest.data(), rest.size()));
    }
    return 0;
}
