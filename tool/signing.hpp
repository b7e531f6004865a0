// The signers of `mervel-tool build` and the two steps of external signing (`tbs`, `attach`): PEM key
// files and PKCS#11 URIs opened in the order given, each with an optional key id, and the
// fully-specified algorithm ids on request; the bytes to be signed and the attachment of a signature
// made elsewhere, checked first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cose/signer.hpp"

namespace mervel::tool {

// One signer as given: a PEM private-key file or an RFC 7512 PKCS#11 URI, and its key id (none when
// empty).
struct SignerSource {
    enum class Kind { KeyFile, Pkcs11 };
    Kind kind = Kind::KeyFile;
    std::string source;
    std::vector<std::uint8_t> kid;
};

// Signers opened from their sources, in order; they own their keys and token sessions.
class Signers {
public:
    Signers() = default;
    Signers(Signers&&) = default;
    Signers& operator=(Signers&&) = default;

    std::span<const cose::Signer* const> list() const { return pointers_; }
    // What the report shows of signer `i`: the key file, or the URI without its PIN.
    const std::string& shown(std::size_t i) const { return shown_[i]; }
    SignerSource::Kind kind(std::size_t i) const { return kinds_[i]; }

    // Opens every source in order; the first failure: "failed to load signing key {path}: {error}"
    // or "failed to open PKCS#11 key: {uri without PIN}: {error}". With `fully_specified`, every
    // signer writes ESP256 / ESP384.
    static std::expected<Signers, std::string> open(std::span<const SignerSource> sources, bool fully_specified);

private:
    std::vector<std::unique_ptr<cose::Signer>> owned_;
    std::vector<std::unique_ptr<cose::ConfiguredSigner>> configured_;
    std::vector<const cose::Signer*> pointers_;
    std::vector<std::string> shown_;
    std::vector<SignerSource::Kind> kinds_;
};

// ES256, ESP256, ES384, ESP384 (any case) to their COSE ids; nullopt for anything else.
std::optional<std::int64_t> signing_algorithm(std::string_view name);

// The bytes to be signed for the block an envelope gets with `algorithm` (or their hash); the failure
// as text ("invalid envelope: ...").
std::expected<std::vector<std::uint8_t>, std::string> to_be_signed(std::span<const std::uint8_t> envelope,
                                                                   std::int64_t algorithm, bool digest);

// The envelope with one more COSE_Sign1 block carrying `signature` (DER or r || s), after checking it
// against `public_key_pem` over the bytes to be signed; the failure as text ("invalid signature:
// ...", "invalid key: ...", "invalid envelope: ...").
std::expected<std::vector<std::uint8_t>, std::string> attach_signature(std::span<const std::uint8_t> envelope,
                                                                       std::int64_t algorithm,
                                                                       std::span<const std::uint8_t> signature,
                                                                       std::string_view public_key_pem,
                                                                       std::span<const std::uint8_t> kid);

}  // namespace mervel::tool
