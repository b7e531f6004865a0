// The CBOR encoder of item trees: one walk over the tree that writes every item through the writer.
#include "cbor/encode.hpp"

#include <variant>

namespace mervel::cbor {
namespace {

constexpr const char* too_deep = "nesting deeper than 256 arrays, maps and tags";

class TreeWriter {
public:
    explicit TreeWriter(Writer& out) : out_(out) {}

    void write(const Item& item, std::size_t depth) {
        std::visit([&](const auto& value) { write_value(value, depth); }, item.value);
    }

private:
    // False (and the writer failed) when a container at `depth` is one level too deep.
    bool deeper(std::size_t depth) {
        if (depth < max_depth) return true;
        out_.fail(too_deep);
        return false;
    }

    void write_value(const Integer& value, std::size_t) { out_.integer(value.negative, value.high, value.low); }
    void write_value(const ByteString& value, std::size_t) { out_.byte_string(value.bytes); }
    void write_value(const TextString& value, std::size_t) { out_.text_string(value.text); }
    void write_value(const Array& value, std::size_t depth) {
        if (!deeper(depth)) return;
        out_.array(value.items.size());
        for (const Item& element : value.items) {
            write(element, depth + 1);
            if (out_.failed()) return;
        }
    }
    void write_value(const Map& value, std::size_t depth) {
        if (!deeper(depth)) return;
        out_.map(value.entries.size());
        for (const MapEntry& entry : value.entries) {
            write(entry.key, depth + 1);
            write(entry.value, depth + 1);
            if (out_.failed()) return;
        }
    }
    void write_value(const Tag& value, std::size_t depth) {
        if (!deeper(depth)) return;
        out_.tag(value.number);
        write(*value.content, depth + 1);
    }
    void write_value(const Float& value, std::size_t) { out_.floating(value.value); }
    void write_value(bool value, std::size_t) { out_.boolean(value); }
    void write_value(const Null&, std::size_t) { out_.null(); }
    void write_value(const Simple& value, std::size_t) { out_.simple_value(value.value); }

    Writer& out_;
};

}  // namespace

void write(Writer& out, const Item& item) { TreeWriter(out).write(item, 0); }

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Item& item, Options options) {
    Writer out(options, 256);  // room for the envelopes and COSE structures of this system without regrowing
    write(out, item);
    if (out.failed()) return std::unexpected(*out.error());
    return std::move(out).take();
}

}  // namespace mervel::cbor
