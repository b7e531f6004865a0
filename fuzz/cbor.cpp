// Fuzz target: the generic CBOR codec and the envelope editing around it,
// on arbitrary bytes. Properties:
//  - a decoding failure names a place inside the input;
//  - a decoded item re-encodes, decodes back to an equal tree using exactly the re-encoded bytes,
//    and encodes again to the same bytes (the encoding of a decoded tree is stable);
//  - sign_envelope with a fixed key either fails with an "invalid envelope" error or returns an
//    envelope from which the same digest is extracted, whose wrapper holds one more element than
//    before, and which signing the input again reproduces byte for byte;
//  - the four editing steps on the input never fail other than with "invalid envelope".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/support.hpp"
#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "envelope/envelope.hpp"
#include "crypto/keys.hpp"

namespace mervel::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

const cose::KeySigner& test_signer() {
    static const cose::KeySigner signer = [] {
        auto loaded = cose::KeySigner::from_pem(test_key_pem, crypto::Curve::P256);
        FUZZ_CHECK(loaded.has_value(), loaded.error().to_string());
        return std::move(*loaded);
    }();
    return signer;
}

void check_codec(std::span<const std::uint8_t> input) {
    const auto decoded = cbor::decode_first(input);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().offset <= input.size() && !decoded.error().description.empty(),
                   decoded.error().to_string());
        return;
    }
    FUZZ_CHECK(decoded->consumed > 0 && decoded->consumed <= input.size(), "consumed out of range");
    const auto encoded = cbor::encode(decoded->item);
    FUZZ_CHECK(encoded.has_value(), "a decoded tree does not encode: " + encoded.error().to_string());
    const auto again = cbor::decode_first(*encoded);
    FUZZ_CHECK(again.has_value(), "the re-encoding does not decode: " + again.error().to_string());
    FUZZ_CHECK(again->consumed == encoded->size(), "the re-encoding is not one item");
    FUZZ_CHECK(again->item == decoded->item, "decode(encode(x)) != x");
    const auto encoded_again = cbor::encode(again->item);
    FUZZ_CHECK(encoded_again.has_value() && *encoded_again == *encoded, "encode(decode(encode(x))) != encode(x)");
}

std::size_t wrapper_length(const Bytes& authentication) {
    const auto decoded = cbor::decode_first(authentication);
    FUZZ_CHECK(decoded.has_value(), decoded.error().to_string());
    const auto* array = decoded->item.get_if<cbor::Array>();
    FUZZ_CHECK(array != nullptr, "the wrapper is not an array");
    return array->items.size();
}

void check_invalid_envelope(const crypto::Error& error) {
    FUZZ_CHECK(error.kind() == crypto::Error::Kind::InvalidEnvelope, error.to_string());
}

void check_signing(std::span<const std::uint8_t> input) {
    const auto extracted = mervel::extract_authentication(input);
    if (!extracted) check_invalid_envelope(extracted.error());
    const auto digest = extracted ? mervel::digest_from_authentication(*extracted)
                                  : std::expected<Bytes, crypto::Error>(std::unexpected(extracted.error()));
    if (!digest) check_invalid_envelope(digest.error());
    // The input as a wrapper and as a block of its own; the input as the new wrapper content.
    if (const auto appended = mervel::append_authentication_block(input, input); !appended) {
        check_invalid_envelope(appended.error());
    }
    if (const auto replaced = mervel::replace_authentication(input, input); !replaced) {
        check_invalid_envelope(replaced.error());
    } else {
        const auto back = mervel::extract_authentication(*replaced);
        FUZZ_CHECK(back.has_value() && *back == Bytes(input.begin(), input.end()),
                   "replace_authentication then extract_authentication loses the content");
    }

    const auto signed_envelope = mervel::sign_envelope(input, test_signer());
    if (!signed_envelope) {
        check_invalid_envelope(signed_envelope.error());
        FUZZ_CHECK(!digest, "sign_envelope fails although a digest was found: " + signed_envelope.error().to_string());
        return;
    }
    FUZZ_CHECK(digest.has_value(), "sign_envelope succeeds although no digest was found");
    const auto signed_authentication = mervel::extract_authentication(*signed_envelope);
    FUZZ_CHECK(signed_authentication.has_value(), signed_authentication.error().to_string());
    const auto signed_digest = mervel::digest_from_authentication(*signed_authentication);
    FUZZ_CHECK(signed_digest.has_value() && *signed_digest == *digest, "signing changed the digest");
    FUZZ_CHECK(wrapper_length(*signed_authentication) == wrapper_length(*extracted) + 1,
               "signing did not append exactly one block");
    const auto again = mervel::sign_envelope(input, test_signer());
    FUZZ_CHECK(again.has_value() && *again == *signed_envelope, "signing is not deterministic");
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    mervel::fuzz::check_codec(input);
    mervel::fuzz::check_signing(input);
    return 0;
}
