// CBOR item writing with shortest heads (RFC 8949 §4.1, §4.2.1) and the first-failure memory of
// the manifest encoder.
#include "src/cbor.hpp"

#include <utility>

namespace mervel::cbor {

void Writer::head(Major major, std::uint64_t argument) {
    const auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (argument < 24) {
        out_.push_back(static_cast<std::uint8_t>(type | argument));
        return;
    }
    int size = 8;
    std::uint8_t info = 27;
    if (argument <= 0xff) {
        size = 1, info = 24;
    } else if (argument <= 0xffff) {
        size = 2, info = 25;
    } else if (argument <= 0xffffffff) {
        size = 4, info = 26;
    }
    std::uint8_t encoded[9];
    encoded[0] = static_cast<std::uint8_t>(type | info);
    for (int i = 0; i < size; ++i) {
        encoded[size - i] = static_cast<std::uint8_t>(argument >> (8 * i));
    }
    out_.insert(out_.end(), encoded, encoded + 1 + size);
}

void Writer::signed_integer(std::int64_t value) {
    if (value >= 0) {
        head(Major::Unsigned, static_cast<std::uint64_t>(value));
    } else {
        // -1 - v without overflow: the bitwise complement of v, read as unsigned.
        head(Major::Negative, ~static_cast<std::uint64_t>(value));
    }
}

void Writer::byte_string(std::span<const std::uint8_t> bytes) {
    head(Major::Bytes, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::text_string(std::string_view text) {
    head(Major::Text, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
}

}  // namespace mervel::cbor
