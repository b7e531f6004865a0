// The in-memory SUIT manifest (draft-ietf-suit-manifest) and the envelope around it: plain owned
// values, built once by the reader and read by the encoder; codes and keys from the vocabulary. The model validates nothing; the reader
// establishes the invariants the encoder relies on (16-byte identifiers, digest names "sha256",
// "sha384" or "sha512", a non-empty set_version, sequences and override parameters in the byte order
// of their JSON names, at most one of each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "suit/vocabulary.hpp"

namespace mervel {

using Bytes = std::vector<std::uint8_t>;
using ComponentIdentifier = std::vector<Bytes>;

// The named command sequences, by their manifest keys.
enum class SuitSequenceKind : std::uint64_t {
    PayloadFetch = suit::manifest_key::payload_fetch,
    PayloadInstallation = suit::manifest_key::install,
    ImageValidation = suit::manifest_key::validate,
    Load = suit::manifest_key::load,
    Invoke = suit::manifest_key::invoke,
    // Extended descriptions only.
    DependencyResolution = suit::manifest_key::dependency_resolution,
    CandidateVerification = suit::manifest_key::candidate_verification,
    Uninstall = suit::manifest_key::uninstall,
};

enum class SuitVersionComparison { Greater, GreaterEqual, Equal, LesserEqual, Lesser };

struct SuitDigest {
    std::string algorithm;
    Bytes bytes;
    friend bool operator==(const SuitDigest&, const SuitDigest&) = default;
};

struct SuitVersionMatch {
    SuitVersionComparison comparison = SuitVersionComparison::Greater;
    std::vector<std::int64_t> value;
    friend bool operator==(const SuitVersionMatch&, const SuitVersionMatch&) = default;
};

// One SUIT parameter: a tagged union, one struct per alternative, each with its parameter key.
namespace param {
struct VendorId { static constexpr std::uint64_t key = suit::parameter::vendor_id; Bytes bytes; friend bool operator==(const VendorId&, const VendorId&) = default; };
struct ClassId { static constexpr std::uint64_t key = suit::parameter::class_id; Bytes bytes; friend bool operator==(const ClassId&, const ClassId&) = default; };
struct ImageDigest { static constexpr std::uint64_t key = suit::parameter::image_digest; SuitDigest digest; friend bool operator==(const ImageDigest&, const ImageDigest&) = default; };
struct ComponentSlot { static constexpr std::uint64_t key = suit::parameter::component_slot; std::uint64_t value; friend bool operator==(const ComponentSlot&, const ComponentSlot&) = default; };
struct StrictOrder { static constexpr std::uint64_t key = suit::parameter::strict_order; bool value; friend bool operator==(const StrictOrder&, const StrictOrder&) = default; };
struct SoftFailure { static constexpr std::uint64_t key = suit::parameter::soft_failure; bool value; friend bool operator==(const SoftFailure&, const SoftFailure&) = default; };
struct ImageSize { static constexpr std::uint64_t key = suit::parameter::image_size; std::uint64_t value; friend bool operator==(const ImageSize&, const ImageSize&) = default; };
struct Content { static constexpr std::uint64_t key = suit::parameter::content; Bytes bytes; friend bool operator==(const Content&, const Content&) = default; };
struct Uri { static constexpr std::uint64_t key = suit::parameter::uri; std::string text; friend bool operator==(const Uri&, const Uri&) = default; };
struct SourceComponent { static constexpr std::uint64_t key = suit::parameter::source_component; std::uint64_t value; friend bool operator==(const SourceComponent&, const SourceComponent&) = default; };
struct InvokeArgs { static constexpr std::uint64_t key = suit::parameter::invoke_args; Bytes bytes; friend bool operator==(const InvokeArgs&, const InvokeArgs&) = default; };
struct DeviceId { static constexpr std::uint64_t key = suit::parameter::device_id; Bytes bytes; friend bool operator==(const DeviceId&, const DeviceId&) = default; };
struct FetchArguments { static constexpr std::uint64_t key = suit::parameter::fetch_arguments; Bytes bytes; friend bool operator==(const FetchArguments&, const FetchArguments&) = default; };
struct Version { static constexpr std::uint64_t key = suit::parameter::version; SuitVersionMatch match; friend bool operator==(const Version&, const Version&) = default; };
// Extended descriptions only: the encoded SUIT_Encryption_Info, carried as given.
struct EncryptionInfo { static constexpr std::uint64_t key = suit::parameter::encryption_info; Bytes bytes; friend bool operator==(const EncryptionInfo&, const EncryptionInfo&) = default; };
// Extended descriptions only: the update-management parameters; wait-info (SUIT_Wait_Event) and
// component-metadata (SUIT_Component_Metadata) are the encoded items, carried as given.
struct UseBefore { static constexpr std::uint64_t key = suit::parameter::use_before; std::uint64_t value; friend bool operator==(const UseBefore&, const UseBefore&) = default; };
struct MinimumBattery { static constexpr std::uint64_t key = suit::parameter::minimum_battery; std::uint64_t value; friend bool operator==(const MinimumBattery&, const MinimumBattery&) = default; };
struct UpdatePriority { static constexpr std::uint64_t key = suit::parameter::update_priority; std::int64_t value; friend bool operator==(const UpdatePriority&, const UpdatePriority&) = default; };
struct WaitInfo { static constexpr std::uint64_t key = suit::parameter::wait_info; Bytes bytes; friend bool operator==(const WaitInfo&, const WaitInfo&) = default; };
struct ComponentMetadata { static constexpr std::uint64_t key = suit::parameter::component_metadata; Bytes bytes; friend bool operator==(const ComponentMetadata&, const ComponentMetadata&) = default; };
}  // namespace param

using SuitParameter =
    std::variant<param::VendorId, param::ClassId, param::ImageDigest, param::ComponentSlot, param::StrictOrder,
                 param::SoftFailure, param::ImageSize, param::Content, param::Uri, param::SourceComponent,
                 param::InvokeArgs, param::DeviceId, param::FetchArguments, param::Version, param::EncryptionInfo,
                 param::UseBefore, param::MinimumBattery, param::UpdatePriority, param::WaitInfo,
                 param::ComponentMetadata>;

struct SuitCommand;
using CommandList = std::vector<SuitCommand>;

// One condition or directive: a tagged union, one struct per alternative, each with its command code.
namespace cmd {
#define MERVEL_UINT_COMMAND(Name, code_name)                            \
    struct Name {                                                       \
        static constexpr std::uint64_t code = suit::command::code_name; \
        std::uint64_t value;                                            \
        friend bool operator==(const Name&, const Name&) = default;    \
    }
MERVEL_UINT_COMMAND(ConditionVendorIdentifier, vendor_identifier);
MERVEL_UINT_COMMAND(ConditionClassIdentifier, class_identifier);
MERVEL_UINT_COMMAND(ConditionDeviceIdentifier, device_identifier);
MERVEL_UINT_COMMAND(ConditionImageMatch, image_match);
MERVEL_UINT_COMMAND(ConditionCheckContent, check_content);
MERVEL_UINT_COMMAND(ConditionComponentSlot, component_slot);
MERVEL_UINT_COMMAND(ConditionAbort, abort);
MERVEL_UINT_COMMAND(DirectiveSetComponentIndex, set_component_index);
MERVEL_UINT_COMMAND(DirectiveFetch, fetch);
MERVEL_UINT_COMMAND(DirectiveCopy, copy);
MERVEL_UINT_COMMAND(DirectiveWrite, write);
MERVEL_UINT_COMMAND(DirectiveInvoke, invoke);
MERVEL_UINT_COMMAND(DirectiveSwap, swap);
MERVEL_UINT_COMMAND(ConditionVersion, version);
#undef MERVEL_UINT_COMMAND
struct DirectiveTryEach {
    static constexpr std::uint64_t code = suit::command::try_each;
    std::vector<CommandList> alternatives;
    bool trailing_null = false;
    friend bool operator==(const DirectiveTryEach&, const DirectiveTryEach&) = default;
};
struct DirectiveOverrideParameters {
    static constexpr std::uint64_t code = suit::command::override_parameters;
    std::vector<SuitParameter> parameters;
    friend bool operator==(const DirectiveOverrideParameters&, const DirectiveOverrideParameters&) = default;
};
struct DirectiveRunSequence {
    static constexpr std::uint64_t code = suit::command::run_sequence;
    CommandList commands;
    friend bool operator==(const DirectiveRunSequence&, const DirectiveRunSequence&) = default;
};
// Extended descriptions only: set-parameters (parameters not set before), and the commands whose
// argument is a reporting policy with their code as data (suit::extended_command).
struct DirectiveSetParameters {
    static constexpr std::uint64_t code = suit::command::set_parameters;
    std::vector<SuitParameter> parameters;
    friend bool operator==(const DirectiveSetParameters&, const DirectiveSetParameters&) = default;
};
// override-multiple: per component index, the parameters set for it (in the order of the description).
struct DirectiveOverrideMultiple {
    static constexpr std::uint64_t code = suit::command::override_multiple;
    std::vector<std::pair<std::uint64_t, std::vector<SuitParameter>>> components;
    friend bool operator==(const DirectiveOverrideMultiple&, const DirectiveOverrideMultiple&) = default;
};
// copy-params: per source component index, the labels of the parameters copied from it.
struct DirectiveCopyParams {
    static constexpr std::uint64_t code = suit::command::copy_params;
    std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> sources;
    friend bool operator==(const DirectiveCopyParams&, const DirectiveCopyParams&) = default;
};
struct ExtendedPolicyCommand {
    std::uint64_t code;
    std::uint64_t value;
    friend bool operator==(const ExtendedPolicyCommand&, const ExtendedPolicyCommand&) = default;
};
struct CommandCustom {
    static constexpr std::uint64_t code = suit::command::custom;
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
                 cmd::CommandCustom, cmd::DirectiveSetParameters, cmd::ExtendedPolicyCommand,
                 cmd::DirectiveOverrideMultiple, cmd::DirectiveCopyParams>;

struct SuitCommand {
    SuitCommandEnum command;
    friend bool operator==(const SuitCommand&, const SuitCommand&) = default;
};

struct SuitCommandSequence {
    SuitSequenceKind kind = SuitSequenceKind::PayloadFetch;
    CommandList commands;
    friend bool operator==(const SuitCommandSequence&, const SuitCommandSequence&) = default;
};

// Extended descriptions only: one dependency manifest's entry of the common section (trust domains).
struct SuitDependency {
    std::uint64_t index = 0;  // the component index the dependency manifest is fetched into
    std::optional<ComponentIdentifier> prefix;
    friend bool operator==(const SuitDependency&, const SuitDependency&) = default;
};

// Extended descriptions only: suit-text, per language tag its texts and per component its texts, each
// under its text key.
struct SuitTextEntry {
    std::uint64_t key = 0;
    std::string text;
    friend bool operator==(const SuitTextEntry&, const SuitTextEntry&) = default;
};
struct SuitTextComponent {
    ComponentIdentifier component;
    std::vector<SuitTextEntry> entries;
    friend bool operator==(const SuitTextComponent&, const SuitTextComponent&) = default;
};
struct SuitTextLanguage {
    std::string tag;
    std::vector<SuitTextEntry> entries;
    std::vector<SuitTextComponent> components;
    friend bool operator==(const SuitTextLanguage&, const SuitTextLanguage&) = default;
};

struct SuitCommon {
    std::vector<ComponentIdentifier> components;
    CommandList shared_sequence;
    // Extended descriptions only: false for one without a shared sequence (no key 4), and the
    // dependencies (none: no key 1).
    bool has_shared_sequence = true;
    std::vector<SuitDependency> dependencies{};
    friend bool operator==(const SuitCommon&, const SuitCommon&) = default;
};

struct SuitManifest {
    std::uint64_t version = 0;
    std::uint64_t sequence_number = 0;
    SuitCommon common;
    std::optional<std::vector<std::int64_t>> set_version;
    std::vector<SuitCommandSequence> sequences;
    // Extended descriptions only (mervel's reader leaves them empty, and then nothing of them is written).
    std::optional<std::string> reference_uri{};
    std::optional<ComponentIdentifier> manifest_component_id{};
    std::optional<std::vector<SuitTextLanguage>> text{};
    friend bool operator==(const SuitManifest&, const SuitManifest&) = default;
};

// The authentication wrapper: the SUIT_Digest of the bstr-wrapped manifest and the authentication
// blocks, each an encoded COSE structure (written as a byte string holding it).
struct SuitAuthentication {
    SuitDigest digest;
    std::vector<Bytes> blocks;
};

struct SuitEnvelope {
    SuitAuthentication authentication;
    SuitManifest manifest;
};

}  // namespace mervel
