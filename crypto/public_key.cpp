// Public keys: SubjectPublicKeyInfo (RFC 5280 §4.1, RFC 5480 §2) read with a minimal DER reader, the
// point checked on its curve with OpenSSL's EC_POINT, and the public half of a private-key PEM.
#include "crypto/public_key.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <openssl/obj_mac.h>

#include <optional>
#include <string>

#include "crypto/der.hpp"
#include "crypto/openssl.hpp"
#include "crypto/pem.hpp"

namespace mervel::crypto {
namespace {

// Every message of this module.
namespace message {
constexpr const char* not_spki = "PUBLIC KEY is not a DER SubjectPublicKeyInfo";
constexpr const char* not_ec = "public key algorithm is not id-ecPublicKey";
constexpr const char* unsupported_curve = "public key curve is not P-256 or P-384";
constexpr const char* malformed_point = "public key point is not a SEC1 point of its curve";
constexpr const char* off_curve = "public key point is not on the curve";
constexpr const char* unreadable =
    "expected a P-256 or P-384 key in strict PEM (PUBLIC KEY, PRIVATE KEY or EC PRIVATE KEY)";
}  // namespace message

std::unexpected<Error> invalid(const char* text) { return std::unexpected(Error::invalid_key(text)); }

namespace der = detail::der;
using der::equal;

std::expected<PublicKey, Error> from_spki(std::span<const std::uint8_t> body) {
    der::Reader outer(body);
    auto info = outer.read(der::sequence);
    if (!info || !outer.at_end()) return invalid(message::not_spki);
    der::Reader fields(*info);
    auto algorithm = fields.read(der::sequence);
    auto bits = fields.read(der::bit_string);
    if (!algorithm || !bits || !fields.at_end()) return invalid(message::not_spki);
    der::Reader identifier(*algorithm);
    auto algorithm_oid = identifier.read(der::oid);
    if (!algorithm_oid) return invalid(message::not_spki);
    if (!equal(*algorithm_oid, der::id_ec_public_key)) return invalid(message::not_ec);
    auto curve_oid = identifier.read(der::oid);  // namedCurve; explicit parameters are not accepted
    if (!curve_oid || !identifier.at_end()) return invalid(message::unsupported_curve);
    Curve curve;
    if (equal(*curve_oid, der::prime256v1)) {
        curve = Curve::P256;
    } else if (equal(*curve_oid, der::secp384r1)) {
        curve = Curve::P384;
    } else {
        return invalid(message::unsupported_curve);
    }
    if (bits->empty() || (*bits)[0] != 0) return invalid(message::malformed_point);  // no unused bits
    return PublicKey::from_point(curve, bits->subspan(1));
}

}  // namespace

const char* curve_name(Curve curve) { return curve == Curve::P256 ? "P-256" : "P-384"; }

std::expected<PublicKey, Error> PublicKey::from_point(Curve curve, std::span<const std::uint8_t> point) {
    const std::size_t size = curve == Curve::P256 ? 32 : 48;
    const bool compressed = !point.empty() && (point[0] == 0x02 || point[0] == 0x03);
    const bool uncompressed = !point.empty() && point[0] == 0x04;
    if (!(compressed && point.size() == 1 + size) && !(uncompressed && point.size() == 1 + 2 * size))
        return invalid(message::malformed_point);

    detail::EcGroup group(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    detail::BnCtx ctx(BN_CTX_new());
    detail::EcPoint decoded(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !decoded) detail::openssl_failed("EC point");
    // oct2point refuses coordinates outside the field and points off the curve.
    if (EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), decoded.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), decoded.get()) == 1) {
        detail::take_openssl_error_or_throw();
        return invalid(message::off_curve);
    }
    std::vector<std::uint8_t> normal(1 + 2 * size);
    if (EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED, normal.data(), normal.size(),
                           ctx.get()) != normal.size())
        detail::openssl_failed("EC point encoding");
    return PublicKey(curve, std::move(normal));
}

std::expected<PublicKey, Error> PublicKey::from_pem(std::string_view pem) {
    if (auto body = detail::read_pem(pem, "PUBLIC KEY")) return from_spki(body->view());
    for (Curve curve : {Curve::P256, Curve::P384}) {
        if (auto key = PrivateKey::from_pem(pem, curve)) return PublicKey(curve, key->public_point());
    }
    return invalid(message::unreadable);
}

namespace {

// An EVP_PKEY holding the public point, made from its parameters.
detail::EvpPkey make_key(const PublicKey& key) {
    detail::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    const std::span<const std::uint8_t> point = key.point();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(key.curve())), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1)
        detail::openssl_failed("public key from a checked EC point");
    return detail::EvpPkey(made);
}

// r || s as the DER ECDSA-Sig-Value that EVP_DigestVerify reads.
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> signature) {
    const std::size_t half = signature.size() / 2;
    detail::EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        detail::openssl_failed("ECDSA signature");
    }
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) detail::openssl_failed("ECDSA signature encoding");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    std::uint8_t* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != length) detail::openssl_failed("ECDSA signature encoding");
    return der;
}

}  // namespace

bool verify_ecdsa(const PublicKey& key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
    const std::size_t size = key.curve() == Curve::P256 ? 32 : 48;
    if (signature.size() != 2 * size) return false;
    const auto pkey = make_key(key);
    const auto der = der_signature(signature);
    detail::EvpMdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD* md = key.curve() == Curve::P256 ? EVP_sha256() : EVP_sha384();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1)
        detail::openssl_failed("ECDSA verification");
    const bool ok = EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    // A mismatch queues an error: leave the queue empty. One that ran out of memory proves nothing.
    if (!ok) detail::take_openssl_error_or_throw();
    return ok;
}

}  // namespace mervel::crypto
