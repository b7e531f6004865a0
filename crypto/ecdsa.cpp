// Deterministic ECDSA (RFC 6979 §3.2 nonces; r = x(k×G) mod n, s = k⁻¹(z + r·d) mod n) with every
// secret in wiping buffers or BIGNUMs flagged constant-time and cleared on release.
#include "crypto/ecdsa.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <array>
#include <initializer_list>

#include "crypto/secret.hpp"

namespace mervel::crypto::detail {
namespace {

constexpr std::size_t max_size = 48;

// HMAC_K over the concatenation of `parts`, written to `out` (size bytes).
class Hmac {
public:
    explicit Hmac(const CurveGroup& curve) : ctx_(EVP_MAC_CTX_dup(curve.hmac.get())), size_(curve.size) {
        if (!ctx_) openssl_failed("HMAC context");
    }

    void run(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
             std::uint8_t* out) {
        std::size_t length = 0;
        bool ok = EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) == 1;
        for (auto part : parts) ok = ok && EVP_MAC_update(ctx_.get(), part.data(), part.size()) == 1;
        ok = ok && EVP_MAC_final(ctx_.get(), out, &length, size_) == 1;
        if (!ok || length != size_) openssl_failed("HMAC");
    }

private:
    EvpMacCtx ctx_;
    std::size_t size_;
};

// The HMAC_DRBG of RFC 6979 §3.2 steps b to h, with hlen = qlen (both curves here), so one HMAC
// output is one candidate. K and V are wiped on release.
class NonceGenerator {
public:
    NonceGenerator(const CurveGroup& curve, std::span<const std::uint8_t> x_octets,
                   std::span<const std::uint8_t> h_octets)
        : hmac_(curve), size_(curve.size) {
        v_.fill(0x01);  // b
        k_.fill(0x00);  // c
        static constexpr std::uint8_t zero = 0x00, one = 0x01;
        hmac_.run(key(), {v(), {&zero, 1}, x_octets, h_octets}, k_.data());  // d
        hmac_.run(key(), {v()}, v_.data());                                  // e
        hmac_.run(key(), {v(), {&one, 1}, x_octets, h_octets}, k_.data());   // f
        hmac_.run(key(), {v()}, v_.data());                                  // g
    }
    ~NonceGenerator() {
        wipe(k_.data(), k_.size());
        wipe(v_.data(), v_.size());
    }
    NonceGenerator(const NonceGenerator&) = delete;
    NonceGenerator& operator=(const NonceGenerator&) = delete;

    // Step h: the next candidate T (size bytes), V itself.
    std::span<const std::uint8_t> next() {
        if (rejected_) {
            static constexpr std::uint8_t zero = 0x00;
            hmac_.run(key(), {v(), {&zero, 1}}, k_.data());
            hmac_.run(key(), {v()}, v_.data());
        }
        hmac_.run(key(), {v()}, v_.data());
        rejected_ = true;  // a later call means the caller discarded this candidate
        return v();
    }

private:
    std::span<const std::uint8_t> key() const { return {k_.data(), size_}; }
    std::span<const std::uint8_t> v() const { return {v_.data(), size_}; }

    Hmac hmac_;
    std::size_t size_;
    std::array<std::uint8_t, max_size> k_{};
    std::array<std::uint8_t, max_size> v_{};
    bool rejected_ = false;
};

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
    out.order_minus_2.reset(BN_dup(out.order.get()));
    out.order_mont.reset(BN_MONT_CTX_new());
    BnCtx ctx(BN_CTX_new());
    if (!out.order || !out.order_minus_2 || !out.order_mont || !ctx || BN_sub_word(out.order_minus_2.get(), 2) != 1 ||
        BN_MONT_CTX_set(out.order_mont.get(), out.order.get(), ctx.get()) != 1)
        openssl_failed("curve order");

    EvpMac mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) openssl_failed("HMAC");
    out.hmac.reset(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(out.hash_name), 0),
                           OSSL_PARAM_construct_end()};
    if (!out.hmac || EVP_MAC_CTX_set_params(out.hmac.get(), params) != 1) openssl_failed("HMAC");
    return out;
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

    NonceGenerator nonces(curve, d_octets, h_octets.view());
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
    // s = k⁻¹ · (z + r·d) mod n, with k⁻¹ = k^(n-2) mod n by constant-time Montgomery exponentiation
    // (about a fifth cheaper than the constant-time path of BN_mod_inverse).
    ok = ok &&
         BN_mod_exp_mont_consttime(k_inverse, k, curve.order_minus_2.get(), n, ctx, curve.order_mont.get()) == 1 &&
         BN_mod_mul(s, r, d, n, ctx) == 1 &&
         BN_mod_add_quick(s, s, z, n) == 1 && BN_mod_mul(s, s, k_inverse, n, ctx) == 1 && !BN_is_zero(s);
    if (!ok) openssl_failed("signature");

    std::vector<std::uint8_t> out(2 * size);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(size)) != static_cast<int>(size) ||
        BN_bn2binpad(s, out.data() + size, static_cast<int>(size)) != static_cast<int>(size))
        openssl_failed("signature");
    return out;
}

}  // namespace mervel::crypto::detail
