// The diagnostic renderer: one walk over the decoded tree that carries the shape SUIT gives each
// position (which names its keys take, whether a byte string holds CBOR), and a writer of scalars.
#include "inspect/diag.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "suit/vocabulary.hpp"

namespace mervel::inspect {
namespace {

// Undefined and the other simple values are shown as such (`undefined`, `simple(N)`), not refused.
constexpr cbor::DecodeOptions kKeepSimple{.keep_simple = true};

namespace text {
// Both messages become the error side of dump; the decode message carries the decoder's own text
// after its prefix.
std::string decode(const cbor::DecodeError& e) { return "failed to decode CBOR: " + e.to_string(); }
// Example: a 10-byte input whose first item takes 7 bytes gives "3 bytes follow the CBOR data
// item".
std::string trailing(std::size_t count) { return std::to_string(count) + " bytes follow the CBOR data item"; }
}  // namespace text

// Compared against depth_, which counts every open array, map, tag and unwrapped byte string, so
// once 128 levels are open a further byte string is written as hex instead of being decoded.
constexpr int unwrap_limit = 128;      // nesting below which byte strings stay h'...'
// Measured on the whole one-line text, brackets and separators included but not the indentation in
// front of it; a rendering longer than 64 characters is laid out one entry per line instead.
constexpr std::size_t inline_width = 64;  // longest array or map of plain values kept on one line

// What a position holds, by the SUIT and COSE grammars.
enum class Kind {
    // Generic carries no names, and every position inside a Generic container is Generic again,
    // because key_position and element_position return an empty Position for it.
    Generic,
    Envelope,
    Authentication,
    AuthenticationBlock,
    Sign1,
    Sign,
    Signature,
    Mac0,
    Mac,
    Header,
    Digest,
    Manifest,
    Common,
    Commands,
    TryEach,
    Parameters,
    ParameterSets,  // override-multiple: parameters by component index
    VersionMatch,
    Text,
    TextMap,
    ComponentText,
    Severable,      // bstr-wrapped commands, or the SUIT_Digest of a severed member
    SeverableText,  // bstr-wrapped text, or its SUIT_Digest
    Integrated,     // an integrated payload: an envelope when it holds one
};

// A comment written after a value.
enum class Note { None, DigestAlgorithm, CoseAlgorithm, Uuid, Comparison };

// A position's kind and how it is stored: when wrapped, value first decodes the byte string and
// renders the decoded item with the same kind and note; note picks the comment written after a
// scalar.
struct Shape {
    Kind kind = Kind::Generic;
    bool wrapped = false;  // a byte string holding one data item of `kind`
    Note note = Note::None;
};

// name is the comment written before a key or element, and null writes none; a default Position is
// unnamed and Generic.
struct Position {
    const char* name = nullptr;
    Shape shape;
};

// wrapped never carries a note, and noted always describes a Generic scalar.
constexpr Shape generic{};
constexpr Shape wrapped(Kind kind) { return {kind, true, Note::None}; }
constexpr Shape plain(Kind kind) { return {kind, false, Note::None}; }
constexpr Shape noted(Note note) { return {Kind::Generic, false, note}; }

// The value of a small integer item.
std::optional<std::int64_t> small_integer(const cbor::Item& item) {
    // Only integers below 2^63 in magnitude qualify; a value with high bits set, or 2^63 and
    // above, gives nullopt, so such a key gets no name and such a command code turns its sequence
    // into a plain array.
    const auto* integer = item.get_if<cbor::Integer>();
    if (integer == nullptr || integer->high != 0 || integer->low >= (std::uint64_t{1} << 63)) return std::nullopt;
    const auto magnitude = static_cast<std::int64_t>(integer->low);
    // CBOR stores a negative integer as -1 - n: low 15 with negative set is -16.
    return integer->negative ? -1 - magnitude : magnitude;
}

// The name and shape of a map entry's value, by the map's kind and the entry's key.
Position key_position(Kind map, const cbor::Item& key) {
    // Keys that are not small integers carry only a shape, never a name: text keys of an envelope
    // mark integrated payloads, any such key of a TextMap marks component text, and under Text a
    // text key opens a TextMap while any other key opens ComponentText.
    const auto k = small_integer(key);
    if (!k) {
        if (map == Kind::Envelope && key.get_if<cbor::TextString>()) return {nullptr, plain(Kind::Integrated)};
        if (map == Kind::TextMap) return {nullptr, plain(Kind::ComponentText)};
        if (map == Kind::Text && key.get_if<cbor::TextString>()) return {nullptr, plain(Kind::TextMap)};
        if (map == Kind::Text) return {nullptr, plain(Kind::ComponentText)};
        return {};
    }
    using namespace suit;
    // A negative key never matches, which keeps the cast to unsigned from comparing it as a huge
    // value.
    const auto key_is = [&](std::initializer_list<std::uint64_t> keys) {
        return *k >= 0 && std::find(keys.begin(), keys.end(), static_cast<std::uint64_t>(*k)) != keys.end();
    };
    // The four members that may be severed; at envelope level they are bstr-wrapped command
    // sequences, inside the manifest they are Severable.
    const auto severable = {manifest_key::dependency_resolution, manifest_key::payload_fetch,
                            manifest_key::candidate_verification, manifest_key::install};
    switch (map) {
        case Kind::Envelope: {
            const char* name = name_of(envelope_keys, *k);
            if (key_is({envelope_key::authentication_wrapper})) return {name, wrapped(Kind::Authentication)};
            if (key_is({envelope_key::manifest})) return {name, wrapped(Kind::Manifest)};
            if (key_is({manifest_key::text})) return {name, wrapped(Kind::Text)};
            if (key_is(severable)) return {name, wrapped(Kind::Commands)};
            return {name, generic};
        }
        case Kind::Manifest: {
            const char* name = name_of(manifest_keys, *k);
            if (key_is({manifest_key::common})) return {name, wrapped(Kind::Common)};
            // set-version is unwrapped but its content is shown without names.
            if (key_is({manifest_key::set_version})) return {name, wrapped(Kind::Generic)};
            if (key_is({manifest_key::validate, manifest_key::load, manifest_key::invoke}))
                return {name, wrapped(Kind::Commands)};
            // Inside the manifest such a member is either the wrapped sequence or a SUIT_Digest
            // array in its place; Severable lets value choose by the item's type, and uninstall is
            // handled the same way here.
            if (key_is(severable) || key_is({manifest_key::uninstall})) return {name, plain(Kind::Severable)};
            if (key_is({manifest_key::text})) return {name, plain(Kind::SeverableText)};
            return {name, generic};
        }
        case Kind::Common:
            if (key_is({common_key::shared_sequence})) return {name_of(common_keys, *k), wrapped(Kind::Commands)};
            return {name_of(common_keys, *k), generic};
        case Kind::Parameters: {
            const char* name = name_of(parameters, *k);
            // Identifier parameters get a UUID comment, which note_text writes only for exactly 16
            // bytes.
            if (key_is({parameter::vendor_id, parameter::class_id, parameter::device_id})) return {name, noted(Note::Uuid)};
            if (key_is({parameter::image_digest})) return {name, wrapped(Kind::Digest)};
            if (key_is({parameter::version})) return {name, wrapped(Kind::VersionMatch)};
            return {name, generic};
        }
        case Kind::ParameterSets:
            // override-multiple maps component indices to parameter maps, so every value is a
            // Parameters map whatever its key, and the index key stays unnamed.
            return {nullptr, plain(Kind::Parameters)};
        case Kind::Header:
            if (key_is({suit::cose::header_alg})) return {name_of(cose_headers, *k), noted(Note::CoseAlgorithm)};
            return {name_of(cose_headers, *k), generic};
        case Kind::Text:
        case Kind::TextMap:
            return {name_of(text_keys, *k), generic};
        case Kind::ComponentText:
            return {name_of(component_text_keys, *k), generic};
        default:
            return {};
    }
}

// The name and shape of an array element, by the array's kind and the element's index.
Position element_position(Kind array, std::size_t index) {
    // Indices past a structure's known positions get an unnamed Generic position, so extra
    // elements still render.
    switch (array) {
        case Kind::Authentication:
            // The first element is the bstr-wrapped digest; every later one is a bstr-wrapped
            // authentication block, whose COSE tag is resolved in tagged.
            if (index == 0) return {"digest", wrapped(Kind::Digest)};
            return {nullptr, wrapped(Kind::AuthenticationBlock)};
        case Kind::Digest:
            if (index == 0) return {"algorithm-id", noted(Note::DigestAlgorithm)};
            if (index == 1) return {"digest-bytes", generic};
            return {};
        case Kind::VersionMatch:
            if (index == 0) return {"comparison-type", noted(Note::Comparison)};
            if (index == 1) return {"comparison-value", generic};
            return {};
        case Kind::Sign1:
        case Kind::Sign:
        case Kind::Mac0:
        case Kind::Mac:
            // The four COSE structures share the first three positions; the fourth is a signature,
            // an array of signatures or a tag by structure, and only COSE_Mac has a fifth.
            switch (index) {
                case 0: return {"protected", wrapped(Kind::Header)};
                case 1: return {"unprotected", plain(Kind::Header)};
                case 2: return {"payload", generic};
                case 3:
                    if (array == Kind::Sign1) return {"signature", generic};
                    if (array == Kind::Sign) return {"signatures", plain(Kind::Signature)};
                    return {"tag", generic};
                case 4:
                    if (array == Kind::Mac) return {"recipients", generic};
                    return {};
                default: return {};
            }
        case Kind::Signature:  // the array of COSE_Signature
            return {nullptr, plain(Kind::Sign1)};
        // Each alternative of a try-each is a bstr-wrapped command sequence.
        case Kind::TryEach:
            return {nullptr, wrapped(Kind::Commands)};
        default:
            return {};
    }
}

// The argument of a command, by its code.
Shape argument_shape(std::int64_t code) {
    // Only commands whose arguments have SUIT structure get a shape; any other argument, including
    // one with an unknown code, is rendered generic.
    switch (code) {
        case suit::command::try_each: return plain(Kind::TryEach);
        case suit::command::set_parameters:
        case suit::command::override_parameters: return plain(Kind::Parameters);
        case suit::command::override_multiple: return plain(Kind::ParameterSets);
        case suit::command::run_sequence: return wrapped(Kind::Commands);
        default: return generic;
    }
}

// ---- scalars ----------------------------------------------------------------------------------

// The decimal digits of high * 2^64 + low.
std::string decimal(std::uint64_t high, std::uint64_t low) {
    // A magnitude that fits in 64 bits goes straight to to_string; otherwise long division by 10
    // runs over four 32-bit words, most significant first.
    if (high == 0) return std::to_string(low);
    std::uint32_t words[4] = {static_cast<std::uint32_t>(high >> 32), static_cast<std::uint32_t>(high),
                              static_cast<std::uint32_t>(low >> 32), static_cast<std::uint32_t>(low)};
    std::string digits;
    for (;;) {
        bool zero = true;
        std::uint64_t remainder = 0;
        for (std::uint32_t& word : words) {
            // The previous remainder becomes the high part, so current stays below 10 * 2^32 and
            // fits in 64 bits.
            const std::uint64_t current = (remainder << 32) | word;
            word = static_cast<std::uint32_t>(current / 10);
            remainder = current % 10;
            zero = zero && word == 0;
        }
        // Each pass yields the next least significant digit, prepended, and the loop ends once the
        // quotient is zero; high 1, low 0 (2^64) gives 18446744073709551616.
        digits.insert(digits.begin(), static_cast<char>('0' + remainder));
        if (zero) return digits;
    }
}

// The decimal text one larger than `digits`.
std::string plus_one(std::string digits) {
    // Decimal increment on text, carrying through trailing nines: "199" becomes "200", and "99"
    // runs out of digits and becomes "100".
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return digits;
        }
        *it = '0';
    }
    return "1" + digits;
}

std::string integer_text(const cbor::Integer& value) {
    const std::string magnitude = decimal(value.high, value.low);
    // A negative CBOR integer stores n for the value -1 - n, so the shown magnitude is n + 1: n 15
    // prints -16, and high 0 with low 2^64-1 prints -18446744073709551616.
    return value.negative ? "-" + plus_one(magnitude) : magnitude;
}

std::string float_text(double value) {
    // NaN and the infinities use the diagnostic notation's spellings rather than the nan and inf
    // that to_chars would give.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    char buffer[64];
    // The shortest text that reads back as the same double; 64 bytes leaves room for any such
    // output.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string out(buffer, result.ptr);
    // A whole number such as 1.0 comes out as "1", which would read as an integer, so ".0" is
    // added; "1e+20" already shows it is a float.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// Two lowercase hex digits per byte, high nibble first: 0xa7 becomes "a7".
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
}

// A text string in double quotes, with JSON's escapes for quote, backslash and controls.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[byte >> 4];
                    out += digits[byte & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// 8-4-4-4-12 lowercase hex of 16 bytes.
std::string uuid_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Callers pass exactly 16 bytes; a dash before bytes 4, 6, 8 and 10 splits the 32 hex digits
    // as 8-4-4-4-12.
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        append_hex(out, bytes.subspan(i, 1));
    }
    return out;
}

// The comment after a value, or empty.
std::string note_text(const cbor::Item& item, Note note) {
    const char* name = nullptr;
    switch (note) {
        case Note::None: return {};
        case Note::Uuid:
            // A UUID comment needs a 16-byte string; any other length or type gets none.
            if (const auto* bytes = item.get_if<cbor::ByteString>(); bytes && bytes->bytes.size() == 16)
                return uuid_text(bytes->bytes);
            return {};
        case Note::DigestAlgorithm:
            // Algorithm and comparison notes need a small integer listed in their table; anything
            // else leaves name null and the result empty, so no comment is written.
            if (auto v = small_integer(item)) name = suit::name_of(suit::digest_algorithms, *v);
            break;
        case Note::CoseAlgorithm:
            if (auto v = small_integer(item)) name = suit::name_of(suit::cose_algorithms, *v);
            break;
        case Note::Comparison:
            if (auto v = small_integer(item)) name = suit::name_of(suit::version_comparisons, *v);
            break;
    }
    return name ? name : "";
}

bool is_container(const cbor::Item& item) {
    // Tags count as containers, so a tagged item never goes on a single line.
    return item.get_if<cbor::Array>() || item.get_if<cbor::Map>() || item.get_if<cbor::Tag>();
}

// ---- the renderer -----------------------------------------------------------------------------

class Renderer {
public:
    // Moves the accumulated text out rather than copying it, after rendering is done.
    std::string take() { return std::move(out_); }

    // `item` at a position of `shape`; the first line continues the current one, later lines are
    // indented by `indent` levels.
    void value(const cbor::Item& item, Shape shape, int indent) {
        // A wrapped position tries to decode the byte string and render its item with the same
        // kind and note; when that fails, the string is shown as plain h'...' with neither kind
        // nor note.
        if (shape.wrapped) {
            if (unwrap(item, {shape.kind, false, shape.note}, indent)) return;
            shape = generic;
        }
        switch (shape.kind) {
            case Kind::Severable:
            case Kind::SeverableText:
                // A severed member is replaced by its SUIT_Digest array; anything else is treated
                // as the bstr-wrapped sequence or text itself, which may still fall back to
                // h'...'.
                if (item.get_if<cbor::Array>()) return value(item, plain(Kind::Digest), indent);
                return value(item, wrapped(shape.kind == Kind::Severable ? Kind::Commands : Kind::Text), indent);
            case Kind::Integrated:
                // An integrated payload is unwrapped only when it decodes in full to a tag-107
                // item; other payloads stay h'...' even when they are valid CBOR.
                if (const auto* bytes = item.get_if<cbor::ByteString>(); bytes && holds_envelope(bytes->bytes))
                    return value(item, wrapped(Kind::Envelope), indent);
                return value(item, generic, indent);
            default: break;
        }
        // Containers are handed on with their kind, which picks the names inside; Commands only
        // changes how an array is laid out.
        if (const auto* tag = item.get_if<cbor::Tag>()) return tagged(*tag, shape, indent);
        if (const auto* array = item.get_if<cbor::Array>()) {
            if (shape.kind == Kind::Commands) return commands(*array, indent);
            return sequence(*array, shape.kind, indent);
        }
        if (const auto* map = item.get_if<cbor::Map>()) return entries(*map, shape.kind, indent);
        scalar(item);
        // The note follows the scalar, as in "-16 / sha256 /"; containers never get one.
        if (const std::string note = note_text(item, shape.note); !note.empty()) out_ += " / " + note + " /";
    }

private:
    // Whether `bytes` is one data item under tag 107.
    static bool holds_envelope(std::span<const std::uint8_t> bytes) {
        // Decodes without rendering; the whole string must be one item, so trailing bytes rule it
        // out.
        auto decoded = cbor::decode_first(bytes, kKeepSimple);
        if (!decoded || decoded->consumed != bytes.size()) return false;
        const auto* tag = decoded->item.get_if<cbor::Tag>();
        return tag && tag->number == 107;
    }

    // "<< item >>" when `item` is a byte string holding exactly one data item.
    bool unwrap(const cbor::Item& item, Shape inner, int indent) {
        const auto* bytes = item.get_if<cbor::ByteString>();
        // An empty byte string stays h'' since it holds no item, and at the nesting limit the
        // string stays hex without being decoded.
        if (bytes == nullptr || bytes->bytes.empty() || depth_ >= unwrap_limit) return false;
        auto decoded = cbor::decode_first(bytes->bytes, kKeepSimple);
        // Partial decodes are refused so the brackets always stand for the entire string.
        if (!decoded || decoded->consumed != bytes->bytes.size()) return false;
        out_ += "<< ";
        // The decoded item counts as one nesting level toward the limit.
        ++depth_;
        value(decoded->item, inner, indent);
        --depth_;
        out_ += " >>";
        return true;
    }

    void tagged(const cbor::Tag& tag, Shape shape, int indent) {
        Shape inner = generic;
        // Tag 107 is treated as an envelope only where an envelope is expected; elsewhere its
        // content is shown without SUIT names.
        if (shape.kind == Kind::Envelope && tag.number == 107) {
            out_ += "/ SUIT_Envelope / ";
            inner = plain(Kind::Envelope);
        } else if (shape.kind == Kind::AuthenticationBlock) {
            // At an authentication block any listed tag gets its COSE structure name, and the
            // 0xffff bound keeps the cast to signed in range; only the four signing and MAC tags
            // give the content a layout, so the encryption tags are named but their content stays
            // generic.
            if (const char* name = tag.number <= 0xffff ? suit::name_of(suit::cose_structures, static_cast<std::int64_t>(tag.number)) : nullptr) out_ += std::string("/ ") + name + " / ";
            switch (tag.number) {
                case 18: inner = plain(Kind::Sign1); break;
                case 98: inner = plain(Kind::Sign); break;
                case 17: inner = plain(Kind::Mac0); break;
                case 97: inner = plain(Kind::Mac); break;
                default: break;
            }
        }
        // Tag content continues on the tag's line and keeps the tag's indent, but counts one level
        // deeper.
        out_ += std::to_string(tag.number) + "(";
        ++depth_;
        value(*tag.content, inner, indent);
        --depth_;
        out_ += ")";
    }

    void newline(int indent) {
        out_ += '\n';
        // Two spaces per indentation level.
        out_.append(static_cast<std::size_t>(indent) * 2, ' ');
    }

    void comment(const char* name) {
        // A null name writes nothing, so an unnamed position starts directly with its value.
        if (name != nullptr) out_ += std::string("/ ") + name + " / ";
    }

    // A generic array or map of plain values on one line, when it is short.
    bool one_line(const std::vector<const cbor::Item*>& items, bool map, Kind kind) {
        // Only Generic containers qualify, so every SUIT position keeps one line per entry with
        // its names; a single nested container or tag rules the line out.
        if (kind != Kind::Generic || items.empty()) return false;
        for (const cbor::Item* item : items)
            if (is_container(*item)) return false;
        // The line is built in a scratch renderer so its length can be checked before anything
        // reaches out_; a line that is too long is discarded.
        Renderer line;
        line.depth_ = depth_;
        line.out_ += map ? "{" : "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Map items alternate key and value: the separator before an odd index introduces a
            // value and is ": ", before an even one it starts the next entry with ", "; items 1,
            // 2, 3, 4 give {1: 2, 3: 4}.
            if (i > 0) line.out_ += map ? (i % 2 ? ": " : ", ") : ", ";
            line.scalar(*items[i]);
        }
        line.out_ += map ? "}" : "]";
        if (line.out_.size() > inline_width) return false;
        out_ += line.out_;
        return true;
    }

    void sequence(const cbor::Array& array, Kind kind, int indent) {
        // An empty array is written as [] whatever its kind.
        if (array.items.empty()) {
            out_ += "[]";
            return;
        }
        std::vector<const cbor::Item*> items;
        for (const cbor::Item& item : array.items) items.push_back(&item);
        if (one_line(items, false, kind)) return;
        // depth_ rises once for the whole array, not once per element.
        ++depth_;
        out_ += "[";
        for (std::size_t i = 0; i < array.items.size(); ++i) {
            newline(indent + 1);
            // Each element is named and shaped by its index in this kind of array; the last takes
            // no comma, and the closing bracket returns to the caller's indent.
            const Position position = element_position(kind, i);
            comment(position.name);
            value(array.items[i], position.shape, indent + 1);
            if (i + 1 < array.items.size()) out_ += ",";
        }
        newline(indent);
        out_ += "]";
        --depth_;
    }

    void entries(const cbor::Map& map, Kind kind, int indent) {
        if (map.entries.empty()) {
            out_ += "{}";
            return;
        }
        std::vector<const cbor::Item*> items;
        for (const cbor::MapEntry& entry : map.entries) {
            items.push_back(&entry.key);
            items.push_back(&entry.value);
        }
        if (one_line(items, true, kind)) return;
        ++depth_;
        out_ += "{";
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            const cbor::MapEntry& entry = map.entries[i];
            newline(indent + 1);
            // The name comes from the key but is written before it; the key itself is always
            // rendered generic and only the value takes the position's shape, giving for example
            // "/ manifest-version / 1: 1".
            const Position position = key_position(kind, entry.key);
            comment(position.name);
            value(entry.key, generic, indent + 1);
            out_ += ": ";
            value(entry.value, position.shape, indent + 1);
            if (i + 1 < map.entries.size()) out_ += ",";
        }
        newline(indent);
        out_ += "}";
        --depth_;
    }

    // A command sequence: one line per command code and its argument. An array that is not a list
    // of pairs with integer codes is shown as a plain array.
    void commands(const cbor::Array& array, int indent) {
        // [12, 0, 19, {...}] qualifies, while [12] (odd length) or ["a", 1] (text code) is shown
        // as a plain array, and an empty array ends up as [].
        bool pairs = array.items.size() % 2 == 0;
        for (std::size_t i = 0; pairs && i < array.items.size(); i += 2) pairs = small_integer(array.items[i]).has_value();
        if (!pairs || array.items.empty()) return sequence(array, Kind::Generic, indent);
        ++depth_;
        out_ += "[";
        for (std::size_t i = 0; i < array.items.size(); i += 2) {
            newline(indent + 1);
            // Checked above, so the optional holds a value here.
            const std::int64_t code = *small_integer(array.items[i]);
            // An unknown code gets no name but keeps the pair layout.
            comment(suit::name_of(suit::commands, code));
            scalar(array.items[i]);
            out_ += ", ";
            // The code picks the argument's shape, so set-parameters arguments get parameter names
            // and try-each alternatives are unwrapped.
            value(array.items[i + 1], argument_shape(code), indent + 1);
            if (i + 2 < array.items.size()) out_ += ",";
        }
        newline(indent);
        out_ += "]";
        --depth_;
    }

public:
    void scalar(const cbor::Item& item) {
        if (const auto* integer = item.get_if<cbor::Integer>()) {
            out_ += integer_text(*integer);
        } else if (const auto* bytes = item.get_if<cbor::ByteString>()) {
            out_ += "h'";
            append_hex(out_, bytes->bytes);
            out_ += "'";
        } else if (const auto* string = item.get_if<cbor::TextString>()) {
            out_ += quoted(string->text);
        } else if (const auto* number = item.get_if<cbor::Float>()) {
            out_ += float_text(number->value);
        } else if (const auto* boolean = item.get_if<bool>()) {
            out_ += *boolean ? "true" : "false";
        } else if (item.get_if<cbor::Null>()) {
            out_ += "null";
        } else if (const auto* simple = item.get_if<cbor::Simple>()) {
            // Simple value 23 is undefined; the others, kept by the decoder because of
            // kKeepSimple, print by number, such as simple(16).
            out_ += simple->value == 23 ? std::string("undefined") : "simple(" + std::to_string(simple->value) + ")";
        } else {
            value(item, generic, 0);  // containers: not reached from one_line
        }
    }

private:
    std::string out_;
    // Open nesting levels (arrays, maps, tags and unwrapped byte strings), compared against
    // unwrap_limit.
    int depth_ = 0;
};

// The shape of the whole input.
Shape top_shape(const cbor::Item& item) {
    if (const auto* tag = item.get_if<cbor::Tag>(); tag && tag->number == 107) return plain(Kind::Envelope);
    if (const auto* map = item.get_if<cbor::Map>()) {
        for (const cbor::MapEntry& entry : map->entries)
            if (small_integer(entry.key) == 1 && small_integer(entry.value)) return plain(Kind::Manifest);
        return plain(Kind::Envelope);
    }
    // A bare byte string is taken as a bstr-wrapped manifest, and it is shown as hex when it does
    // not decode.
    if (item.get_if<cbor::ByteString>()) return wrapped(Kind::Manifest);
    return generic;
}

}  // namespace

std::expected<std::string, std::string> dump(std::span<const std::uint8_t> bytes) {
    // The input must be exactly one item: a decode error or any trailing byte fails the whole
    // dump, and nothing is rendered.
    auto decoded = cbor::decode_first(bytes, kKeepSimple);
    if (!decoded) return std::unexpected(text::decode(decoded.error()));
    if (decoded->consumed != bytes.size()) return std::unexpected(text::trailing(bytes.size() - decoded->consumed));
    Renderer renderer;
    renderer.value(decoded->item, top_shape(decoded->item), 0);
    // The final line feed is added only here; diag leaves it off.
    return renderer.take() + "\n";
}

std::string diag(const cbor::Item& item) {
    Renderer renderer;
    // A Generic top level stays Generic all the way down, so neither SUIT names nor unwrapping
    // appear.
    renderer.value(item, generic, 0);
    return renderer.take();
}

}  // namespace mervel::inspect
