// Generic CBOR data items (RFC 8949) as a tree, for reading and editing encoded envelopes, building
// COSE structures and showing any item: map entries keep their order and duplicates; integers have a
// sign and 128 bits. cbor/decode.hpp reads a tree, cbor/encode.hpp writes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace mervel::cbor {

// Deepest nesting of arrays, maps and tags that the decoder accepts and the encoder writes.
inline constexpr std::size_t max_depth = 256;

// An integer of sign plus 128 bits: `negative` false is the value `magnitude`, true is -1 - `magnitude`
// (the CBOR major type 1 reading); `magnitude` is high * 2^64 + low.
struct Integer {
    bool negative = false;
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static Integer from(std::int64_t value);
    static Integer from_unsigned(std::uint64_t value) { return {false, 0, value}; }
    friend bool operator==(const Integer&, const Integer&) = default;
};

struct Item;

struct ByteString {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ByteString&, const ByteString&) = default;
};
struct TextString {
    std::string text;  // valid UTF-8
    friend bool operator==(const TextString&, const TextString&) = default;
};
struct Array {
    std::vector<Item> items;
    friend bool operator==(const Array&, const Array&);
};
struct MapEntry;
struct Map {
    std::vector<MapEntry> entries;  // in order; duplicate keys stay
    friend bool operator==(const Map&, const Map&);
};
struct Tag {
    std::uint64_t number = 0;
    std::unique_ptr<Item> content;  // never null

    Tag(std::uint64_t tag_number, Item item);
    Tag(const Tag& other);
    Tag& operator=(const Tag& other);
    Tag(Tag&&) noexcept = default;
    Tag& operator=(Tag&&) noexcept = default;
    ~Tag();
    friend bool operator==(const Tag&, const Tag&);
};
struct Float {
    double value = 0;
    // Equal when the bits are equal, or both are NaN.
    friend bool operator==(const Float&, const Float&);
};
struct Null {
    friend bool operator==(const Null&, const Null&) = default;
};
// A simple value other than false, true and null: undefined (23) or an unassigned one (0-19,
// 32-255). Only a decoder asked to keep them makes these.
struct Simple {
    std::uint8_t value = 23;
    friend bool operator==(const Simple&, const Simple&) = default;
};

struct Item {
    std::variant<Integer, ByteString, TextString, Array, Map, Tag, Float, bool, Null, Simple> value;

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }
    friend bool operator==(const Item&, const Item&) = default;
};

struct MapEntry {
    Item key;
    Item value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Shorthands for building trees.
Item integer(std::int64_t value);
Item bytes(std::span<const std::uint8_t> content);
Item text(std::string content);
Item array(std::vector<Item> items);
Item map(std::vector<MapEntry> entries);
Item tag(std::uint64_t number, Item content);
Item null();

}  // namespace mervel::cbor
