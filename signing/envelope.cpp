// Editing the authentication wrapper of an encoded SUIT envelope through generic CBOR trees, and
// signing it: the wrapper (key 2) is taken out, its SUIT_Digest signed as a detached COSE_Sign1, the
// block appended and the wrapper put back; everything else is written back as decoded.
#include "signing/envelope.hpp"

#include <string>

#include "signing/cbor.hpp"
#include "signing/cose.hpp"

namespace mervel::signing {
namespace {

// Every message of this module.
namespace message {
// The decode message serves both extract_authentication and replace_authentication, since each
// decodes the whole envelope on its own.
std::string decode_envelope(const cbor::DecodeError& e) { return "failed to decode CBOR: " + e.to_string(); }
constexpr const char* not_a_map = "top-level CBOR item is not a map";
constexpr const char* missing_wrapper = "missing suit-authentication-wrapper (key 2)";
constexpr const char* wrapper_not_bstr = "suit-authentication-wrapper (key 2) is not a bstr";
std::string encode_envelope(const cbor::EncodeError& e) { return "failed to encode CBOR: " + e.to_string(); }
std::string decode_authentication(const cbor::DecodeError& e) {
    return "failed to decode SUIT_Authentication: " + e.to_string();
}
constexpr const char* not_an_array = "SUIT_Authentication is not an array";
constexpr const char* empty_array = "SUIT_Authentication array is empty";
constexpr const char* digest_not_bstr = "SUIT_Authentication[0] is not a bstr";
std::string decode_block(const cbor::DecodeError& e) {
    return "failed to decode authentication block: " + e.to_string();
}
std::string encode_authentication(const cbor::EncodeError& e) {
    return "failed to encode SUIT_Authentication: " + e.to_string();
}
}  // namespace message

// The envelope map key of the authentication wrapper; wrapper_entry matches it as an unsigned
// integer item.
constexpr std::uint64_t key_authentication_wrapper = 2;

// Each failure this module detects itself is reported through here as Error::invalid_envelope;
// errors from wrapper_entry and sign_digest are passed on as they came.
std::unexpected<Error> invalid(std::string text) { return std::unexpected(Error::invalid_envelope(std::move(text))); }

// The value of the first entry whose key is the integer 2, in the map under the envelope's tags.
std::expected<cbor::Item*, Error> wrapper_entry(cbor::Item& envelope) {
    cbor::Item* item = &envelope;
    while (auto* tag = item->get_if<cbor::Tag>()) item = tag->content.get();
    auto* map = item->get_if<cbor::Map>();
    if (map == nullptr) return invalid(message::not_a_map);
    // Keys are compared as items, so a text key or any other non-integer key never matches; the
    // first match wins and later entries with the same key are left untouched.
    const cbor::Item key = cbor::Item{cbor::Integer::from_unsigned(key_authentication_wrapper)};
    for (auto& entry : map->entries)
        if (entry.key == key) return &entry.value;
    return invalid(message::missing_wrapper);
}

// The decoded SUIT_Authentication array.
std::expected<cbor::Item, Error> decode_authentication(std::span<const std::uint8_t> authentication) {
    // Only the first item is read; bytes after it are neither checked nor kept.
    auto decoded = cbor::decode_first(authentication);
    if (!decoded) return invalid(message::decode_authentication(decoded.error()));
    // After this check callers use get_if<cbor::Array>() without a null test.
    if (decoded->item.get_if<cbor::Array>() == nullptr) return invalid(message::not_an_array);
    return std::move(decoded->item);
}

}  // namespace

std::expected<Bytes, Error> extract_authentication(std::span<const std::uint8_t> envelope) {
    auto decoded = cbor::decode_first(envelope);
    if (!decoded) return invalid(message::decode_envelope(decoded.error()));
    auto entry = wrapper_entry(decoded->item);
    if (!entry) return std::unexpected(entry.error());
    auto* wrapper = (*entry)->get_if<cbor::ByteString>();
    if (wrapper == nullptr) return invalid(message::wrapper_not_bstr);
    // The content of the bstr is returned, that is the encoded SUIT_Authentication array, not the
    // bstr around it.
    return std::move(wrapper->bytes);
}

std::expected<Bytes, Error> digest_from_authentication(std::span<const std::uint8_t> authentication) {
    auto decoded = decode_authentication(authentication);
    if (!decoded) return std::unexpected(decoded.error());
    auto& items = decoded->get_if<cbor::Array>()->items;
    if (items.empty()) return invalid(message::empty_array);
    // Element 0 must be a bstr; its bytes, the encoded digest, become the detached payload that
    // sign_envelope passes to sign_digest.
    auto* digest = items.front().get_if<cbor::ByteString>();
    if (digest == nullptr) return invalid(message::digest_not_bstr);
    return std::move(digest->bytes);
}

std::expected<Bytes, Error> append_authentication_block(std::span<const std::uint8_t> authentication,
                                                        std::span<const std::uint8_t> block) {
    auto decoded = decode_authentication(authentication);
    if (!decoded) return std::unexpected(decoded.error());
    // The block is decoded into an item so that it is appended as one element: [digest] becomes
    // [digest, bstr(COSE_Sign1)], and the elements already there are written back as decoded.
    auto block_item = cbor::decode_first(block);
    if (!block_item) return invalid(message::decode_block(block_item.error()));
    decoded->get_if<cbor::Array>()->items.push_back(std::move(block_item->item));
    auto encoded = cbor::encode(*decoded);
    if (!encoded) return invalid(message::encode_authentication(encoded.error()));
    return std::move(*encoded);
}

std::expected<Bytes, Error> replace_authentication(std::span<const std::uint8_t> envelope,
                                                   std::span<const std::uint8_t> authentication) {
    // The envelope is decoded again here. The wrapper value is replaced whatever its type, and
    // everything else is re-encoded from the tree; bytes after the first item are dropped.
    auto decoded = cbor::decode_first(envelope);
    if (!decoded) return invalid(message::decode_envelope(decoded.error()));
    auto entry = wrapper_entry(decoded->item);
    if (!entry) return std::unexpected(entry.error());
    **entry = cbor::bytes(authentication);
    auto encoded = cbor::encode(decoded->item);
    if (!encoded) return invalid(message::encode_envelope(encoded.error()));
    return std::move(*encoded);
}

std::expected<Bytes, Error> sign_envelope(std::span<const std::uint8_t> envelope, const Signer& signer) {
    auto authentication = extract_authentication(envelope);
    // The error is returned inside the same expected type, unchanged, as are the errors of the
    // later steps.
    if (!authentication) return authentication;
    auto digest = digest_from_authentication(*authentication);
    if (!digest) return digest;
    auto block = sign_digest(*digest, signer);
    if (!block) return block;
    auto appended = append_authentication_block(*authentication, *block);
    if (!appended) return appended;
    // The original envelope is used, and only its wrapper value is swapped for the appended array.
    return replace_authentication(envelope, *appended);
}

}  // namespace mervel::signing
