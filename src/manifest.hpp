// The in-memory SUIT manifest (draft-ietf-suit-manifest) and the envelope around it: plain owned
// values, built once by the reader and read by the encoder. The model validates nothing; the reader
// establishes the invariants the encoder relies on (16-byte identifiers, digest names "sha256",
// "sha384" or "sha512", a non-empty set_version, sequences and override parameters in the byte order
// of their JSON names, at most one of each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mervel {

using Bytes = std::vector<std::uint8_t>;
using ComponentIdentifier = std::vector<Bytes>;

// The encoder maps each kind to a key with a switch: PayloadFetch 16, PayloadInstallation 20,
// ImageValidation 7, Load 8, Invoke 9.
enum class SuitSequenceKind { PayloadFetch, PayloadInstallation, ImageValidation, Load, Invoke };

// The enumerator order is part of the encoding: the encoder writes the underlying value plus one,
// so Greater is 1 and Lesser is 5, and reordering the enumerators changes the output bytes.
enum class SuitVersionComparison { Greater, GreaterEqual, Equal, LesserEqual, Lesser };

// The encoder writes none of these; they appear only as text in the failure message for an
// authentication block.
enum class SuitAuthenticationAlgorithm { COSESignTagged, COSESign1Tagged, COSEMacTagged, COSEMac0Tagged };

// The algorithm is kept as text and mapped to a COSE identifier only at encoding time; any name
// other than "sha256", "sha384" or "sha512" fails the encoding.
struct SuitDigest {
    std::string algorithm;
    // The digest value is written unchanged as a byte string; nothing here checks its length
    // against the algorithm.
    Bytes bytes;
    friend bool operator==(const SuitDigest&, const SuitDigest&) = default;
};

struct SuitVersionMatch {
    // The default Greater is encoded as comparison number 1.
    SuitVersionComparison comparison = SuitVersionComparison::Greater;
    // Signed version components, written as an integer array.
    std::vector<std::int64_t> value;
    friend bool operator==(const SuitVersionMatch&, const SuitVersionMatch&) = default;
};

// One SUIT parameter: a tagged union, one struct per alternative.
namespace param {
// The encoder writes each parameter under its own key: VendorId 1, ClassId 2, ImageDigest 3,
// ComponentSlot 5, StrictOrder 12, SoftFailure 13, ImageSize 14, Content 18, Uri 21,
// SourceComponent 22, InvokeArgs 23, DeviceId 24, FetchArguments 25, Version 28.
struct VendorId { Bytes bytes; friend bool operator==(const VendorId&, const VendorId&) = default; };
struct ClassId { Bytes bytes; friend bool operator==(const ClassId&, const ClassId&) = default; };
// The digest is written bstr-wrapped, and an unknown algorithm fails with "{name} for
// image-digest".
struct ImageDigest { SuitDigest digest; friend bool operator==(const ImageDigest&, const ImageDigest&) = default; };
struct ComponentSlot { std::uint64_t value; friend bool operator==(const ComponentSlot&, const ComponentSlot&) = default; };
struct StrictOrder { bool value; friend bool operator==(const StrictOrder&, const StrictOrder&) = default; };
struct SoftFailure { bool value; friend bool operator==(const SoftFailure&, const SoftFailure&) = default; };
struct ImageSize { std::uint64_t value; friend bool operator==(const ImageSize&, const ImageSize&) = default; };
struct Content { Bytes bytes; friend bool operator==(const Content&, const Content&) = default; };
struct Uri { std::string text; friend bool operator==(const Uri&, const Uri&) = default; };
struct SourceComponent { std::uint64_t value; friend bool operator==(const SourceComponent&, const SourceComponent&) = default; };
struct InvokeArgs { Bytes bytes; friend bool operator==(const InvokeArgs&, const InvokeArgs&) = default; };
struct DeviceId { Bytes bytes; friend bool operator==(const DeviceId&, const DeviceId&) = default; };
struct FetchArguments { Bytes bytes; friend bool operator==(const FetchArguments&, const FetchArguments&) = default; };
// Written as a bstr-wrapped [comparison number, [integers]].
struct Version { SuitVersionMatch match; friend bool operator==(const Version&, const Version&) = default; };
}  // namespace param

using SuitParameter =
    std::variant<param::VendorId, param::ClassId, param::ImageDigest, param::ComponentSlot, param::StrictOrder,
                 param::SoftFailure, param::ImageSize, param::Content, param::Uri, param::SourceComponent,
                 param::InvokeArgs, param::DeviceId, param::FetchArguments, param::Version>;

// Declared ahead because DirectiveTryEach and DirectiveRunSequence need CommandList before
// SuitCommand is complete; std::vector accepts an incomplete element type here.
struct SuitCommand;
using CommandList = std::vector<SuitCommand>;

// One condition or directive: a tagged union, one struct per alternative.
namespace cmd {
// Each generated struct holds a single std::uint64_t named value, which is exactly what the
// encoder's constrained write_argument template matches, so every command built here gets the
// one-integer argument form.
#define MERVEL_UINT_COMMAND(Name)                                       \
    struct Name {                                                       \
        std::uint64_t value;                                            \
        friend bool operator==(const Name&, const Name&) = default;    \
    }
// These fourteen structs differ only in the command code the encoder writes before the integer.
MERVEL_UINT_COMMAND(ConditionVendorIdentifier);
MERVEL_UINT_COMMAND(ConditionClassIdentifier);
MERVEL_UINT_COMMAND(ConditionDeviceIdentifier);
MERVEL_UINT_COMMAND(ConditionImageMatch);
MERVEL_UINT_COMMAND(ConditionCheckContent);
MERVEL_UINT_COMMAND(ConditionComponentSlot);
MERVEL_UINT_COMMAND(ConditionAbort);
MERVEL_UINT_COMMAND(DirectiveSetComponentIndex);
MERVEL_UINT_COMMAND(DirectiveFetch);
MERVEL_UINT_COMMAND(DirectiveCopy);
MERVEL_UINT_COMMAND(DirectiveWrite);
MERVEL_UINT_COMMAND(DirectiveInvoke);
MERVEL_UINT_COMMAND(DirectiveSwap);
MERVEL_UINT_COMMAND(ConditionVersion);
#undef MERVEL_UINT_COMMAND
// The argument is an array of bstr-wrapped command lists, one per alternative.
struct DirectiveTryEach {
    std::vector<CommandList> alternatives;
    // When true, a CBOR null follows the alternatives as one extra array element.
    bool trailing_null = false;
    friend bool operator==(const DirectiveTryEach&, const DirectiveTryEach&) = default;
};
struct DirectiveOverrideParameters {
    // Written as a map in vector order; the reader supplies the JSON-name order and the absence of
    // duplicates, and nothing here enforces either.
    std::vector<SuitParameter> parameters;
    friend bool operator==(const DirectiveOverrideParameters&, const DirectiveOverrideParameters&) = default;
};
struct DirectiveRunSequence {
    // A nested list, written bstr-wrapped like a top-level sequence.
    CommandList commands;
    friend bool operator==(const DirectiveRunSequence&, const DirectiveRunSequence&) = default;
};
struct CommandCustom {
    std::string json;  // the entry's value written back as compact JSON
    friend bool operator==(const CommandCustom&, const CommandCustom&) = default;
};
}  // namespace cmd

using SuitCommandEnum =
    std::variant<cmd::ConditionVendorIdentifier, cmd::ConditionClassIdentifier, cmd::ConditionDeviceIdentifier,
                 cmd::ConditionImageMatch, cmd::ConditionCheckContent, cmd::ConditionComponentSlot,
                 cmd::ConditionAbort, cmd::DirectiveSetComponentIndex, cmd::DirectiveTryEach,
                 cmd::DirectiveOverrideParameters, cmd::DirectiveFetch, cmd::DirectiveCopy, cmd::DirectiveWrite,
                 cmd::DirectiveInvoke, cmd::DirectiveRunSequence, cmd::DirectiveSwap, cmd::ConditionVersion,
                 cmd::CommandCustom>;

// A struct rather than an alias of the variant, so it can be forward-declared ahead of
// CommandList.
struct SuitCommand {
    SuitCommandEnum command;
    friend bool operator==(const SuitCommand&, const SuitCommand&) = default;
};

struct SuitCommandSequence {
    // The kind decides which manifest key this list is written under.
    SuitSequenceKind kind = SuitSequenceKind::PayloadFetch;
    CommandList commands;
    friend bool operator==(const SuitCommandSequence&, const SuitCommandSequence&) = default;
};

struct SuitCommon {
    // Each identifier is a list of byte-string segments, written as an array of arrays under
    // common key 2.
    std::vector<ComponentIdentifier> components;
    // Written under common key 4 even when empty.
    CommandList shared_sequence;
    friend bool operator==(const SuitCommon&, const SuitCommon&) = default;
};

struct SuitManifest {
    // version and sequence_number are written as CBOR unsigned integers under keys 1 and 2.
    std::uint64_t version = 0;
    std::uint64_t sequence_number = 0;
    SuitCommon common;
    // When absent, key 6 is left out of the manifest map; when present, key 6 holds the
    // bstr-wrapped integer array.
    std::optional<std::vector<std::int64_t>> set_version;
    // One entry per named sequence, written in vector order, each under its kind's key.
    std::vector<SuitCommandSequence> sequences;
    friend bool operator==(const SuitManifest&, const SuitManifest&) = default;
};

struct SuitAuthenticationBlock {
    // Only the algorithm is modelled.
    SuitAuthenticationAlgorithm algorithm = SuitAuthenticationAlgorithm::COSESign1Tagged;
};

struct SuitAuthentication {
    SuitDigest digest;
    // Any element makes the encoding fail, and the message names the first element's algorithm.
    std::vector<SuitAuthenticationBlock> blocks;  // always empty: signatures are added to the bytes
};

struct SuitEnvelope {
    // build_envelope fills the digest with the SHA-256 of the manifest's bstr-wrapped encoding.
    SuitAuthentication authentication;
    SuitManifest manifest;
};

}  // namespace mervel
