// Deterministic ECDSA (RFC 6979 §3.2 nonces; r = x(k×G) mod n, s = k⁻¹(z + r·d) mod n) with every
// secret in wiping buffers or BIGNUMs flagged constant-time and cleared on release.
#include "crypto/ecdsa.hpp"

#include <gmp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>

#include "crypto/rfc6979.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"

namespace mervel::crypto::detail {
namespace {

// A BIGNUM from the BN_CTX frame; std::bad_alloc when there is no memory for it.
BIGNUM* ctx_get(BN_CTX* ctx) {
    BIGNUM* bn = BN_CTX_get(ctx);
    if (bn == nullptr) openssl_failed("BIGNUM");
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

// out = k⁻¹ mod n, blinded: the fast variable-time extended gcd (GMP's mpn_gcdext, no allocation at
// these sizes) only ever sees k·b mod n, where the blinding factor b is a secret of this signature
// (SHA-256 of d and k, reduced mod n), and its result is multiplied by b again: the value is
// exactly k⁻¹, so signatures are unchanged. GMP's constant-time mpn_sec_invert took 271 k
// instructions for a P-256 nonce, half of the whole signature. Every limb array is wiped. False
// when a step fails.
bool invert_blinded(BIGNUM* out, const BIGNUM* k, const BIGNUM* n, std::span<const std::uint8_t> d_octets,
                    std::size_t size, BN_CTX* ctx) {
    constexpr std::size_t max_size = 48;
    constexpr std::size_t limb_bytes = sizeof(mp_limb_t);
    constexpr std::size_t max_limbs = max_size / limb_bytes + 1;
    const std::size_t limbs = size / limb_bytes;
    const int length = static_cast<int>(size);
    if (size > max_size || size % limb_bytes != 0) return false;

    BIGNUM* b = ctx_get(ctx);
    BIGNUM* blinded = ctx_get(ctx);
    BIGNUM* inverse = ctx_get(ctx);
    BN_set_flags(b, BN_FLG_CONSTTIME);
    BN_set_flags(inverse, BN_FLG_CONSTTIME);

    struct Scratch {
        std::array<std::uint8_t, max_size + 32> material{};
        std::array<std::uint8_t, max_size + limb_bytes> octets{};
        std::array<std::uint8_t, 32> digest{};
        std::array<mp_limb_t, max_limbs + 1> u{}, v{}, g{}, cofactor{};
        ~Scratch() { wipe(this, sizeof *this); }
    } t;
    if (d_octets.size() > max_size) return false;
    std::copy(d_octets.begin(), d_octets.end(), t.material.begin());
    if (BN_bn2binpad(k, t.material.data() + d_octets.size(), length) != length) return false;
    t.digest = sha256(std::span<const std::uint8_t>(t.material.data(), d_octets.size() + size));
    if (BN_bin2bn(t.digest.data(), static_cast<int>(t.digest.size()), b) == nullptr || BN_nnmod(b, b, n, ctx) != 1)
        return false;
    if (BN_is_zero(b) && BN_one(b) != 1) return false;

    // U = k·b mod n + n, V = n: gcd 1 = U·S + V·T, so S ≡ (k·b)⁻¹ mod n, with |S| < n/2. U ≥ n, so
    // U has at least as many limbs as n (mpn_gcdext's condition), one more unless U < 2^(8·size).
    const auto load = [&](mp_limb_t* to, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            mp_limb_t limb = 0;
            for (std::size_t byte = 0; byte < limb_bytes; ++byte)
                limb |= static_cast<mp_limb_t>(t.octets[i * limb_bytes + byte]) << (8 * byte);
            to[i] = limb;
        }
    };
    if (BN_mod_mul(blinded, k, b, n, ctx) != 1 || BN_add(blinded, blinded, n) != 1 ||
        BN_bn2lebinpad(blinded, t.octets.data(), length + static_cast<int>(limb_bytes)) != length + static_cast<int>(limb_bytes))
        return false;
    load(t.u.data(), limbs + 1);
    if (BN_bn2lebinpad(n, t.octets.data(), length) != length) return false;
    load(t.v.data(), limbs);
    if (t.v[limbs - 1] == 0) return false;
    const std::size_t u_limbs = t.u[limbs] != 0 ? limbs + 1 : limbs;
    mp_size_t cofactor_size = 0;
    const mp_size_t g_size = mpn_gcdext(t.g.data(), t.cofactor.data(), &cofactor_size, t.u.data(),
                                        static_cast<mp_size_t>(u_limbs), t.v.data(), static_cast<mp_size_t>(limbs));
    if (g_size != 1 || t.g[0] != 1) return false;
    const bool negative = cofactor_size < 0;
    const auto magnitude = static_cast<std::size_t>(negative ? -cofactor_size : cofactor_size);
    if (magnitude > limbs) return false;
    t.octets.fill(0);
    for (std::size_t i = 0; i < magnitude * limb_bytes; ++i)
        t.octets[i] = static_cast<std::uint8_t>(t.cofactor[i / limb_bytes] >> (8 * (i % limb_bytes)));
    if (BN_lebin2bn(t.octets.data(), length, inverse) == nullptr) return false;
    if (negative && BN_sub(inverse, n, inverse) != 1) return false;
    return BN_mod_mul(out, inverse, b, n, ctx) == 1;
}

}  // namespace

CurveGroup CurveGroup::make(Curve curve) {
    require_openssl();
    CurveGroup out;
    out.curve = curve;
    out.size = curve == Curve::P256 ? 32 : 48;
    out.hash_name = curve == Curve::P256 ? "SHA256" : "SHA384";
    out.group.reset(EC_GROUP_new_by_curve_name(curve == Curve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    if (!out.group) openssl_failed("curve group");
    out.order.reset(BN_dup(EC_GROUP_get0_order(out.group.get())));
    if (!out.order) openssl_failed("curve order");
    return out;
}

const CurveGroup& CurveGroup::get(Curve curve) {
    // Immutable once made and only read afterwards (EC_POINT_mul and the BIGNUM routines take them
    // const), so one per curve serves every key and thread of the process. A make() that throws
    // leaves its group unmade, to be tried again by the next call.
    if (curve == Curve::P256) {
        static const CurveGroup p256 = make(Curve::P256);
        return p256;
    }
    static const CurveGroup p384 = make(Curve::P384);
    return p384;
}

std::vector<std::uint8_t> public_point(const CurveGroup& curve, const BIGNUM* d, bool compressed) {
    BnCtx ctx(BN_CTX_secure_new());
    EcPoint point(EC_POINT_new(curve.group.get()));
    if (!ctx || !point || EC_POINT_mul(curve.group.get(), point.get(), d, nullptr, nullptr, ctx.get()) != 1)
        openssl_failed("public point");
    const auto form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    std::vector<std::uint8_t> out(1 + (compressed ? 1 : 2) * curve.size);
    if (EC_POINT_point2oct(curve.group.get(), point.get(), form, out.data(), out.size(), ctx.get()) != out.size())
        openssl_failed("public point");
    return out;
}

std::vector<std::uint8_t> ecdsa_sign(const CurveGroup& curve, const BIGNUM* d, std::span<const std::uint8_t> d_octets,
                                     std::span<const std::uint8_t> hash) {
    const std::size_t size = curve.size;
    const BIGNUM* n = curve.order.get();
    BnCtx owner(BN_CTX_secure_new());
    if (!owner) openssl_failed("BN_CTX");
    CtxFrame frame(owner.get());
    BN_CTX* ctx = owner.get();
    BIGNUM* z = ctx_get(ctx);
    BIGNUM* k = ctx_get(ctx);
    BIGNUM* k_inverse = ctx_get(ctx);
    BIGNUM* x = ctx_get(ctx);
    BIGNUM* r = ctx_get(ctx);
    BIGNUM* s = ctx_get(ctx);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    BN_set_flags(k_inverse, BN_FLG_CONSTTIME);
    BN_set_flags(s, BN_FLG_CONSTTIME);

    // z = bits2int(hash): the hash is exactly as long as the order. bits2octets(hash) = z mod n.
    if (BN_bin2bn(hash.data(), static_cast<int>(hash.size()), z) == nullptr)
        openssl_failed("signature");
    if (BN_cmp(z, n) >= 0 && BN_sub(z, z, n) != 1) openssl_failed("signature");
    SecretBytes h_octets(size);
    h_octets.resize(size);
    if (BN_bn2binpad(z, h_octets.data(), static_cast<int>(size)) != static_cast<int>(size))
        openssl_failed("signature");

    NonceGenerator nonces(size, d_octets, h_octets.view());
    for (;;) {
        const auto candidate = nonces.next();
        if (BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), k) == nullptr)
            openssl_failed("signature");
        if (!BN_is_zero(k) && BN_cmp(k, n) < 0) break;
    }

    EcPoint point(EC_POINT_new(curve.group.get()));
    bool ok = point && EC_POINT_mul(curve.group.get(), point.get(), k, nullptr, nullptr, ctx) == 1 &&
              EC_POINT_get_affine_coordinates(curve.group.get(), point.get(), x, nullptr, ctx) == 1 &&
              BN_nnmod(r, x, n, ctx) == 1 && !BN_is_zero(r);
    // s = k⁻¹ · (z + r·d) mod n.
    ok = ok && invert_blinded(k_inverse, k, n, d_octets, size, ctx) && BN_mod_mul(s, r, d, n, ctx) == 1 &&
         BN_mod_add_quick(s, s, z, n) == 1 && BN_mod_mul(s, s, k_inverse, n, ctx) == 1 && !BN_is_zero(s);
    if (!ok) openssl_failed("signature");

    std::vector<std::uint8_t> out(2 * size);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(size)) != static_cast<int>(size) ||
        BN_bn2binpad(s, out.data() + size, static_cast<int>(size)) != static_cast<int>(size))
        openssl_failed("signature");
    return out;
}

}  // namespace mervel::crypto::detail
