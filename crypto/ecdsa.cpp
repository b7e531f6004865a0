// Deterministic ECDSA (RFC 6979 §3.2 nonces; r = x(k×G) mod n, s = k⁻¹(z + r·d) mod n) with every
// secret in wiping buffers or BIGNUMs flagged constant-time and cleared on release.
#include "crypto/ecdsa.hpp"

#include <gmp.h>
#include <openssl/obj_mac.h>

#include <array>

#include "crypto/rfc6979.hpp"
#include "crypto/secret.hpp"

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

// out = k⁻¹ mod n by GMP's side-channel silent inversion (mpn_sec_invert: the same sequence of
// operations for every value of the operand's size, scratch space from us, nothing allocated), a few
// tens of thousands of instructions where OpenSSL's constant-time exponentiation k^(n-2) takes over
// two hundred thousand. Every limb array that held k or its inverse is wiped. False only when the
// sizes do not fit (never for P-256 and P-384).
bool invert_secret(BIGNUM* out, const BIGNUM* k, const BIGNUM* n, std::size_t size) {
    constexpr std::size_t max_size = 48;
    constexpr std::size_t limb_bytes = sizeof(mp_limb_t);
    constexpr std::size_t max_limbs = max_size / limb_bytes;
    constexpr std::size_t scratch_limbs = 16 * max_limbs;
    const std::size_t limbs = size / limb_bytes;
    const int length = static_cast<int>(size);
    if (size > max_size || size % limb_bytes != 0 ||
        static_cast<std::size_t>(mpn_sec_invert_itch(static_cast<mp_size_t>(limbs))) > scratch_limbs)
        return false;

    struct Scratch {
        std::array<unsigned char, max_size> octets{};
        std::array<mp_limb_t, max_limbs> value{}, modulus{}, inverse{};
        std::array<mp_limb_t, scratch_limbs> work{};
        ~Scratch() { wipe(this, sizeof *this); }
    } t;
    // Little-endian octets to little-endian limbs, whatever the host's byte order.
    const auto load = [&](mp_limb_t* to) {
        for (std::size_t i = 0; i < limbs; ++i) {
            mp_limb_t limb = 0;
            for (std::size_t b = 0; b < limb_bytes; ++b)
                limb |= static_cast<mp_limb_t>(t.octets[i * limb_bytes + b]) << (8 * b);
            to[i] = limb;
        }
    };
    if (BN_bn2lebinpad(n, t.octets.data(), length) != length) return false;
    load(t.modulus.data());
    if (BN_bn2lebinpad(k, t.octets.data(), length) != length) return false;
    load(t.value.data());
    // n is an odd prime and 1 <= k < n, so the inverse exists; the bit count bounds k's and n's sizes.
    if (mpn_sec_invert(t.inverse.data(), t.value.data(), t.modulus.data(), static_cast<mp_size_t>(limbs),
                       static_cast<mp_bitcnt_t>(2 * 8 * size), t.work.data()) != 1)
        return false;
    for (std::size_t i = 0; i < size; ++i)
        t.octets[i] = static_cast<unsigned char>(t.inverse[i / limb_bytes] >> (8 * (i % limb_bytes)));
    return BN_lebin2bn(t.octets.data(), length, out) != nullptr;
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
    ok = ok && invert_secret(k_inverse, k, n, size) && BN_mod_mul(s, r, d, n, ctx) == 1 &&
         BN_mod_add_quick(s, s, z, n) == 1 && BN_mod_mul(s, s, k_inverse, n, ctx) == 1 && !BN_is_zero(s);
    if (!ok) openssl_failed("signature");

    std::vector<std::uint8_t> out(2 * size);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(size)) != static_cast<int>(size) ||
        BN_bn2binpad(s, out.data() + size, static_cast<int>(size)) != static_cast<int>(size))
        openssl_failed("signature");
    return out;
}

}  // namespace mervel::crypto::detail
