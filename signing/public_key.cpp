// Public keys: SubjectPublicKeyInfo (RFC 5280 §4.1, RFC 5480 §2) read with a minimal DER reader, the
// point checked on its curve with OpenSSL's EC_POINT, and the public half of a private-key PEM.
#include "signing/public_key.hpp"

#include <openssl/obj_mac.h>

#include <optional>
#include <string>

#include "signing/der.hpp"
#include "signing/openssl.hpp"
#include "signing/pem.hpp"

namespace mervel::signing {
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

// Every failure this module detects itself is an Error::invalid_key with one of the fixed messages
// above.
std::unexpected<Error> invalid(const char* text) { return std::unexpected(Error::invalid_key(text)); }

namespace der = detail::der;
using der::equal;

std::expected<PublicKey, Error> from_spki(std::span<const std::uint8_t> body) {
    // The body must be exactly one SEQUENCE; bytes after it make it not_spki.
    der::Reader outer(body);
    auto info = outer.read(der::sequence);
    if (!info || !outer.at_end()) return invalid(message::not_spki);
    der::Reader fields(*info);
    // The SPKI holds exactly an algorithm SEQUENCE followed by a BIT STRING, with nothing after
    // them.
    auto algorithm = fields.read(der::sequence);
    auto bits = fields.read(der::bit_string);
    if (!algorithm || !bits || !fields.at_end()) return invalid(message::not_spki);
    der::Reader identifier(*algorithm);
    auto algorithm_oid = identifier.read(der::oid);
    if (!algorithm_oid) return invalid(message::not_spki);
    if (!equal(*algorithm_oid, der::id_ec_public_key)) return invalid(message::not_ec);
    auto curve_oid = identifier.read(der::oid);  // namedCurve; explicit parameters are not accepted
    // A missing curve OID, or anything after it in the algorithm identifier, is reported as an
    // unsupported curve.
    if (!curve_oid || !identifier.at_end()) return invalid(message::unsupported_curve);
    Curve curve;
    if (equal(*curve_oid, der::prime256v1)) {
        curve = Curve::P256;
    } else if (equal(*curve_oid, der::secp384r1)) {
        curve = Curve::P384;
    } else {
        return invalid(message::unsupported_curve);
    }
    // The first BIT STRING byte counts the unused bits; it must be 0, and what follows it is the
    // SEC1 point.
    if (bits->empty() || (*bits)[0] != 0) return invalid(message::malformed_point);  // no unused bits
    return PublicKey::from_point(curve, bits->subspan(1));
}

}  // namespace

// Any curve that is not P256 is named "P-384"; make_key also passes this name to OpenSSL as the
// group name.
const char* curve_name(Curve curve) { return curve == Curve::P256 ? "P-256" : "P-384"; }

std::expected<PublicKey, Error> PublicKey::from_point(Curve curve, std::span<const std::uint8_t> point) {
    // Size in bytes of one coordinate of the curve.
    const std::size_t size = curve == Curve::P256 ? 32 : 48;
    const bool compressed = !point.empty() && (point[0] == 0x02 || point[0] == 0x03);
    const bool uncompressed = !point.empty() && point[0] == 0x04;
    // Only SEC1 prefixes and lengths are let through to OpenSSL: for P-256 a 33-byte compressed or
    // 65-byte uncompressed point, for P-384 49 or 97 bytes. Any other prefix byte, such as 0x06 or
    // 0x07, is rejected here.
    if (!(compressed && point.size() == 1 + size) && !(uncompressed && point.size() == 1 + 2 * size))
        return invalid(message::malformed_point);

    // The point is only allocated when the group exists, so no null group reaches EC_POINT_new;
    // allocation failure is an internal fault, not an Error.
    detail::EcGroup group(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    detail::BnCtx ctx(BN_CTX_new());
    detail::EcPoint decoded(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !decoded) detail::internal_fault("EC point allocation failed");
    // oct2point refuses coordinates outside the field and points off the curve.
    if (EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), decoded.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), decoded.get()) == 1) {
        // The error OpenSSL queued is taken so the queue is left empty, as verify_ecdsa also does.
        detail::take_openssl_error();
        return invalid(message::off_curve);
    }
    // The stored point is always uncompressed (65 or 97 bytes), so a compressed and an
    // uncompressed encoding of one point give the same PublicKey.
    std::vector<std::uint8_t> normal(1 + 2 * size);
    if (EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED, normal.data(), normal.size(),
                           ctx.get()) != normal.size())
        detail::internal_fault("EC point encoding failed");
    return PublicKey(curve, std::move(normal));
}

std::expected<PublicKey, Error> PublicKey::from_pem(std::string_view pem) {
    // A PUBLIC KEY PEM goes to from_spki, whose error is returned as it is, without trying the
    // private-key forms.
    if (auto body = detail::read_pem(pem, "PUBLIC KEY")) return from_spki(body->view());
    // Otherwise a private-key PEM is tried on each curve in turn and the first that loads gives
    // the key; its errors are dropped in favour of the single unreadable message.
    for (Curve curve : {Curve::P256, Curve::P384}) {
        if (auto signer = Signer::from_pem(pem, curve)) return PublicKey(curve, signer->public_point());
    }
    return invalid(message::unreadable);
}

}  // namespace mervel::signing
