// Fuzz target: the JSON reader, the manifest reader and the manifest encoder on arbitrary text.
// Properties:
//  - a JSON document that reads, written back compactly, reads to the same value, and writing that
//    again gives the same text;
//  - the compact tree (json::read_document) holds the same value as the Value tree, or fails
//    with the same fault;
//  - the manifest reader fails with the JSON reader's own error on malformed text, and otherwise
//    depends only on the value tree (the compact rewrite reads to the same result, and so does the
//    Value tree of the text);
//  - a description that reads always encodes, and both encoder entry points agree;
//  - the encoding is one well-formed item for the generic CBOR decoder, in preferred serialization (decoding and re-encoding it gives the same bytes), and the
//    unsigned and signed envelopes have the shape and digest their readers expect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "suit/encode.hpp"
#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "crypto/keys.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "suit/parse.hpp"

namespace mervel::fuzz {
namespace {

void check_json_round_trip(const json::Value& value) {
    const std::string written = json::write_compact(value);
    const auto again = json::read(written);
    FUZZ_CHECK(again.has_value(), "compact text does not read: " + again.error().to_string() + "\n  " + written);
    FUZZ_CHECK(*again == value, "compact text reads to another value: " + written);
    FUZZ_CHECK(json::write_compact(*again) == written, "second compact write differs: " + written);
}

std::string describe(const std::expected<SuitManifest, Error>& result) {
    return result ? std::string("<accepted>") : result.error().to_string();
}


const cose::KeySigner& test_signer() {
    static const cose::KeySigner signer = [] {
        auto loaded = cose::KeySigner::from_pem(test_key_pem, crypto::Curve::P256);
        FUZZ_CHECK(loaded.has_value(), loaded.error().to_string());
        return std::move(*loaded);
    }();
    return signer;
}

// Decodes `bytes` as exactly one item in preferred serialization.
cbor::Item decode_exact(std::span<const std::uint8_t> bytes, const char* what) {
    auto decoded = cbor::decode_first(bytes);
    FUZZ_CHECK(decoded.has_value(), std::string(what) + ": " + decoded.error().to_string());
    FUZZ_CHECK(decoded->consumed == bytes.size(), std::string(what) + ": trailing bytes");
    const auto encoded = cbor::encode(decoded->item);
    FUZZ_CHECK(encoded.has_value() && *encoded == std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
               std::string(what) + ": not in preferred serialization");
    return std::move(decoded->item);
}

const cbor::Item* map_value(const cbor::Map& map, std::int64_t key) {
    for (const auto& entry : map.entries) {
        if (entry.key == cbor::integer(key)) return &entry.value;
    }
    return nullptr;
}

// The tag-107 envelope: {2: bstr(auth), 3: bstr(manifest)}; returns the decoded SUIT_Authentication.
cbor::Array check_envelope(const Bytes& envelope, const Bytes& wrapped_manifest) {
    const auto item = decode_exact(envelope, "envelope");
    const auto* tag = item.get_if<cbor::Tag>();
    FUZZ_CHECK(tag && tag->number == 107, "envelope is not tag 107");
    const auto* map = tag->content->get_if<cbor::Map>();
    FUZZ_CHECK(map && map->entries.size() == 2, "envelope is not a two-entry map");
    const auto* manifest = map_value(*map, 3);
    FUZZ_CHECK(manifest && *manifest == decode_exact(wrapped_manifest, "manifest"), "envelope key 3 is not the manifest");
    const auto* wrapper = map_value(*map, 2);
    FUZZ_CHECK(wrapper && wrapper->get_if<cbor::ByteString>(), "envelope key 2 is not a bstr");
    auto authentication = decode_exact(wrapper->get_if<cbor::ByteString>()->bytes, "authentication");
    auto* array = authentication.get_if<cbor::Array>();
    FUZZ_CHECK(array && !array->items.empty(), "authentication is not a non-empty array");
    const auto* digest_bytes = array->items[0].get_if<cbor::ByteString>();
    FUZZ_CHECK(digest_bytes, "authentication[0] is not a bstr");
    const auto hash = crypto::sha256(wrapped_manifest);
    const auto expected_digest = cbor::array({cbor::integer(-16), cbor::bytes(hash)});
    FUZZ_CHECK(decode_exact(digest_bytes->bytes, "digest") == expected_digest, "wrong SUIT_Digest");
    return std::move(*array);
}

void check_envelopes(const SuitManifest& manifest, const Bytes& wrapped_manifest) {
    const auto wrapped = decode_exact(wrapped_manifest, "manifest");
    const auto* content = wrapped.get_if<cbor::ByteString>();
    FUZZ_CHECK(content && decode_exact(content->bytes, "manifest map").get_if<cbor::Map>(),
               "the manifest is not a bstr-wrapped map");

    const auto unsigned_envelope = build_envelope(manifest, nullptr);
    FUZZ_CHECK(unsigned_envelope.has_value(), unsigned_envelope.error().to_string());
    const auto unsigned_auth = check_envelope(*unsigned_envelope, wrapped_manifest);
    FUZZ_CHECK(unsigned_auth.items.size() == 1, "unsigned wrapper holds more than the digest");

    const auto signed_envelope = build_envelope(manifest, &test_signer());
    FUZZ_CHECK(signed_envelope.has_value(), signed_envelope.error().to_string());
    const auto signed_auth = check_envelope(*signed_envelope, wrapped_manifest);
    FUZZ_CHECK(signed_auth.items.size() == 2 && signed_auth.items[0] == unsigned_auth.items[0],
               "signed wrapper is not the digest and one block");
    const auto* block = signed_auth.items[1].get_if<cbor::ByteString>();
    FUZZ_CHECK(block && block->bytes.size() == 74, "the P-256 block is not a 74-byte bstr");
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mervel;
    const std::string_view text = fuzz::as_text(data, size);

    const auto value = json::read(text);
    const auto document = json::read_document(text);
    FUZZ_CHECK(document.has_value() == value.has_value(), "json::read and json::read_document disagree on accepting");
    if (value) {
        FUZZ_CHECK(json::to_value(document->root()) == *value,
                   "the compact tree differs: " + json::write_compact(json::to_value(document->root())));
    } else {
        FUZZ_CHECK(document.error() == value.error(), "the compact reader's fault " + document.error().to_string() +
                                                          " against " + value.error().to_string());
    }
    const auto manifest = parse(text);
    if (!value) {
        FUZZ_CHECK(value.error().line >= 1 && value.error().column >= 1, value.error().to_string());
        FUZZ_CHECK(!manifest && manifest.error() == Error(value.error()),
                   "JSON fault " + value.error().to_string() + " but the reader says " + fuzz::describe(manifest));
        return 0;
    }
    fuzz::check_json_round_trip(*value);
    const auto from_value = parse_document(*value);
    FUZZ_CHECK(from_value.has_value() == manifest.has_value() &&
                   (manifest ? *from_value == *manifest : from_value.error() == manifest.error()),
               fuzz::describe(manifest) + " but the Value tree gives " + fuzz::describe(from_value));
    const auto from_compact = parse(json::write_compact(*value));
    FUZZ_CHECK(from_compact.has_value() == manifest.has_value() &&
                   (manifest ? *from_compact == *manifest : from_compact.error() == manifest.error()),
               fuzz::describe(manifest) + " but the compact rewrite gives " + fuzz::describe(from_compact));
    if (!manifest) {
        FUZZ_CHECK(manifest.error().kind() != Error::Kind::InvalidJson && manifest.error().kind() != Error::Kind::Signing,
                   manifest.error().to_string());
        return 0;
    }

    const auto encoded = try_encode_manifest(*manifest);
    FUZZ_CHECK(encoded.has_value(), "a manifest that reads does not encode: " + encoded.error().to_string());
    FUZZ_CHECK(encode_manifest(*manifest) == *encoded, "encode_manifest and try_encode_manifest differ");
    fuzz::check_envelopes(*manifest, *encoded);
    return 0;
}
