// The CBOR encoding of the manifest model (draft-ietf-suit-manifest) and of the tag-107 envelope:
// one serialiser per record, the byte-string wrapping of nested items (CborBstr), the flat
// code/argument arrays of command lists (FlatSequence), and the entry operations that turn the
// writer's first failure into the library's error.
#include "suit/encode.hpp"
#include "suit/encode_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "suit/vocabulary.hpp"

namespace mervel {
namespace {

// The encoder's message sentences.
namespace messages {

// An algorithm name the encoder cannot map to a COSE identifier, and the record it was found in.
std::string unsupported_algorithm(std::string_view algorithm, std::string_view record) {
    // Produces "{algorithm} for {record}", the text later carried by the returned Error.
    std::string text(algorithm);
    text += " for ";
    text += record;
    return text;
}

}  // namespace messages

// Command arguments. The fourteen commands carrying an unsigned integer share one form.
template <class C>
    requires std::is_same_v<decltype(C::value), std::uint64_t>
void write_argument(cbor::Writer& out, const C& command) {
    // For example, a value of 23 fits in the one-byte head, while 24 takes two bytes.
    out.unsigned_integer(command.value);
}

void write_argument(cbor::Writer& out, const cmd::DirectiveTryEach& command) {
    // The length counts the alternatives plus one slot for the optional trailing null; each
    // alternative is a byte string that wraps a flat sequence.
    out.array(command.alternatives.size() + (command.trailing_null ? 1 : 0));
    for (const auto& alternative : command.alternatives) {
        encode(out, CborBstr{FlatSequence{alternative}});
        // Returns at the first failure, so no later alternatives are written.
        if (out.failed()) return;
    }
    if (command.trailing_null) out.null();
}

void write_argument(cbor::Writer& out, const cmd::DirectiveOverrideParameters& command) {
    // One key/value pair per parameter, in vector order; write_entry writes both parts.
    out.map(command.parameters.size());
    for (const auto& parameter : command.parameters) {
        write_entry(out, parameter);
        if (out.failed()) return;
    }
}

// Same form as the override argument: a map of parameter pairs in vector order.
void write_argument(cbor::Writer& out, const cmd::DirectiveSetParameters& command) {
    out.map(command.parameters.size());
    for (const auto& parameter : command.parameters) {
        write_entry(out, parameter);
        if (out.failed()) return;
    }
}

void write_argument(cbor::Writer& out, const cmd::DirectiveOverrideMultiple& command) {
    // A map from component index to that component's own parameter map, such as {0: {...}, 1:
    // {...}}.
    out.map(command.components.size());
    for (const auto& [index, parameters] : command.components) {
        out.unsigned_integer(index);
        out.map(parameters.size());
        for (const auto& parameter : parameters) {
            write_entry(out, parameter);
            // A failure ends the whole argument; the writer's first error decides the result.
            if (out.failed()) return;
        }
    }
}

void write_argument(cbor::Writer& out, const cmd::DirectiveCopyParams& command) {
    // A map from source component index to an array of signed labels, such as {1: [-1, 5]}.
    out.map(command.sources.size());
    for (const auto& [index, labels] : command.sources) {
        out.unsigned_integer(index);
        out.array(labels.size());
        for (const auto label : labels) out.signed_integer(label);
    }
}

void write_argument(cbor::Writer& out, const cmd::DirectiveRunSequence& command) {
    // The nested list is written bstr-wrapped, the same form as a manifest sequence.
    encode(out, CborBstr{FlatSequence{command.commands}});
}

// The stored JSON is written as a text string and is not turned into CBOR items.
void write_argument(cbor::Writer& out, const cmd::CommandCustom& command) { out.text_string(command.json); }

// Parameter values.
void write_value(cbor::Writer& out, const param::VendorId& p) { out.byte_string(p.bytes); }
// Each overload writes only the value; write_entry writes the key from P::key just before it.
void write_value(cbor::Writer& out, const param::ClassId& p) { out.byte_string(p.bytes); }
// The algorithm has already been checked in write_entry, so the unknown-name error names
// "image-digest".
void write_value(cbor::Writer& out, const param::ImageDigest& p) { encode(out, CborBstr{p.digest}); }
void write_value(cbor::Writer& out, const param::ComponentSlot& p) { out.unsigned_integer(p.value); }
void write_value(cbor::Writer& out, const param::StrictOrder& p) { out.boolean(p.value); }
void write_value(cbor::Writer& out, const param::SoftFailure& p) { out.boolean(p.value); }
void write_value(cbor::Writer& out, const param::ImageSize& p) { out.unsigned_integer(p.value); }
void write_value(cbor::Writer& out, const param::Content& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::Uri& p) { out.text_string(p.text); }
void write_value(cbor::Writer& out, const param::SourceComponent& p) { out.unsigned_integer(p.value); }
void write_value(cbor::Writer& out, const param::InvokeArgs& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::DeviceId& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::FetchArguments& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::Version& p) { encode(out, CborBstr{p.match}); }
void write_value(cbor::Writer& out, const param::EncryptionInfo& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::UseBefore& p) { out.unsigned_integer(p.value); }
void write_value(cbor::Writer& out, const param::MinimumBattery& p) { out.unsigned_integer(p.value); }
// The only signed parameter value, so a negative priority becomes a CBOR negative integer.
void write_value(cbor::Writer& out, const param::UpdatePriority& p) { out.signed_integer(p.value); }
void write_value(cbor::Writer& out, const param::WaitInfo& p) { out.byte_string(p.bytes); }
void write_value(cbor::Writer& out, const param::ComponentMetadata& p) { out.byte_string(p.bytes); }

void write_identifier(cbor::Writer& out, const ComponentIdentifier& identifier) {
    // An array head and then one byte string per segment.
    out.array(identifier.size());
    for (const auto& bytes : identifier) out.byte_string(bytes);
}

void write_text_entries(cbor::Writer& out, const std::vector<SuitTextEntry>& entries) {
    // Writes key/text pairs with no map head; the caller's map head must count them.
    for (const auto& entry : entries) {
        out.unsigned_integer(entry.key);
        out.text_string(entry.text);
    }
}

// SUIT_Text_Map: {language tag => {text key => tstr, component identifier => {text key => tstr}}}.
struct TextMap {
    // Holds a reference, so a TextMap must not outlive the vector it refers to; here it is built
    // only as a temporary for encode.
    const std::vector<SuitTextLanguage>& languages;
};

void encode(cbor::Writer& out, const TextMap& text) {
    // For each language, the tag is followed by a single map that holds its plain entries and its
    // component-keyed maps. For example, one entry and two components give a map of 3.
    out.map(text.languages.size());
    for (const auto& language : text.languages) {
        out.text_string(language.tag);
        out.map(language.entries.size() + language.components.size());
        write_text_entries(out, language.entries);
        for (const auto& component : language.components) {
            // The key of each component-keyed map is the component identifier array itself.
            write_identifier(out, component.component);
            out.map(component.entries.size());
            write_text_entries(out, component.entries);
        }
    }
}

std::uint64_t comparison_number(SuitVersionComparison comparison) {
    // The underlying value plus one, so the enumerator order fixes the number written.
    return static_cast<std::uint64_t>(comparison) + 1;
}

// ---- The size of a manifest's encoding, worked out before it is written ----
// The writer's buffer is then allocated once at its final size instead of growing through a dozen
// allocations (a typical manifest is about 170 bytes). The figure follows the serialisers above;
// were it ever short, the buffer would still grow as before, so it decides no byte of the output.
// Only manifests of up to `sized_commands` commands are sized (see try_encode_manifest).

constexpr std::size_t head_size(std::uint64_t argument) {
    // Mirrors CBOR shortest heads: 23 takes 1 byte, 24 to 255 take 2, up to 65535 take 3, up to
    // 2^32-1 take 5, and anything larger takes 9.
    return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffff ? 5 : 9;
}
constexpr std::size_t signed_size(std::int64_t value) {
    // A CBOR negative integer n stores -1-n, which is the bitwise complement: -1 maps to 0 (1
    // byte) and -25 maps to 24 (2 bytes).
    return head_size(value >= 0 ? static_cast<std::uint64_t>(value) : ~static_cast<std::uint64_t>(value));
}
// A byte or text string of `length` bytes, or a byte string wrapping an item of that size.
constexpr std::size_t string_size(std::size_t length) { return head_size(length) + length; }

std::size_t integers_size(const std::vector<std::int64_t>& integers) {
    // The array head plus each element. For example, {1, -300} gives 1 + 1 + 3 = 5.
    std::size_t size = head_size(integers.size());
    for (const auto integer : integers) size += signed_size(integer);
    return size;
}

std::size_t identifier_size(const ComponentIdentifier& identifier) {
    // For example, segments of 1 and 4 bytes give 1 + 2 + 5 = 8.
    std::size_t size = head_size(identifier.size());
    for (const auto& bytes : identifier) size += string_size(bytes.size());
    return size;
}

std::size_t value_size(const param::ImageDigest& p) {
    // [algorithm, bytes] (an unknown algorithm writes nothing: the encoding fails).
    const auto* algorithm = suit::supported_digest(p.digest.algorithm);
    // The wrapped item is [algorithm, bytes]: a 1-byte array head, the algorithm's signed size and
    // the byte string. A one-byte identifier with a 32-byte digest gives 1 + 1 + 34 = 36, or 38
    // once wrapped.
    return string_size(1 + (algorithm != nullptr ? signed_size(algorithm->value) : 0) + string_size(p.digest.bytes.size()));
}
std::size_t value_size(const param::Version& p) {
    // Sizes [comparison, [integers]] inside a byte string. For example, comparison 2 with {1, 2,
    // 0} gives 1 + 1 + 4 = 6, or 7 once wrapped.
    return string_size(1 + head_size(comparison_number(p.match.comparison)) + integers_size(p.match.value));
}
std::size_t value_size(const param::Uri& p) { return string_size(p.text.size()); }
std::size_t value_size(const param::UpdatePriority& p) { return signed_size(p.value); }
template <class P>
std::size_t value_size(const P& p) {
    // The non-template overloads above win for their exact types. Otherwise, a value with bytes is
    // sized as a string, a bool takes 1 byte (the simple values true and false), and any other
    // value takes its unsigned head.
    if constexpr (requires { p.bytes; }) return string_size(p.bytes.size());
    else if constexpr (std::is_same_v<decltype(p.value), bool>) return 1;
    else return head_size(p.value);
}

std::size_t parameters_size(const std::vector<SuitParameter>& parameters) {
    std::size_t size = head_size(parameters.size());
    for (const auto& parameter : parameters) {
        // The key's head plus the value size for each entry, matching what write_entry writes.
        size += std::visit([]<class P>(const P& p) { return head_size(P::key) + value_size(p); }, parameter);
    }
    return size;
}

// Declared ahead because the argument sizes of TryEach and RunSequence recurse into it.
std::size_t sequence_size(const CommandList& commands);

template <class C>
    requires std::is_same_v<decltype(C::value), std::uint64_t>
std::size_t argument_size(const C& command) {
    return head_size(command.value);
}
std::size_t argument_size(const cmd::DirectiveTryEach& command) {
    // Mirrors write_argument: the array head, each wrapped alternative, and 1 byte for the
    // trailing null.
    std::size_t size = head_size(command.alternatives.size() + (command.trailing_null ? 1 : 0));
    for (const auto& alternative : command.alternatives) size += string_size(sequence_size(alternative));
    return size + (command.trailing_null ? 1 : 0);
}
std::size_t argument_size(const cmd::DirectiveOverrideParameters& command) { return parameters_size(command.parameters); }
std::size_t argument_size(const cmd::DirectiveSetParameters& command) { return parameters_size(command.parameters); }
std::size_t argument_size(const cmd::DirectiveOverrideMultiple& command) {
    std::size_t size = head_size(command.components.size());
    // For each component, the index head plus its inner parameter map.
    for (const auto& [index, parameters] : command.components) size += head_size(index) + parameters_size(parameters);
    return size;
}
std::size_t argument_size(const cmd::DirectiveCopyParams& command) {
    std::size_t size = head_size(command.sources.size());
    for (const auto& [index, labels] : command.sources) size += head_size(index) + integers_size(labels);
    return size;
}
std::size_t argument_size(const cmd::DirectiveRunSequence& command) { return string_size(sequence_size(command.commands)); }
std::size_t argument_size(const cmd::CommandCustom& command) { return string_size(command.json.size()); }

// A FlatSequence (not wrapped).
std::size_t sequence_size(const CommandList& commands) {
    // The 2n array head, then each command's code head plus its argument, as encode(FlatSequence)
    // writes them.
    std::size_t size = head_size(2 * commands.size());
    for (const auto& command : commands) {
        size += std::visit([](const auto& c) { return head_size(c.code) + argument_size(c); }, command.command);
    }
    return size;
}

std::size_t text_size(const std::vector<SuitTextLanguage>& languages) {
    // Mirrors encode(TextMap): each entry is its key head plus its text string.
    const auto entries_size = [](const std::vector<SuitTextEntry>& entries) {
        std::size_t size = 0;
        for (const auto& entry : entries) size += head_size(entry.key) + string_size(entry.text.size());
        return size;
    };
    std::size_t size = head_size(languages.size());
    for (const auto& language : languages) {
        size += string_size(language.tag.size()) + head_size(language.entries.size() + language.components.size()) +
                entries_size(language.entries);
        for (const auto& component : language.components) {
            size += identifier_size(component.component) + head_size(component.entries.size()) +
                    entries_size(component.entries);
        }
    }
    return size;
}

std::size_t common_size(const SuitCommon& common) {
    // The common map has at most three pairs, so its head is counted as 1 byte, and each common
    // key is also counted as 1 byte.
    std::size_t size = 1;
    if (!common.dependencies.empty()) {
        size += 1 + head_size(common.dependencies.size());
        for (const auto& dependency : common.dependencies) {
            // For each dependency: the index head, 1 byte for its map head of 0 or 1 pairs, and,
            // when a prefix is present, 1 byte for key 1 plus the identifier.
            size += head_size(dependency.index) + 1 + (dependency.prefix ? 1 + identifier_size(*dependency.prefix) : 0);
        }
    }
    size += 1 + head_size(common.components.size());
    for (const auto& component : common.components) size += identifier_size(component);
    // Counted only when has_shared_sequence is set, matching the early return in
    // encode(SuitCommon).
    if (common.has_shared_sequence) size += 1 + string_size(sequence_size(common.shared_sequence));
    return size;
}

// Up to this many commands in the manifest's sequences (not counting nested ones) its encoding is
// sized before it is written.
constexpr std::size_t sized_commands = 64;

// The bstr-wrapped SUIT_Manifest.
std::size_t manifest_size(const SuitManifest& manifest) {
    // The map head and each fixed key take 1 byte each. For example, version 1, sequence number 5
    // and a 20-byte common give 1 + 1+1 + 1+1 + 1+21 = 27 before the optional members.
    std::size_t size = 1 + 1 + head_size(manifest.version) + 1 + head_size(manifest.sequence_number) + 1 +
                       string_size(common_size(manifest.common));
    if (manifest.reference_uri) size += 1 + string_size(manifest.reference_uri->size());
    if (manifest.manifest_component_id) size += 1 + identifier_size(*manifest.manifest_component_id);
    if (manifest.set_version) size += 1 + string_size(integers_size(*manifest.set_version));
    for (const auto& sequence : manifest.sequences) {
        // The key is the kind's underlying value, matching the cast in encode(SuitManifest).
        size += head_size(static_cast<std::uint64_t>(sequence.kind)) + string_size(sequence_size(sequence.commands));
    }
    if (manifest.text) size += head_size(suit::manifest_key::text) + string_size(text_size(*manifest.text));
    // The outer byte-string head that wraps the whole manifest map.
    return string_size(size);
}

}  // namespace

void encode(cbor::Writer& out, const SuitManifest& manifest) {
    // Three fixed pairs plus one for each optional member present and one per sequence. For
    // example, set_version, reference_uri and two sequences make 3 + 1 + 1 + 2 = 7.
    out.map(3 + (manifest.set_version ? 1 : 0) + manifest.sequences.size() + (manifest.reference_uri ? 1 : 0) +
            (manifest.manifest_component_id ? 1 : 0) + (manifest.text ? 1 : 0));
    out.unsigned_integer(suit::manifest_key::version);
    out.unsigned_integer(manifest.version);
    out.unsigned_integer(suit::manifest_key::sequence_number);
    out.unsigned_integer(manifest.sequence_number);
    out.unsigned_integer(suit::manifest_key::common);
    encode(out, CborBstr{manifest.common});
    if (manifest.reference_uri) {
        out.unsigned_integer(suit::manifest_key::reference_uri);
        out.text_string(*manifest.reference_uri);
    }
    if (manifest.manifest_component_id) {
        out.unsigned_integer(suit::manifest_key::manifest_component_id);
        write_identifier(out, *manifest.manifest_component_id);
    }
    if (manifest.set_version) {
        out.unsigned_integer(suit::manifest_key::set_version);
        encode(out, CborBstr{SetVersion{*manifest.set_version}});
    }
    for (const auto& sequence : manifest.sequences) {
        // Checked before each sequence, so an earlier failure stops the remaining keys.
        if (out.failed()) return;
        out.unsigned_integer(static_cast<std::uint64_t>(sequence.kind));
        encode(out, CborBstr{FlatSequence{sequence.commands}});
    }
    if (manifest.text) {
        out.unsigned_integer(suit::manifest_key::text);
        // The text map is written last, also bstr-wrapped.
        encode(out, CborBstr{TextMap{*manifest.text}});
    }
}

void encode(cbor::Writer& out, const SuitCommon& common) {
    // The components pair is always written; the shared-sequence and dependencies pairs are added
    // only when present.
    out.map(1 + (common.has_shared_sequence ? 1 : 0) + (common.dependencies.empty() ? 0 : 1));
    if (!common.dependencies.empty()) {
        out.unsigned_integer(suit::common_key::dependencies);
        out.map(common.dependencies.size());
        for (const auto& dependency : common.dependencies) {
            out.unsigned_integer(dependency.index);
            // A map of one pair with a prefix, or an empty map without one.
            out.map(dependency.prefix ? 1 : 0);
            if (dependency.prefix) {
                out.unsigned_integer(1);  // suit-dependency-prefix
                write_identifier(out, *dependency.prefix);
            }
        }
    }
    out.unsigned_integer(suit::common_key::components);
    out.array(common.components.size());
    for (const auto& component : common.components) write_identifier(out, component);
    // Without a shared sequence, only the pairs counted above have been written.
    if (!common.has_shared_sequence) return;
    out.unsigned_integer(suit::common_key::shared_sequence);
    encode(out, CborBstr{FlatSequence{common.shared_sequence}});
}

void encode(cbor::Writer& out, const SuitDigest& digest) {
    // supported_digest returns null for a name it does not support, and that fails the writer with
    // the "SuitDigest" record.
    const auto* algorithm = suit::supported_digest(digest.algorithm);
    if (algorithm == nullptr) {
        out.fail(messages::unsupported_algorithm(digest.algorithm, "SuitDigest"));
        return;
    }
    out.array(2);
    out.signed_integer(algorithm->value);
    out.byte_string(digest.bytes);
}

void encode(cbor::Writer& out, const SuitVersionMatch& match) {
    out.array(2);
    out.unsigned_integer(comparison_number(match.comparison));
    encode(out, SetVersion{match.value});
}

void encode(cbor::Writer& out, const FlatSequence& sequence) {
    out.array(2 * sequence.commands.size());
    for (const auto& command : sequence.commands) {
        serialize_pair(out, command);
        if (out.failed()) return;
    }
}

void encode(cbor::Writer& out, const SetVersion& set_version) {
    out.array(set_version.value.size());
    for (const auto component : set_version.value) out.signed_integer(component);
}

void encode(cbor::Writer& out, const SuitAuthentication& authentication) {
    // Each block follows the wrapped digest as a byte string. For example, one block gives
    // [bstr(digest), bstr(block)].
    out.array(1 + authentication.blocks.size());
    encode(out, CborBstr{authentication.digest});
    for (const Bytes& block : authentication.blocks) out.byte_string(block);
}

namespace {

// Tag 107 and the map of the authentication wrapper and the manifest; `manifest` writes the value of
// key 3.
template <class Manifest>
void write_envelope(cbor::Writer& out, const SuitAuthentication& authentication, Manifest manifest) {
    // The value of key 3 is left to the caller's callable, so both envelope forms share the tag,
    // the map and the authentication pair.
    out.tag(suit::envelope_tag);
    out.map(2);
    out.unsigned_integer(suit::envelope_key::authentication_wrapper);
    encode(out, CborBstr{authentication});
    // Returns before key 3 when the authentication wrapper has failed.
    if (out.failed()) return;
    out.unsigned_integer(suit::envelope_key::manifest);
    manifest();
}

}  // namespace

void encode(cbor::Writer& out, const SuitEnvelope& envelope) {
    // The model manifest is encoded and byte-string wrapped here.
    write_envelope(out, envelope.authentication, [&] { encode(out, CborBstr{envelope.manifest}); });
}

void encode(cbor::Writer& out, const EncodedEnvelope& envelope) {
    // The stored manifest bytes are copied in unchanged, with no encoding or wrapping step.
    write_envelope(out, envelope.authentication, [&] { out.raw(envelope.manifest); });
}

void serialize_pair(cbor::Writer& out, const SuitCommand& command) {
    std::visit(
        [&](const auto& alternative) {
            out.unsigned_integer(alternative.code);
            write_argument(out, alternative);
        },
        command.command);
}

void write_entry(cbor::Writer& out, const SuitParameter& parameter) {
    std::visit(
        [&]<class P>(const P& p) {
            // Checked before the key is written, so the error names "image-digest" and no key is
            // left without a value.
            if constexpr (std::is_same_v<P, param::ImageDigest>) {
                if (suit::supported_digest(p.digest.algorithm) == nullptr) {
                    out.fail(messages::unsupported_algorithm(p.digest.algorithm, "image-digest"));
                    return;
                }
            }
            // The key comes from the parameter type, followed by its value.
            out.unsigned_integer(P::key);
            write_value(out, p);
        },
        parameter);
}

std::expected<Bytes, Error> try_encode_manifest(const SuitManifest& manifest) {
    // Sizing walks the model once more, about 50 instructions a command: for the usual few dozen
    // commands that is less than the dozen allocations of a buffer growing from nothing (a typical
    // manifest, 170 bytes, saves about 1,500 instructions), while a large manifest's buffer has
    // few doublings for its size and grows as before.
    std::size_t commands = manifest.common.shared_sequence.size();
    // Counts only top-level commands, not those nested in try-each or run-sequence. For example,
    // 10 shared plus 30 sequence commands make 40, which is no more than 64, so the manifest is
    // sized.
    for (const auto& sequence : manifest.sequences) commands += sequence.commands.size();
    // A size of 0 leaves the writer to grow its buffer as it writes.
    cbor::Writer out(cbor::Options{}, commands <= sized_commands ? manifest_size(manifest) : 0);
    encode(out, CborBstr{manifest});
    // The writer's first recorded failure becomes the returned Error.
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(out.error()->message));
    return std::move(out).take();
}

Bytes encode_manifest(const SuitManifest& manifest) {
    auto encoded = try_encode_manifest(manifest);
    if (!encoded) {
        // A failure here means a reader-accepted manifest did not encode, so the error goes to
        // stderr and the process aborts.
        std::fprintf(stderr, "mervel: internal fault: an accepted manifest could not be encoded: %s\n",
                     encoded.error().to_string().c_str());
        std::abort();
    }
    return std::move(*encoded);
}

std::expected<Bytes, Error> try_encode_envelope(const SuitEnvelope& envelope) {
    cbor::Writer out;
    // The envelope is not sized in advance; the writer grows its buffer as it writes.
    encode(out, envelope);
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(out.error()->message));
    return std::move(out).take();
}

}  // namespace mervel
