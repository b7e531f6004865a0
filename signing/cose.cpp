// COSE_Sign1 with a detached payload (RFC 9052 §4.2, §4.4; ES256/ES384 of RFC 9053 §2.1): the
// Sig_structure, and the bstr-wrapped tag-18 block around r || s.
#include "signing/cose.hpp"

#include <string>

#include "signing/cbor.hpp"
#include "signing/openssl.hpp"

namespace mervel::signing {
namespace {

// COSE algorithm values (RFC 9053 §2.1).
constexpr std::int64_t alg_es256 = -7;
constexpr std::int64_t alg_es384 = -35;
constexpr std::int64_t header_alg = 1;
constexpr std::uint64_t tag_cose_sign1 = 18;

namespace message {
std::string protected_header(const cbor::EncodeError& e) {
    return "failed to encode protected header: " + e.to_string();
}
std::string cose_sign1(const cbor::EncodeError& e) { return "failed to encode COSE_Sign1: " + e.to_string(); }
std::string wrap(const cbor::EncodeError& e) { return "failed to bstr-wrap COSE_Sign1: " + e.to_string(); }
}  // namespace message

}  // namespace

std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> payload) {
    std::vector<cbor::Item> items;
    items.push_back(cbor::text("Signature1"));
    items.push_back(cbor::bytes(protected_header));
    items.push_back(cbor::bytes({}));  // external_aad
    items.push_back(cbor::bytes(payload));
    auto encoded = cbor::encode(cbor::array(std::move(items)));
    if (!encoded) detail::internal_fault("encoding a hand-built Sig_structure Value cannot fail");
    return std::move(*encoded);
}

std::expected<std::vector<std::uint8_t>, Error> sign_digest(std::span<const std::uint8_t> digest,
                                                             const Signer& signer) {
    // 1. The protected header {1: alg}, encoded once and used twice.
    const std::int64_t alg = signer.kind() == Curve::P256 ? alg_es256 : alg_es384;
    std::vector<cbor::MapEntry> header;
    header.push_back({cbor::integer(header_alg), cbor::integer(alg)});
    auto protected_header = cbor::encode(cbor::map(std::move(header)));
    if (!protected_header)
        return std::unexpected(Error::invalid_envelope(message::protected_header(protected_header.error())));

    // 2, 3. The Sig_structure, signed.
    const auto signature = signer.sign(sig_structure(*protected_header, digest));

    // 4. [protected, {}, null, signature] under tag 18.
    std::vector<cbor::Item> items;
    items.push_back(cbor::bytes(*protected_header));
    items.push_back(cbor::map({}));
    items.push_back(cbor::null());
    items.push_back(cbor::bytes(signature));
    auto cose = cbor::encode(cbor::tag(tag_cose_sign1, cbor::array(std::move(items))));
    if (!cose) return std::unexpected(Error::invalid_envelope(message::cose_sign1(cose.error())));

    // 5. The block: a byte string holding that encoding.
    auto block = cbor::encode(cbor::bytes(*cose));
    if (!block) return std::unexpected(Error::invalid_envelope(message::wrap(block.error())));
    return std::move(*block);
}

}  // namespace mervel::signing
