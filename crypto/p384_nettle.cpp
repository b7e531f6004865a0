// ECDSA P-384 through nettle's ecc_ecdsa_sign, which takes the nonce from the caller; every secret
// limb array and the scratch space are wiped after use.
#include "crypto/p384_nettle.hpp"

#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/openssl.hpp"
#include "crypto/rfc6979.hpp"
#include "crypto/secret.hpp"

namespace mervel::crypto::detail {
namespace {

constexpr std::size_t size = 48;  // bytes of the order, of a coordinate and of SHA-384
constexpr std::size_t limb_bytes = sizeof(mp_limb_t);
constexpr std::size_t limbs = (size + limb_bytes - 1) / limb_bytes;

// The order n of P-384, big-endian.
constexpr std::array<std::uint8_t, size> order = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf,
    0x58, 0x1a, 0x0d, 0xb2, 0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73};

using Limbs = std::array<mp_limb_t, limbs>;

// A broken invariant of this file (nettle's P-384 of another limb size, scratch that cannot be
// aligned, a zero r or s: probability 2^-383): nothing to recover, the process ends.
[[noreturn]] void broken_invariant(const char* what) {
    std::fprintf(stderr, "mervel: broken invariant in P-384 signing: %s\n", what);
    std::abort();
}

// Big-endian octets (size bytes) to little-endian limbs, and back.
void to_limbs(std::span<const std::uint8_t> octets, mp_limb_t* out) {
    for (std::size_t i = 0; i < limbs; ++i) {
        mp_limb_t limb = 0;
        for (std::size_t b = 0; b < limb_bytes; ++b) {
            const std::size_t index = i * limb_bytes + b;  // from the least significant byte
            if (index < octets.size()) limb |= static_cast<mp_limb_t>(octets[octets.size() - 1 - index]) << (8 * b);
        }
        out[i] = limb;
    }
}

void to_octets(const mp_limb_t* in, std::uint8_t* out) {
    for (std::size_t index = 0; index < size; ++index)
        out[size - 1 - index] = static_cast<std::uint8_t>(in[index / limb_bytes] >> (8 * (index % limb_bytes)));
}

// Big-endian comparison with the order. Variable time: it decides only whether a nonce candidate is
// rejected (RFC 6979 step h.3, probability about 2^-190) or whether the public hash is reduced.
bool below_order(std::span<const std::uint8_t> value) {
    for (std::size_t i = 0; i < size; ++i) {
        if (value[i] != order[i]) return value[i] < order[i];
    }
    return false;
}

bool in_range(std::span<const std::uint8_t> candidate) {
    return below_order(candidate) &&
           !std::all_of(candidate.begin(), candidate.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_zero(const mp_limb_t* value) {
    mp_limb_t bits = 0;
    for (std::size_t i = 0; i < limbs; ++i) bits |= value[i];
    return bits == 0;
}

// Wipes a limb array on every path.
template <std::size_t N>
struct SecretLimbs {
    std::array<mp_limb_t, N> value{};
    ~SecretLimbs() { wipe(value.data(), sizeof value); }
    mp_limb_t* data() { return value.data(); }
};

}  // namespace

std::vector<std::uint8_t> p384_sign(std::span<const std::uint8_t> d_octets, std::span<const std::uint8_t> hash) {
    const ecc_curve* curve = nettle_get_secp_384r1();
    if (static_cast<std::size_t>(ecc_size(curve)) != limbs || d_octets.size() != size || hash.size() != size)
        broken_invariant("P-384 parameters do not match");

    // bits2octets(hash) = (hash as integer) mod n: one subtraction at most, as hash < 2^384 < 2n.
    SecretBytes h_octets(size);
    h_octets.resize(size);
    std::copy(hash.begin(), hash.end(), h_octets.data());
    if (!below_order(hash)) {
        unsigned borrow = 0;
        for (std::size_t i = size; i-- > 0;) {
            const unsigned difference = unsigned{h_octets.data()[i]} - order[i] - borrow;
            h_octets.data()[i] = static_cast<std::uint8_t>(difference);
            borrow = (difference >> 8) & 1;
        }
    }

    SecretLimbs<limbs> k;
    {
        NonceGenerator nonces(size, d_octets, h_octets.view());
        for (;;) {
            const auto candidate = nonces.next();
            if (in_range(candidate)) {
                to_limbs(candidate, k.data());
                break;
            }
        }
    }

    SecretLimbs<limbs> d;
    to_limbs(d_octets, d.data());
    Limbs r{}, s{};
    const auto scratch_limbs = static_cast<std::size_t>(ecc_ecdsa_sign_itch(curve));
    SecretBytes scratch(scratch_limbs * sizeof(mp_limb_t) + alignof(mp_limb_t));
    void* base = scratch.data();
    std::size_t room = scratch.capacity();
    auto* aligned = static_cast<mp_limb_t*>(std::align(alignof(mp_limb_t), scratch_limbs * sizeof(mp_limb_t), base, room));
    if (aligned == nullptr) broken_invariant("P-384 scratch alignment");
    ecc_ecdsa_sign(curve, d.data(), k.data(), hash.size(), hash.data(), r.data(), s.data(), aligned);
    if (is_zero(r.data()) || is_zero(s.data())) broken_invariant("signature operation failed");

    std::vector<std::uint8_t> out(2 * size);
    to_octets(r.data(), out.data());
    to_octets(s.data(), out.data() + size);
    return out;
}

std::vector<std::uint8_t> p384_public_point(std::span<const std::uint8_t> d_octets, bool compressed) {
    const ecc_curve* curve = nettle_get_secp_384r1();
    if (static_cast<std::size_t>(ecc_size(curve)) != limbs || d_octets.size() != size)
        broken_invariant("P-384 parameters do not match");
    SecretLimbs<limbs> d;
    to_limbs(d_octets, d.data());
    std::array<mp_limb_t, 2 * limbs> xy{};
    // The high-level types only carry a curve and a limb pointer: ours point at arrays that are wiped
    // (the scalar) or public (the point), so no GMP allocation holds the secret.
    const ecc_scalar scalar{curve, d.data()};
    ecc_point point{curve, xy.data()};
    ecc_point_mul_g(&point, &scalar);

    std::vector<std::uint8_t> out(1 + (compressed ? 1 : 2) * size);
    to_octets(xy.data(), out.data() + 1);
    if (compressed) {
        out[0] = static_cast<std::uint8_t>(0x02 | (xy[limbs] & 1));
    } else {
        out[0] = 0x04;
        to_octets(xy.data() + limbs, out.data() + 1 + size);
    }
    return out;
}

}  // namespace mervel::crypto::detail
