// The one routine that writes and reads CBOR heads (RFC 8949 §3): the initial byte (major type and
// additional information) and the argument that follows it. Writing always chooses the shortest form
// (§4.1 preferred serialization); reading accepts every form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mervel::cbor {

enum class Major : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple };

inline constexpr std::size_t max_head_size = 9;

// Writes the head of `major` with `argument` in the fewest bytes into `bytes` (max_head_size at
// most); returns its length.
constexpr std::size_t write_head(Major major, std::uint64_t argument, std::uint8_t* bytes) {
    const auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (argument < 24) {
        bytes[0] = static_cast<std::uint8_t>(type | argument);
        return 1;
    }
    // Additional information 24..27: 1, 2, 4 or 8 argument bytes follow, big-endian.
    std::size_t size = 8;
    std::uint8_t info = 27;
    if (argument <= 0xff) {
        size = 1, info = 24;
    } else if (argument <= 0xffff) {
        size = 2, info = 25;
    } else if (argument <= 0xffffffff) {
        size = 4, info = 26;
    }
    bytes[0] = static_cast<std::uint8_t>(type | info);
    for (std::size_t i = 0; i < size; ++i) bytes[size - i] = static_cast<std::uint8_t>(argument >> (8 * i));
    return 1 + size;
}

// A head as read from the input.
struct Head {
    unsigned major = 0;
    unsigned info = 0;           // additional information
    std::uint64_t argument = 0;  // meaningless when indefinite
    bool indefinite = false;
    std::size_t offset = 0;      // of the initial byte
};

enum class HeadStatus { Ok, EndOfInput, ReservedInfo };

// Reads the head at `pos` into `head` and moves `pos` past it. EndOfInput when the input ends inside
// the head, ReservedInfo for additional information 28..30; `pos` is then unspecified.
inline HeadStatus read_head(std::span<const std::uint8_t> input, std::size_t& pos, Head& head) {
    if (pos >= input.size()) return HeadStatus::EndOfInput;
    head = Head{};
    head.offset = pos;
    const std::uint8_t initial = input[pos++];
    head.major = initial >> 5;
    head.info = initial & 0x1f;
    if (head.info < 24) {
        head.argument = head.info;
    } else if (head.info <= 27) {
        const std::size_t width = std::size_t{1} << (head.info - 24);
        if (input.size() - pos < width) return HeadStatus::EndOfInput;
        for (std::size_t i = 0; i < width; ++i) head.argument = (head.argument << 8) | input[pos + i];
        pos += width;
    } else if (head.info == 31) {
        head.indefinite = true;
    } else {
        return HeadStatus::ReservedInfo;
    }
    return HeadStatus::Ok;
}

}  // namespace mervel::cbor
