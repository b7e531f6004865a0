// Envelope building from the model, and the editing of encoded envelopes through generic CBOR trees.
#include "envelope/envelope.hpp"

#include <string>
#include <utility>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/sign1.hpp"
#include "crypto/sha2.hpp"
#include "suit/encode.hpp"
#include "suit/vocabulary.hpp"

namespace mervel {
namespace {

// Every message of the envelope editing.
namespace message {
std::string decode_envelope(const cbor::DecodeError& e) { return "failed to decode CBOR: " + e.to_string(); }
constexpr const char* not_a_map = "top-level CBOR item is not a map";
std::string encode_envelope(const cbor::EncodeError& e) { return "failed to encode CBOR: " + e.to_string(); }
std::string decode_authentication(const cbor::DecodeError& e) {
    return "failed to decode SUIT_Authentication: " + e.to_string();
}
std::string decode_block(const cbor::DecodeError& e) {
    return "failed to decode authentication block: " + e.to_string();
}
std::string encode_authentication(const cbor::EncodeError& e) {
    return "failed to encode SUIT_Authentication: " + e.to_string();
}
}  // namespace message

// Converts into the failure of any std::expected with crypto::Error, so every helper below can
// return it directly.
std::unexpected<crypto::Error> invalid(std::string text) {
    return std::unexpected(crypto::Error::invalid_envelope(std::move(text)));
}

// The value of the first entry whose key is the integer 2, in the map under the envelope's tags.
std::expected<cbor::Item*, crypto::Error> wrapper_entry(cbor::Item& envelope) {
    cbor::Item* item = &envelope;
    while (auto* tag = item->get_if<cbor::Tag>()) item = tag->content.get();
    auto* map = item->get_if<cbor::Map>();
    if (map == nullptr) return invalid(message::not_a_map);
    // The key is compared as a whole CBOR item, so only an integer 2 matches, not a text or
    // byte-string key.
    const cbor::Item key = cbor::Item{cbor::Integer::from_unsigned(suit::envelope_key::authentication_wrapper)};
    // The first matching entry wins; a later duplicate key is left as it is.
    for (auto& entry : map->entries)
        if (entry.key == key) return &entry.value;
    return invalid(suit::text::missing_wrapper);
}

// The decoded envelope and its wrapper entry's bytes.
struct Opened {
    cbor::Item tree;
    // Points into `tree`, and is null until open sets it.
    cbor::Item* wrapper = nullptr;
};

std::expected<Opened, crypto::Error> open(std::span<const std::uint8_t> envelope) {
    auto decoded = cbor::decode_first(envelope);
    if (!decoded) return invalid(message::decode_envelope(decoded.error()));
    Opened opened{std::move(decoded->item)};
    auto entry = wrapper_entry(opened.tree);
    if (!entry) return std::unexpected(entry.error());
    // Set only after the decoded item has been moved into `opened`, so the pointer refers to
    // opened's tree rather than the moved-from one.
    opened.wrapper = *entry;
    return opened;
}

// The decoded SUIT_Authentication array.
std::expected<cbor::Item, crypto::Error> decode_authentication(std::span<const std::uint8_t> authentication) {
    auto decoded = cbor::decode_first(authentication);
    if (!decoded) return invalid(message::decode_authentication(decoded.error()));
    // Only the array shape is checked here; its elements are checked by digest_of.
    if (decoded->item.get_if<cbor::Array>() == nullptr) return invalid(suit::text::authentication_not_array);
    return std::move(decoded->item);
}

// The encoded SUIT_Digest that the array's first element holds.
std::expected<const Bytes*, crypto::Error> digest_of(const cbor::Item& authentication) {
    // The result of get_if is not tested, because callers pass only what decode_authentication
    // returned, which is always an array.
    const auto& items = authentication.get_if<cbor::Array>()->items;
    if (items.empty()) return invalid(suit::text::authentication_empty);
    // The SUIT_Digest is kept as the encoded bytes inside the bstr; it is never decoded here.
    const auto* digest = items.front().get_if<cbor::ByteString>();
    if (digest == nullptr) return invalid(suit::text::digest_not_bstr);
    return &digest->bytes;
}

// `failure` picks the message, so one helper serves both the authentication array and the whole
// envelope.
std::expected<Bytes, crypto::Error> encoded(const cbor::Item& item, std::string (*failure)(const cbor::EncodeError&)) {
    auto bytes = cbor::encode(item);
    if (!bytes) return invalid(failure(bytes.error()));
    return std::move(*bytes);
}

}  // namespace

std::expected<EncodedManifest, Error> encode_for_envelope(const SuitManifest& manifest) {
    auto wrapped = try_encode_manifest(manifest);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    // The hash covers the wrapped bytes, head included, which are also the bytes the envelope
    // embeds.
    const auto digest = crypto::sha256(*wrapped);
    return EncodedManifest{std::move(*wrapped), digest};
}

std::expected<Bytes, Error> assemble_envelope(const EncodedManifest& manifest,
                                              std::span<const cose::Signer* const> signers) {
    SuitAuthentication authentication{SuitDigest{"sha256", Bytes(manifest.digest.begin(), manifest.digest.end())}, {}};
    // The SUIT_Digest is encoded once, and those same bytes are the payload of every signer's
    // COSE_Sign1.
    cbor::Writer digest;
    encode(digest, authentication.digest);
    for (const cose::Signer* signer : signers) {
        // The first signer that fails stops the loop, and no envelope is returned.
        auto block = cose::sign1(digest.bytes(), *signer);
        if (!block) return std::unexpected(Error(std::move(block.error())));
        authentication.blocks.push_back(std::move(*block));
    }
    cbor::Writer out;
    encode(out, EncodedEnvelope{authentication, manifest.bytes});
    // Encoder failures are reported as UnsupportedAlgorithm, carrying the writer's message.
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(out.error()->message));
    return std::move(out).take();
}

std::expected<Bytes, Error> build_envelope(const SuitManifest& manifest, const cose::Signer* signer) {
    auto encoded = encode_for_envelope(manifest);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // With no signer, an empty span gives an envelope with no signature blocks.
    if (signer == nullptr) return assemble_envelope(*encoded, {});
    // The single pointer is lent as a span of length one.
    return assemble_envelope(*encoded, std::span(&signer, 1));
}

std::expected<Bytes, crypto::Error> extract_authentication(std::span<const std::uint8_t> envelope) {
    auto opened = open(envelope);
    if (!opened) return std::unexpected(opened.error());
    // A wrapper that is not a bstr is refused, never re-encoded.
    auto* wrapper = opened->wrapper->get_if<cbor::ByteString>();
    if (wrapper == nullptr) return invalid(suit::text::wrapper_not_bstr);
    // The bytes stay encoded, ready for digest_from_authentication or append_authentication_block.
    return std::move(wrapper->bytes);
}

std::expected<Bytes, crypto::Error> digest_from_authentication(std::span<const std::uint8_t> authentication) {
    auto decoded = decode_authentication(authentication);
    if (!decoded) return std::unexpected(decoded.error());
    auto digest = digest_of(*decoded);
    if (!digest) return std::unexpected(digest.error());
    // Copies the digest out of the decoded tree, which is destroyed on return.
    return **digest;
}

std::expected<Bytes, crypto::Error> append_authentication_block(std::span<const std::uint8_t> authentication,
                                                                std::span<const std::uint8_t> block) {
    auto decoded = decode_authentication(authentication);
    if (!decoded) return std::unexpected(decoded.error());
    // The block is decoded and appended as that CBOR item itself, not wrapped in a bstr; a block
    // that fails to decode stops here.
    auto block_item = cbor::decode_first(block);
    if (!block_item) return invalid(message::decode_block(block_item.error()));
    decoded->get_if<cbor::Array>()->items.push_back(std::move(block_item->item));
    return encoded(*decoded, message::encode_authentication);
}

std::expected<Bytes, crypto::Error> replace_authentication(std::span<const std::uint8_t> envelope,
                                                           std::span<const std::uint8_t> authentication) {
    auto opened = open(envelope);
    if (!opened) return std::unexpected(opened.error());
    *opened->wrapper = cbor::bytes(authentication);
    return encoded(opened->tree, message::encode_envelope);
}

std::expected<Bytes, crypto::Error> to_be_signed(std::span<const std::uint8_t> envelope, std::int64_t algorithm,
                                                 bool digest) {
    // The curve is looked up first, so an unknown algorithm fails before the envelope is decoded
    // at all.
    const auto curve = cose::algorithm_curve(algorithm);
    if (!curve)
        return std::unexpected(crypto::Error::invalid_key("algorithm " + std::to_string(algorithm) +
                                                          " is not ES256, ESP256, ES384 or ESP384"));
    auto authentication = extract_authentication(envelope);
    if (!authentication) return authentication;
    auto suit_digest = digest_from_authentication(*authentication);
    if (!suit_digest) return suit_digest;
    // The protected header {1: alg} and the encoded SUIT_Digest as payload, the same bytes
    // sign_envelope signs.
    auto bytes = cose::sig_structure(cose::protected_header(algorithm), *suit_digest);
    if (!digest) return bytes;
    // The hash follows the curve: 32 bytes of SHA-256 for P-256, otherwise 48 bytes of SHA-384.
    if (*curve == crypto::Curve::P256) {
        const auto hash = crypto::sha256(bytes);
        return Bytes(hash.begin(), hash.end());
    }
    const auto hash = crypto::sha384(bytes);
    return Bytes(hash.begin(), hash.end());
}

std::expected<Bytes, crypto::Error> sign_envelope(std::span<const std::uint8_t> envelope, const cose::Signer& signer) {
    auto opened = open(envelope);
    if (!opened) return std::unexpected(opened.error());
    // Read in place rather than through extract_authentication, because this tree is edited and
    // encoded again.
    const auto* wrapper = opened->wrapper->get_if<cbor::ByteString>();
    if (wrapper == nullptr) return invalid(suit::text::wrapper_not_bstr);
    auto authentication = decode_authentication(wrapper->bytes);
    if (!authentication) return std::unexpected(authentication.error());
    auto digest = digest_of(*authentication);
    if (!digest) return std::unexpected(digest.error());
    // The block signs the digest's encoded bytes, the same payload assemble_envelope signs.
    auto block = cose::sign1(**digest, signer);
    if (!block) return std::unexpected(std::move(block.error()));
    // Here the signed block goes in wrapped as a bstr holding the encoded COSE_Sign1.
    authentication->get_if<cbor::Array>()->items.push_back(cbor::bytes(*block));
    // The edited array is encoded first; those bytes are then stored as a bstr under key 2 before
    // the whole envelope is encoded.
    auto wrapper_bytes = encoded(*authentication, message::encode_authentication);
    if (!wrapper_bytes) return wrapper_bytes;
    *opened->wrapper = cbor::Item{cbor::ByteString{std::move(*wrapper_bytes)}};
    return encoded(opened->tree, message::encode_envelope);
}

}  // namespace mervel
