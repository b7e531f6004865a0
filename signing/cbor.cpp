// The generic CBOR codec: a recursive-descent decoder bounded by the nesting limit, and a
// preferred-serialization encoder (RFC 8949 §4.1, §4.2.2, §3.4.3 for bignums).
#include "signing/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace mervel::signing::cbor {

// ---- items ------------------------------------------------------------------------------------

Integer Integer::from(std::int64_t value) {
    // Keeps CBOR's split of sign and magnitude with a zero high word: a negative value is stored
    // as -1 - value, so -1 becomes 0 and -500 becomes 499, and the int64 minimum becomes the int64
    // maximum without overflowing.
    if (value >= 0) return {false, 0, static_cast<std::uint64_t>(value)};
    // Adding 1 before negating keeps the operand in range: for the minimum value, value + 1 is
    // -(2^63 - 1), whose negation fits.
    return {true, 0, static_cast<std::uint64_t>(-(value + 1))};
}

// A Tag owns its content through a unique_ptr, so construction moves the item onto the heap.
Tag::Tag(std::uint64_t tag_number, Item item) : number(tag_number), content(std::make_unique<Item>(std::move(item))) {}
// Copies are deep: the content is cloned rather than shared, so changing a copy's content leaves
// the source untouched.
Tag::Tag(const Tag& other) : number(other.number), content(std::make_unique<Item>(*other.content)) {}
Tag& Tag::operator=(const Tag& other) {
    // The self-assignment check stops the old content from being replaced by a clone of itself.
    if (this != &other) {
        number = other.number;
        content = std::make_unique<Item>(*other.content);
    }
    return *this;
}
Tag::~Tag() = default;

// Arrays compare element by element, in order.
bool operator==(const Array& a, const Array& b) { return a.items == b.items; }
// Maps compare their entries in stored order, so the same pairs held in a different order are
// unequal.
bool operator==(const Map& a, const Map& b) { return a.entries == b.entries; }
bool operator==(const Tag& a, const Tag& b) { return a.number == b.number && *a.content == *b.content; }
// Every NaN equals every other NaN whatever its payload or sign. Other values compare by bit
// pattern, so 0.0 and -0.0 differ.
bool operator==(const Float& a, const Float& b) {
    if (std::isnan(a.value) && std::isnan(b.value)) return true;
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
}

// Integer::from handles negative values, so integer(-1) yields a major-1 item with magnitude 0.
Item integer(std::int64_t value) { return Item{Integer::from(value)}; }
// The span's bytes are copied into the item, so the item does not depend on the caller's buffer.
Item bytes(std::span<const std::uint8_t> content) {
    return Item{ByteString{std::vector<std::uint8_t>(content.begin(), content.end())}};
}
Item text(std::string content) { return Item{TextString{std::move(content)}}; }
Item array(std::vector<Item> items) { return Item{Array{std::move(items)}}; }
Item map(std::vector<MapEntry> entries) { return Item{Map{std::move(entries)}}; }
Item tag(std::uint64_t number, Item content) { return Item{Tag(number, std::move(content))}; }
Item null() { return Item{Null{}}; }

// Joins the fault and where it was found, for example "unexpected end of input at byte 12".
std::string DecodeError::to_string() const { return description + " at byte " + std::to_string(offset); }

// ---- decoder ----------------------------------------------------------------------------------

namespace {

// The decoder's fault descriptions, in one place.
namespace text_of {
constexpr const char* end_of_input = "unexpected end of input";
constexpr const char* unexpected_break = "unexpected break code";
constexpr const char* bad_chunk = "indefinite-length string chunk is not a definite string of the same type";
constexpr const char* bad_utf8 = "text string is not valid UTF-8";
constexpr const char* too_deep = "nesting deeper than 256 arrays, maps and tags";
constexpr const char* missing_value = "indefinite-length map ends after a key";
// Reached only for info values 28 to 30, the ones read_head rejects.
std::string reserved_info(unsigned info) { return "reserved additional information value " + std::to_string(info); }
std::string no_indefinite(unsigned major) {
    return "indefinite length is not allowed for major type " + std::to_string(major);
}
std::string bad_simple_encoding(std::uint64_t value) {
    return "two-byte simple value " + std::to_string(value) + " is not well-formed";
}
std::string unsupported_simple(std::uint64_t value) { return "unsupported simple value " + std::to_string(value); }
}  // namespace text_of

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
    // Walks one code point at a time. Each lead byte sets n, the count of continuation bytes, and
    // a narrowed range for the first continuation byte.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
        // C0 and C1 are left out because they could only start overlong two-byte forms.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            // E0 needs a second byte of A0 or above to rule out overlong three-byte forms. ED is
            // capped at 9F to exclude the surrogates U+D800 to U+DFFF.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            // F0 needs 90 or above to rule out overlong four-byte forms. F4 is capped at 8F to
            // stay at or below U+10FFFF. Lead bytes F5 and up, and stray continuation bytes, fall
            // to the else branch.
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // Fails when fewer than n bytes follow the lead byte. With size 2, i 0 and n 2, the check
        // 2 <= 2 rejects the truncated sequence.
        if (s.size() - i <= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // Continuation bytes after the first only need the 10xxxxxx form.
        for (std::size_t k = 2; k <= n; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Decodes IEEE half precision. Subnormals are mantissa * 2^-24. Normals add the implicit bit:
// 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0. Exponent 31 is infinity or
// NaN.
double half_to_double(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    double value;
    if (exponent == 0)
        value = std::ldexp(mantissa, -24);
    else if (exponent != 31)
        value = std::ldexp(mantissa + 1024, exponent - 25);
    else
        value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    // The sign is applied last, so 0x8000 gives -0.0.
    return (half & 0x8000) ? -value : value;
}

// One decoded initial byte and its argument. The offset is that of the initial byte, which error
// messages report.
struct Head {
    unsigned major = 0;
    unsigned info = 0;          // additional information
    std::uint64_t argument = 0; // meaningless when indefinite
    bool indefinite = false;
    std::size_t offset = 0;
};

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> input) : in_(input) {}

    // depth counts the arrays, maps and tags that enclose the item being read; item_from checks it
    // against max_depth.
    std::expected<Item, DecodeError> item(std::size_t depth) {
        auto head = read_head();
        if (!head) return std::unexpected(head.error());
        return item_from(*head, depth);
    }

    std::size_t position() const { return pos_; }

private:
    std::unexpected<DecodeError> fail(std::string description, std::size_t offset) const {
        return std::unexpected(DecodeError{std::move(description), offset});
    }

    // Argument widths follow the additional information: below 24 it is the value itself, and 24
    // to 27 read 1, 2, 4 or 8 big-endian bytes. For example, 0x19 0x01 0xf4 is major 0 with
    // argument 500.
    std::expected<Head, DecodeError> read_head() {
        // End-of-input failures report in_.size() rather than the head's offset.
        if (pos_ >= in_.size()) return fail(text_of::end_of_input, in_.size());
        Head head;
        head.offset = pos_;
        const std::uint8_t initial = in_[pos_++];
        head.major = initial >> 5;
        head.info = initial & 0x1f;
        if (head.info < 24) {
            head.argument = head.info;
        } else if (head.info <= 27) {
            const std::size_t width = std::size_t{1} << (head.info - 24);
            // The width is checked against the remaining input before any byte is read, so a
            // truncated argument fails instead of reading past the span.
            if (in_.size() - pos_ < width) return fail(text_of::end_of_input, in_.size());
            for (std::size_t i = 0; i < width; ++i) head.argument = (head.argument << 8) | in_[pos_ + i];
            pos_ += width;
        } else if (head.info == 31) {
            head.indefinite = true;
        } else {
            return fail(text_of::reserved_info(head.info), head.offset);
        }
        return head;
    }

    // At the end of input this is false, so the caller's next read_head reports end of input
    // instead of a missing break.
    bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xff; }

    // A definite string's bytes, checked against the remaining input before anything is allocated.
    std::expected<std::span<const std::uint8_t>, DecodeError> definite_bytes(std::uint64_t length) {
        // The comparison is made in 64 bits before any cast to size_t, so a huge length cannot be
        // truncated into a small one. The returned span points into the input without copying.
        if (length > in_.size() - pos_) return fail(text_of::end_of_input, in_.size());
        auto out = in_.subspan(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return out;
    }

    // The content of a byte or text string (major 2 or 3), chunks joined; text chunks checked one by one.
    std::expected<std::vector<std::uint8_t>, DecodeError> string_content(const Head& head) {
        const bool is_text = head.major == 3;
        if (!head.indefinite) {
            auto span = definite_bytes(head.argument);
            if (!span) return std::unexpected(span.error());
            if (is_text && !valid_utf8(*span)) return fail(text_of::bad_utf8, head.offset);
            return std::vector<std::uint8_t>(span->begin(), span->end());
        }
        std::vector<std::uint8_t> out;
        for (;;) {
            if (at_break()) {
                ++pos_;
                return out;
            }
            auto chunk = read_head();
            if (!chunk) return std::unexpected(chunk.error());
            // Chunks must share the outer string's major type and be definite, so nested
            // indefinite chunks and mixed byte and text chunks are rejected.
            if (chunk->major != head.major || chunk->indefinite) return fail(text_of::bad_chunk, chunk->offset);
            auto span = definite_bytes(chunk->argument);
            if (!span) return std::unexpected(span.error());
            // Each text chunk must be valid UTF-8 on its own, so a code point split across two
            // chunks fails.
            if (is_text && !valid_utf8(*span)) return fail(text_of::bad_utf8, chunk->offset);
            out.insert(out.end(), span->begin(), span->end());
        }
    }

    // Room reserved for a definite count of elements of `items_each` items: never more than the
    // remaining input could hold (one byte at least per item), nor more than a modest block; a head
    // claiming 2^63 elements reserves nothing more and fails when the input runs out.
    std::size_t reservation(std::uint64_t count, std::size_t items_each) const {
        // Each element takes at least items_each bytes (one byte per item, two for a map entry).
        // Example: a map claiming a billion entries with 100 bytes left reserves min(10^9, 50,
        // 1024) = 50.
        const std::uint64_t fits = (in_.size() - pos_) / items_each;
        return static_cast<std::size_t>(std::min<std::uint64_t>({count, fits, 1024}));
    }

    std::expected<Item, DecodeError> array_from(const Head& head, std::size_t depth) {
        Array result;
        if (!head.indefinite) {
            result.items.reserve(reservation(head.argument, 1));
            // The loop runs to the claimed count. A false count fails at end of input rather than
            // ending early.
            for (std::uint64_t i = 0; i < head.argument; ++i) {
                auto element = item(depth + 1);
                if (!element) return std::unexpected(element.error());
                result.items.push_back(std::move(*element));
            }
            return Item{std::move(result)};
        }
        for (;;) {
            if (at_break()) {
                ++pos_;
                return Item{std::move(result)};
            }
            auto element = item(depth + 1);
            if (!element) return std::unexpected(element.error());
            result.items.push_back(std::move(*element));
        }
    }

    std::expected<Item, DecodeError> map_from(const Head& head, std::size_t depth) {
        Map result;
        if (!head.indefinite) {
            result.entries.reserve(reservation(head.argument, 2));
            for (std::uint64_t i = 0; i < head.argument; ++i) {
                auto key = item(depth + 1);
                if (!key) return std::unexpected(key.error());
                auto value = item(depth + 1);
                if (!value) return std::unexpected(value.error());
                result.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
            }
            return Item{std::move(result)};
        }
        for (;;) {
            if (at_break()) {
                ++pos_;
                return Item{std::move(result)};
            }
            auto key = item(depth + 1);
            if (!key) return std::unexpected(key.error());
            // A break right after a key leaves an odd number of items. The error is placed at the
            // break byte.
            if (at_break()) return fail(text_of::missing_value, pos_);
            auto value = item(depth + 1);
            if (!value) return std::unexpected(value.error());
            result.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
        }
    }

    std::expected<Item, DecodeError> tag_from(const Head& head, std::size_t depth) {
        // The content is read before the tag number is examined, at one level deeper.
        auto content = item(depth + 1);
        if (!content) return std::unexpected(content.error());
        // RFC 8949 §3.4.3: a bignum that fits sign plus 128 bits is an ordinary integer here.
        if (head.argument == 2 || head.argument == 3) {
            // Only byte-string content of at most 16 bytes is folded. Longer magnitudes, or other
            // content under tags 2 and 3, stay as Tag items.
            if (const auto* magnitude = content->get_if<ByteString>(); magnitude && magnitude->bytes.size() <= 16) {
                Integer value;
                value.negative = head.argument == 3;
                for (std::uint8_t byte : magnitude->bytes) {
                    // Shifts the 128-bit magnitude left one byte across both words. Nine bytes 01
                    // 00 … 00 end with high 1 and low 0, which is 2^64.
                    value.high = (value.high << 8) | (value.low >> 56);
                    value.low = (value.low << 8) | byte;
                }
                // A folded bignum of 8 bytes or fewer has high 0, so encode writes it back as a
                // plain major 0 or 1 integer, not as a tag.
                return Item{value};
            }
        }
        return Item{Tag(head.argument, std::move(*content))};
    }

    std::expected<Item, DecodeError> simple_from(const Head& head) {
        switch (head.info) {
            case 20: return Item{false};
            case 21: return Item{true};
            case 22: return Item{Null{}};
            case 23: return Item{Null{}};  // undefined reads as null
            case 24:
                // RFC 8949 forbids two-byte simple values below 32, since those have one-byte
                // forms. The others are valid but not modelled here.
                if (head.argument < 32) return fail(text_of::bad_simple_encoding(head.argument), head.offset);
                return fail(text_of::unsupported_simple(head.argument), head.offset);
            case 25: return Item{Float{half_to_double(static_cast<std::uint16_t>(head.argument))}};
            case 26: {
                const auto single = std::bit_cast<float>(static_cast<std::uint32_t>(head.argument));
                return Item{Float{static_cast<double>(single)}};
            }
            case 27: return Item{Float{std::bit_cast<double>(head.argument)}};
            // A break code reaches here only where no indefinite container or string is waiting
            // for one.
            case 31: return fail(text_of::unexpected_break, head.offset);
            // Covers simple values 0 to 19. Info values 28 to 30 were already rejected in
            // read_head.
            default: return fail(text_of::unsupported_simple(head.argument), head.offset);
        }
    }

    std::expected<Item, DecodeError> item_from(const Head& head, std::size_t depth) {
        // Major 7 with info 31 is the break code, which simple_from reports. Here only integers
        // and tags are refused an indefinite length.
        if (head.indefinite && (head.major == 0 || head.major == 1 || head.major == 6))
            return fail(text_of::no_indefinite(head.major), head.offset);
        // The depth limit applies only to containers and tags, the items that recurse. Scalars at
        // max depth are still accepted.
        if ((head.major == 4 || head.major == 5 || head.major == 6) && depth >= max_depth)
            return fail(text_of::too_deep, head.offset);
        switch (head.major) {
            case 0: return Item{Integer{false, 0, head.argument}};
            case 1: return Item{Integer{true, 0, head.argument}};
            case 2: {
                auto content = string_content(head);
                if (!content) return std::unexpected(content.error());
                return Item{ByteString{std::move(*content)}};
            }
            case 3: {
                auto content = string_content(head);
                if (!content) return std::unexpected(content.error());
                return Item{TextString{std::string(content->begin(), content->end())}};
            }
            case 4: return array_from(head, depth);
            case 5: return map_from(head, depth);
            case 6: return tag_from(head, depth);
            default: return simple_from(head);
        }
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// ---- encoder ----------------------------------------------------------------------------------

// Exact half-precision bits of `value`, when a half keeps it (finite, non-NaN input).
bool to_half(double value, std::uint16_t& out) {
    // The sign is taken from the bit, so -0.0 keeps it. The caller handles NaN before calling.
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
    // 65504 is the largest finite half. Anything above it needs a wider float.
    if (magnitude > 65504.0) return false;
    int exponent = 0;
    // frexp gives fraction in [0.5, 1), so the unbiased exponent is exponent - 1. For 1.5,
    // fraction 0.75 and exponent 1 give unbiased exponent 0.
    const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
    if (exponent - 1 >= -14) {
        // Exact when the value has at most 10 fraction bits. For 1.5, 0.75 * 2048 = 1536, giving
        // (0 + 15) << 10 | 512 = 0x3e00.
        const double significand = std::ldexp(fraction, 11);  // 1024 .. 2047 when it fits
        if (significand != std::floor(significand)) return false;
        out = sign | static_cast<std::uint16_t>((exponent - 1 + 15) << 10) |
              static_cast<std::uint16_t>(static_cast<int>(significand) - 1024);
        return true;
    }
    // Below 2^-14 the value must be a whole multiple of 2^-24. Since it is below 2^-14, units
    // stays under 1024, within the 10 mantissa bits.
    const double units = std::ldexp(magnitude, 24);  // subnormal: a multiple of 2^-24 below 2^-14
    if (units != std::floor(units)) return false;
    out = sign | static_cast<std::uint16_t>(units);
    return true;
}

class Encoder {
public:
    explicit Encoder(std::size_t capacity) { out_.reserve(capacity); }

    // Dispatches on the item's alternative to the matching write_value overload.
    std::expected<void, EncodeError> write(const Item& item, std::size_t depth) {
        return std::visit([&](const auto& value) { return write_value(value, depth); }, item.value);
    }

    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // Chooses the shortest argument form (preferred serialization). For example, 500 becomes 0x19
    // 0x01 0xf4.
    void head(unsigned major, std::uint64_t argument) {
        const auto m = static_cast<std::uint8_t>(major << 5);
        if (argument < 24) {
            out_.push_back(static_cast<std::uint8_t>(m | argument));
        } else if (argument <= 0xff) {
            out_.push_back(m | 24);
            out_.push_back(static_cast<std::uint8_t>(argument));
        } else if (argument <= 0xffff) {
            out_.push_back(m | 25);
            big_endian(argument, 2);
        } else if (argument <= 0xffffffff) {
            out_.push_back(m | 26);
            big_endian(argument, 4);
        } else {
            out_.push_back(m | 27);
            big_endian(argument, 8);
        }
    }

    // Writes the low `width` bytes of value, most significant first.
    void big_endian(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    // Uses the same max_depth as the decoder. It is checked before the head is written, and on
    // failure encode drops the partial output.
    std::expected<void, EncodeError> deeper(std::size_t depth) const {
        if (depth >= max_depth) return std::unexpected(EncodeError{"nesting deeper than 256 arrays, maps and tags"});
        return {};
    }

    std::expected<void, EncodeError> write_value(const Integer& value, std::size_t) {
        const unsigned major = value.negative ? 1 : 0;
        if (value.high == 0) {
            head(major, value.low);
            return {};
        }
        // Minimal bignum: tag 2 or 3 on the magnitude without leading zero bytes.
        head(6, value.negative ? 3 : 2);
        // Counts the bytes the nonzero high word needs, which is ceil((64 - clz) / 8). High 1 has
        // clz 63, giving 1 + 8 = 9 bytes, the form the decoder folds back into an Integer.
        const int width = 8 + (71 - std::countl_zero(value.high)) / 8;
        head(2, static_cast<std::uint64_t>(width));
        big_endian(value.high, width - 8);
        big_endian(value.low, 8);
        return {};
    }
    std::expected<void, EncodeError> write_value(const ByteString& value, std::size_t) {
        head(2, value.bytes.size());
        out_.insert(out_.end(), value.bytes.begin(), value.bytes.end());
        return {};
    }
    std::expected<void, EncodeError> write_value(const TextString& value, std::size_t) {
        head(3, value.text.size());
        out_.insert(out_.end(), value.text.begin(), value.text.end());
        return {};
    }
    std::expected<void, EncodeError> write_value(const Array& value, std::size_t depth) {
        if (auto ok = deeper(depth); !ok) return ok;
        head(4, value.items.size());
        for (const Item& element : value.items)
            if (auto ok = write(element, depth + 1); !ok) return ok;
        return {};
    }
    std::expected<void, EncodeError> write_value(const Map& value, std::size_t depth) {
        if (auto ok = deeper(depth); !ok) return ok;
        head(5, value.entries.size());
        // Entries are written in the order the map holds them. No sorting happens here.
        for (const MapEntry& entry : value.entries) {
            if (auto ok = write(entry.key, depth + 1); !ok) return ok;
            if (auto ok = write(entry.value, depth + 1); !ok) return ok;
        }
        return {};
    }
    std::expected<void, EncodeError> write_value(const Tag& value, std::size_t depth) {
        if (auto ok = deeper(depth); !ok) return ok;
        head(6, value.number);
        return write(*value.content, depth + 1);
    }
    std::expected<void, EncodeError> write_value(const Float& value, std::size_t) {
        const double v = value.value;
        std::uint16_t half = 0;
        // Every NaN is written as the one half-precision quiet NaN f9 7e 00, whatever its payload.
        if (std::isnan(v)) {
            out_.insert(out_.end(), {0xf9, 0x7e, 0x00});
        } else if (to_half(v, half)) {
            out_.push_back(0xf9);
            big_endian(half, 2);
        } else if (std::fabs(v) <= std::numeric_limits<float>::max() &&
                   static_cast<double>(static_cast<float>(v)) == v) {
            out_.push_back(0xfa);
            big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
        } else {
            out_.push_back(0xfb);
            big_endian(std::bit_cast<std::uint64_t>(v), 8);
        }
        return {};
    }
    std::expected<void, EncodeError> write_value(bool value, std::size_t) {
        out_.push_back(value ? 0xf5 : 0xf4);
        return {};
    }
    std::expected<void, EncodeError> write_value(const Null&, std::size_t) {
        out_.push_back(0xf6);
        return {};
    }

    std::vector<std::uint8_t> out_;
};

}  // namespace

// Decodes one item from the start of the input. The returned position is where it ended. Bytes
// after it are not examined here, so the caller decides whether trailing data is an error.
std::expected<Decoded, DecodeError> decode_first(std::span<const std::uint8_t> input) {
    Decoder decoder(input);
    auto item = decoder.item(0);
    if (!item) return std::unexpected(item.error());
    return Decoded{std::move(*item), decoder.position()};
}

// Returns bytes only when the whole item encodes; a depth failure anywhere discards everything
// written.
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Item& item) {
    Encoder encoder(256);  // room for the envelopes and COSE structures of this system without regrowing
    if (auto ok = encoder.write(item, 0); !ok) return std::unexpected(ok.error());
    return encoder.take();
}

}  // namespace mervel::signing::cbor
