// Deterministic ECDSA (RFC 6979 §3.2 nonces; r = x(k×G) mod n, s = k⁻¹(z + r·d) mod n) with every
// secret in wiping buffers or BIGNUMs flagged constant-time and cleared on release.
#include "crypto/ecdsa.hpp"

#include <gmp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>

#include "crypto/rfc6979.hpp"
#include "crypto/secret.hpp"

namespace mervel::crypto::detail {
namespace {

// A BIGNUM from the BN_CTX frame, or an internal fault.
BIGNUM* ctx_get(BN_CTX* ctx) {
    BIGNUM* bn = BN_CTX_get(ctx);
    if (bn == nullptr) internal_fault("BIGNUM allocation failed");
    return bn;
}

// Ends the BN_CTX frame on every path; BN_CTX_free clears what the frame held.
struct CtxFrame {
    explicit CtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
    ~CtxFrame() { BN_CTX_end(ctx); }
    CtxFrame(const CtxFrame&) = delete;
    CtxFrame& operator=(const CtxFrame&) = delete;
    BN_CTX* ctx;
};

// out = value⁻¹ mod n by GMP's variable-time extended GCD, a few thousand instructions where the
// constant-time routines of OpenSSL's BIGNUM take over a hundred thousand. Only for a blinded value
// (uniform and independent of any secret): the GMP numbers it leaves behind reveal nothing.
bool invert_blinded(BIGNUM* out, const BIGNUM* value, const BIGNUM* n, std::size_t size) {
    std::array<unsigned char, 48> value_octets{}, n_octets{};
    const int length = static_cast<int>(size);
    if (size > n_octets.size() || BN_bn2binpad(value, value_octets.data(), length) != length ||
        BN_bn2binpad(n, n_octets.data(), length) != length)
        return false;
    mpz_t a, m, inverse;
    mpz_init(a);
    mpz_init(m);
    mpz_init(inverse);
    mpz_import(a, size, 1, 1, 1, 0, value_octets.data());
    mpz_import(m, size, 1, 1, 1, 0, n_octets.data());
    const std::size_t bytes = mpz_invert(inverse, a, m) != 0 ? (mpz_sizeinbase(inverse, 2) + 7) / 8 : size + 1;
    bool ok = bytes <= size;
    if (ok) {
        value_octets.fill(0);
        mpz_export(value_octets.data() + (size - bytes), nullptr, 1, 1, 1, 0, inverse);
        ok = BN_bin2bn(value_octets.data(), length, out) != nullptr;
    }
    mpz_clear(a);
    mpz_clear(m);
    mpz_clear(inverse);
    return ok;
}

}  // namespace

std::optional<CurveGroup> CurveGroup::make(Curve curve) {
    CurveGroup out;
    out.curve = curve;
    out.size = curve == Curve::P256 ? 32 : 48;
    out.hash_name = curve == Curve::P256 ? "SHA256" : "SHA384";
    out.group.reset(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    if (!out.group) return std::nullopt;
    out.order.reset(BN_dup(EC_GROUP_get0_order(out.group.get())));
    if (!out.order) return std::nullopt;
    return out;
}

const CurveGroup* CurveGroup::get(Curve curve) {
    // Immutable once made and only read afterwards (EC_POINT_mul and the BIGNUM routines take them
    // const), so one per curve serves every key and thread of the process.
    static const std::optional<CurveGroup> p256 = make(Curve::P256);
    static const std::optional<CurveGroup> p384 = make(Curve::P384);
    const auto& group = curve == Curve::P256 ? p256 : p384;
    return group ? &*group : nullptr;
}

std::optional<std::vector<std::uint8_t>> public_point(const CurveGroup& curve, const BIGNUM* d, bool compressed) {
    BnCtx ctx(BN_CTX_new());
    EcPoint point(EC_POINT_new(curve.group.get()));
    if (!ctx || !point || EC_POINT_mul(curve.group.get(), point.get(), d, nullptr, nullptr, ctx.get()) != 1)
        return std::nullopt;
    const auto form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    std::vector<std::uint8_t> out(1 + (compressed ? 1 : 2) * curve.size);
    if (EC_POINT_point2oct(curve.group.get(), point.get(), form, out.data(), out.size(), ctx.get()) != out.size())
        return std::nullopt;
    return out;
}

std::vector<std::uint8_t> ecdsa_sign(const CurveGroup& curve, const BIGNUM* d, std::span<const std::uint8_t> d_octets,
                                     std::span<const std::uint8_t> hash) {
    const std::size_t size = curve.size;
    const BIGNUM* n = curve.order.get();
    BnCtx owner(BN_CTX_secure_new());
    if (!owner) internal_fault("BN_CTX allocation failed");
    CtxFrame frame(owner.get());
    BN_CTX* ctx = owner.get();
    BIGNUM* z = ctx_get(ctx);
    BIGNUM* k = ctx_get(ctx);
    BIGNUM* k_inverse = ctx_get(ctx);
    BIGNUM* x = ctx_get(ctx);
    BIGNUM* r = ctx_get(ctx);
    BIGNUM* s = ctx_get(ctx);
    BIGNUM* blind = ctx_get(ctx);
    BIGNUM* blinded = ctx_get(ctx);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    BN_set_flags(blind, BN_FLG_CONSTTIME);
    BN_set_flags(k_inverse, BN_FLG_CONSTTIME);
    BN_set_flags(s, BN_FLG_CONSTTIME);

    // z = bits2int(hash): the hash is exactly as long as the order. bits2octets(hash) = z mod n.
    if (BN_bin2bn(hash.data(), static_cast<int>(hash.size()), z) == nullptr)
        internal_fault("signature operation failed");
    if (BN_cmp(z, n) >= 0 && BN_sub(z, z, n) != 1) internal_fault("signature operation failed");
    SecretBytes h_octets(size);
    h_octets.resize(size);
    if (BN_bn2binpad(z, h_octets.data(), static_cast<int>(size)) != static_cast<int>(size))
        internal_fault("signature operation failed");

    NonceGenerator nonces(size, d_octets, h_octets.view());
    for (;;) {
        const auto candidate = nonces.next();
        if (BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), k) == nullptr)
            internal_fault("signature operation failed");
        if (!BN_is_zero(k) && BN_cmp(k, n) < 0) break;
    }

    EcPoint point(EC_POINT_new(curve.group.get()));
    bool ok = point && EC_POINT_mul(curve.group.get(), point.get(), k, nullptr, nullptr, ctx) == 1 &&
              EC_POINT_get_affine_coordinates(curve.group.get(), point.get(), x, nullptr, ctx) == 1 &&
              BN_nnmod(r, x, n, ctx) == 1 && !BN_is_zero(r);
    // s = k⁻¹ · (z + r·d) mod n, with k⁻¹ by a blinded inverse: for a random b in [1, n),
    // k⁻¹ = b · (k·b)⁻¹ mod n. k·b is uniform and independent of k, so the fast variable-time
    // inversion reveals nothing of k; k⁻¹ is the same number.
    do {
        ok = ok && BN_priv_rand_range(blind, n) == 1;
    } while (ok && BN_is_zero(blind));
    ok = ok && BN_mod_mul(blinded, k, blind, n, ctx) == 1 && invert_blinded(k_inverse, blinded, n, size) &&
         BN_mod_mul(k_inverse, k_inverse, blind, n, ctx) == 1 && BN_mod_mul(s, r, d, n, ctx) == 1 &&
         BN_mod_add_quick(s, s, z, n) == 1 && BN_mod_mul(s, s, k_inverse, n, ctx) == 1 && !BN_is_zero(s);
    if (!ok) internal_fault("signature operation failed");

    std::vector<std::uint8_t> out(2 * size);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(size)) != static_cast<int>(size) ||
        BN_bn2binpad(s, out.data() + size, static_cast<int>(size)) != static_cast<int>(size))
        internal_fault("signature operation failed");
    return out;
}

}  // namespace mervel::crypto::detail
