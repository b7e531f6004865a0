// The SUIT and COSE vocabulary, once: the integers of the envelope, manifest, common section, command
// sequences, commands and parameters (draft-ietf-suit-manifest, with the additions of the SUIT
// update-management, trust-domains and firmware-encryption drafts), SUIT_Digest algorithms, COSE
// structures, header labels and algorithms (RFC 9052, RFC 9053, RFC 9054), each with the name people
// read ("HMAC 256/256" is written HMAC-256-256, since a slash would end a diagnostic comment) and,
// where descriptions can use it, the name a JSON description gives it. The reader, the encoder, the
// envelope, COSE, the verifier and the diagnostic dump take their codes and names from here.
//
// A leaf: this header depends on nothing but the standard library, so every layer may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mervel::suit {

// ---- integers ---------------------------------------------------------------------------------

inline constexpr std::uint64_t envelope_tag = 107;

// Severed members stand in the envelope under their manifest keys.
namespace envelope_key {
inline constexpr std::uint64_t authentication_wrapper = 2;
inline constexpr std::uint64_t manifest = 3;
}  // namespace envelope_key

namespace manifest_key {
inline constexpr std::uint64_t version = 1;
inline constexpr std::uint64_t sequence_number = 2;
inline constexpr std::uint64_t common = 3;
inline constexpr std::uint64_t reference_uri = 4;
inline constexpr std::uint64_t manifest_component_id = 5;
inline constexpr std::uint64_t set_version = 6;
inline constexpr std::uint64_t validate = 7;
inline constexpr std::uint64_t load = 8;
inline constexpr std::uint64_t invoke = 9;
inline constexpr std::uint64_t dependency_resolution = 15;
inline constexpr std::uint64_t payload_fetch = 16;
inline constexpr std::uint64_t candidate_verification = 18;
inline constexpr std::uint64_t install = 20;
inline constexpr std::uint64_t text = 23;
inline constexpr std::uint64_t uninstall = 24;
}  // namespace manifest_key

namespace common_key {
inline constexpr std::uint64_t dependencies = 1;
inline constexpr std::uint64_t components = 2;
inline constexpr std::uint64_t shared_sequence = 4;
}  // namespace common_key

namespace command {
inline constexpr std::uint64_t vendor_identifier = 1;
inline constexpr std::uint64_t class_identifier = 2;
inline constexpr std::uint64_t image_match = 3;
inline constexpr std::uint64_t use_before = 4;
inline constexpr std::uint64_t component_slot = 5;
inline constexpr std::uint64_t check_content = 6;
inline constexpr std::uint64_t dependency_integrity = 7;
inline constexpr std::uint64_t is_dependency = 8;
inline constexpr std::uint64_t custom = 9;
inline constexpr std::uint64_t process_dependency = 11;
inline constexpr std::uint64_t set_component_index = 12;
inline constexpr std::uint64_t abort = 14;
inline constexpr std::uint64_t try_each = 15;
inline constexpr std::uint64_t write = 18;
inline constexpr std::uint64_t set_parameters = 19;
inline constexpr std::uint64_t override_parameters = 20;
inline constexpr std::uint64_t fetch = 21;
inline constexpr std::uint64_t copy = 22;
inline constexpr std::uint64_t invoke = 23;
inline constexpr std::uint64_t device_identifier = 24;
inline constexpr std::uint64_t image_not_match = 25;
inline constexpr std::uint64_t minimum_battery = 26;
inline constexpr std::uint64_t update_authorized = 27;
inline constexpr std::uint64_t version = 28;
inline constexpr std::uint64_t wait = 29;
inline constexpr std::uint64_t swap = 31;
inline constexpr std::uint64_t run_sequence = 32;
inline constexpr std::uint64_t unlink = 33;
inline constexpr std::uint64_t override_multiple = 34;
inline constexpr std::uint64_t copy_params = 35;
}  // namespace command

namespace parameter {
inline constexpr std::uint64_t vendor_id = 1;
inline constexpr std::uint64_t class_id = 2;
inline constexpr std::uint64_t image_digest = 3;
inline constexpr std::uint64_t use_before = 4;
inline constexpr std::uint64_t component_slot = 5;
inline constexpr std::uint64_t strict_order = 12;
inline constexpr std::uint64_t soft_failure = 13;
inline constexpr std::uint64_t image_size = 14;
inline constexpr std::uint64_t content = 18;
inline constexpr std::uint64_t encryption_info = 19;
inline constexpr std::uint64_t uri = 21;
inline constexpr std::uint64_t source_component = 22;
inline constexpr std::uint64_t invoke_args = 23;
inline constexpr std::uint64_t device_id = 24;
inline constexpr std::uint64_t fetch_arguments = 25;
inline constexpr std::uint64_t minimum_battery = 26;
inline constexpr std::uint64_t update_priority = 27;
inline constexpr std::uint64_t version = 28;
inline constexpr std::uint64_t wait_info = 29;
inline constexpr std::uint64_t component_metadata = 30;
}  // namespace parameter

namespace cose {
inline constexpr std::uint64_t sign1_tag = 18;
inline constexpr std::uint64_t sign_tag = 98;
inline constexpr std::uint64_t mac0_tag = 17;
inline constexpr std::uint64_t mac_tag = 97;
inline constexpr std::int64_t header_alg = 1;
inline constexpr std::int64_t header_crit = 2;
inline constexpr std::int64_t header_kid = 4;
inline constexpr std::int64_t es256 = -7;
inline constexpr std::int64_t esp256 = -9;
inline constexpr std::int64_t es384 = -35;
inline constexpr std::int64_t esp384 = -51;
}  // namespace cose

// ---- tables -------------------------------------------------------------------------------------

struct Name {
    std::int64_t value;
    const char* name;
};

inline constexpr Name envelope_keys[] = {
    {1, "delegation"},   {envelope_key::authentication_wrapper, "authentication-wrapper"}, {envelope_key::manifest, "manifest"},
    {15, "dependency-resolution"}, {16, "payload-fetch"}, {18, "candidate-verification"},
    {20, "install"},     {23, "text"},
};

inline constexpr Name manifest_keys[] = {
    {manifest_key::version, "manifest-version"},       {manifest_key::sequence_number, "manifest-sequence-number"}, {manifest_key::common, "common"},
    {4, "reference-uri"},          {5, "manifest-component-id"},    {manifest_key::set_version, "set-version"},
    {manifest_key::validate, "validate"},               {manifest_key::load, "load"},                     {manifest_key::invoke, "invoke"},
    {15, "dependency-resolution"}, {manifest_key::payload_fetch, "payload-fetch"},           {18, "candidate-verification"},
    {manifest_key::install, "install"},               {23, "text"},                    {24, "uninstall"},
};

inline constexpr Name common_keys[] = {{1, "dependencies"}, {common_key::components, "components"}, {common_key::shared_sequence, "shared-sequence"}};

// The command sequences of a description ("sequence" members): JSON name and manifest key.
struct SequenceName {
    std::string_view json;
    std::uint64_t key;
};
inline constexpr SequenceName sequences[] = {
    {"payload-fetch", manifest_key::payload_fetch}, {"payload-installation", manifest_key::install},
    {"image-validation", manifest_key::validate},   {"suit-load", manifest_key::load},
    {"suit-invoke", manifest_key::invoke},
};

// Commands: code, name, and the member name of a description's command entry (empty: not written
// from descriptions). The commands for which `extended_command` holds are read from extended
// descriptions only (mervel-tool's format); mervel's reader refuses them as unknown.
struct CommandName {
    std::int64_t value;
    const char* name;
    std::string_view json;
};
inline constexpr CommandName commands[] = {
    {command::vendor_identifier, "condition-vendor-identifier", "suit-condition-vendor-identifier"},
    {command::class_identifier, "condition-class-identifier", "suit-condition-class-identifier"},
    {command::image_match, "condition-image-match", "suit-condition-image-match"},
    {4, "condition-use-before", "suit-condition-use-before"},
    {command::component_slot, "condition-component-slot", "suit-condition-component-slot"},
    {command::check_content, "condition-check-content", "suit-condition-check-content"},
    {7, "condition-dependency-integrity", "suit-condition-dependency-integrity"},
    {8, "condition-is-dependency", "suit-condition-is-dependency"},
    {command::custom, "custom", "suit-command-custom"},
    {11, "directive-process-dependency", "suit-directive-process-dependency"},
    {command::set_component_index, "directive-set-component-index", "suit-directive-set-component-index"},
    {command::abort, "condition-abort", "suit-condition-abort"},
    {command::try_each, "directive-try-each", "suit-directive-try-each"},
    {command::write, "directive-write", "suit-directive-write"},
    {command::set_parameters, "directive-set-parameters", "suit-directive-set-parameters"},
    {command::override_parameters, "directive-override-parameters", "suit-directive-override-parameters"},
    {command::fetch, "directive-fetch", "suit-directive-fetch"},
    {command::copy, "directive-copy", "suit-directive-copy"},
    {command::invoke, "directive-invoke", "suit-directive-invoke"},
    {command::device_identifier, "condition-device-identifier", "suit-condition-device-identifier"},
    {25, "condition-image-not-match", "suit-condition-image-not-match"},
    {26, "condition-minimum-battery", "suit-condition-minimum-battery"},
    {27, "condition-update-authorized", "suit-condition-update-authorized"},
    {command::version, "condition-version", "suit-condition-version"},
    {29, "directive-wait", "suit-directive-wait"},
    {command::swap, "directive-swap", "suit-directive-swap"},
    {command::run_sequence, "directive-run-sequence", "suit-directive-run-sequence"},
    {33, "directive-unlink", "suit-directive-unlink"},
    {command::override_multiple, "directive-override-multiple", "suit-directive-override-multiple"},
    {command::copy_params, "directive-copy-params", "suit-directive-copy-params"},
};

// The commands of the trust-domains and update-management drafts written by extended descriptions
// only.
constexpr bool extended_command(std::int64_t code) {
    switch (code) {
        case command::use_before: case command::dependency_integrity: case command::is_dependency:
        case command::process_dependency: case command::set_parameters: case command::image_not_match:
        case command::minimum_battery: case command::update_authorized: case command::wait:
        case command::unlink: case command::override_multiple: case command::copy_params:
            return true;
        default: return false;
    }
}

// The command sequences of extended descriptions only (JSON name and manifest key).
inline constexpr SequenceName extended_sequences[] = {
    {"dependency-resolution", manifest_key::dependency_resolution},
    {"candidate-verification", manifest_key::candidate_verification},
    {"uninstall", manifest_key::uninstall},
};

// Parameters: a description names them as the dump does.
inline constexpr Name parameters[] = {
    {parameter::vendor_id, "vendor-id"},      {parameter::class_id, "class-id"},         {parameter::image_digest, "image-digest"},   {4, "use-before"},
    {parameter::component_slot, "component-slot"}, {parameter::strict_order, "strict-order"},    {parameter::soft_failure, "soft-failure"},  {parameter::image_size, "image-size"},
    {parameter::content, "content"},       {19, "encryption-info"}, {parameter::uri, "uri"},           {parameter::source_component, "source-component"},
    {parameter::invoke_args, "invoke-args"},   {parameter::device_id, "device-id"},       {parameter::fetch_arguments, "fetch-arguments"}, {26, "minimum-battery"},
    {27, "update-priority"}, {parameter::version, "version"},       {29, "wait-info"},     {30, "component-metadata"},
};

// The members of a description, and the parameters it can set with the form of their values (the
// reader in suit/parse.cpp accepts exactly these).
namespace description {
inline constexpr std::string_view version = "version";
inline constexpr std::string_view sequence_number = "sequence-number";
inline constexpr std::string_view set_version = "suit-set-version";
inline constexpr std::string_view common = "suit-common";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view components = "suit-components";
inline constexpr std::string_view shared_sequence = "suit-shared-sequence";
// Members of extended descriptions (mervel-tool's format) only.
inline constexpr std::string_view reference_uri = "suit-reference-uri";
inline constexpr std::string_view manifest_component_id = "suit-manifest-component-id";
inline constexpr std::string_view text = "suit-text";
inline constexpr std::string_view dependencies = "suit-dependencies";
inline constexpr std::string_view dependency_prefix = "dependency-prefix";
inline constexpr std::string_view text_components = "components";
inline constexpr std::string_view text_component = "component";
inline constexpr std::string_view severable = "suit-severable";
inline constexpr std::string_view integrated = "suit-integrated-payloads";
}  // namespace description

// Hex: bytes as hex text (for the wrapped parameters, the encoded item, carried as given).
enum class ParameterForm { Uuid, Hex, Uint, Int, Bool, Text, Digest, VersionMatch };
struct DescribedParameter {
    std::int64_t value;
    std::string_view json;
    ParameterForm form;
};
inline constexpr DescribedParameter described_parameters[] = {
    {parameter::vendor_id, "vendor-id", ParameterForm::Uuid},
    {parameter::class_id, "class-id", ParameterForm::Uuid},
    {parameter::image_digest, "image-digest", ParameterForm::Digest},
    {parameter::component_slot, "component-slot", ParameterForm::Uint},
    {parameter::strict_order, "strict-order", ParameterForm::Bool},
    {parameter::soft_failure, "soft-failure", ParameterForm::Bool},
    {parameter::image_size, "image-size", ParameterForm::Uint},
    {parameter::content, "content", ParameterForm::Hex},
    {parameter::uri, "uri", ParameterForm::Text},
    {parameter::source_component, "source-component", ParameterForm::Uint},
    {parameter::invoke_args, "invoke-args", ParameterForm::Hex},
    {parameter::device_id, "device-id", ParameterForm::Uuid},
    {parameter::fetch_arguments, "fetch-arguments", ParameterForm::Hex},
    {parameter::version, "version", ParameterForm::VersionMatch},
    // Extended descriptions only.
    {parameter::encryption_info, "encryption-info", ParameterForm::Hex},
    {parameter::use_before, "use-before", ParameterForm::Uint},
    {parameter::minimum_battery, "minimum-battery", ParameterForm::Uint},
    {parameter::update_priority, "update-priority", ParameterForm::Int},
    {parameter::wait_info, "wait-info", ParameterForm::Hex},
    {parameter::component_metadata, "component-metadata", ParameterForm::Hex},
};

// Commands whose argument is a reporting policy (SUIT_Rep_Policy: bits 0 to 3).
constexpr bool takes_policy(std::int64_t code) {
    switch (code) {
        case command::vendor_identifier: case command::class_identifier: case command::image_match:
        case command::component_slot: case command::check_content: case command::abort:
        case command::device_identifier: case command::version: case command::write: case command::fetch:
        case command::copy: case command::invoke: case command::swap:
            return true;
        case command::set_parameters: case command::override_multiple: case command::copy_params: return false;
        default: return extended_command(code);
    }
}

// Commands the shared sequence may hold (SUIT_Shared_Sequence): the conditions and the directives
// set-component-index, run-sequence, try-each and override-parameters.
constexpr bool allowed_in_shared(std::int64_t code) {
    switch (code) {
        case command::vendor_identifier: case command::class_identifier: case command::image_match:
        case command::component_slot: case command::check_content: case command::abort:
        case command::device_identifier: case command::version: case command::set_component_index:
        case command::run_sequence: case command::try_each: case command::override_parameters:
        case command::use_before: case command::dependency_integrity: case command::is_dependency:
        case command::image_not_match: case command::minimum_battery: case command::update_authorized:
            return true;
        default: return false;
    }
}

inline constexpr Name text_keys[] = {
    {1, "manifest-description"}, {2, "update-description"}, {3, "manifest-json-source"},
    {4, "manifest-yaml-source"},
};

inline constexpr Name component_text_keys[] = {
    {1, "vendor-name"},           {2, "model-name"},        {3, "vendor-domain"},     {4, "model-info"},
    {5, "component-description"}, {6, "component-version"}, {7, "version-required"},
};

// SUIT_Digest algorithms: COSE value, name (also the description's), digest size in bytes (0: named
// only, not computed here).
struct DigestAlgorithm {
    std::int64_t value;
    const char* name;
    std::size_t size;
};
inline constexpr DigestAlgorithm digest_algorithms[] = {
    {-16, "sha256", 32}, {-18, "shake128", 0}, {-43, "sha384", 48}, {-44, "sha512", 64}, {-45, "shake256", 0},
};

// Version comparisons: value (1..5, in the order of the model's SuitVersionComparison) and name (also
// the description's).
inline constexpr Name version_comparisons[] = {
    {1, "greater"}, {2, "greater-equal"}, {3, "equal"}, {4, "lesser-equal"}, {5, "lesser"},
};

inline constexpr Name cose_structures[] = {
    {16, "COSE_Encrypt0"}, {cose::mac0_tag, "COSE_Mac0"}, {cose::sign1_tag, "COSE_Sign1"},
    {96, "COSE_Encrypt"},  {cose::mac_tag, "COSE_Mac"},  {cose::sign_tag, "COSE_Sign"},
};

inline constexpr Name cose_headers[] = {
    {cose::header_alg, "alg"}, {cose::header_crit, "crit"}, {3, "content-type"}, {cose::header_kid, "kid"}, {5, "IV"}, {6, "Partial-IV"},
};

// COSE algorithms; `ecdsa_size` is the curve and hash size in bytes of the ECDSA algorithms signed
// and verified here (32: P-256 with SHA-256, 48: P-384 with SHA-384), 0 for the others.
struct CoseAlgorithm {
    std::int64_t value;
    const char* name;
    std::size_t ecdsa_size;
};
inline constexpr CoseAlgorithm cose_algorithms[] = {
    {cose::es256, "ES256", 32},   {cose::esp256, "ESP256", 32},  {cose::es384, "ES384", 48},  {-36, "ES512", 0},  {cose::esp384, "ESP384", 48},
    {-52, "ESP512", 0}, {-8, "EdDSA", 0},   {-19, "Ed25519", 0}, {-53, "Ed448", 0}, {4, "HMAC-256-64", 0},
    {5, "HMAC-256-256", 0}, {6, "HMAC-384-384", 0}, {7, "HMAC-512-512", 0}, {1, "A128GCM", 0}, {2, "A192GCM", 0},
    {3, "A256GCM", 0},  {-3, "A128KW", 0},  {-4, "A192KW", 0},  {-5, "A256KW", 0},  {-29, "ECDH-ES + A128KW", 0},
    {-30, "ECDH-ES + A192KW", 0}, {-31, "ECDH-ES + A256KW", 0}, {-65534, "A128CTR", 0}, {-65533, "A192CTR", 0},
    {-65532, "A256CTR", 0},
};

// ---- sentences ---------------------------------------------------------------------------------

// Faults of an envelope's authentication wrapper, worded the same by the envelope editing and the
// verifier.
namespace text {
inline constexpr const char* missing_wrapper = "missing suit-authentication-wrapper (key 2)";
inline constexpr const char* wrapper_not_bstr = "suit-authentication-wrapper (key 2) is not a bstr";
inline constexpr const char* authentication_not_array = "SUIT_Authentication is not an array";
inline constexpr const char* authentication_empty = "SUIT_Authentication array is empty";
inline constexpr const char* digest_not_bstr = "SUIT_Authentication[0] is not a bstr";
}  // namespace text

// ---- lookups ------------------------------------------------------------------------------------

// The entry of `table` for `value`; nullptr when the table does not name it.
template <class Entry>
constexpr const Entry* find(std::span<const Entry> table, std::int64_t value) {
    for (const Entry& entry : table)
        if (entry.value == value) return &entry;
    return nullptr;
}
template <class Entry, std::size_t N>
constexpr const Entry* find(const Entry (&table)[N], std::int64_t value) {
    return find(std::span<const Entry>(table), value);
}

// The name of `value` in `table`; nullptr when the table does not name it.
template <class Entry, std::size_t N>
constexpr const char* name_of(const Entry (&table)[N], std::int64_t value) {
    const Entry* entry = find(table, value);
    return entry ? entry->name : nullptr;
}

// The entry whose name (for commands and sequences: whose JSON name) is `name`; nullptr otherwise.
template <class Entry, std::size_t N>
constexpr const Entry* find_name(const Entry (&table)[N], std::string_view name) {
    for (const Entry& entry : table) {
        if constexpr (requires { entry.json; }) {
            if (!entry.json.empty() && entry.json == name) return &entry;
        } else {
            if (name == entry.name) return &entry;
        }
    }
    return nullptr;
}

// The SUIT_Digest algorithm computed here (a non-zero size) named `name`, or with `value`.
constexpr const DigestAlgorithm* supported_digest(std::string_view name) {
    const DigestAlgorithm* algorithm = find_name(digest_algorithms, name);
    return algorithm && algorithm->size != 0 ? algorithm : nullptr;
}
constexpr const DigestAlgorithm* supported_digest(std::int64_t value) {
    const DigestAlgorithm* algorithm = find(digest_algorithms, value);
    return algorithm && algorithm->size != 0 ? algorithm : nullptr;
}

}  // namespace mervel::suit
