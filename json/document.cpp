// The arena's blocks, and the compact tree as a Value.
#include "json/document.hpp"

#include <algorithm>

namespace mervel::json {

void* Arena::allocate_slow(std::size_t bytes) {
    constexpr std::size_t largest_block = std::size_t{1} << 20;
    if (bytes > block_size_ / 4) {
        // A large block of its own; what is left of the current block stays in use.
        blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[bytes]));
        return blocks_.back().get();
    }
    if (!blocks_.empty()) block_size_ = std::min(block_size_ * 2, std::max(block_size_, largest_block));
    blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[block_size_]));
    next_ = blocks_.back().get() + bytes;
    left_ = block_size_ - bytes;
    return blocks_.back().get();
}

Value to_value(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Null: return Value();
        case Node::Kind::Bool: return Value(node.as_bool());
        case Node::Kind::Unsigned: return Value(node.as_unsigned());
        case Node::Kind::Negative: return Value(node.as_negative());
        case Node::Kind::Float: return Value(node.as_float());
        case Node::Kind::String: return Value(node.as_string());
        case Node::Kind::Array: {
            Array array;
            array.reserve(node.as_array().size());
            for (const auto& element : node.as_array()) array.push_back(to_value(element));
            return Value(std::move(array));
        }
        case Node::Kind::Object: {
            Object object;
            object.reserve(node.as_object().size());
            // Members are in name order already: each goes to the end.
            for (const auto& [name, value] : node.as_object()) object.emplace(name, to_value(value));
            return Value(std::move(object));
        }
    }
    return Value();
}

}  // namespace mervel::json
