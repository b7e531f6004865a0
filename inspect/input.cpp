// Hex or binary input detection.
#include "inspect/input.hpp"

namespace mervel::inspect {
namespace {

// The value of one hex digit in either case, or -1 for any other byte.
int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::uint8_t> binary_or_hex(std::span<const std::uint8_t> content) {
    std::size_t digits = 0;
    // A single byte that is neither a hex digit nor white space makes the whole content binary,
    // and so does content with no digits or an odd count of them.
    for (std::uint8_t c : content) {
        if (hex_value(c) >= 0) {
            ++digits;
        } else if (!is_space(c)) {
            return {content.begin(), content.end()};
        }
    }
    if (digits == 0 || digits % 2 != 0) return {content.begin(), content.end()};
    std::vector<std::uint8_t> out;
    out.reserve(digits / 2);
    int high = -1;
    // Digits pair up across white space: "0a 1B" and "0 a1b" both give 0x0a, 0x1b.
    for (std::uint8_t c : content) {
        const int value = hex_value(c);
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return out;
}

}  // namespace mervel::inspect
