// Public keys: SubjectPublicKeyInfo (RFC 5280 §4.1, RFC 5480 §2) read with a minimal DER reader, the
// point checked on its curve with OpenSSL's EC_POINT, and the public half of a private-key PEM.
#include "crypto/public_key.hpp"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "crypto/der.hpp"
#include "crypto/openssl.hpp"
#include "crypto/pem.hpp"
#include "crypto/sha2.hpp"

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

// Wraps a message as an invalid-key error, so each rejection below is a single return statement.
std::unexpected<Error> invalid(const char* text) { return std::unexpected(Error::invalid_key(text)); }

namespace der = detail::der;
using der::equal;

// Reads the DER layers in order: one SEQUENCE that fills the whole body and holds exactly an
// AlgorithmIdentifier SEQUENCE and a BIT STRING. The identifier must hold id-ecPublicKey followed
// by exactly one curve OID. The bit string's contents then go to from_point.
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
    // A readable OID other than id-ecPublicKey gets its own message rather than the generic
    // not_spki.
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
    // Past the leading count byte, the rest of the BIT STRING is the SEC1 point, for example 65
    // bytes for an uncompressed P-256 key.
    return PublicKey::from_point(curve, bits->subspan(1));
}

}  // namespace

// Any value other than P256 gives "P-384".
const char* curve_name(Curve curve) { return curve == Curve::P256 ? "P-256" : "P-384"; }

std::expected<PublicKey, Error> PublicKey::from_point(Curve curve, std::span<const std::uint8_t> point) {
    // Only the prefix and length are checked here: 33 bytes after 02/03 or 65 after 04 for P-256,
    // and 49 or 97 for P-384. Field range and curve membership are left to OpenSSL below.
    const std::size_t size = curve == Curve::P256 ? 32 : 48;
    const bool compressed = !point.empty() && (point[0] == 0x02 || point[0] == 0x03);
    const bool uncompressed = !point.empty() && point[0] == 0x04;
    if (!(compressed && point.size() == 1 + size) && !(uncompressed && point.size() == 1 + 2 * size))
        return invalid(message::malformed_point);

    // Must come before the first OpenSSL call, since OpenSSL is unusable when its set-up failed.
    detail::require_openssl();
    detail::EcGroup group(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    detail::BnCtx ctx(BN_CTX_new());
    // EC_POINT_new needs a group, so it is skipped when the group is missing, and one check then
    // covers all three objects.
    detail::EcPoint decoded(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !decoded) detail::openssl_failed("EC point");
    // oct2point refuses coordinates outside the field and points off the curve.
    if (EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), decoded.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), decoded.get()) == 1) {
        // A rejected point is blamed on the input unless the error queue names an allocation
        // failure, which throws instead.
        detail::take_openssl_error_or_throw();
        return invalid(message::off_curve);
    }
    // The key always stores the uncompressed form (1 + 2 × size bytes, 65 or 97), so a compressed
    // input and its uncompressed twin produce identical key bytes.
    std::vector<std::uint8_t> normal(1 + 2 * size);
    if (EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED, normal.data(), normal.size(),
                           ctx.get()) != normal.size())
        detail::openssl_failed("EC point encoding");
    return PublicKey(curve, std::move(normal));
}

// A PUBLIC KEY block is tried first. If it is found but its SPKI is malformed, that error is
// returned with no fallback. Otherwise the private-key readers are tried for P-256, then P-384,
// and the first that parses supplies the public point.
std::expected<PublicKey, Error> PublicKey::from_pem(std::string_view pem) {
    if (auto body = detail::read_pem(pem, "PUBLIC KEY")) return from_spki(body->view());
    for (Curve curve : {Curve::P256, Curve::P384}) {
        if (auto key = PrivateKey::from_pem(pem, curve)) return PublicKey(curve, key->public_point());
    }
    return invalid(message::unreadable);
}

bool verify_ecdsa(const PublicKey& key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
    const std::size_t size = key.curve() == Curve::P256 ? 32 : 48;
    // The signature is r || s at fixed width, 64 bytes for P-256 or 96 for P-384. Any other length
    // is a false verdict before OpenSSL is reached.
    if (signature.size() != 2 * size) return false;
    detail::require_openssl();
    // FIPS 186-4 §6.4.2 on OpenSSL's arithmetic: every OpenSSL call here works on checked values, so
    // its failure is OpenSSL running out of memory (std::bad_alloc), never a verdict; the verdict is
    // the comparisons below alone.
    detail::EcGroup group(EC_GROUP_new_by_curve_name(key.curve() == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    detail::BnCtx ctx(BN_CTX_new());
    if (!group || !ctx) detail::openssl_failed("ECDSA verification");
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    detail::Bignum r(BN_bin2bn(signature.data(), static_cast<int>(size), nullptr));
    detail::Bignum s(BN_bin2bn(signature.data() + size, static_cast<int>(size), nullptr));
    if (!r || !s) detail::openssl_failed("ECDSA verification");
    // r and s must lie in [1, n−1]. A value outside that range is a rejection, not an error.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0) return false;

    // e: the hash is exactly as long as the order on both curves, so bits2int reads it whole.
    std::array<std::uint8_t, 48> hash{};
    // The array fits the larger hash. For P-256 only its first 32 bytes are filled, and only those
    // are read into e.
    if (key.curve() == Curve::P256) {
        const auto h = sha256(message);
        std::copy(h.begin(), h.end(), hash.begin());
    } else {
        const auto h = sha384(message);
        std::copy(h.begin(), h.end(), hash.begin());
    }
    detail::Bignum e(BN_bin2bn(hash.data(), static_cast<int>(size), nullptr));
    detail::Bignum w(BN_new());
    detail::Bignum u1(BN_new());
    detail::Bignum u2(BN_new());
    detail::Bignum x(BN_new());
    detail::EcPoint q(EC_POINT_new(group.get()));
    detail::EcPoint sum(EC_POINT_new(group.get()));
    // w = s⁻¹ mod n (n is prime, 1 <= s < n); u1 = e·w, u2 = r·w; (x, y) = u1·G + u2·Q.
    if (!e || !w || !u1 || !u2 || !x || !q || !sum ||
        EC_POINT_oct2point(group.get(), q.get(), key.point().data(), key.point().size(), ctx.get()) != 1 ||
        BN_mod_inverse(w.get(), s.get(), n, ctx.get()) == nullptr ||
        BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1 ||
        EC_POINT_mul(group.get(), sum.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1)
        detail::openssl_failed("ECDSA verification");
    // A sum at infinity has no x coordinate, so it is a failed verification rather than an OpenSSL
    // failure.
    if (EC_POINT_is_at_infinity(group.get(), sum.get()) == 1) return false;
    // Only x is requested (y is null). It is reduced mod n before the comparison, because x is
    // taken modulo the field prime and can be n or more.
    if (EC_POINT_get_affine_coordinates(group.get(), sum.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(x.get(), x.get(), n, ctx.get()) != 1)
        detail::openssl_failed("ECDSA verification");
    // The verdict is true only when x mod n equals r exactly.
    return BN_cmp(x.get(), r.get()) == 0;
}

}  // namespace mervel::crypto
