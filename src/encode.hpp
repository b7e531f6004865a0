// CBOR encoding (RFC 8949, shortest heads, definite lengths) of the manifest model and of the
// envelope. A failure is an UnsupportedAlgorithm error: "{algorithm} for image-digest".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "src/error.hpp"
#include "src/manifest.hpp"

namespace mervel {

// The bstr-wrapped SUIT_Manifest: byte-string head, then the manifest map.
std::expected<Bytes, Error> try_encode_manifest(const SuitManifest& manifest);
// As try_encode_manifest, for manifests the reader accepted; a failure is an internal fault.
Bytes encode_manifest(const SuitManifest& manifest);
// Tag 107, {2: bstr(SUIT_Authentication), 3: bstr(SUIT_Manifest)}.
std::expected<Bytes, Error> try_encode_envelope(const SuitEnvelope& envelope);
// "sha256" -> -16, "sha384" -> -43, "sha512" -> -44 (exact bytes); nullopt otherwise.
std::optional<std::int64_t> digest_algorithm_id(std::string_view name);

}  // namespace mervel
