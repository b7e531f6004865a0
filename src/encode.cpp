// The CBOR encoding of the manifest model (draft-ietf-suit-manifest) and of the tag-107 envelope:
// one serialiser per record, the byte-string wrapping of nested items (CborBstr), the flat
// code/argument arrays of command lists (FlatSequence), and the entry operations that turn the
// writer's first failure into the library's error.
#include "src/encode.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace mervel {
namespace {

// The encoder's message sentences.
namespace messages {

// An algorithm name the encoder cannot map to a COSE identifier, and the record it was found in.
std::string unsupported_algorithm(std::string_view algorithm, std::string_view record) {
    // Joins the two parts as "{algorithm} for {record}"; for example, the name "sha1" found in
    // "image-digest" gives "sha1 for image-digest".
    std::string text(algorithm);
    text += " for ";
    text += record;
    return text;
}

// Returns the enumerator's own name as text, which fills the unsupported-algorithm message when an
// authentication block is present.
std::string_view authentication_algorithm_name(SuitAuthenticationAlgorithm algorithm) {
    switch (algorithm) {
        case SuitAuthenticationAlgorithm::COSESignTagged: return "COSESignTagged";
        case SuitAuthenticationAlgorithm::COSESign1Tagged: return "COSESign1Tagged";
        case SuitAuthenticationAlgorithm::COSEMacTagged: return "COSEMacTagged";
        case SuitAuthenticationAlgorithm::COSEMac0Tagged: return "COSEMac0Tagged";
    }
    return "";
}

}  // namespace messages

// Merges several lambdas into one callable that carries all of their operator() overloads, so the
// std::visit in write_entry calls the lambda that matches the parameter's alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Manifest keys of the named sequences.
std::uint64_t sequence_key(SuitSequenceKind kind) {
    // Each named sequence is one manifest map key. For example, Load is written as key 8, followed
    // by its bstr-wrapped command array.
    switch (kind) {
        case SuitSequenceKind::PayloadFetch: return 16;
        case SuitSequenceKind::PayloadInstallation: return 20;
        case SuitSequenceKind::ImageValidation: return 7;
        case SuitSequenceKind::Load: return 8;
        case SuitSequenceKind::Invoke: return 9;
    }
    return 0;
}

// Command codes.
constexpr std::uint64_t code_of(const cmd::ConditionVendorIdentifier&) { return 1; }
constexpr std::uint64_t code_of(const cmd::ConditionClassIdentifier&) { return 2; }
constexpr std::uint64_t code_of(const cmd::ConditionImageMatch&) { return 3; }
constexpr std::uint64_t code_of(const cmd::ConditionComponentSlot&) { return 5; }
constexpr std::uint64_t code_of(const cmd::ConditionCheckContent&) { return 6; }
constexpr std::uint64_t code_of(const cmd::CommandCustom&) { return 9; }
constexpr std::uint64_t code_of(const cmd::DirectiveSetComponentIndex&) { return 12; }
constexpr std::uint64_t code_of(const cmd::ConditionAbort&) { return 14; }
constexpr std::uint64_t code_of(const cmd::DirectiveTryEach&) { return 15; }
constexpr std::uint64_t code_of(const cmd::DirectiveWrite&) { return 18; }
constexpr std::uint64_t code_of(const cmd::DirectiveOverrideParameters&) { return 20; }
constexpr std::uint64_t code_of(const cmd::DirectiveFetch&) { return 21; }
constexpr std::uint64_t code_of(const cmd::DirectiveCopy&) { return 22; }
constexpr std::uint64_t code_of(const cmd::DirectiveInvoke&) { return 23; }
constexpr std::uint64_t code_of(const cmd::ConditionDeviceIdentifier&) { return 24; }
constexpr std::uint64_t code_of(const cmd::ConditionVersion&) { return 28; }
constexpr std::uint64_t code_of(const cmd::DirectiveSwap&) { return 31; }
constexpr std::uint64_t code_of(const cmd::DirectiveRunSequence&) { return 32; }

// Command arguments. The fourteen commands carrying an unsigned integer share one form.
template <class C>
    requires std::is_same_v<decltype(C::value), std::uint64_t>
void write_argument(cbor::Writer& out, const C& command) {
    // Matches exactly the alternatives whose value member is a std::uint64_t. The argument is a
    // single unsigned integer; for example, 300 is written as head 0x19 followed by 0x01 0x2C.
    out.unsigned_integer(command.value);
}

void write_argument(cbor::Writer& out, const cmd::DirectiveTryEach& command) {
    // The array length counts each alternative, plus one slot for the optional null. Two
    // alternatives with trailing_null give an array of 3: two byte strings, each wrapping a flat
    // sequence, then null.
    out.array(command.alternatives.size() + (command.trailing_null ? 1 : 0));
    for (const auto& alternative : command.alternatives) {
        encode(out, CborBstr{FlatSequence{alternative}});
        // Returns at the first failure, so no further alternatives are written once the writer has
        // recorded an error.
        if (out.failed()) return;
    }
    if (command.trailing_null) out.null();
}

void write_argument(cbor::Writer& out, const cmd::DirectiveOverrideParameters& command) {
    // The map head counts one pair per parameter, and write_entry writes each key with its value.
    out.map(command.parameters.size());
    for (const auto& parameter : command.parameters) {
        write_entry(out, parameter);
        if (out.failed()) return;
    }
}

void write_argument(cbor::Writer& out, const cmd::DirectiveRunSequence& command) {
    // The nested command list is written as a byte string that wraps its flat code/argument array,
    // the same form a manifest sequence uses.
    encode(out, CborBstr{FlatSequence{command.commands}});
}

// The stored JSON text is written as a CBOR text string and is not turned into CBOR items.
void write_argument(cbor::Writer& out, const cmd::CommandCustom& command) { out.text_string(command.json); }

std::uint64_t comparison_number(SuitVersionComparison comparison) {
    // Depends on the enumerator order: Greater (0) becomes 1, GreaterEqual 2, Equal 3, LesserEqual
    // 4 and Lesser 5.
    return static_cast<std::uint64_t>(comparison) + 1;
}

}  // namespace

std::optional<std::int64_t> digest_algorithm_id(std::string_view name) {
    // The comparisons are exact and case-sensitive, so "SHA256" yields nullopt, which the digest
    // encoders turn into a writer failure.
    if (name == "sha256") return -16;
    if (name == "sha384") return -43;
    if (name == "sha512") return -44;
    return std::nullopt;
}

std::string cbor_error_message(const CborError& error) { return error.message; }

void encode(cbor::Writer& out, const SuitManifest& manifest) {
    // Three fixed keys (1, 2 and 3), one more for key 6 when set_version is present, and one per
    // sequence. For example, set_version plus two sequences gives a map of 6 pairs. The count must
    // equal the pairs written below.
    out.map(3 + (manifest.set_version ? 1 : 0) + manifest.sequences.size());
    out.unsigned_integer(1);
    out.unsigned_integer(manifest.version);
    out.unsigned_integer(2);
    out.unsigned_integer(manifest.sequence_number);
    out.unsigned_integer(3);
    // CborBstr writes a byte-string head and then the encoded common map.
    encode(out, CborBstr{manifest.common});
    if (manifest.set_version) {
        out.unsigned_integer(6);
        encode(out, CborBstr{SetVersion{*manifest.set_version}});
    }
    for (const auto& sequence : manifest.sequences) {
        // Checked before each sequence, so a failure in common, in set_version or in an earlier
        // sequence stops the remaining keys from being written.
        if (out.failed()) return;
        out.unsigned_integer(sequence_key(sequence.kind));
        encode(out, CborBstr{FlatSequence{sequence.commands}});
    }
}

void encode(cbor::Writer& out, const SuitCommon& common) {
    // There are always two entries: key 2 holds the component identifiers, and key 4 holds the
    // shared sequence. Key 4 is written even when the sequence is empty, as an array head of 0
    // inside its byte string.
    out.map(2);
    out.unsigned_integer(2);
    out.array(common.components.size());
    for (const auto& component : common.components) {
        // Each identifier is an array of byte-string segments.
        out.array(component.size());
        for (const auto& bytes : component) out.byte_string(bytes);
    }
    out.unsigned_integer(4);
    encode(out, CborBstr{FlatSequence{common.shared_sequence}});
}

void encode(cbor::Writer& out, const SuitDigest& digest) {
    // An unknown name fails the writer with "{name} for SuitDigest", and nothing of this item is
    // written.
    const auto id = digest_algorithm_id(digest.algorithm);
    if (!id) {
        out.fail(messages::unsupported_algorithm(digest.algorithm, "SuitDigest"));
        return;
    }
    // Written as [id, bytes]. For example, "sha256" with 32 bytes gives the array head, -16 as one
    // byte, then a 34-byte string (a 2-byte head plus 32 bytes).
    out.array(2);
    out.signed_integer(*id);
    out.byte_string(digest.bytes);
}

void encode(cbor::Writer& out, const SuitVersionMatch& match) {
    out.array(2);
    // For example, GreaterEqual with {1, 2} is written as [2, [1, 2]].
    out.unsigned_integer(comparison_number(match.comparison));
    encode(out, SetVersion{match.value});
}

void encode(cbor::Writer& out, const FlatSequence& sequence) {
    // Each command contributes two array elements, its code then its argument, so three commands
    // give an array head of 6 with no inner arrays.
    out.array(2 * sequence.commands.size());
    for (const auto& command : sequence.commands) {
        serialize_pair(out, command);
        if (out.failed()) return;
    }
}

void encode(cbor::Writer& out, const SetVersion& set_version) {
    out.array(set_version.value.size());
    // The components are signed, so negative parts become CBOR negative integers.
    for (const auto component : set_version.value) out.signed_integer(component);
}

void encode(cbor::Writer& out, const SuitAuthentication& authentication) {
    // Any authentication block makes the encoding fail, and the message names the first block's
    // algorithm; only the digest-only wrapper is encoded here.
    if (!authentication.blocks.empty()) {
        const auto name = messages::authentication_algorithm_name(authentication.blocks.front().algorithm);
        out.fail(messages::unsupported_algorithm(name, "SuitAuthenticationBlock"));
        return;
    }
    out.array(1);
    encode(out, CborBstr{authentication.digest});
}

void encode(cbor::Writer& out, const SuitEnvelope& envelope) {
    // Tag 107 is followed by a two-pair map: key 2 holds the bstr-wrapped authentication and key 3
    // holds the bstr-wrapped manifest.
    out.tag(107);
    out.map(2);
    out.unsigned_integer(2);
    encode(out, CborBstr{envelope.authentication});
    // Returns before key 3 when the authentication wrapper has failed.
    if (out.failed()) return;
    out.unsigned_integer(3);
    encode(out, CborBstr{envelope.manifest});
}

void serialize_pair(cbor::Writer& out, const SuitCommand& command) {
    std::visit(
        [&](const auto& alternative) {
            // The code comes first and then the argument, forming one of the pairs counted by
            // FlatSequence's array head.
            out.unsigned_integer(code_of(alternative));
            write_argument(out, alternative);
        },
        command.command);
}

void write_entry(cbor::Writer& out, const SuitParameter& parameter) {
    // Writes the parameter's key and hands back the writer, so each case chains its value directly
    // after its key.
    const auto entry = [&](std::uint64_t key) -> cbor::Writer& {
        out.unsigned_integer(key);
        return out;
    };
    std::visit(Overloaded{
                   [&](const param::VendorId& p) { entry(1).byte_string(p.bytes); },
                   [&](const param::ClassId& p) { entry(2).byte_string(p.bytes); },
                   [&](const param::ImageDigest& p) {
                       // Checked before the key is written, so the error names "image-digest"
                       // rather than "SuitDigest" and no key is left without its value.
                       if (!digest_algorithm_id(p.digest.algorithm)) {
                           out.fail(messages::unsupported_algorithm(p.digest.algorithm, "image-digest"));
                           return;
                       }
                       encode(entry(3), CborBstr{p.digest});
                   },
                   [&](const param::ComponentSlot& p) { entry(5).unsigned_integer(p.value); },
                   [&](const param::StrictOrder& p) { entry(12).boolean(p.value); },
                   [&](const param::SoftFailure& p) { entry(13).boolean(p.value); },
                   [&](const param::ImageSize& p) { entry(14).unsigned_integer(p.value); },
                   [&](const param::Content& p) { entry(18).byte_string(p.bytes); },
                   [&](const param::Uri& p) { entry(21).text_string(p.text); },
                   [&](const param::SourceComponent& p) { entry(22).unsigned_integer(p.value); },
                   [&](const param::InvokeArgs& p) { entry(23).byte_string(p.bytes); },
                   [&](const param::DeviceId& p) { entry(24).byte_string(p.bytes); },
                   [&](const param::FetchArguments& p) { entry(25).byte_string(p.bytes); },
                   [&](const param::Version& p) { encode(entry(28), CborBstr{p.match}); },
               },
               parameter);
}

std::expected<Bytes, Error> try_encode_manifest(const SuitManifest& manifest) {
    // CborBstr makes the result begin with the byte-string head that wraps the manifest map.
    cbor::Writer out;
    encode(out, CborBstr{manifest});
    // The writer's first recorded failure becomes an unsupported-algorithm Error that carries its
    // message.
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(cbor_error_message(*out.error())));
    return std::move(out).take();
}

Bytes encode_manifest(const SuitManifest& manifest) {
    auto encoded = try_encode_manifest(manifest);
    if (!encoded) {
        // A manifest the reader accepted is expected to encode, so a failure prints the error to
        // stderr and aborts instead of returning.
        std::fprintf(stderr, "mervel: internal fault: an accepted manifest could not be encoded: %s\n",
                     encoded.error().to_string().c_str());
        std::abort();
    }
    return std::move(*encoded);
}

std::expected<Bytes, Error> try_encode_envelope(const SuitEnvelope& envelope) {
    cbor::Writer out;
    // The envelope itself is not byte-string wrapped; its first item is tag 107.
    encode(out, envelope);
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(cbor_error_message(*out.error())));
    return std::move(out).take();
}

}  // namespace mervel
