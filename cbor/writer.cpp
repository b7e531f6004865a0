// The CBOR writer: items with shortest heads, minimal bignums and shortest floats, byte-string
// wrapping in place, the first-failure memory, and the map sorting of the deterministic mode.
#include "cbor/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace mervel::cbor {
namespace {

// Exact half-precision bits of `value`, when a half keeps it (finite, non-NaN input).
bool to_half(double value, std::uint16_t& out) {
    // The sign comes from signbit and not from a comparison, so -0.0 becomes 0x8000.
    const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out = sign;
        return true;
    }
    if (std::isinf(magnitude)) {
        out = sign | 0x7c00;
        return true;
    }
    // 65504 is the largest finite half-precision value; anything larger needs single or double
    // precision.
    if (magnitude > 65504.0) return false;
    int exponent = 0;
    // frexp gives a fraction in [0.5, 1), so the half exponent is exponent - 1; for 1.5 that is
    // 0.75 with exponent 1, giving unbiased exponent 0.
    const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
    if (exponent - 1 >= -14) {
        const double significand = std::ldexp(fraction, 11);  // 1024 .. 2047 when it fits
        // A fractional significand means more than 10 fraction bits are needed. For 1.5 the
        // significand is 1536, so the result is (0 + 15) << 10 | 512, which is 0x3e00.
        if (significand != std::floor(significand)) return false;
        out = sign | static_cast<std::uint16_t>((exponent - 1 + 15) << 10) |
              static_cast<std::uint16_t>(static_cast<int>(significand) - 1024);
        return true;
    }
    // Below 2^-14 the value is stored as a count of 2^-24 units, so 2^-24 becomes 0x0001.
    const double units = std::ldexp(magnitude, 24);  // subnormal: a multiple of 2^-24 below 2^-14
    if (units != std::floor(units)) return false;
    out = sign | static_cast<std::uint16_t>(units);
    return true;
}

void big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    // The loop appends the low `width` bytes of `value`, most significant byte first.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

void Writer::signed_integer(std::int64_t value) {
    if (value >= 0) {
        head(Major::Unsigned, static_cast<std::uint64_t>(value));
    } else {
        // -1 - v without overflow: the bitwise complement of v, read as unsigned.
        head(Major::Negative, ~static_cast<std::uint64_t>(value));
    }
}

void Writer::integer(bool negative, std::uint64_t high, std::uint64_t low) {
    const Major major = negative ? Major::Negative : Major::Unsigned;
    if (high == 0) return head(major, low);
    // Minimal bignum: tag 2 or 3 on the magnitude without leading zero bytes.
    const int width = 8 + (71 - std::countl_zero(high)) / 8;
    std::vector<std::uint8_t> bytes;
    big_endian(bytes, high, width - 8);
    big_endian(bytes, low, 8);
    // The tag comes before the byte string. In deterministic mode the tag's frame is completed by
    // the byte string's completion.
    tag(negative ? 3 : 2);
    byte_string(bytes);
}

void Writer::byte_string(std::span<const std::uint8_t> bytes) {
    append_head(Major::Bytes, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // head() leaves strings incomplete, so completion is signalled here, after the content has
    // been appended.
    if (options_.deterministic) completed();
}

void Writer::text_string(std::string_view text) {
    append_head(Major::Text, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
    if (options_.deterministic) completed();
}

void Writer::simple_value(std::uint8_t value) {
    if (value >= 24 && value < 32) {
        fail("simple value " + std::to_string(value) + " is not well-formed");
        return;
    }
    // Values 0-23 fit in the initial byte. Values 32-255 get append_head's one-byte argument form.
    append_head(Major::Simple, value);
    if (options_.deterministic) completed();
}

void Writer::simple(std::uint8_t byte) {
    out_.push_back(byte);
    if (options_.deterministic) completed();
}

void Writer::floating(double value) {
    std::uint16_t half = 0;
    if (std::isnan(value)) {
        // Every NaN is written as the same three bytes, without its sign or payload.
        out_.insert(out_.end(), {0xf9, 0x7e, 0x00});
    } else if (to_half(value, half)) {
        out_.push_back(0xf9);
        big_endian(out_, half, 2);
    } else if (std::fabs(value) <= std::numeric_limits<float>::max() &&
               static_cast<double>(static_cast<float>(value)) == value) {
        out_.push_back(0xfa);
        big_endian(out_, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
    } else {
        out_.push_back(0xfb);
        big_endian(out_, std::bit_cast<std::uint64_t>(value), 8);
    }
    if (options_.deterministic) completed();
}

void Writer::raw(std::span<const std::uint8_t> item) {
    out_.insert(out_.end(), item.begin(), item.end());
    if (options_.deterministic) completed();
}

std::size_t Writer::begin_wrapped() {
    // The frame expects one item and is marked wrapped, so completing that item stops completed()
    // from climbing into the enclosing container.
    if (options_.deterministic) frames_.push_back(Frame{1, false, true, out_.size(), {}});
    return out_.size();
}

void Writer::end_wrapped(std::size_t start) {
    std::uint8_t bytes[max_head_size];
    const std::size_t size = write_head(Major::Bytes, out_.size() - start, bytes);
    // The head is inserted before completed() runs, so the end recorded for the byte string in an
    // enclosing map includes the head.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), bytes, bytes + size);
    if (!options_.deterministic) return;
    // The wrapped item's frame is gone once that item completed; the byte string is one item of the
    // enclosing container.
    if (!frames_.empty() && frames_.back().wrapped && frames_.back().start == start) frames_.pop_back();
    completed();
}

void Writer::fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
}

void Writer::completed() {
    while (!frames_.empty()) {
        // Finishing one item may finish its container, which is in turn an item of the next frame
        // up. For example, the value of map(1) brings the map's remaining count from 2 to 0, and
        // the loop then counts the whole map in its parent.
        Frame& frame = frames_.back();
        // For a map, the recorded ends alternate between a key's end and a value's end.
        if (frame.map) frame.ends.push_back(out_.size());
        if (--frame.remaining != 0) return;
        const bool wrapped = frame.wrapped;
        if (frame.map) sort_map(frame);
        frames_.pop_back();
        if (wrapped) return;  // end_wrapped completes the byte string
    }
}

void Writer::sort_map(Frame& frame) {
    struct Entry {
        std::size_t start, key_end, end;
    };
    std::vector<Entry> entries;
    entries.reserve(frame.ends.size() / 2);
    // The first entry begins just after the map head; each later entry begins where the previous
    // value ended.
    std::size_t start = frame.start;
    for (std::size_t i = 0; i + 1 < frame.ends.size(); i += 2) {
        entries.push_back({start, frame.ends[i], frame.ends[i + 1]});
        start = frame.ends[i + 1];
    }
    const auto key = [&](const Entry& entry) {
        return std::span<const std::uint8_t>(out_.data() + entry.start, entry.key_end - entry.start);
    };
    // Bytewise by key; entries with equal keys keep their order.
    const auto before = [&](const Entry& a, const Entry& b) {
        const auto x = key(a), y = key(b);
        const int order = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        if (order != 0) return order < 0;
        // When one key is a prefix of the other, the shorter key comes first.
        if (x.size() != y.size()) return x.size() < y.size();
        // std::sort is not stable, so ties are broken by position, which keeps duplicate keys in
        // the order they were written.
        return a.start < b.start;
    };
    if (std::is_sorted(entries.begin(), entries.end(), before)) return;
    std::sort(entries.begin(), entries.end(), before);
    std::vector<std::uint8_t> sorted;
    sorted.reserve(out_.size() - frame.start);
    for (const Entry& entry : entries)
        sorted.insert(sorted.end(), out_.begin() + static_cast<std::ptrdiff_t>(entry.start),
                      out_.begin() + static_cast<std::ptrdiff_t>(entry.end));
    // Sorting keeps the total length, so the sorted bytes are copied back over the same range,
    // starting at the map's first entry.
    std::copy(sorted.begin(), sorted.end(), out_.begin() + static_cast<std::ptrdiff_t>(frame.start));
}

}  // namespace mervel::cbor
