// The names that the diagnostic dump writes as comments: SUIT envelope, manifest, common, command,
// parameter and text keys (draft-ietf-suit-manifest, with the additions of the SUIT update-management,
// trust-domains and firmware-encryption drafts), SUIT_Digest algorithms, COSE structures, header
// labels and algorithms (RFC 9052, RFC 9053; "HMAC 256/256" is written HMAC-256-256, since a slash
// would end the comment). Each lookup gives nullptr for a value it does not name.
#pragma once

#include <cstdint>

namespace mervel::inspect::names {

const char* envelope_key(std::int64_t key);
const char* manifest_key(std::int64_t key);
const char* common_key(std::int64_t key);
const char* command(std::int64_t code);
const char* parameter(std::int64_t key);
const char* text_key(std::int64_t key);
const char* component_text_key(std::int64_t key);
const char* digest_algorithm(std::int64_t value);
const char* version_comparison(std::int64_t value);
const char* cose_structure(std::uint64_t tag);
const char* cose_header(std::int64_t label);
const char* cose_algorithm(std::int64_t value);

}  // namespace mervel::inspect::names
