// A read-only JSON tree held in one arena: what the manifest reader walks when it reads a text
// straight into the model (`mervel`, `_mervel`), where no user changes the tree.
//
// A Node is 16 bytes: the kind and a size (string bytes, array elements, object members) in one
// word, and the payload (the number, or a pointer into the arena) in the other. Object members
// are 24 bytes: the name, interned once per document (a description repeats a few dozen names), and
// the value. Arrays and members are exact-sized blocks of the arena; the whole tree is released at
// once with its Document. Reading gives the same kinds, numbers, strings, member order and faults
// as json::read (the two share one reader); objects hold their members sorted by name, a later
// duplicate having replaced an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/value.hpp"

namespace mervel::json {

class Member;
struct DocumentBuilder;

class Node {
public:
    using Kind = Value::Kind;

    Node() = default;
    Node(bool b) : head_(tag(Kind::Bool, 0)) { payload_.boolean = b; }
    Node(std::uint64_t u) : head_(tag(Kind::Unsigned, 0)) { payload_.unsigned_integer = u; }
    // Non-negative values are stored as Unsigned, as Value does.
    Node(std::int64_t i) {
        if (i < 0) {
            head_ = tag(Kind::Negative, 0);
            payload_.negative_integer = i;
        } else {
            head_ = tag(Kind::Unsigned, 0);
            payload_.unsigned_integer = static_cast<std::uint64_t>(i);
        }
    }
    Node(double d) : head_(tag(Kind::Float, 0)) { payload_.real = d; }

    // An empty array (the arena holds no block for it).
    static Node empty_array() {
        Node node;
        node.head_ = tag(Kind::Array, 0);
        return node;
    }

    Kind kind() const { return static_cast<Kind>(head_ & 0xFF); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_unsigned() const { return kind() == Kind::Unsigned; }
    bool is_negative() const { return kind() == Kind::Negative; }
    bool is_integer() const { return is_unsigned() || is_negative(); }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return payload_.boolean; }
    std::uint64_t as_unsigned() const { return payload_.unsigned_integer; }
    std::int64_t as_negative() const { return payload_.negative_integer; }
    double as_float() const { return payload_.real; }
    std::string_view as_string() const { return {payload_.text, size()}; }
    std::span<const Node> as_array() const { return {payload_.items, size()}; }
    inline std::span<const Member> as_object() const;

    // The member `name` of an object; nullptr when absent or when this is not an object.
    inline const Node* find(std::string_view name) const;

private:
    friend struct DocumentBuilder;

    static constexpr std::uint64_t tag(Kind kind, std::size_t size) {
        return static_cast<std::uint64_t>(kind) | static_cast<std::uint64_t>(size) << 8;
    }
    std::size_t size() const { return static_cast<std::size_t>(head_ >> 8); }

    std::uint64_t head_ = 0;  // Kind in the low byte, the size above it
    union {
        bool boolean;
        std::uint64_t unsigned_integer;
        std::int64_t negative_integer;
        double real;
        const char* text;
        const Node* items;
        const Member* members;
    } payload_{};
};

// An object member. `auto [name, value] = member` binds the name (a view) and the value.
class Member {
public:
    // The name is kept as its length followed by its bytes.
    std::string_view name() const { return {reinterpret_cast<const char*>(name_ + 1), *name_}; }
    const Node& value() const { return value_; }

    template <std::size_t I>
    decltype(auto) get() const {
        if constexpr (I == 0) return name();
        else return (value_);
    }

private:
    friend struct DocumentBuilder;
    Member(const std::size_t* name, const Node& value) : name_(name), value_(value) {}

    const std::size_t* name_;
    Node value_;
};

static_assert(sizeof(Node) == 16 && sizeof(Member) == 24);

inline std::span<const Member> Node::as_object() const { return {payload_.members, size()}; }

inline const Node* Node::find(std::string_view name) const {
    if (!is_object()) return nullptr;
    const auto members = as_object();
    // Small objects (the usual case) are searched from the front.
    if (members.size() <= 8) {
        for (const auto& member : members) {
            const auto member_name = member.name();
            if (member_name == name) return &member.value();
            if (member_name > name) return nullptr;
        }
        return nullptr;
    }
    std::size_t low = 0;
    std::size_t high = members.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (members[middle].name() < name) low = middle + 1;
        else high = middle;
    }
    return low != members.size() && members[low].name() == name ? &members[low].value() : nullptr;
}

// Blocks of memory handed out in order and released together; 8-byte aligned.
class Arena {
public:
    // `first_block`: the size of the first block (later ones grow up to 1 MiB).
    explicit Arena(std::size_t first_block) : block_size_(first_block < 256 ? 256 : first_block) {}

    void* allocate(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (bytes > left_) return allocate_slow(bytes);
        void* at = next_;
        next_ += bytes;
        left_ -= bytes;
        return at;
    }

private:
    void* allocate_slow(std::size_t bytes);

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t block_size_;
};

// The tree of one text and the arena holding it (moving a Document keeps every node in place).
class Document {
public:
    const Node& root() const { return root_; }

private:
    friend struct DocumentBuilder;
    explicit Document(std::size_t first_block) : arena_(first_block) {}

    Arena arena_;
    Node root_;
};

// The same tree as a Value (for the writer, and for comparisons in tests).
Value to_value(const Node& node);

}  // namespace mervel::json

template <>
struct std::tuple_size<mervel::json::Member> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, mervel::json::Member> {
    using type = std::string_view;
};
template <>
struct std::tuple_element<1, mervel::json::Member> {
    using type = const mervel::json::Node&;
};
