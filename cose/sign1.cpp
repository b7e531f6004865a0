// COSE_Sign1 with a detached payload: the protected header, the Sig_structure, and the tagged
// structure around the signature, each written once through the CBOR writer.
#include "cose/sign1.hpp"

#include <string_view>

#include "cbor/writer.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::cose {

// This single-entry map is encoded once by sign1. The same bytes go into both the Sig_structure
// and the output array, so a verifier that rebuilds the Sig_structure from the received bytes
// signs over exactly what was signed here.
std::vector<std::uint8_t> protected_header(std::int64_t algorithm) {
    cbor::Writer out;
    out.map(1);
    out.signed_integer(suit::cose::header_alg);
    out.signed_integer(algorithm);
    return std::move(out).take();
}

// This is a 4-array: the fixed context text, the protected bytes wrapped as a bstr, an empty
// external AAD, and the payload wrapped as a bstr.
std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> payload) {
    cbor::Writer out;
    out.array(4);
    out.text_string("Signature1");
    out.byte_string(protected_header);
    out.byte_string({});  // external_aad
    out.byte_string(payload);
    return std::move(out).take();
}

std::expected<std::vector<std::uint8_t>, crypto::Error> sign1(std::span<const std::uint8_t> payload,
                                                              const Signer& signer) {
    const auto header = protected_header(signer.algorithm());
    // The signer is called exactly once. Its error is returned before any output is written, so a
    // failed signature never yields a partial structure.
    auto signature = signer.sign(sig_structure(header, payload));
    if (!signature) return std::unexpected(std::move(signature.error()));
    cbor::Writer out;
    out.tag(suit::cose::sign1_tag);
    out.array(4);
    out.byte_string(header);
    // An empty kid gives the empty map {}. Otherwise the map has one entry, the kid label with the
    // id as a bstr.
    if (const auto kid = signer.kid(); !kid.empty()) {
        out.map(1);
        out.signed_integer(suit::cose::header_kid);
        out.byte_string(kid);
    } else {
        out.map(0);
    }
    // The null in the payload slot marks the payload as detached; verify_sign1 insists on this
    // exact byte.
    out.null();
    out.byte_string(*signature);
    return std::move(out).take();
}

}  // namespace mervel::cose
