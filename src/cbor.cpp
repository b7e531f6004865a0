// CBOR item writing with shortest heads (RFC 8949 §4.1, §4.2.1) and the first-failure memory of
// the manifest encoder.
#include "src/cbor.hpp"

#include <utility>

namespace mervel::cbor {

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

void Writer::wrap_in_byte_string(std::size_t start) {
    std::uint8_t bytes[max_head_size];
    const std::size_t size = head_bytes(Major::Bytes, out_.size() - start, bytes);
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), bytes, bytes + size);
}

void Writer::fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
}

}  // namespace mervel::cbor
