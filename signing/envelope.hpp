// Editing the authentication wrapper of an encoded SUIT envelope, and signing it. All failures are
// InvalidEnvelope with fixed messages ("failed to decode CBOR: {error}", "top-level CBOR item is not
// a map", "missing suit-authentication-wrapper (key 2)", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "signing/error.hpp"
#include "signing/keys.hpp"

namespace mervel::signing {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, Error> extract_authentication(std::span<const std::uint8_t> envelope);
std::expected<Bytes, Error> digest_from_authentication(std::span<const std::uint8_t> authentication);
std::expected<Bytes, Error> append_authentication_block(std::span<const std::uint8_t> authentication,
                                                        std::span<const std::uint8_t> block);
std::expected<Bytes, Error> replace_authentication(std::span<const std::uint8_t> envelope,
                                                   std::span<const std::uint8_t> authentication);

// extract -> digest -> sign_digest -> append -> replace; the first failure is returned unchanged.
std::expected<Bytes, Error> sign_envelope(std::span<const std::uint8_t> envelope, const Signer& signer);

}  // namespace mervel::signing
