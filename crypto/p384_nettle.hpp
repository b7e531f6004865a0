// P-384 on nettle/hogweed's side-channel silent curve arithmetic (GnuTLS's backend), several times
// faster than the generic P-384 code of OpenSSL 3.0. The nonce stays ours (RFC 6979, rfc6979.hpp),
// so a signature is the same bytes as through OpenSSL.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mervel::crypto::detail {

// r || s (96 bytes) over `hash` (48 bytes, SHA-384) with the private scalar whose big-endian octets
// (48 bytes, 1 <= d < n) are `d_octets`. An arithmetic failure is an internal fault.
std::vector<std::uint8_t> p384_sign(std::span<const std::uint8_t> d_octets, std::span<const std::uint8_t> hash);

// The SEC1 encoding of d×G: 04 || X || Y (97 bytes), or 02/03 || X (49 bytes) when `compressed`.
std::vector<std::uint8_t> p384_public_point(std::span<const std::uint8_t> d_octets, bool compressed);

}  // namespace mervel::crypto::detail
