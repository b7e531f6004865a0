// Envelope assembly: the tag-107 SUIT_Envelope whose authentication wrapper holds the SHA-256 of the
// bstr-wrapped manifest (head included), signed when a Signer is lent.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "signing/keys.hpp"
#include "src/error.hpp"
#include "src/manifest.hpp"

namespace mervel {

std::expected<Bytes, Error> build_envelope(SuitManifest manifest, const signing::Signer* signer);

// SHA-256 of `data` as 64 lowercase hex characters.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace mervel
