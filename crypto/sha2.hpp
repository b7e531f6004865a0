// SHA-256, SHA-384 and SHA-512 (FIPS 180-4) and lowercase hex, offered to the rest of the system so
// that only this library links the cryptographic libraries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mervel::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);

// Lowercase hexadecimal, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace mervel::crypto
