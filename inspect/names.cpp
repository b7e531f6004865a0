// The name tables of the diagnostic dump.
#include "inspect/names.hpp"

#include <span>

namespace mervel::inspect::names {
namespace {

// One table entry: a numeric key, code, tag or identifier and the text shown for it.
struct Name {
    std::int64_t value;
    const char* name;
};

// A linear scan that returns the first match, or nullptr when the value is not listed; the tables
// are small and unsorted, so entry order does not matter.
const char* lookup(std::span<const Name> table, std::int64_t value) {
    for (const Name& entry : table)
        if (entry.value == value) return entry.name;
    return nullptr;
}

// The top-level envelope keys; the severable members and text use the same numbers as in the
// manifest table below.
constexpr Name envelope_keys[] = {
    {1, "delegation"},   {2, "authentication-wrapper"}, {3, "manifest"},
    {15, "dependency-resolution"}, {16, "payload-fetch"}, {18, "candidate-verification"},
    {20, "install"},     {23, "text"},
};

// Manifest keys, including the severable members and text that may also appear at envelope level.
constexpr Name manifest_keys[] = {
    {1, "manifest-version"},       {2, "manifest-sequence-number"}, {3, "common"},
    {4, "reference-uri"},          {5, "manifest-component-id"},    {6, "set-version"},
    {7, "validate"},               {8, "load"},                     {9, "invoke"},
    {15, "dependency-resolution"}, {16, "payload-fetch"},           {18, "candidate-verification"},
    {20, "install"},               {23, "text"},                    {24, "uninstall"},
};

// Keys of the common section; numbers not listed, such as 3, look up to nullptr.
constexpr Name common_keys[] = {{1, "dependencies"}, {2, "components"}, {4, "shared-sequence"}};

// Command codes for condition and directive names; unlisted codes such as 10, 13, 16 and 17 have
// no name.
constexpr Name commands[] = {
    {1, "condition-vendor-identifier"},
    {2, "condition-class-identifier"},
    {3, "condition-image-match"},
    {4, "condition-use-before"},
    {5, "condition-component-slot"},
    {6, "condition-check-content"},
    {7, "condition-dependency-integrity"},
    {8, "condition-is-dependency"},
    {9, "custom"},
    {11, "directive-process-dependency"},
    {12, "directive-set-component-index"},
    {14, "condition-abort"},
    {15, "directive-try-each"},
    {18, "directive-write"},
    {19, "directive-set-parameters"},
    {20, "directive-override-parameters"},
    {21, "directive-fetch"},
    {22, "directive-copy"},
    {23, "directive-invoke"},
    {24, "condition-device-identifier"},
    {25, "condition-image-not-match"},
    {26, "condition-minimum-battery"},
    {27, "condition-update-authorized"},
    {28, "condition-version"},
    {29, "directive-wait"},
    {30, "directive-fetch-uri-list"},
    {31, "directive-swap"},
    {32, "directive-run-sequence"},
    {33, "directive-unlink"},
};

// Keys of the parameter maps of the set and override commands.
constexpr Name parameters[] = {
    {1, "vendor-id"},      {2, "class-id"},         {3, "image-digest"},   {4, "use-before"},
    {5, "component-slot"}, {12, "strict-order"},    {13, "soft-failure"},  {14, "image-size"},
    {18, "content"},       {19, "encryption-info"}, {21, "uri"},           {22, "source-component"},
    {23, "invoke-args"},   {24, "device-id"},       {25, "fetch-arguments"}, {26, "minimum-battery"},
    {27, "update-priority"}, {28, "version"},       {29, "wait-info"},     {30, "uri-list"},
};

// Keys of the text map itself; each component's entry uses the table below.
constexpr Name text_keys[] = {
    {1, "manifest-description"}, {2, "update-description"}, {3, "manifest-json-source"},
    {4, "manifest-yaml-source"},
};

constexpr Name component_text_keys[] = {
    {1, "vendor-name"},           {2, "model-name"},        {3, "vendor-domain"},     {4, "model-info"},
    {5, "component-description"}, {6, "component-version"}, {7, "version-required"},
};

// Digest algorithm identifiers are negative, so callers must pass the signed value.
constexpr Name digest_algorithms[] = {
    {-16, "sha256"}, {-18, "shake128"}, {-43, "sha384"}, {-44, "sha512"}, {-45, "shake256"},
};

// Comparison types of a version match.
constexpr Name version_comparisons[] = {
    {1, "greater"}, {2, "greater-equal"}, {3, "equal"}, {4, "lesser-equal"}, {5, "lesser"},
};

// CBOR tag numbers of the COSE message structures; cose_structure only looks up tags up to 0xffff.
constexpr Name cose_structures[] = {
    {16, "COSE_Encrypt0"}, {17, "COSE_Mac0"}, {18, "COSE_Sign1"},
    {96, "COSE_Encrypt"},  {97, "COSE_Mac"},  {98, "COSE_Sign"},
};

// The common COSE header labels.
constexpr Name cose_headers[] = {
    {1, "alg"}, {2, "crit"}, {3, "content-type"}, {4, "kid"}, {5, "IV"}, {6, "Partial-IV"},
};

// Algorithm identifiers, negative for signature, key-wrap and counter-mode entries and positive
// for HMAC and AES-GCM; each value appears once, so the first match is the only one.
constexpr Name cose_algorithms[] = {
    {-7, "ES256"},   {-9, "ESP256"},  {-35, "ES384"},  {-36, "ES512"},  {-51, "ESP384"},
    {-52, "ESP512"}, {-8, "EdDSA"},   {-19, "Ed25519"}, {-53, "Ed448"}, {4, "HMAC-256-64"},
    {5, "HMAC-256-256"}, {6, "HMAC-384-384"}, {7, "HMAC-512-512"}, {1, "A128GCM"}, {2, "A192GCM"},
    {3, "A256GCM"},  {-3, "A128KW"},  {-4, "A192KW"},  {-5, "A256KW"},  {-29, "ECDH-ES + A128KW"},
    {-30, "ECDH-ES + A192KW"}, {-31, "ECDH-ES + A256KW"}, {-65534, "A128CTR"}, {-65533, "A192CTR"},
    {-65532, "A256CTR"},
};

}  // namespace

// Each accessor returns the listed name, or nullptr for a value its table does not hold.
const char* envelope_key(std::int64_t key) { return lookup(envelope_keys, key); }
const char* manifest_key(std::int64_t key) { return lookup(manifest_keys, key); }
const char* common_key(std::int64_t key) { return lookup(common_keys, key); }
const char* command(std::int64_t code) { return lookup(commands, code); }
const char* parameter(std::int64_t key) { return lookup(parameters, key); }
const char* text_key(std::int64_t key) { return lookup(text_keys, key); }
const char* component_text_key(std::int64_t key) { return lookup(component_text_keys, key); }
const char* digest_algorithm(std::int64_t value) { return lookup(digest_algorithms, value); }
const char* version_comparison(std::int64_t value) { return lookup(version_comparisons, value); }
const char* cose_structure(std::uint64_t tag) {
    // Tags above 0xffff return nullptr before the cast, so a tag beyond the signed 64-bit range is
    // never converted to a negative number.
    return tag > 0xffff ? nullptr : lookup(cose_structures, static_cast<std::int64_t>(tag));
}
const char* cose_header(std::int64_t label) { return lookup(cose_headers, label); }
const char* cose_algorithm(std::int64_t value) { return lookup(cose_algorithms, value); }

}  // namespace mervel::inspect::names
