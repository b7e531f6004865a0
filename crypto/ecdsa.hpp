// ECDSA over P-256 and P-384 on OpenSSL's EC_GROUP / EC_POINT / BIGNUM arithmetic: deterministic
// nonces (RFC 6979 §3.2, rfc6979.hpp), the signature equation of FIPS 186-4 without low-s
// normalisation, and the public point d×G in SEC1 form. (P-384 keys sign through p384_nettle.hpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"

namespace mervel::crypto::detail {

// A curve's group, order and sizes; immutable once made.
struct CurveGroup {
    Curve curve = Curve::P256;
    std::size_t size = 0;          // bytes of the order and of the hash
    const char* hash_name = "";    // "SHA256" or "SHA384"
    EcGroup group;
    Bignum order;

    // OpenSSL's failures throw (openssl_failed).
    static CurveGroup make(Curve curve);
    // The process's one group of `curve`, made on first use; std::bad_alloc when it could not be made.
    static const CurveGroup& get(Curve curve);
};

// The SEC1 encoding of d×G (1 <= d < n): 04 || X || Y, or 02/03 || X when `compressed`. OpenSSL's
// failures throw (openssl_failed).
std::vector<std::uint8_t> public_point(const CurveGroup& curve, const BIGNUM* d, bool compressed);

// r || s (2 × size bytes) over `hash` (size bytes) with the private scalar `d`, whose big-endian
// octets (size bytes) are `d_octets`. OpenSSL's failures throw (openssl_failed).
std::vector<std::uint8_t> ecdsa_sign(const CurveGroup& curve, const BIGNUM* d, std::span<const std::uint8_t> d_octets,
                                     std::span<const std::uint8_t> hash);

}  // namespace mervel::crypto::detail
