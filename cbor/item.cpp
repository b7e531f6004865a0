// CBOR item trees: integers, tags, equality and the shorthands for building trees.
#include "cbor/item.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace mervel::cbor {

// ---- items ------------------------------------------------------------------------------------

Integer Integer::from(std::int64_t value) {
    // The negative branch computes -(value + 1) instead of -value so that the most negative int64
    // does not overflow: -1 becomes magnitude 0, -10 becomes 9, and -2^63 becomes 2^63 - 1.
    if (value >= 0) return {false, 0, static_cast<std::uint64_t>(value)};
    return {true, 0, static_cast<std::uint64_t>(-(value + 1))};
}

Tag::Tag(std::uint64_t tag_number, Item item) : number(tag_number), content(std::make_unique<Item>(std::move(item))) {}
// The copy makes a new allocation holding a deep copy of the other tag's content, so two tags
// never share one content item.
Tag::Tag(const Tag& other) : number(other.number), content(std::make_unique<Item>(*other.content)) {}
Tag& Tag::operator=(const Tag& other) {
    if (this != &other) {
        number = other.number;
        // The copy of the other content is built before the old content is released, so the old
        // tree stays intact if copying throws.
        content = std::make_unique<Item>(*other.content);
    }
    return *this;
}
Tag::~Tag() = default;

bool operator==(const Array& a, const Array& b) { return a.items == b.items; }
bool operator==(const Map& a, const Map& b) { return a.entries == b.entries; }
// Tags compare through their content pointers, so the comparison recurses into the nested item
// trees.
bool operator==(const Tag& a, const Tag& b) { return a.number == b.number && *a.content == *b.content; }
bool operator==(const Float& a, const Float& b) {
    // Any two NaNs are equal whatever their payload or sign; the bit comparison for all other
    // values keeps 0.0 and -0.0 apart.
    if (std::isnan(a.value) && std::isnan(b.value)) return true;
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
}

Item integer(std::int64_t value) { return Item{Integer::from(value)}; }
Item bytes(std::span<const std::uint8_t> content) {
    return Item{ByteString{std::vector<std::uint8_t>(content.begin(), content.end())}};
}
Item text(std::string content) { return Item{TextString{std::move(content)}}; }
Item array(std::vector<Item> items) { return Item{Array{std::move(items)}}; }
Item map(std::vector<MapEntry> entries) { return Item{Map{std::move(entries)}}; }
Item tag(std::uint64_t number, Item content) { return Item{Tag(number, std::move(content))}; }
Item null() { return Item{Null{}}; }


}  // namespace mervel::cbor
