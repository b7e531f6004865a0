// Signing keys: the DER structures inside strict PEM (PKCS#8 PrivateKeyInfo / OneAsymmetricKey,
// RFC 5208 and RFC 5958, holding a SEC1 ECPrivateKey, RFC 5915), checked for one curve, and the
// PrivateKey that holds the private scalar in wiping memory.
#include "crypto/keys.hpp"

#include <algorithm>
#include <optional>

#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"
#include "crypto/openssl.hpp"
#include "crypto/p384_nettle.hpp"
#include "crypto/pem.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"

namespace mervel::crypto {

struct PrivateKey::Impl {
    const detail::CurveGroup* curve;  // the process's group of the key's curve
    detail::Bignum d;              // BN_FLG_CONSTTIME, cleared on release
    SecretBytes d_octets;  // int2octets(d), curve-size bytes, wiped on release
};

namespace {


namespace der = detail::der;
using DerReader = der::Reader;
using der::equal;

// A single-byte INTEGER with the given value.
bool read_small_integer(DerReader& reader, std::uint8_t& value) {
    auto content = reader.read(der::integer);
    if (!content || content->size() != 1 || (*content)[0] >= 0x80) return false;
    value = (*content)[0];
    return true;
}

// The public key of the structure (the BIT STRING content without its unused-bits byte) must be the
// compressed or uncompressed SEC1 encoding of d×G.
bool public_key_matches(const detail::CurveGroup& curve, const BIGNUM* d, std::span<const std::uint8_t> d_octets,
                        std::span<const std::uint8_t> bit_string) {
    if (bit_string.empty() || bit_string[0] != 0) return false;
    const auto point = bit_string.subspan(1);
    if (point.empty()) return false;
    const bool compressed = point[0] == 0x02 || point[0] == 0x03;
    if (!compressed && point[0] != 0x04) return false;
    if (curve.curve == Curve::P384) return equal(detail::p384_public_point(d_octets, compressed), point);
    return equal(detail::public_point(curve, d, compressed), point);
}

// A read private key: d as BIGNUM and as curve-size octets.
struct PrivateScalar {
    detail::Bignum d;
    SecretBytes octets;
};

// SEC1 ECPrivateKey (RFC 5915 §3): version 1, privateKey of 24 to curve-size bytes (left-padded),
// 1 <= d < n, [0] parameters not consulted, [1] publicKey equal to d×G when present.
std::optional<PrivateScalar> read_ec_private_key(const detail::CurveGroup& curve, std::span<const std::uint8_t> body) {
    DerReader outer(body);
    auto sequence = outer.read(der::sequence);
    if (!sequence || !outer.at_end()) return std::nullopt;
    DerReader reader(*sequence);
    std::uint8_t version = 0;
    if (!read_small_integer(reader, version) || version != 1) return std::nullopt;
    auto key = reader.read(der::octet_string);
    if (!key || key->size() < 24 || key->size() > curve.size) return std::nullopt;

    PrivateScalar scalar{detail::Bignum(BN_secure_new()), SecretBytes(curve.size)};
    if (!scalar.d) detail::openssl_failed("BIGNUM");
    BN_set_flags(scalar.d.get(), BN_FLG_CONSTTIME);
    scalar.octets.resize(curve.size);
    std::copy(key->begin(), key->end(), scalar.octets.data() + (curve.size - key->size()));
    if (BN_bin2bn(scalar.octets.data(), static_cast<int>(curve.size), scalar.d.get()) == nullptr)
        detail::openssl_failed("BIGNUM");
    if (BN_is_zero(scalar.d.get()) || BN_cmp(scalar.d.get(), curve.order.get()) >= 0) return std::nullopt;

    if (reader.next_is(der::context_0) && !reader.read(der::context_0)) return std::nullopt;
    if (reader.next_is(der::context_1)) {
        auto explicit_public = reader.read(der::context_1);
        if (!explicit_public) return std::nullopt;
        DerReader inner(*explicit_public);
        auto bits = inner.read(der::bit_string);
        if (!bits || !inner.at_end() || !public_key_matches(curve, scalar.d.get(), scalar.octets.view(), *bits)) return std::nullopt;
    }
    if (!reader.at_end()) return std::nullopt;
    return scalar;
}

// PKCS#8 (RFC 5208 PrivateKeyInfo, version 0; RFC 5958 OneAsymmetricKey, version 1 with an optional
// [1] publicKey, which must then be d×G too): id-ecPublicKey on the named curve of `curve`, unencrypted.
std::optional<PrivateScalar> read_pkcs8(const detail::CurveGroup& curve, std::span<const std::uint8_t> body) {
    DerReader outer(body);
    auto sequence = outer.read(der::sequence);
    if (!sequence || !outer.at_end()) return std::nullopt;
    DerReader reader(*sequence);
    std::uint8_t version = 0;
    if (!read_small_integer(reader, version) || version > 1) return std::nullopt;

    auto algorithm = reader.read(der::sequence);
    if (!algorithm) return std::nullopt;
    DerReader identifier(*algorithm);
    auto algorithm_oid = identifier.read(der::oid);
    auto curve_oid = identifier.read(der::oid);
    if (!algorithm_oid || !curve_oid || !identifier.at_end() || !equal(*algorithm_oid, der::id_ec_public_key))
        return std::nullopt;
    const std::span<const std::uint8_t> wanted = curve.curve == Curve::P256
                                                     ? std::span<const std::uint8_t>(der::prime256v1)
                                                     : std::span<const std::uint8_t>(der::secp384r1);
    if (!equal(*curve_oid, wanted)) return std::nullopt;

    auto private_key = reader.read(der::octet_string);
    if (!private_key) return std::nullopt;
    auto scalar = read_ec_private_key(curve, *private_key);
    if (!scalar) return std::nullopt;

    if (reader.next_is(der::context_0) && !reader.read(der::context_0)) return std::nullopt;  // attributes
    if (version == 1 && reader.next_is(der::context_1_prim)) {
        auto bits = reader.read(der::context_1_prim);
        if (!bits || !public_key_matches(curve, scalar->d.get(), scalar->octets.view(), *bits)) return std::nullopt;
    }
    if (!reader.at_end()) return std::nullopt;
    return scalar;
}

std::string parse_failure(Curve curve) {
    return std::string("failed to parse ") + (curve == Curve::P256 ? "P-256" : "P-384") +
           " PEM key (tried PKCS8 and SEC1): crypto error";
}

// One attempt: strict PEM with `label`, then `read` on the DER body. A failure leaves OpenSSL's error
// queue empty; OpenSSL's own failures throw (detail::openssl_failed).
template <class Reader>
std::optional<PrivateScalar> attempt(const detail::CurveGroup& curve, std::string_view pem, std::string_view label,
                                     Reader read) {
    std::optional<PrivateScalar> scalar;
    if (auto body = detail::read_pem(pem, label)) scalar = read(curve, body->view());
    if (!scalar) detail::take_openssl_error();
    return scalar;
}

}  // namespace

std::expected<PrivateKey, Error> PrivateKey::from_pem(std::string_view pem, Curve curve) {
    const StackWipe stack_wipe;  // the key check's point multiplication leaves scalar bits on the stack
    const detail::CurveGroup& group = detail::CurveGroup::get(curve);
    auto scalar = attempt(group, pem, "PRIVATE KEY", read_pkcs8);
    if (!scalar) scalar = attempt(group, pem, "EC PRIVATE KEY", read_ec_private_key);
    if (!scalar) return std::unexpected(Error::invalid_key(parse_failure(curve)));
    return PrivateKey(std::make_unique<Impl>(Impl{&group, std::move(scalar->d), std::move(scalar->octets)}));
}

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Curve PrivateKey::curve() const { return impl_->curve->curve; }

std::vector<std::uint8_t> PrivateKey::sign(std::span<const std::uint8_t> message) const {
    const StackWipe stack_wipe;
    const auto& curve = *impl_->curve;
    if (curve.curve == Curve::P256) {
        const auto hash = sha256(message);
        return detail::ecdsa_sign(curve, impl_->d.get(), impl_->d_octets.view(), hash);
    }
    const auto hash = sha384(message);
    return detail::p384_sign(impl_->d_octets.view(), hash);
}

std::vector<std::uint8_t> PrivateKey::public_point() const {
    const StackWipe stack_wipe;
    if (impl_->curve->curve == Curve::P384) return detail::p384_public_point(impl_->d_octets.view(), false);
    return detail::public_point(*impl_->curve, impl_->d.get(), false);
}

}  // namespace mervel::crypto
