// Envelope assembly: the bstr-wrapped manifest is digested (head included), the tag-107 envelope is
// written around a one-element authentication wrapper, and signed when a Signer is lent.
#include "src/envelope.hpp"

#include <utility>

#include "signing/envelope.hpp"
#include "signing/sha2.hpp"
#include "src/encode.hpp"

namespace mervel {

std::expected<Bytes, Error> build_envelope(SuitManifest manifest, const signing::Signer* signer) {
    auto wrapped = try_encode_manifest(manifest);
    if (!wrapped) return std::unexpected(wrapped.error());
    const auto digest = signing::sha256(*wrapped);

    SuitEnvelope envelope;
    envelope.authentication.digest = SuitDigest{"sha256", Bytes(digest.begin(), digest.end())};
    envelope.manifest = std::move(manifest);
    auto unsigned_envelope = try_encode_envelope(envelope);
    if (!unsigned_envelope) return std::unexpected(unsigned_envelope.error());
    if (signer == nullptr) return unsigned_envelope;

    auto signed_envelope = signing::sign_envelope(*unsigned_envelope, *signer);
    if (!signed_envelope) return std::unexpected(Error(signed_envelope.error()));
    return std::move(*signed_envelope);
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return signing::to_hex(signing::sha256(data)); }

}  // namespace mervel
