// The order check: one walk over the decoded input, opening byte strings that hold CBOR.
#include "tool/canonical.hpp"

#include <algorithm>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"

namespace mervel::tool {
namespace {

// A negative integer key is shown as -(low+1), so a CBOR negative with low 15 prints "-16". Keys
// wider than 64 bits, and keys that are neither integers nor text, print "?".
std::string key_name(const cbor::Item& key) {
    if (const auto* integer = key.get_if<cbor::Integer>(); integer && integer->high == 0) {
        return integer->negative ? "-" + std::to_string(integer->low + 1) : std::to_string(integer->low);
    }
    if (const auto* text = key.get_if<cbor::TextString>()) return text->text;
    return "?";
}

// A failed encoding gives an empty vector, which sorts before every other key encoding in the
// order check.
std::vector<std::uint8_t> encoded(const cbor::Item& item) {
    auto bytes = cbor::encode(item);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Findings gather in found_ as the walk goes. take() moves them out, so it can be called once, on
// an rvalue, after the walk.
class Checker {
public:
    Findings take() && { return std::move(found_); }

    // One level: the bytes of one data item.
    void level(std::span<const std::uint8_t> bytes, const std::string& at) {
        // Bytes that are not exactly one data item are skipped silently, so a level that does not
        // decode yields no finding here.
        auto decoded = cbor::decode_first(bytes);
        if (!decoded || decoded->consumed != bytes.size()) return;
        const auto again = encoded(decoded->item);
        // Re-encoding in preferred form and comparing with the input detects any longer head,
        // indefinite length or other non-preferred form.
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) {
            found_.push_back(Finding{Severity::Error, "non-preferred-encoding", at.empty() ? "/" : at,
                                     "this level is not in preferred serialization (a longer head than needed, an "
                                     "indefinite length or a bignum): encode it again with mervel-tool build"});
        }
        item(decoded->item, at);
    }

private:
    void item(const cbor::Item& value, const std::string& at) {
        // A tag adds no pointer step: its content is checked at the same pointer.
        if (const auto* tag = value.get_if<cbor::Tag>()) return item(*tag->content, at);
        if (const auto* array = value.get_if<cbor::Array>()) {
            for (std::size_t i = 0; i < array->items.size(); ++i) item(array->items[i], pointer_to(at, i));
            return;
        }
        if (const auto* map = value.get_if<cbor::Map>()) {
            std::vector<std::vector<std::uint8_t>> keys;
            std::string shown;
            for (const cbor::MapEntry& entry : map->entries) {
                keys.push_back(encoded(entry.key));
                shown += (shown.empty() ? "" : ", ") + key_name(entry.key);
            }
            // Adjacent encodings are compared as byte vectors, so a duplicate key or any key not
            // strictly greater than the one before it is flagged. For example, keys 10 and 2
            // encode as 0x0a and 0x02, and 0x0a >= 0x02 is a finding.
            if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
                found_.push_back(Finding{Severity::Error, "non-canonical-order", at.empty() ? "/" : at,
                                         "the keys of this map (" + shown +
                                             ") are not in the bytewise order of their encodings that the SUIT "
                                             "manifest requires: build it again with mervel-tool build"});
            }
            // Each value is walked under its key's shown name, so two keys that both show "?"
            // share one pointer.
            for (const cbor::MapEntry& entry : map->entries) item(entry.value, pointer_to(at, key_name(entry.key)));
            return;
        }
        if (const auto* bytes = value.get_if<cbor::ByteString>()) {
            // Only arrays, maps and tags are taken for wrapped CBOR: digests and signatures are not looked into.
            if (bytes->bytes.empty()) return;
            // The top three bits of the first byte give the major type: 4 is an array, 5 a map and
            // 6 a tag. For example, 0xa2 gives 5, a map.
            const unsigned major = bytes->bytes[0] >> 5;
            if (major < 4 || major > 6) return;
            auto decoded = cbor::decode_first(bytes->bytes);
            if (!decoded || decoded->consumed != bytes->bytes.size()) return;
            // A wrapped level keeps the pointer of its byte string, so "/3/3" reaches into the
            // manifest inside envelope key 3.
            level(bytes->bytes, at);
        }
    }

    Findings found_;
};

}  // namespace

// The walk starts at the empty pointer, which findings show as "/".
Findings order_findings(std::span<const std::uint8_t> bytes) {
    Checker checker;
    checker.level(bytes, "");
    return std::move(checker).take();
}

}  // namespace mervel::tool
