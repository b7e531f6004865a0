// A small CBOR writer (RFC 8949) for the manifest encoder: every head in its shortest form
// (§4.1 preferred serialization, §4.2.1), definite lengths only, appended to an owned byte buffer.
// Nested byte-string-wrapped items are written in place and get their head afterwards.
// The buffer never refuses bytes; a serialiser that cannot write its value calls `fail`, and the
// writer keeps the first such message (later ones are dropped) for the caller to report once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervel::cbor {

// A serialiser's failure: the message it gave.
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

class Writer {
public:
    enum class Major : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple };

    // A head of major type `major` whose argument is `argument`, in the fewest bytes.
    void head(Major major, std::uint64_t argument);

    void unsigned_integer(std::uint64_t value) { head(Major::Unsigned, value); }
    // v >= 0: major type 0 with v; v < 0: major type 1 with -1-v.
    void signed_integer(std::int64_t value);
    void byte_string(std::span<const std::uint8_t> bytes);
    void text_string(std::string_view text);
    void array(std::uint64_t count) { head(Major::Array, count); }
    void map(std::uint64_t count) { head(Major::Map, count); }
    void tag(std::uint64_t number) { head(Major::Tag, number); }
    void boolean(bool value) { out_.push_back(value ? 0xf5 : 0xf4); }
    void null() { out_.push_back(0xf6); }

    // Byte-string wrapping of an item written in place (a bstr .cbor item): `start` is the size of the
    // buffer before the item was written; the byte-string head for the bytes written since then is
    // inserted in front of them, which moves them once.
    void wrap_in_byte_string(std::size_t start);
    // Drops everything written since the buffer had `start` bytes.
    void truncate(std::size_t start) { out_.resize(start); }
    std::size_t size() const { return out_.size(); }

    // Remembers the first failure only.
    void fail(std::string message);
    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }

    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    static constexpr std::size_t max_head_size = 9;
    // Writes the head into `bytes` (max_head_size at most); returns its length.
    static std::size_t head_bytes(Major major, std::uint64_t argument, std::uint8_t* bytes);

    std::vector<std::uint8_t> out_;
    std::optional<Error> error_;
};

inline std::size_t Writer::head_bytes(Major major, std::uint64_t argument, std::uint8_t* bytes) {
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

inline void Writer::head(Major major, std::uint64_t argument) {
    std::uint8_t bytes[max_head_size];
    const std::size_t size = head_bytes(major, argument, bytes);
    if (size == 1) {
        out_.push_back(bytes[0]);
    } else {
        out_.insert(out_.end(), bytes, bytes + size);
    }
}

}  // namespace mervel::cbor
