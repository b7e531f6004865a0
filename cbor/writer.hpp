// The CBOR writer (RFC 8949) under every encoder of the system: heads in their shortest form (§4.1
// preferred serialization), definite lengths only, appended to an owned byte buffer. Byte-string
// wrapped items (bstr .cbor) are written in place and get their head afterwards.
//
// Failures are sticky: a serialiser that cannot write its value calls `fail`, the writer keeps the
// first message (later ones are dropped) and the caller reports it once.
//
// Map order: by default every map is written in the order its entries are given. With
// `Options::deterministic` each map's entries are put in the bytewise order of their encoded keys
// when the map is complete (RFC 8949 §4.2.1 core deterministic encoding); the writer then tracks
// where each item ends, so every item must be written through the writer's calls (`raw` for an item
// encoded elsewhere, `begin_wrapped`/`end_wrapped` around a wrapped one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cbor/head.hpp"

namespace mervel::cbor {

// A serialiser's failure: the message it gave.
struct Error {
    std::string message;
    const std::string& to_string() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

struct Options {
    bool deterministic = false;  // sort map entries by their encoded keys (RFC 8949 §4.2.1)
};

class Writer {
public:
    Writer() = default;
    explicit Writer(Options options, std::size_t capacity = 0) : options_(options) { out_.reserve(capacity); }

    // A head of major type `major` whose argument is `argument`, in the fewest bytes. For arrays,
    // maps and tags the items that follow are their content; strings are written with byte_string
    // and text_string.
    void head(Major major, std::uint64_t argument);

    void unsigned_integer(std::uint64_t value) { head(Major::Unsigned, value); }
    // v >= 0: major type 0 with v; v < 0: major type 1 with -1-v.
    void signed_integer(std::int64_t value);
    // Sign and 128-bit magnitude (`negative`: the value is -1 - magnitude); beyond 64 bits a bignum
    // (tag 2 or 3) on the magnitude without leading zero bytes (§3.4.3).
    void integer(bool negative, std::uint64_t high, std::uint64_t low);
    void byte_string(std::span<const std::uint8_t> bytes);
    void text_string(std::string_view text);
    void array(std::uint64_t count) { head(Major::Array, count); }
    void map(std::uint64_t count) { head(Major::Map, count); }
    void tag(std::uint64_t number) { head(Major::Tag, number); }
    void boolean(bool value) { simple(value ? 0xf5 : 0xf4); }
    void null() { simple(0xf6); }
    // Simple value `value` (0-23 in the initial byte, 32-255 in one more byte; 24-31 are not
    // well-formed and fail the writer).
    void simple_value(std::uint8_t value);
    // The shortest of half, single and double precision that keeps the value; NaN as f9 7e00.
    void floating(double value);
    // One complete data item encoded elsewhere, copied as it is.
    void raw(std::span<const std::uint8_t> item);

    // Byte-string wrapping of one item written in place (a bstr .cbor item): begin_wrapped returns
    // the position to give end_wrapped once the item is written; the byte-string head for the bytes
    // written since then is inserted in front of them, which moves them once.
    std::size_t begin_wrapped();
    void end_wrapped(std::size_t start);
    // Drops everything written since the buffer had `start` bytes (after a failure: the bytes are
    // not used any more).
    void truncate(std::size_t start) { out_.resize(start); }
    std::size_t size() const { return out_.size(); }

    // Remembers the first failure only.
    void fail(std::string message);
    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }

    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    // An open container in deterministic mode: the items it still expects, and for a map where it
    // started and where each of its items ended.
    struct Frame {
        std::uint64_t remaining = 0;
        bool map = false;
        bool wrapped = false;  // the item of a byte string being wrapped: its end completes nothing
        std::size_t start = 0;
        std::vector<std::size_t> ends;
    };

    void simple(std::uint8_t byte);
    void append_head(Major major, std::uint64_t argument);
    // Deterministic mode: one data item has just been written completely.
    void completed();
    void sort_map(Frame& frame);

    Options options_;
    std::vector<std::uint8_t> out_;
    std::optional<Error> error_;
    std::vector<Frame> frames_;
};

inline void Writer::append_head(Major major, std::uint64_t argument) {
    std::uint8_t bytes[max_head_size];
    const std::size_t size = write_head(major, argument, bytes);
    // At most nine bytes: appended one by one, which is a store each while the buffer has room (a
    // range insert is a call and its set-up).
    for (std::size_t i = 0; i < size; ++i) out_.push_back(bytes[i]);
}

inline void Writer::head(Major major, std::uint64_t argument) {
    append_head(major, argument);
    if (!options_.deterministic) return;
    switch (major) {
        case Major::Array:
        case Major::Map:
            if (argument == 0) return completed();
            frames_.push_back(Frame{major == Major::Map ? 2 * argument : argument, major == Major::Map, false, out_.size(), {}});
            return;
        case Major::Tag: frames_.push_back(Frame{1, false, false, out_.size(), {}}); return;
        case Major::Bytes:
        case Major::Text: return;  // byte_string and text_string complete the item with its content
        default: completed(); return;
    }
}

}  // namespace mervel::cbor
