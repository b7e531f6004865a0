// SUIT envelopes: building one from a manifest (the bstr-wrapped manifest encoded once, its SHA-256
// SUIT_Digest, one COSE_Sign1 per signer over that digest, the tag-107 envelope encoded once), and
// signing an envelope encoded elsewhere by editing its authentication wrapper.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cose/signer.hpp"
#include "crypto/error.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"

namespace mervel {

// The bstr-wrapped manifest, encoded once, and its SHA-256 (head included), computed once.
struct EncodedManifest {
    Bytes bytes;
    std::array<std::uint8_t, 32> digest;
};
// Failure: the encoder's (UnsupportedAlgorithm).
std::expected<EncodedManifest, Error> encode_for_envelope(const SuitManifest& manifest);

// The tag-107 envelope around `manifest` with its SHA-256 SUIT_Digest and one COSE_Sign1 block per
// signer, in order (none: unsigned), encoded once. Failure: a signer's (Signing).
std::expected<Bytes, Error> assemble_envelope(const EncodedManifest& manifest,
                                              std::span<const cose::Signer* const> signers);

// Both steps, signed when a Signer is lent.
std::expected<Bytes, Error> build_envelope(const SuitManifest& manifest, const cose::Signer* signer);

// Editing an encoded envelope's authentication wrapper (key 2). All failures are InvalidEnvelope with
// fixed messages ("failed to decode CBOR: {error}", "top-level CBOR item is not a map", "missing
// suit-authentication-wrapper (key 2)", ...), except a signer's own.
std::expected<Bytes, crypto::Error> extract_authentication(std::span<const std::uint8_t> envelope);
std::expected<Bytes, crypto::Error> digest_from_authentication(std::span<const std::uint8_t> authentication);
std::expected<Bytes, crypto::Error> append_authentication_block(std::span<const std::uint8_t> authentication,
                                                                std::span<const std::uint8_t> block);
std::expected<Bytes, crypto::Error> replace_authentication(std::span<const std::uint8_t> envelope,
                                                           std::span<const std::uint8_t> authentication);

// Adds a COSE_Sign1 block over the wrapper's SUIT_Digest: the envelope and the wrapper decoded once,
// the block signed once, the wrapper and the envelope encoded once each; everything else is written
// back as decoded (in preferred serialization). The first failure is returned unchanged.
std::expected<Bytes, crypto::Error> sign_envelope(std::span<const std::uint8_t> envelope, const cose::Signer& signer);

// Two-step signing. The bytes to be signed for the COSE_Sign1 block that signing the envelope with
// `algorithm` (ES256, ESP256, ES384, ESP384) adds: the Sig_structure ["Signature1", {1: alg}, h'',
// SUIT_Digest]; with `digest`, their SHA-256 (P-256 algorithms) or SHA-384 (P-384) instead. The
// failures of sign_envelope, and InvalidKey for an algorithm not signed here.
std::expected<Bytes, crypto::Error> to_be_signed(std::span<const std::uint8_t> envelope, std::int64_t algorithm,
                                                 bool digest = false);
// The second step is sign_envelope with a cose::ExternalSignature (cose/external.hpp), which refuses a
// signature that does not verify over the same bytes.

}  // namespace mervel
