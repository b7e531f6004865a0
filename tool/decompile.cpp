// The decompiler: one walk over the decoded manifest, level by level through the byte strings that
// hold CBOR, writing the description members the reader (suit/parse.cpp) turns back into the same
// items; then one compilation of the result to tell whether the bytes come back.
#include "tool/decompile.hpp"

#include <algorithm>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "suit/vocabulary.hpp"
#include "tool/build.hpp"

namespace mervel::tool {
namespace {

namespace name = suit::description;
using Pointer = std::string;

// Lowercase digits indexed by a four-bit value; hex and uuid both read from this table.
constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff". An empty span
// gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0f];
    }
    return text;
}

// 16 bytes as 8-4-4-4-12 hex digits.
std::string uuid(std::span<const std::uint8_t> bytes) {
    // Dashes go before bytes 4, 6, 8 and 10, so 16 bytes give groups of 8, 4, 4, 4 and 12 digits.
    // Other lengths would get the same dash positions, but the only caller passes exactly 16
    // bytes.
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0f];
    }
    return text;
}

// Only a non-negative integer whose value fits in the low 64-bit word is taken. A negative
// integer, one with a nonzero high word, or any non-integer item gives nullopt.
std::optional<std::uint64_t> as_unsigned(const cbor::Item& item) {
    const auto* integer = item.get_if<cbor::Integer>();
    if (integer == nullptr || integer->negative || integer->high != 0) return std::nullopt;
    return integer->low;
}

// The accepted range is INT64_MIN to INT64_MAX. A low word above INT64_MAX is refused for either
// sign. A negative with low equal to INT64_MAX maps to -1 - INT64_MAX, which is INT64_MIN.
std::optional<std::int64_t> as_signed(const cbor::Item& item) {
    const auto* integer = item.get_if<cbor::Integer>();
    if (integer == nullptr || integer->high != 0 || integer->low > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    // A negative integer is -1 - low.
    return integer->negative ? -1 - static_cast<std::int64_t>(integer->low) : static_cast<std::int64_t>(integer->low);
}

// The one data item a byte string holds.
std::optional<cbor::Item> unwrap(const cbor::Item& item) {
    const auto* bytes = item.get_if<cbor::ByteString>();
    if (bytes == nullptr) return std::nullopt;
    auto decoded = cbor::decode_first(bytes->bytes);
    // The byte string must hold exactly one item with no bytes after it. If it holds two
    // concatenated items, the first decodes but consumed falls short of the size, so the result is
    // nullopt.
    if (!decoded || decoded->consumed != bytes->bytes.size()) return std::nullopt;
    return std::move(decoded->item);
}

// Keys are shown as signed decimal text; anything as_signed refuses gets the fixed wording
// instead.
std::string key_text(const cbor::Item& key) {
    if (auto value = as_signed(key)) return std::to_string(*value);
    return "a key that is not an integer";
}

// Looks a value up in a vocabulary table and returns " (name)" to append to a message. It returns
// an empty string when the table has no entry, so messages read correctly either way.
template <std::size_t N, class Entry>
std::string named(const Entry (&table)[N], std::int64_t value) {
    const char* found = suit::name_of(table, value);
    return found != nullptr ? std::string(" (") + found + ")" : std::string();
}

// Walks one decoded manifest and builds the description object, recording as findings everything
// it cannot carry over. severed_ pairs envelope keys with their items, used_ collects the keys
// taken from it, severable_ collects names for suit-severable, and lost_ collects findings. Call
// manifest once, read used_severed, then call take_lost on an rvalue last. The item pointers in
// severed_ point into the caller's envelope, which must outlive the object.
class Decompiler {
public:
    // `severed`: the envelope's members that may hold a severed sequence, by key.
    explicit Decompiler(std::vector<std::pair<std::uint64_t, const cbor::Item*>> severed) : severed_(std::move(severed)) {}

    // The envelope members whose content went into the description.
    const std::vector<std::uint64_t>& used_severed() const { return used_; }

    // Members are handled in map order, and each recognized one goes through put, so a repeated
    // key is reported rather than overwritten. Anything unrecognized or malformed becomes a
    // not-representable warning. Afterwards, version, sequence number and common are filled with
    // defaults, so the result always has those three members.
    json::Value manifest(const cbor::Item& item) {
        json::Object document;
        const auto* map = item.get_if<cbor::Map>();
        if (map == nullptr) {
            // A non-map manifest yields only the defaults: version 1, sequence number 0 and an
            // empty common section.
            lose("", "the manifest is not a map");
            return empty_document();
        }
        // Command sequences are gathered here and added under the sequence member only at the end,
        // and only when at least one was taken.
        json::Object sequences;
        bool has_common = false;
        for (const cbor::MapEntry& entry : map->entries) {
            const auto key = as_unsigned(entry.key);
            // Keys that are not unsigned show as -1 for the name lookup in the final branch.
            const std::int64_t shown = key ? static_cast<std::int64_t>(*key) : -1;
            // A version or sequence number whose value is not unsigned does not match here and
            // falls through to the later branches.
            if (key && *key == suit::manifest_key::version && as_unsigned(entry.value)) {
                put(document, name::version, *as_unsigned(entry.value), "");
            } else if (key && *key == suit::manifest_key::sequence_number && as_unsigned(entry.value)) {
                put(document, name::sequence_number, *as_unsigned(entry.value), "");
            } else if (key && *key == suit::manifest_key::common) {
                if (auto common = unwrap(entry.value)) {
                    put(document, name::common, this->common(*common), "");
                    has_common = true;
                } else {
                    lose("/suit-common", "the common section is not a byte string holding one CBOR item");
                }
            } else if (key && *key == suit::manifest_key::reference_uri && entry.value.get_if<cbor::TextString>()) {
                put(document, name::reference_uri, entry.value.get_if<cbor::TextString>()->text, "");
            } else if (key && *key == suit::manifest_key::manifest_component_id) {
                json::Value identifier = this->identifier(entry.value);
                if (identifier.is_null()) lose("/suit-manifest-component-id", "the manifest component id is not an array of byte strings");
                else put(document, name::manifest_component_id, std::move(identifier), "");
            } else if (key && *key == suit::manifest_key::text) {
                // An array in place of the text means only its digest is in the manifest. The text
                // itself is then sought among the envelope's members under the same key, and its
                // name is added to the severable list.
                const cbor::Item* value = &entry.value;
                if (entry.value.get_if<cbor::Array>() != nullptr) {
                    value = severed_member(*key);
                    if (value == nullptr) {
                        lose("/suit-text", "the text is severed and the envelope does not hold it (only its digest is in "
                                           "the manifest)");
                        // continue skips the unwrap below, so a missing severed text produces this
                        // one finding and no member.
                        continue;
                    }
                    severable_.push_back(std::string(name::text));
                }
                auto text_map = unwrap(*value);
                json::Value text = text_map ? this->text(*text_map) : json::Value();
                if (text.is_null()) lose("/suit-text", "the text is not a byte string holding a text map a description can hold");
                else put(document, name::text, std::move(text), "");
            } else if (key && *key == suit::manifest_key::set_version) {
                json::Value versions = set_version(entry.value);
                if (!versions.is_null()) put(document, name::set_version, std::move(versions), "");
            } else if (const auto* sequence = key ? sequence_named(*key) : nullptr) {
                const Pointer at = pointer_to("/sequence", sequence->json);
                // As with the text, an array value means the sequence was severed. Its commands
                // come from the envelope member with the same key, and a note records it as
                // severable.
                if (entry.value.get_if<cbor::Array>() != nullptr) {
                    const cbor::Item* member = severed_member(*key);
                    auto commands = member ? unwrap(*member) : std::nullopt;
                    if (commands) {
                        put(sequences, sequence->json, this->commands(*commands, at), at);
                        severable_.push_back(std::string(sequence->json));
                        lost_.push_back(Finding{Severity::Note, "severed-sequence", at,
                                                "the sequence is severable: its commands are taken from the envelope "
                                                "and it is named in \"suit-severable\""});
                    } else {
                        lose(at, "the sequence is severed and the envelope does not hold it (only its digest is in "
                                 "the manifest): a description holds the commands themselves");
                    }
                } else if (auto commands = unwrap(entry.value)) {
                    put(sequences, sequence->json, this->commands(*commands, at), at);
                } else {
                    lose(at, "the sequence is not a byte string holding one CBOR item");
                }
            } else {
                lose("", "manifest member " + key_text(entry.key) + named(suit::manifest_keys, shown) +
                             " has no place in a description");
            }
        }
        // Defaults are written after the loop, so they never collide with a value read from the
        // map; each default also adds a warning.
        if (!document.contains(name::version)) {
            lose("/version", "the manifest has no unsigned manifest-version: 1 is written");
            document.insert_or_assign(name::version, std::uint64_t{1});
        }
        if (!document.contains(name::sequence_number)) {
            lose("/sequence-number", "the manifest has no unsigned sequence number: 0 is written");
            document.insert_or_assign(name::sequence_number, std::uint64_t{0});
        }
        // has_common is set only after a common section was read successfully, so a common section
        // that failed to unwrap also gets the empty default here.
        if (!has_common) {
            if (!document.contains(name::common)) lose("/suit-common", "the manifest has no common section");
            document.insert_or_assign(name::common, empty_common());
        }
        if (!sequences.empty()) document.insert_or_assign(name::sequence, std::move(sequences));
        // Severable names are listed in the order their members were met in the manifest.
        if (!severable_.empty()) {
            json::Array names;
            for (const auto& member : severable_) names.push_back(member);
            document.insert_or_assign(name::severable, std::move(names));
        }
        return document;
    }

    // Rvalue-qualified, so it is the last call on the object; the findings are moved out.
    Findings take_lost() && { return std::move(lost_); }

private:
    // The minimum common section: empty component and shared-sequence arrays.
    static json::Object empty_common() {
        json::Object common;
        common.insert_or_assign(name::components, json::Array{});
        common.insert_or_assign(name::shared_sequence, json::Array{});
        return common;
    }

    // Used when the manifest is not a map, so the caller still gets an object holding version,
    // sequence number and common.
    static json::Value empty_document() {
        json::Object document;
        document.insert_or_assign(name::version, std::uint64_t{1});
        document.insert_or_assign(name::sequence_number, std::uint64_t{0});
        document.insert_or_assign(name::common, empty_common());
        return document;
    }

    // Every loss is a Warning with the id not-representable, and its message gets a suffix saying
    // the member is left out.
    void lose(Pointer pointer, std::string message) {
        lost_.push_back(Finding{Severity::Warning, "not-representable", std::move(pointer),
                                std::move(message) + " (left out of the description)"});
    }

    // A member written once; a second one of the same name (a key given twice) is lost.
    void put(json::Object& object, std::string_view member, json::Value value, const Pointer& at) {
        // The first occurrence wins. With an empty pointer, the finding points at the member name
        // under the root; otherwise it uses the given pointer.
        if (object.contains(member)) {
            lose(at.empty() ? pointer_to("", member) : at, "the key of \"" + std::string(member) + "\" is given twice");
            return;
        }
        object.insert_or_assign(member, std::move(value));
    }

    // The standard table is searched before the extended one, so a key present in both resolves to
    // the standard entry.
    static const suit::SequenceName* sequence_named(std::uint64_t key) {
        for (const auto& sequence : suit::sequences)
            if (sequence.key == key) return &sequence;
        for (const auto& sequence : suit::extended_sequences)
            if (sequence.key == key) return &sequence;
        return nullptr;
    }

    // The envelope member that holds the severed member `key`, taken as used.
    const cbor::Item* severed_member(std::uint64_t key) {
        // Each hit appends the key to used_, so the caller can tell which envelope members were
        // taken into the description and need not be reported again.
        for (const auto& [severed_key, value] : severed_) {
            if (severed_key != key) continue;
            used_.push_back(key);
            return value;
        }
        return nullptr;
    }

    // A component identifier as hex strings; null when it is not an array of byte strings.
    static json::Value identifier(const cbor::Item& item) {
        // An empty array gives an empty identifier, not null. A single part that is not a byte
        // string makes the whole identifier null.
        const auto* parts = item.get_if<cbor::Array>();
        if (parts == nullptr) return nullptr;
        json::Array identifier;
        for (const cbor::Item& part : parts->items) {
            const auto* bytes = part.get_if<cbor::ByteString>();
            if (bytes == nullptr) return nullptr;
            identifier.push_back(hex(bytes->bytes));
        }
        return identifier;
    }

    // Text members under their names; false when a key has no name or a value is not text.
    template <std::size_t N>
    static bool text_entries(const cbor::Map& map, const suit::Name (&table)[N], json::Object& out, bool skip_arrays) {
        // With skip_arrays set, the array-keyed entries of a language map are left for the
        // component pass in text. out may be partly filled when false is returned, and every
        // caller then discards it.
        for (const cbor::MapEntry& entry : map.entries) {
            if (skip_arrays && entry.key.get_if<cbor::Array>() != nullptr) continue;
            const auto key = as_signed(entry.key);
            const char* key_name = key ? suit::name_of(table, *key) : nullptr;
            const auto* text = entry.value.get_if<cbor::TextString>();
            // A key without a name, a value that is not text, or a name already present makes the
            // whole map unrepresentable.
            if (key_name == nullptr || text == nullptr || out.contains(key_name)) return false;
            out.insert_or_assign(key_name, text->text);
        }
        return true;
    }

    // SUIT_Text_Map; null when it holds what a description cannot.
    static json::Value text(const cbor::Item& item) {
        // An empty text map, a language tag that is not text, a language entry that is not a map,
        // or a repeated tag all give null. The caller then reports the whole text as lost.
        const auto* languages = item.get_if<cbor::Map>();
        if (languages == nullptr || languages->entries.empty()) return nullptr;
        json::Object text;
        for (const cbor::MapEntry& language : languages->entries) {
            const auto* tag = language.key.get_if<cbor::TextString>();
            const auto* map = language.value.get_if<cbor::Map>();
            if (tag == nullptr || map == nullptr || text.contains(tag->text)) return nullptr;
            json::Object texts;
            if (!text_entries(*map, suit::text_keys, texts, true)) return nullptr;
            // A second pass over the same language map takes only the array-keyed entries, each a
            // component identifier mapped to its own text map.
            json::Array components;
            for (const cbor::MapEntry& entry : map->entries) {
                if (entry.key.get_if<cbor::Array>() == nullptr) continue;
                json::Value component = identifier(entry.key);
                const auto* inner = entry.value.get_if<cbor::Map>();
                if (component.is_null() || inner == nullptr) return nullptr;
                // Each component entry starts with its identifier under the text-component name,
                // then takes its text members from the component table.
                json::Object described{{std::string(name::text_component), std::move(component)}};
                if (!text_entries(*inner, suit::component_text_keys, described, false)) return nullptr;
                components.push_back(std::move(described));
            }
            // The components member is added only when the language map has at least one component
            // entry.
            if (!components.empty()) texts.insert_or_assign(name::text_components, std::move(components));
            text.insert_or_assign(tag->text, std::move(texts));
        }
        return text;
    }

    // SUIT_Dependencies; null when it holds what a description cannot.
    static json::Value dependencies(const cbor::Item& item) {
        // Every index must be unsigned and unique and must map to a map. Inside that map only key
        // 1 is accepted, and its identifier value is written as the dependency prefix. An empty
        // metadata map gives an empty object for that index.
        const auto* map = item.get_if<cbor::Map>();
        if (map == nullptr || map->entries.empty()) return nullptr;
        json::Object list;
        for (const cbor::MapEntry& entry : map->entries) {
            const auto index = as_unsigned(entry.key);
            const auto* metadata = entry.value.get_if<cbor::Map>();
            // Indexes are compared as decimal strings, since that is how they are stored as member
            // names.
            if (!index || metadata == nullptr || list.contains(std::to_string(*index))) return nullptr;
            json::Object described;
            for (const cbor::MapEntry& member : metadata->entries) {
                json::Value prefix = identifier(member.value);
                if (as_unsigned(member.key) != 1 || prefix.is_null()) return nullptr;
                described.insert_or_assign(name::dependency_prefix, std::move(prefix));
            }
            list.insert_or_assign(std::to_string(*index), std::move(described));
        }
        return list;
    }

    json::Value set_version(const cbor::Item& value) {
        // Integers are collected until the first non-integer, so a result shorter than the array
        // means a part failed. For example, [1, 2, "x"] collects 2 of 3 items, and the whole
        // member is lost.
        auto wrapped = unwrap(value);
        json::Array versions;
        const auto* array = wrapped ? wrapped->get_if<cbor::Array>() : nullptr;
        if (array != nullptr && !array->items.empty()) {
            for (const cbor::Item& part : array->items) {
                const auto number = as_signed(part);
                if (!number) break;
                versions.push_back(*number);
            }
            if (versions.size() == array->items.size()) return versions;
        }
        lose("/suit-set-version", "suit-set-version is not a byte string holding a non-empty array of integers");
        return nullptr;
    }

    // A common section that is not a map is reported and then treated as empty, so the result
    // still holds an empty component list.
    json::Value common(const cbor::Item& item) {
        json::Object common;
        const auto* map = item.get_if<cbor::Map>();
        if (map == nullptr) {
            lose("/suit-common", "the common section is not a map");
            map = &empty_map_;
        }
        for (const cbor::MapEntry& entry : map->entries) {
            const auto key = as_unsigned(entry.key);
            // Components, dependencies and the shared sequence are the only members kept; any
            // other key is reported under /suit-common.
            if (key && *key == suit::common_key::components) {
                put(common, name::components, components(entry.value), "/suit-common/suit-components");
            } else if (key && *key == suit::common_key::dependencies) {
                json::Value list = dependencies(entry.value);
                if (list.is_null()) lose("/suit-common/suit-dependencies", "the dependencies hold what a description cannot");
                else put(common, name::dependencies, std::move(list), "/suit-common/suit-dependencies");
            } else if (key && *key == suit::common_key::shared_sequence) {
                const Pointer at = "/suit-common/suit-shared-sequence";
                if (auto commands = unwrap(entry.value)) put(common, name::shared_sequence, this->commands(*commands, at), at);
                else lose(at, "the shared sequence is not a byte string holding one CBOR item");
            } else {
                const std::int64_t shown = key ? static_cast<std::int64_t>(*key) : -1;
                lose("/suit-common", "common member " + key_text(entry.key) + named(suit::common_keys, shown) +
                                         " has no place in a description");
            }
        }
        // Components are always present in the result, even when the section had none.
        if (!common.contains(name::components)) common.insert_or_assign(name::components, json::Array{});
        // Without a shared sequence the description has none either (mervel-tool writes no key 4 then).
        return common;
    }

    // Entries keep their positions: an identifier that is not an array of byte strings is written
    // as an empty array rather than dropped. For example, [[h'01'], 5] becomes [["01"], []] with a
    // warning at index 1. A list that is not an array gives an empty list.
    json::Value components(const cbor::Item& item) {
        json::Array list;
        const auto* array = item.get_if<cbor::Array>();
        if (array == nullptr) {
            lose("/suit-common/suit-components", "the component list is not an array");
            return list;
        }
        for (std::size_t i = 0; i < array->items.size(); ++i) {
            const auto* parts = array->items[i].get_if<cbor::Array>();
            json::Array identifier;
            bool valid = parts != nullptr;
            if (valid) {
                for (const cbor::Item& part : parts->items) {
                    const auto* bytes = part.get_if<cbor::ByteString>();
                    if (bytes == nullptr) {
                        valid = false;
                        break;
                    }
                    identifier.push_back(hex(bytes->bytes));
                }
            }
            if (!valid) {
                lose(pointer_to("/suit-common/suit-components", i),
                     "the component identifier is not an array of byte strings: an empty one is written");
                // clear discards the parts collected before the bad one, so a partly valid
                // identifier is also written empty.
                identifier.clear();
            }
            list.push_back(std::move(identifier));
        }
        return list;
    }

    // Items are taken as code/argument pairs. An argument that is not an array gives an empty list
    // and a warning.
    json::Value commands(const cbor::Item& item, const Pointer& at) {
        json::Array entries;
        const auto* array = item.get_if<cbor::Array>();
        if (array == nullptr) {
            lose(at, "the command sequence is not an array");
            return entries;
        }
        if (array->items.size() % 2 != 0) lose(at, "the command sequence has an odd number of items: the last is left out");
        for (std::size_t i = 0; i + 1 < array->items.size(); i += 2) {
            // The pointer index counts kept entries, not source pairs. If the first of two
            // commands is lost, the second is reported at index 0, which matches its place in the
            // output.
            const Pointer here = pointer_to(at, entries.size());
            json::Value entry = command(array->items[i], array->items[i + 1], here);
            if (!entry.is_null()) entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Dispatches on the command code. Each case that recognizes its argument returns a one-member
    // object named after the command. A case that breaks reaches the shared "argument a
    // description cannot hold" warning at the end, and the null result tells commands to leave the
    // entry out.
    json::Value command(const cbor::Item& code_item, const cbor::Item& argument, const Pointer& at) {
        const auto code = as_signed(code_item);
        const suit::CommandName* command = code ? suit::find(suit::commands, *code) : nullptr;
        // A code with no table entry, or one whose description name is empty, cannot be written.
        // The message shows the command's own name and code when the table has them.
        if (command == nullptr || command->json.empty()) {
            const std::string shown = command ? std::string(command->name) + " (" + std::to_string(*code) + ")"
                                              : "command " + key_text(code_item);
            lose(at, shown + " has no name in a description");
            return nullptr;
        }
        const std::string entry_name(command->json);
        const Pointer here = pointer_to(at, entry_name);
        // code holds a value here, since a table entry was found for it.
        switch (*code) {
            case suit::command::try_each: return try_each(argument, here, entry_name);
            case suit::command::run_sequence: {
                // The argument of run-sequence is a byte string wrapping a nested command
                // sequence, which is walked with the same rules and pointers below this entry.
                auto inner = unwrap(argument);
                if (!inner) break;
                return json::Object{{entry_name, commands(*inner, here)}};
            }
            case suit::command::override_parameters:
            case suit::command::set_parameters:
                // parameters requires a map, so the shape is checked here before the call.
                if (argument.get_if<cbor::Map>() == nullptr) break;
                return json::Object{{entry_name, parameters(argument, here)}};
            case suit::command::override_multiple: {
                const auto* map = argument.get_if<cbor::Map>();
                if (map == nullptr) break;
                json::Object components;
                bool valid = true;
                // One bad entry (a key that is not unsigned, or a value that is not a map) rejects
                // the whole command. A repeated index only loses the repeat, through put.
                for (const cbor::MapEntry& entry : map->entries) {
                    const auto index = as_unsigned(entry.key);
                    if (!index || entry.value.get_if<cbor::Map>() == nullptr) {
                        valid = false;
                        break;
                    }
                    const std::string key = std::to_string(*index);
                    put(components, key, parameters(entry.value, pointer_to(here, key)), pointer_to(here, key));
                }
                if (!valid) break;
                return json::Object{{entry_name, std::move(components)}};
            }
            case suit::command::copy_params: {
                json::Value sources = copy_sources(argument, here);
                if (sources.is_null()) break;
                return json::Object{{entry_name, std::move(sources)}};
            }
            case suit::command::custom: {
                // The argument is a text string that must itself parse as JSON. The parsed value
                // is written as is; unparsable text makes the command lost.
                const auto* text = argument.get_if<cbor::TextString>();
                if (text == nullptr) break;
                auto value = json::read(text->text);
                if (!value) break;
                return json::Object{{entry_name, std::move(*value)}};
            }
            default:
                // Every other named command is written only when its argument is an unsigned
                // integer.
                if (auto value = as_unsigned(argument)) return json::Object{{entry_name, *value}};
                break;
        }
        lose(at, std::string(command->name) + " has an argument a description cannot hold");
        return nullptr;
    }

    // The argument of copy-params: per source index, the parameters by name (by label when a description
    // has no name for it); null when it is not {uint => [int, ...]}.
    json::Value copy_sources(const cbor::Item& argument, const Pointer& at) {
        // Any entry with an index that is not unsigned, a value that is not an array, or a label
        // outside the signed 64-bit range makes the whole argument null. Labels with a description
        // name become that name and others stay numbers, so a list can mix both, as in [name, 42].
        const auto* map = argument.get_if<cbor::Map>();
        if (map == nullptr) return nullptr;
        json::Object sources;
        for (const cbor::MapEntry& entry : map->entries) {
            const auto index = as_unsigned(entry.key);
            const auto* labels = entry.value.get_if<cbor::Array>();
            if (!index || labels == nullptr) return nullptr;
            json::Array names;
            for (const cbor::Item& item : labels->items) {
                const auto label = as_signed(item);
                if (!label) return nullptr;
                const auto* described = suit::find(suit::described_parameters, *label);
                if (described != nullptr) names.push_back(std::string(described->json));
                else names.push_back(*label);
            }
            const std::string key = std::to_string(*index);
            put(sources, key, std::move(names), pointer_to(at, key));
        }
        return sources;
    }

    json::Value try_each(const cbor::Item& argument, const Pointer& at, const std::string& entry_name) {
        // The shorthand is tried first; the general list of alternatives is written only when some
        // alternative does not fit it.
        const auto* array = argument.get_if<cbor::Array>();
        if (array == nullptr) {
            lose(at, "directive-try-each has an argument that is not an array");
            return nullptr;
        }
        if (auto shorthand = version_shorthand(*array)) return json::Object{{"suit-condition-version", std::move(*shorthand)}};
        json::Array alternatives;
        bool trailing_null = false;
        for (const cbor::Item& element : array->items) {
            // A null element anywhere in the array sets the flag, and it is written once, as the
            // last alternative.
            if (element.get_if<cbor::Null>() != nullptr) {
                trailing_null = true;
                continue;
            }
            const Pointer here = pointer_to(at, alternatives.size());
            // Each non-null alternative is a byte string wrapping a command sequence. One that is
            // not is reported and skipped, so later alternatives shift down and their pointer
            // index follows the output.
            if (auto inner = unwrap(element)) alternatives.push_back(commands(*inner, here));
            else lose(here, "a try-each alternative is not a byte string holding one CBOR item");
        }
        if (trailing_null) alternatives.push_back(nullptr);
        return json::Object{{entry_name, std::move(alternatives)}};
    }

    // The alternatives of the suit-condition-version shorthand: each exactly [override-parameters
    // {version: match}, condition-version policy], all with the same comparison and policy.
    std::optional<json::Value> version_shorthand(const cbor::Array& array) {
        // An empty array has no shorthand, so the general form then writes an empty list of
        // alternatives.
        if (array.items.empty()) return std::nullopt;
        std::optional<std::uint64_t> comparison;
        std::optional<std::uint64_t> policy;
        json::Array values;
        for (const cbor::Item& element : array.items) {
            auto inner = unwrap(element);
            const auto* pairs = inner ? inner->get_if<cbor::Array>() : nullptr;
            // Each element must hold exactly four items: override-parameters, its map,
            // condition-version and its policy. A code that is not an unsigned integer compares
            // unequal here and also ends the shorthand.
            if (pairs == nullptr || pairs->items.size() != 4) return std::nullopt;
            if (as_unsigned(pairs->items[0]) != suit::command::override_parameters) return std::nullopt;
            if (as_unsigned(pairs->items[2]) != suit::command::version) return std::nullopt;
            const auto this_policy = as_unsigned(pairs->items[3]);
            const auto* parameters = pairs->items[1].get_if<cbor::Map>();
            if (!this_policy || parameters == nullptr || parameters->entries.size() != 1) return std::nullopt;
            if (as_unsigned(parameters->entries[0].key) != suit::parameter::version) return std::nullopt;
            auto match = version_match(parameters->entries[0].value);
            if (!match) return std::nullopt;
            // The first alternative fixes the comparison and policy, and each later one must
            // repeat both. For example, two alternatives matching [1, 2] and [1, 3] with the same
            // comparison and policy become one value list [[1, 2], [1, 3]].
            if ((comparison && *comparison != match->first) || (policy && *policy != *this_policy)) return std::nullopt;
            comparison = match->first;
            policy = this_policy;
            values.push_back(std::move(match->second));
        }
        // comparison and policy both hold values here, because the array is non-empty and every
        // element passed the checks above.
        json::Object shorthand{{"comparison", suit::name_of(suit::version_comparisons, static_cast<std::int64_t>(*comparison))},
                               {"value", std::move(values)}};
        // A policy of 15 is left out of the shorthand; any other policy is written.
        if (*policy != 15) shorthand.insert_or_assign("policy", *policy);
        return shorthand;
    }

    // A wrapped SUIT_Parameter_Version_Match: (comparison 1-5, [int, ...]).
    static std::optional<std::pair<std::uint64_t, json::Value>> version_match(const cbor::Item& value) {
        // The wrapped item must be a two-item array: an unsigned comparison from 1 to 5, then an
        // array of signed integers, which may be empty.
        auto inner = unwrap(value);
        const auto* array = inner ? inner->get_if<cbor::Array>() : nullptr;
        if (array == nullptr || array->items.size() != 2) return std::nullopt;
        const auto comparison = as_unsigned(array->items[0]);
        const auto* parts = array->items[1].get_if<cbor::Array>();
        if (!comparison || *comparison < 1 || *comparison > 5 || parts == nullptr) return std::nullopt;
        json::Array numbers;
        for (const cbor::Item& part : parts->items) {
            const auto number = as_signed(part);
            if (!number) return std::nullopt;
            numbers.push_back(*number);
        }
        return std::pair{*comparison, json::Value(std::move(numbers))};
    }

    // Precondition: argument is a map; every caller checks this first, since the map is
    // dereferenced without a test. Unknown or ill-formed parameters are reported one by one, and
    // the rest are kept.
    json::Value parameters(const cbor::Item& argument, const Pointer& at) {
        json::Object object;
        for (const cbor::MapEntry& entry : argument.get_if<cbor::Map>()->entries) {
            const auto key = as_signed(entry.key);
            const suit::DescribedParameter* described = nullptr;
            for (const auto& parameter : suit::described_parameters)
                if (key && parameter.value == *key) described = &parameter;
            if (described == nullptr) {
                // key.value_or(-1) lets a key outside the signed range still produce a message.
                lose(at, "parameter " + key_text(entry.key) + named(suit::parameters, key.value_or(-1)) +
                             " has no name in a description");
                continue;
            }
            const Pointer here = pointer_to(at, described->json);
            json::Value value = parameter(*described, entry.value);
            if (value.is_null()) {
                lose(here, "the value of \"" + std::string(described->json) + "\" has a form a description cannot hold");
                continue;
            }
            put(object, described->json, std::move(value), here);
        }
        return object;
    }

    // Each form accepts exactly one CBOR shape, and null means the value is lost. Uuid needs
    // exactly 16 bytes. Digest needs a byte string wrapping [algorithm, bytes] whose algorithm
    // supported_digest knows.
    static json::Value parameter(const suit::DescribedParameter& described, const cbor::Item& value) {
        const auto* bytes = value.get_if<cbor::ByteString>();
        switch (described.form) {
            case suit::ParameterForm::Uuid:
                if (bytes != nullptr && bytes->bytes.size() == 16) return uuid(bytes->bytes);
                return nullptr;
            case suit::ParameterForm::Hex:
                if (bytes != nullptr) return hex(bytes->bytes);
                return nullptr;
            case suit::ParameterForm::Uint:
                if (auto number = as_unsigned(value)) return *number;
                return nullptr;
            case suit::ParameterForm::Int:
                if (auto number = as_signed(value)) return *number;
                return nullptr;
            case suit::ParameterForm::Bool:
                if (const auto* flag = value.get_if<bool>()) return *flag;
                return nullptr;
            case suit::ParameterForm::Text:
                if (const auto* text = value.get_if<cbor::TextString>()) return text->text;
                return nullptr;
            case suit::ParameterForm::Digest: {
                auto inner = unwrap(value);
                const auto* array = inner ? inner->get_if<cbor::Array>() : nullptr;
                if (array == nullptr || array->items.size() != 2) return nullptr;
                const auto algorithm = as_signed(array->items[0]);
                const auto* digest = array->items[1].get_if<cbor::ByteString>();
                const auto* known = algorithm ? suit::supported_digest(*algorithm) : nullptr;
                if (known == nullptr || digest == nullptr) return nullptr;
                // The algorithm is written by its name from the supported table, and the digest
                // bytes as hex.
                return json::Object{{"algorithm", known->name}, {"digest", hex(digest->bytes)}};
            }
            case suit::ParameterForm::VersionMatch: {
                auto match = version_match(value);
                if (!match) return nullptr;
                return json::Object{
                    {"comparison", suit::name_of(suit::version_comparisons, static_cast<std::int64_t>(match->first))},
                    {"value", std::move(match->second)}};
            }
        }
        // Reached only for a form value outside the listed cases.
        return nullptr;
    }

    // Findings in the order they arose, warnings and notes mixed.
    Findings lost_;
    // Iterated when the common section is not a map, so the loop over its entries adds nothing.
    const cbor::Map empty_map_{};
    // Envelope keys paired with items that stay owned by the caller's decoded envelope.
    std::vector<std::pair<std::uint64_t, const cbor::Item*>> severed_;
    // Keys taken by severed_member; a key looked up twice appears twice.
    std::vector<std::uint64_t> used_;
    // Description names of severed members, in the order they were met.
    std::vector<std::string> severable_;
};

// The manifest map inside the input, and the bstr-wrapped bytes it came in.
struct Located {
    // Owns the whole decoded input, so pointers into it, such as those handed on as severed
    // members, stay valid while this struct lives.
    cbor::Item envelope;  // the decoded input
    // The item decoded from inside the manifest byte string.
    cbor::Item manifest;
    // The encoded byte string holding the manifest, header included; the rebuilt bytes are
    // compared against it.
    std::vector<std::uint8_t> wrapped;
};

// The members of an envelope map besides the authentication wrapper and the manifest.
std::vector<const cbor::MapEntry*> other_members(const cbor::Item& input) {
    // One tag, if present, is looked through; an input that is not a map gives no members.
    const cbor::Item* top = &input;
    if (const auto* tag = top->get_if<cbor::Tag>()) top = tag->content.get();
    std::vector<const cbor::MapEntry*> others;
    if (const auto* map = top->get_if<cbor::Map>()) {
        for (const cbor::MapEntry& entry : map->entries) {
            // A key that is not an unsigned integer, such as a text key, never equals either
            // constant and so is kept.
            const auto key = as_unsigned(entry.key);
            if (key != suit::envelope_key::manifest && key != suit::envelope_key::authentication_wrapper)
                others.push_back(&entry);
        }
    }
    return others;
}

std::expected<Located, std::string> locate(std::span<const std::uint8_t> bytes) {
    // The input must be exactly one item; trailing bytes are an error that reports their count.
    auto decoded = cbor::decode_first(bytes);
    if (!decoded) return std::unexpected("not CBOR: " + decoded.error().to_string());
    if (decoded->consumed != bytes.size())
        return std::unexpected(std::to_string(bytes.size() - decoded->consumed) + " bytes follow the CBOR data item");
    const cbor::Item* top = &decoded->item;
    // Only the envelope tag is accepted on the outside, and its content is then read as the
    // envelope.
    if (const auto* tag = top->get_if<cbor::Tag>()) {
        if (tag->number != suit::envelope_tag) return std::unexpected("a tag " + std::to_string(tag->number) +
                                                                      " item is neither an envelope nor a manifest");
        top = tag->content.get();
    }
    std::vector<std::uint8_t> wrapped;
    if (const auto* map = top->get_if<cbor::Map>()) {
        const cbor::Item* manifest = nullptr;
        // When the manifest key is repeated, the last entry wins.
        for (const cbor::MapEntry& entry : map->entries)
            if (as_unsigned(entry.key) == suit::envelope_key::manifest) manifest = &entry.value;
        if (manifest == nullptr || manifest->get_if<cbor::ByteString>() == nullptr)
            return std::unexpected("the envelope has no manifest (key 3, a byte string)");
        // The wrapped bytes are produced by encoding the byte-string item again, not cut out of
        // the input.
        auto encoded = cbor::encode(*manifest);
        if (!encoded) return std::unexpected(encoded.error().message);
        wrapped = std::move(*encoded);
        top = manifest;
    } else if (top->get_if<cbor::ByteString>() != nullptr) {
        // A bare byte string is already the manifest in wrapped form, so the input bytes are used
        // whole.
        wrapped.assign(bytes.begin(), bytes.end());
    } else {
        return std::unexpected("the input is neither an envelope nor a bstr-wrapped manifest");
    }
    // For both forms, top is now the byte string, whose content must decode to exactly one item.
    auto manifest = unwrap(*top);
    if (!manifest) return std::unexpected("the manifest byte string does not hold one CBOR item");
    return Located{std::move(decoded->item), std::move(*manifest), std::move(wrapped)};
}

// On one line, with a space after each comma and colon.
void write_inline(const json::Value& value, std::string& out) {
    // Elements are separated by ", " and members by ": ", all on one line, as in {"a": [1, 2]}.
    if (value.is_array()) {
        out += "[";
        for (std::size_t i = 0; i < value.as_array().size(); ++i) {
            if (i != 0) out += ", ";
            write_inline(value.as_array()[i], out);
        }
        out += "]";
    } else if (value.is_object()) {
        out += "{";
        bool first = true;
        for (const auto& [member, inner] : value.as_object()) {
            if (!first) out += ", ";
            first = false;
            json::write_string(member, out);
            out += ": ";
            write_inline(inner, out);
        }
        out += "}";
    } else {
        json::write_compact(value, out);
    }
}

// Indentation is two spaces per level: at indent 0, members are padded with 2 spaces and the
// closing bracket with none.
void write_pretty(const json::Value& value, int indent, std::string& out) {
    const auto plain = [](const json::Value& v) { return !v.is_array() && !v.is_object(); };
    const std::string pad(static_cast<std::size_t>(indent + 1) * 2, ' ');
    const std::string close_pad(static_cast<std::size_t>(indent) * 2, ' ');
    if (value.is_array()) {
        const auto& array = value.as_array();
        // An array stays on one line when every element is a scalar or an array of scalars, such
        // as a component list [["00", "01"]]. Deeper nesting puts one element per line.
        const bool short_form = std::all_of(array.begin(), array.end(), [&](const json::Value& v) {
            return plain(v) || (v.is_array() && std::all_of(v.as_array().begin(), v.as_array().end(), plain));
        });
        if (array.empty() || short_form) {
            write_inline(value, out);
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            out += pad;
            write_pretty(array[i], indent + 1, out);
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        out += close_pad + "]";
    } else if (value.is_object()) {
        const auto& object = value.as_object();
        // An empty object, or one holding a single scalar member, is written on one line.
        if (object.empty() || (object.size() == 1 && plain(object.begin()->second))) {
            write_inline(value, out);
            return;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [member, inner] : object) {
            out += pad;
            json::write_string(member, out);
            out += ": ";
            write_pretty(inner, indent + 1, out);
            // ++i puts a comma after every member but the last.
            out += ++i < object.size() ? ",\n" : "\n";
        }
        out += close_pad + "}";
    } else {
        json::write_compact(value, out);
    }
}

// Whether mervel-tool build writes the same bstr-wrapped manifest from the description.
bool rebuilds(const json::Value& description, std::span<const std::uint8_t> wrapped) {
    // Any failure in encoding or severing counts as not rebuilding. Only the manifest bytes are
    // compared, not the envelope around them.
    auto encoded = encode_canonical(description);
    if (!encoded) return false;
    const std::vector<std::uint64_t> severable = severable_keys(description);
    auto severed = sever(*encoded, severable);
    return severed && std::equal(severed->manifest.begin(), severed->manifest.end(), wrapped.begin(), wrapped.end());
}

}  // namespace

// Returns only the wrapped manifest bytes of the input, with the same errors locate gives.
std::expected<std::vector<std::uint8_t>, std::string> wrapped_manifest(std::span<const std::uint8_t> bytes) {
    auto located = locate(bytes);
    if (!located) return std::unexpected(located.error());
    return std::move(located->wrapped);
}

// First the manifest is located, and every other envelope member with an unsigned key is offered
// as severed content. The manifest is then walked. Every unused member with a text key and a
// byte-string value goes into the integrated member, and anything else outside the manifest is
// reported. Finally the description is checked for whether it encodes back to the same wrapped
// bytes.
std::expected<Decompiled, std::string> decompile(std::span<const std::uint8_t> bytes) {
    auto located = locate(bytes);
    if (!located) return std::unexpected(located.error());
    const auto others = other_members(located->envelope);
    std::vector<std::pair<std::uint64_t, const cbor::Item*>> severed;
    for (const cbor::MapEntry* entry : others)
        if (auto key = as_unsigned(entry->key)) severed.emplace_back(*key, &entry->value);
    Decompiler decompiler(std::move(severed));
    Decompiled result;
    result.description = decompiler.manifest(located->manifest);
    // Copied before take_lost, which is called on the object as an rvalue.
    const std::vector<std::uint64_t> used = decompiler.used_severed();
    result.lost = std::move(decompiler).take_lost();
    json::Object integrated;
    for (const cbor::MapEntry* entry : others) {
        const auto key = as_unsigned(entry->key);
        // Members already taken as severed content are not reported again.
        if (key && std::find(used.begin(), used.end(), *key) != used.end()) continue;
        const auto* text = entry->key.get_if<cbor::TextString>();
        const auto* payload = entry->value.get_if<cbor::ByteString>();
        // A repeated text key keeps its first payload; the repeat falls to the finding below.
        if (text != nullptr && payload != nullptr && !integrated.contains(text->text)) {
            integrated.insert_or_assign(text->text, hex(payload->bytes));
            continue;
        }
        const std::string shown = text ? "\"" + text->text + "\" (an integrated payload)"
                                       : key_text(entry->key) +
                                             named(suit::envelope_keys, key ? static_cast<std::int64_t>(*key) : -1);
        result.lost.push_back(Finding{Severity::Warning, "not-representable", "",
                                      "envelope member " + shown + " is outside the manifest: a description holds "
                                      "the manifest only (left out of the description)"});
    }
    // as_object holds here because manifest always returns an object.
    if (!integrated.empty()) result.description.as_object().insert_or_assign(name::integrated, std::move(integrated));
    // exact means the description parses and encodes straight back to the very same wrapped bytes.
    if (auto manifest = parse_document(result.description)) {
        auto encoded = try_encode_manifest(*manifest);
        result.exact = encoded && *encoded == located->wrapped;
    }
    // The build path is tried only when the direct comparison did not match.
    result.rebuilds = result.exact || rebuilds(result.description, located->wrapped);
    // The note is added only when nothing else was recorded. A severed-sequence note also counts
    // as recorded, so it suppresses this one.
    if (!result.rebuilds && result.lost.empty()) {
        result.lost.push_back(Finding{Severity::Note, "other-bytes", "",
                                      "the description holds everything, but mervel writes it in other bytes (map "
                                      "order or the form of a value differs)"});
    }
    return result;
}

// The pretty form, ending with a newline.
std::string pretty(const json::Value& value) {
    std::string out;
    write_pretty(value, 0, out);
    out += "\n";
    return out;
}

}  // namespace mervel::tool
