// The CBOR decoder: recursive descent over the heads of cbor/head.hpp, bounded by the nesting limit.
#include "cbor/decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cbor/head.hpp"

namespace mervel::cbor {

// The offset is the byte position where the fault was found; for a truncated input it is the
// input's size, not the start of the unfinished item.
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
// Receives only the low five bits of the initial byte, so the message names the
// additional-information value as it appears in the head.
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
    // Lead bytes set the count n of continuation bytes and the range of the second byte. E0 80 80
    // fails because E0 needs a second byte of at least A0 (an overlong form). ED A0 80 fails
    // because ED caps it at 9F (a surrogate). F4 90 80 80 fails because F4 caps it at 8F (above
    // U+10FFFF). C0, C1 and F5 to FF fall to the else branch and fail.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // Fails when fewer than n bytes follow the lead byte. With two bytes left, i at the lead
        // and n = 2, 2 <= 2 holds, so the sequence is truncated.
        if (s.size() - i <= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// IEEE half precision widened by hand. With exponent 0 the value is the subnormal mantissa times
// 2^-24. Otherwise the hidden bit is added: 0x3C00 has exponent 15 and mantissa 0, giving 1024 *
// 2^-10 = 1.0. Exponent 31 is infinity or NaN. The sign is applied last, so 0x8000 yields -0.0.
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
    return (half & 0x8000) ? -value : value;
}

// Walks one input span with a single cursor pos_ that every read advances. item reads a head and
// dispatches to the string, array, map, tag or simple handlers, which call item again for nested
// content with depth + 1. The first failure is returned unchanged up the whole recursion.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> input, DecodeOptions options) : in_(input), options_(options) {}

    // depth counts the enclosing arrays, maps and tags; the top-level call passes 0.
    std::expected<Item, DecodeError> item(std::size_t depth) {
        auto head = read_head();
        if (!head) return std::unexpected(head.error());
        return item_from(*head, depth);
    }

    // The index just past the last byte consumed, which is where a following item would start.
    std::size_t position() const { return pos_; }

private:
    std::unexpected<DecodeError> fail(std::string description, std::size_t offset) const {
        return std::unexpected(DecodeError{std::move(description), offset});
    }

    std::expected<Head, DecodeError> read_head() {
        Head head;
        // Saved before the read because cbor::read_head advances pos_, and a reserved-info error
        // must point at the head's first byte.
        const std::size_t offset = pos_;
        switch (cbor::read_head(in_, pos_, head)) {
            case HeadStatus::Ok: return head;
            case HeadStatus::EndOfInput: return fail(text_of::end_of_input, in_.size());
            case HeadStatus::ReservedInfo: break;
        }
        return fail(text_of::reserved_info(in_[offset] & 0x1fu), offset);
    }

    // False at the end of input, so the indefinite loops go on to read a head and report end of
    // input rather than spinning.
    bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xff; }

    // A definite string's bytes, checked against the remaining input before anything is allocated.
    std::expected<std::span<const std::uint8_t>, DecodeError> definite_bytes(std::uint64_t length) {
        // Compares against the remaining byte count instead of adding length to pos_, so a length
        // near 2^64 cannot wrap the sum.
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
            // A break ends the string and is consumed; an empty indefinite string (5F FF) yields
            // an empty vector.
            if (at_break()) {
                ++pos_;
                return out;
            }
            auto chunk = read_head();
            if (!chunk) return std::unexpected(chunk.error());
            // Each chunk must be a definite string of the same major type; a text chunk inside a
            // byte string, or a nested indefinite chunk, fails at that chunk's offset.
            if (chunk->major != head.major || chunk->indefinite) return fail(text_of::bad_chunk, chunk->offset);
            auto span = definite_bytes(chunk->argument);
            if (!span) return std::unexpected(span.error());
            // Chunks are checked separately, so a UTF-8 character split across two chunks is
            // rejected even though the joined text would be valid.
            if (is_text && !valid_utf8(*span)) return fail(text_of::bad_utf8, chunk->offset);
            out.insert(out.end(), span->begin(), span->end());
        }
    }

    // Room reserved for a definite count of elements of `items_each` items: never more than the
    // remaining input could hold (one byte at least per item), nor more than a modest block; a head
    // claiming 2^63 elements reserves nothing more and fails when the input runs out.
    std::size_t reservation(std::uint64_t count, std::size_t items_each) const {
        // Example: a map head claiming 1000 entries with 10 bytes left has items_each 2, so fits =
        // 5 and five entries are reserved. An array of 5000 with 9000 bytes left is capped at
        // 1024.
        const std::uint64_t fits = (in_.size() - pos_) / items_each;
        return static_cast<std::size_t>(std::min<std::uint64_t>({count, fits, 1024}));
    }

    std::expected<Item, DecodeError> array_from(const Head& head, std::size_t depth) {
        Array result;
        if (!head.indefinite) {
            result.items.reserve(reservation(head.argument, 1));
            // The count comes from the head alone; if the input ends first, the element's own head
            // read fails with end of input.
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

    // Entries keep input order, and keys are not compared, so duplicate keys are all kept.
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
            // A break where a value should follow is reported at the break byte.
            if (at_break()) return fail(text_of::missing_value, pos_);
            auto value = item(depth + 1);
            if (!value) return std::unexpected(value.error());
            result.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
        }
    }

    std::expected<Item, DecodeError> tag_from(const Head& head, std::size_t depth) {
        auto content = item(depth + 1);
        if (!content) return std::unexpected(content.error());
        // RFC 8949 §3.4.3: a bignum that fits sign plus 128 bits is an ordinary integer here.
        if (head.argument == 2 || head.argument == 3) {
            if (const auto* magnitude = content->get_if<ByteString>(); magnitude && magnitude->bytes.size() <= 16) {
                Integer value;
                value.negative = head.argument == 3;
                for (std::uint8_t byte : magnitude->bytes) {
                    // Each byte shifts the 128-bit pair left by 8, with the top byte of low
                    // carried into high; the 16-byte limit keeps anything from shifting out of
                    // high.
                    value.high = (value.high << 8) | (value.low >> 56);
                    value.low = (value.low << 8) | byte;
                }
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
            case 23:  // undefined reads as null unless simple values are kept
                if (options_.keep_simple) return Item{Simple{23}};
                return Item{Null{}};
            case 24:
                // A two-byte simple value below 32 would duplicate a one-byte form, so it is
                // rejected whatever keep_simple says.
                if (head.argument < 32) return fail(text_of::bad_simple_encoding(head.argument), head.offset);
                if (options_.keep_simple) return Item{Simple{static_cast<std::uint8_t>(head.argument)}};
                return fail(text_of::unsupported_simple(head.argument), head.offset);
            // For float heads the argument holds the raw bits, of 16, 32 or 64 bits by info 25, 26
            // or 27.
            case 25: return Item{Float{half_to_double(static_cast<std::uint16_t>(head.argument))}};
            case 26: {
                const auto single = std::bit_cast<float>(static_cast<std::uint32_t>(head.argument));
                return Item{Float{static_cast<double>(single)}};
            }
            case 27: return Item{Float{std::bit_cast<double>(head.argument)}};
            // Info 31 reaches here only where an item is expected, such as inside a definite array
            // or at the top level; the indefinite loops consume their own break.
            case 31: return fail(text_of::unexpected_break, head.offset);
            default:
                if (options_.keep_simple && head.info < 20) return Item{Simple{static_cast<std::uint8_t>(head.info)}};
                return fail(text_of::unsupported_simple(head.argument), head.offset);
        }
    }

    std::expected<Item, DecodeError> item_from(const Head& head, std::size_t depth) {
        // Indefinite length is meaningful only for strings, arrays and maps; for integers and tags
        // it is rejected before dispatch.
        if (head.indefinite && (head.major == 0 || head.major == 1 || head.major == 6))
            return fail(text_of::no_indefinite(head.major), head.offset);
        // Only arrays, maps and tags count toward the limit, and the check runs before recursing,
        // so scalars and strings are still accepted at max_depth.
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
                // The bytes were already checked as UTF-8 by string_content, chunk by chunk.
                return Item{TextString{std::string(content->begin(), content->end())}};
            }
            case 4: return array_from(head, depth);
            case 5: return map_from(head, depth);
            case 6: return tag_from(head, depth);
            default: return simple_from(head);
        }
    }

    std::span<const std::uint8_t> in_;
    DecodeOptions options_;
    std::size_t pos_ = 0;
};

}  // namespace

// Decodes exactly one item from the start of input. Trailing bytes are not rejected; the returned
// position lets the caller check for them or decode the next item from there.
std::expected<Decoded, DecodeError> decode_first(std::span<const std::uint8_t> input, DecodeOptions options) {
    Decoder decoder(input, options);
    auto item = decoder.item(0);
    if (!item) return std::unexpected(item.error());
    return Decoded{std::move(*item), decoder.position()};
}

}  // namespace mervel::cbor
