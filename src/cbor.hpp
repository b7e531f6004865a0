// A small CBOR writer (RFC 8949) for the manifest encoder: every head in its shortest form
// (§4.1 preferred serialization, §4.2.1), definite lengths only, appended to an owned byte buffer.
// The buffer never refuses bytes; a serialiser that cannot write its value calls `fail`, and the
// writer keeps the first such message (later ones are dropped) for the caller to report once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

    // Remembers the first failure only.
    void fail(std::string message);
    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }

    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    std::optional<Error> error_;
};

}  // namespace mervel::cbor
