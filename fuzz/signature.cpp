// Fuzz target: the DER ECDSA signature reader and the attach path (bytes to be signed, a signature
// made elsewhere checked and added). The first input byte picks the algorithm (ES256, ESP256, ES384,
// ESP384); the second, when present, how many of the following bytes are the signature; the rest is
// the envelope. Properties:
//  - the DER reader accepts exactly the strict DER OpenSSL reads and writes back unchanged, with r
//    and s in [1, 2^(8·size) - 1]; what it accepts, OpenSSL reads to the same r || s;
//  - attaching the signature never succeeds unless it verifies over the bytes to be signed;
//  - to_be_signed fails exactly when the envelope cannot be signed, and then attach fails with the
//    same error for a good signature; otherwise the fixed key's deterministic signature over those
//    bytes, attached as DER and as r || s, gives byte for byte what sign_envelope gives.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "cose/external.hpp"
#include "cose/signer.hpp"
#include "crypto/public_key.hpp"
#include "crypto/signature.hpp"
#include "envelope/envelope.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Keys {
    cose::KeySigner signer;
    crypto::PublicKey public_key;
};

const Keys& keys() {
    static const Keys loaded = [] {
        auto signer = cose::KeySigner::from_pem(test_key_pem, crypto::Curve::P256);
        FUZZ_CHECK(signer.has_value(), signer.error().to_string());
        auto point = signer->key().public_point();
        auto key = crypto::PublicKey::from_point(crypto::Curve::P256, point);
        FUZZ_CHECK(key.has_value(), key.error().to_string());
        return Keys{std::move(*signer), std::move(*key)};
    }();
    return loaded;
}

// OpenSSL's reading of `der` as r || s when it reads all of it and writes it back unchanged.
std::optional<Bytes> openssl_strict(std::span<const std::uint8_t> der, std::size_t size) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr) return std::nullopt;
    std::optional<Bytes> out;
    unsigned char* again = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &again);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    const BIGNUM* s = ECDSA_SIG_get0_s(sig);
    const bool in_range = !BN_is_zero(r) && !BN_is_zero(s) && !BN_is_negative(r) && !BN_is_negative(s) &&
                          static_cast<std::size_t>(BN_num_bytes(r)) <= size &&
                          static_cast<std::size_t>(BN_num_bytes(s)) <= size;
    if (p == der.data() + der.size() && length == static_cast<int>(der.size()) &&
        std::equal(der.begin(), der.end(), again) && in_range) {
        out.emplace(2 * size);
        BN_bn2binpad(r, out->data(), static_cast<int>(size));
        BN_bn2binpad(s, out->data() + size, static_cast<int>(size));
    }
    OPENSSL_free(again);
    ECDSA_SIG_free(sig);
    return out;
}

Bytes openssl_der(std::span<const std::uint8_t> raw) {
    const std::size_t size = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(size), nullptr),
                   BN_bin2bn(raw.data() + size, static_cast<int>(size), nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

void check(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    static constexpr std::int64_t algorithms[] = {suit::cose::es256, suit::cose::esp256, suit::cose::es384,
                                                  suit::cose::esp384};
    const std::int64_t algorithm = algorithms[input[0] & 3];
    const auto curve = *cose::algorithm_curve(algorithm);
    const std::size_t size = crypto::curve_size(curve);
    input = input.subspan(1);
    std::size_t split = input.empty() ? 0 : std::min<std::size_t>(input[0], input.size() - 1);
    if (!input.empty()) input = input.subspan(1);
    const auto signature = input.first(split);
    const auto envelope = input.subspan(split);

    // The DER reader against OpenSSL.
    const auto ours = crypto::ecdsa_signature_from_der(curve, signature);
    const auto theirs = openssl_strict(signature, size);
    FUZZ_CHECK(ours.has_value() == theirs.has_value(), "the DER reader and OpenSSL disagree on acceptance");
    if (ours) FUZZ_CHECK(*ours == *theirs, "the DER reader and OpenSSL read different values");

    // Attach with the input's signature: only a verifying one is attached (P-256 key only).
    const auto tbs = to_be_signed(envelope, algorithm);
    if (curve == crypto::Curve::P256) {
        auto external = cose::ExternalSignature::make(algorithm, keys().public_key, Bytes(signature.begin(), signature.end()));
        FUZZ_CHECK(external.has_value(), external.error().to_string());
        auto attached = sign_envelope(envelope, *external);
        if (attached) {
            FUZZ_CHECK(tbs.has_value(), "attached to an envelope that has no bytes to be signed");
            bool verifies = false;
            for (const auto& reading : crypto::ecdsa_signature_readings(curve, signature))
                verifies = verifies || crypto::verify_ecdsa(keys().public_key, *tbs, reading);
            FUZZ_CHECK(verifies, "attached a signature that does not verify");
        }
    }

    // A good signature over the bytes to be signed gives what signing in one step gives.
    if (curve != crypto::Curve::P256) return;
    const cose::ConfiguredSigner one_step(keys().signer, {}, algorithm == suit::cose::esp256);
    const auto direct = sign_envelope(envelope, one_step);
    FUZZ_CHECK(tbs.has_value() == direct.has_value(), "to_be_signed and sign_envelope disagree on the envelope");
    if (!tbs) {
        FUZZ_CHECK(tbs.error() == direct.error(), "to_be_signed and sign_envelope fail differently");
        return;
    }
    const Bytes raw = keys().signer.sign(*tbs).value();
    for (const Bytes& given : {raw, openssl_der(raw)}) {
        auto external = cose::ExternalSignature::make(algorithm, keys().public_key, given);
        auto attached = sign_envelope(envelope, *external);
        FUZZ_CHECK(attached.has_value(), attached.error().to_string());
        FUZZ_CHECK(*attached == *direct, "attach and sign_envelope give different envelopes");
    }
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mervel::fuzz::check({data, size});
    return 0;
}
