// Signers from key files and token URIs, and the two steps of external signing on the envelope
// library.
#include "tool/signing.hpp"

#include <algorithm>
#include <cctype>

#include "cli/support/texts.hpp"
#include "core/pipeline.hpp"
#include "cose/external.hpp"
#include "crypto/public_key.hpp"
#include "envelope/envelope.hpp"
#include "io/files.hpp"
#include "pkcs11/token.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::tool {

// Each source adds one entry at the same index to every vector, so list()[i], shown(i) and kind(i)
// describe the same signer. The first failure returns at once, and the signers opened so far are
// destroyed along with `out`.
std::expected<Signers, std::string> Signers::open(std::span<const SignerSource> sources, bool fully_specified) {
    Signers out;
    for (const SignerSource& source : sources) {
        if (source.kind == SignerSource::Kind::KeyFile) {
            auto key = core::load_key_file(source.source);
            if (!key)
                return std::unexpected("failed to load signing key " + quote_path(source.source) + ": " + key.error().error);
            out.owned_.push_back(std::make_unique<cose::KeySigner>(std::move(*key)));
            out.shown_.push_back(source.source);
        } else {
            auto token = pkcs11::TokenSigner::open(source.source);
            if (!token) return std::unexpected("failed to open PKCS#11 key: " + token.error().message());
            // The URI is read before the next line moves the token away.
            out.shown_.push_back((*token)->uri());
            out.owned_.push_back(std::move(*token));
        }
        out.kinds_.push_back(source.kind);
        // The configured signer refers to the signer owned just before it. Because each signer
        // sits behind a unique_ptr, its address survives the vector growing and the Signers object
        // being moved.
        out.configured_.push_back(
            std::make_unique<cose::ConfiguredSigner>(*out.owned_.back(), source.kid, fully_specified));
        out.pointers_.push_back(out.configured_.back().get());
    }
    return out;
}

// The name is upper-cased before it is compared with the four table names. For example, "esp384"
// matches ESP384.
std::optional<std::int64_t> signing_algorithm(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (std::int64_t id : {suit::cose::es256, suit::cose::esp256, suit::cose::es384, suit::cose::esp384})
        if (upper == suit::name_of(suit::cose_algorithms, id)) return id;
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> to_be_signed(std::span<const std::uint8_t> envelope,
                                                                   std::int64_t algorithm, bool digest) {
    // The envelope library does the work; its error is turned into text.
    auto bytes = mervel::to_be_signed(envelope, algorithm, digest);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> attach_signature(std::span<const std::uint8_t> envelope,
                                                                       std::int64_t algorithm,
                                                                       std::span<const std::uint8_t> signature,
                                                                       std::string_view public_key_pem,
                                                                       std::span<const std::uint8_t> kid) {
    // The PEM key is parsed, the external signature is built from copies of the signature and key
    // id, and only then is it added to the envelope. Whichever step fails first gives the error
    // text.
    auto key = crypto::PublicKey::from_pem(public_key_pem);
    if (!key) return std::unexpected(key.error().to_string());
    auto external = cose::ExternalSignature::make(algorithm, std::move(*key),
                                                  std::vector<std::uint8_t>(signature.begin(), signature.end()),
                                                  std::vector<std::uint8_t>(kid.begin(), kid.end()));
    if (!external) return std::unexpected(external.error().to_string());
    auto signed_envelope = sign_envelope(envelope, *external);
    if (!signed_envelope) return std::unexpected(signed_envelope.error().to_string());
    return std::move(*signed_envelope);
}

}  // namespace mervel::tool
