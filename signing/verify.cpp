// COSE_Sign1 verification: the structure and headers read from the generic CBOR tree, the
// Sig_structure rebuilt from the protected bytes as received, and ECDSA checked by OpenSSL's
// EVP_DigestVerify over a key made from its parameters (group name and point) and a DER signature.
#include "signing/verify.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "signing/cbor.hpp"
#include "signing/cose.hpp"
#include "signing/openssl.hpp"

namespace mervel::signing {
namespace {

using Outcome = Sign1Check::Outcome;

// Every reason of this module.
namespace reason {
std::string decode(const cbor::DecodeError& e) { return "failed to decode COSE_Sign1: " + e.to_string(); }
// For example, a 100-byte message whose item takes 98 bytes gives "2 bytes follow the COSE_Sign1".
std::string trailing(std::size_t count, std::string_view what) {
    return std::to_string(count) + " bytes follow the " + std::string(what);
}
std::string wrong_tag(std::uint64_t tag) { return "COSE_Sign1 has tag " + std::to_string(tag) + ", expected 18"; }
constexpr const char* not_four = "COSE_Sign1 is not an array of 4 items";
constexpr const char* protected_not_bstr = "protected header is not a bstr";
std::string decode_protected(const cbor::DecodeError& e) {
    return "failed to decode protected header: " + e.to_string();
}
constexpr const char* protected_not_map = "protected header is not a map";
constexpr const char* unprotected_not_map = "unprotected header is not a map";
std::string repeated_label(std::string_view label) {
    return "header label " + std::string(label) + " appears more than once";
}
constexpr const char* attached = "payload is not detached (nil)";
constexpr const char* signature_not_bstr = "signature is not a bstr";
constexpr const char* no_algorithm = "no algorithm in the protected header";
std::string unsupported(std::string_view algorithm) {
    return "algorithm " + std::string(algorithm) + " is not supported";
}
constexpr const char* critical = "critical header parameters are not supported";
std::string signature_length(std::size_t length, std::string_view algorithm, std::size_t wanted) {
    return "signature is " + std::to_string(length) + " bytes, " + std::string(algorithm) + " needs " +
           std::to_string(wanted);
}
std::string no_key(Curve curve) { return std::string("no ") + curve_name(curve) + " public key given"; }
std::string mismatch(Curve curve) {
    return std::string("signature does not verify with any given ") + curve_name(curve) + " key";
}
}  // namespace reason

// Header labels alg and crit, looked up as integer keys.
constexpr std::uint64_t tag_cose_sign1 = 18;
constexpr std::int64_t label_alg = 1;
constexpr std::int64_t label_crit = 2;

struct Algorithm {
    std::int64_t value;
    const char* name;
    Curve curve;
};
// Supported algorithm values, each with its reported name and the curve that decides key choice,
// signature length and hash. The ESP variants are checked in the same way as the ES ones.
constexpr Algorithm algorithms[] = {
    {-7, "ES256", Curve::P256},
    {-9, "ESP256", Curve::P256},
    {-35, "ES384", Curve::P384},
    {-51, "ESP384", Curve::P384},
};

// Failed marks a malformed message or a signature that does not verify. Unverified marks a message
// that cannot be checked here: an unknown algorithm, critical headers, or no key of the needed
// curve.
Sign1Check failed(std::string why, std::string algorithm = {}) {
    return {Outcome::Failed, std::move(algorithm), std::move(why), std::nullopt};
}
Sign1Check unverified(std::string why, std::string algorithm = {}) {
    return {Outcome::Unverified, std::move(algorithm), std::move(why), std::nullopt};
}

// A header label or algorithm value in diagnostic form: integers in decimal, text quoted, "?" else.
std::string shown(const cbor::Item& item) {
    // Only integers that fit in 64 bits are shown. A negative value n is held as low = -1 - n, so
    // low 6 is shown as -7; the bound of 2^63 keeps the cast to int64 from overflowing, and larger
    // magnitudes fall through to "?".
    if (const auto* integer = item.get_if<cbor::Integer>(); integer && integer->high == 0) {
        if (!integer->negative) return std::to_string(integer->low);
        if (integer->low < (std::uint64_t{1} << 63)) return std::to_string(-1 - static_cast<std::int64_t>(integer->low));
    }
    if (const auto* text = item.get_if<cbor::TextString>()) return "\"" + text->text + "\"";
    return "?";
}

bool is_integer(const cbor::Item& item, std::int64_t value) { return item == cbor::integer(value); }

// Moves `pos` past the head of the data item there (well-formed input).
void skip_head(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    // The low 5 bits are the additional information; values 24 to 27 mean that 1, 2, 4 or 8 bytes
    // follow, so 0x98 skips one. Any other value adds no bytes.
    const unsigned info = bytes[pos++] & 0x1f;
    if (info >= 24 && info <= 27) pos += std::size_t{1} << (info - 24);
}

// The first byte of the payload item of a well-formed COSE_Sign1 of 4 items, tagged or not. The
// generic decoder reads undefined (f7) as null; nil must be f6 itself.
std::uint8_t payload_byte(std::span<const std::uint8_t> message) {
    std::size_t pos = 0;
    // Major type 6 is a tag; only one tag head is skipped, matching verify_sign1, which unwraps a
    // single tag.
    if (message[0] >> 5 == 6) skip_head(message, pos);
    skip_head(message, pos);  // the array
    // The protected bstr and the unprotected map are skipped by decoding each one. The result is
    // used without a check, so this must only run after verify_sign1 has decoded the whole
    // message.
    for (int i = 0; i < 2; ++i) pos += cbor::decode_first(message.subspan(pos))->consumed;
    return message[pos];
}

// Bytewise order of two encodings, shorter first on a common prefix. (std::vector's operator< says
// the same, but g++ 14 at -O3 warns about the memcmp bound it inlines; this states the bound.)
bool bytewise_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The memcmp is only reached when the common length is nonzero.
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    }
    return a.size() < b.size();
}

// The first label that appears twice across both header maps (RFC 9052 §3), if any.
std::optional<std::string> repeated(const cbor::Map& protected_map, const cbor::Map& unprotected_map) {
    // Labels are compared by their CBOR encodings, so 1 and "1" are different labels; a key that
    // fails to encode is left out of the check.
    std::vector<std::pair<std::vector<std::uint8_t>, const cbor::Item*>> labels;
    for (const cbor::Map* map : {&protected_map, &unprotected_map}) {
        for (const cbor::MapEntry& entry : map->entries) {
            auto encoded = cbor::encode(entry.key);
            if (encoded) labels.emplace_back(std::move(*encoded), &entry.key);
        }
    }
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return bytewise_less(a.first, b.first); });
    auto twice = std::adjacent_find(labels.begin(), labels.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; });
    if (twice == labels.end()) return std::nullopt;
    // After sorting, "first" means the duplicate with the bytewise smallest encoding, not the
    // first one in message order.
    return shown(*twice->second);
}

// The value of the first entry whose key equals the integer label, or nullptr when there is none.
const cbor::Item* find(const cbor::Map& map, std::int64_t label) {
    for (const cbor::MapEntry& entry : map.entries)
        if (is_integer(entry.key, label)) return &entry.value;
    return nullptr;
}

// An EVP_PKEY holding the public point, made from its parameters.
detail::EvpPkey make_key(const PublicKey& key) {
    // The key is built from the group name and the uncompressed point; from_point has already
    // checked that point, so a failure here is an internal fault.
    detail::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    const std::span<const std::uint8_t> point = key.point();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(key.curve())), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1)
        detail::internal_fault("making a key from a checked EC point failed");
    return detail::EvpPkey(made);
}

// r || s as the DER ECDSA-Sig-Value that EVP_DigestVerify reads.
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> signature) {
    // verify_ecdsa has already checked the length, so half is 32 or 48 and r and s are read as
    // big-endian halves.
    const std::size_t half = signature.size() / 2;
    detail::EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // r and s stay owned here until ECDSA_SIG_set0 succeeds, so both are freed on the failure
    // path; BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        detail::internal_fault("ECDSA signature allocation failed");
    }
    // The first call only measures the DER length; the second writes it and advances out.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) detail::internal_fault("ECDSA signature encoding failed");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    std::uint8_t* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != length) detail::internal_fault("ECDSA signature encoding failed");
    return der;
}

}  // namespace

bool verify_ecdsa(const PublicKey& key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
    const std::size_t size = key.curve() == Curve::P256 ? 32 : 48;
    // A signature of the wrong length returns false before any OpenSSL object is made.
    if (signature.size() != 2 * size) return false;
    const auto pkey = make_key(key);
    const auto der = der_signature(signature);
    detail::EvpMdCtx ctx(EVP_MD_CTX_new());
    // The hash follows the key's curve (SHA-256 for P-256, SHA-384 for P-384), not the algorithm
    // name, so ES256 and ESP256 are checked alike.
    const EVP_MD* md = key.curve() == Curve::P256 ? EVP_sha256() : EVP_sha384();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1)
        detail::internal_fault("ECDSA verification setup failed");
    const bool ok = EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    if (!ok) detail::take_openssl_error();  // a mismatch queues an error; leave the queue empty
    return ok;
}

Sign1Check verify_sign1(std::span<const std::uint8_t> message, std::span<const std::uint8_t> payload,
                        std::span<const PublicKey> keys) {
    auto decoded = cbor::decode_first(message);
    if (!decoded) return failed(reason::decode(decoded.error()));
    // Unlike the envelope code, trailing bytes after the message are a failure here.
    if (decoded->consumed != message.size()) return failed(reason::trailing(message.size() - decoded->consumed, "COSE_Sign1"));
    const cbor::Item* item = &decoded->item;
    // The tag is optional, but if present it must be 18, and only one level is unwrapped.
    if (const auto* tag = item->get_if<cbor::Tag>()) {
        if (tag->number != tag_cose_sign1) return failed(reason::wrong_tag(tag->number));
        item = tag->content.get();
    }
    const auto* array = item->get_if<cbor::Array>();
    if (array == nullptr || array->items.size() != 4) return failed(reason::not_four);

    const auto* protected_bytes = array->items[0].get_if<cbor::ByteString>();
    if (protected_bytes == nullptr) return failed(reason::protected_not_bstr);
    cbor::Map protected_map;  // an empty protected header is the empty bstr (RFC 9052 §3)
    if (!protected_bytes->bytes.empty()) {
        auto header = cbor::decode_first(protected_bytes->bytes);
        if (!header) return failed(reason::decode_protected(header.error()));
        // Bytes after the protected map are a failure, counted in the same way as for the whole
        // message.
        if (header->consumed != protected_bytes->bytes.size())
            return failed(reason::trailing(protected_bytes->bytes.size() - header->consumed, "protected header"));
        auto* map = header->item.get_if<cbor::Map>();
        if (map == nullptr) return failed(reason::protected_not_map);
        protected_map = std::move(*map);
    }
    const auto* unprotected_map = array->items[1].get_if<cbor::Map>();
    if (unprotected_map == nullptr) return failed(reason::unprotected_not_map);
    // Duplicate labels across both header maps are rejected before either map is searched for alg
    // or crit.
    if (auto label = repeated(protected_map, *unprotected_map)) return failed(reason::repeated_label(*label));
    // Both the tree and the raw byte are checked, because the decoder also reads undefined (f7) as
    // null.
    if (array->items[2].get_if<cbor::Null>() == nullptr || payload_byte(message) != 0xf6)
        return failed(reason::attached);
    const auto* signature = array->items[3].get_if<cbor::ByteString>();
    if (signature == nullptr) return failed(reason::signature_not_bstr);

    // alg is read only from the protected header. An alg present only in the unprotected map gives
    // no_algorithm, and one present in both maps has already failed as a repeated label.
    const cbor::Item* alg = find(protected_map, label_alg);
    if (alg == nullptr) return failed(reason::no_algorithm);
    const Algorithm* algorithm = nullptr;
    // The table values are distinct, so at most one entry matches even without a break.
    for (const Algorithm& known : algorithms)
        if (is_integer(*alg, known.value)) algorithm = &known;
    // The shown value also serves as the algorithm name, so an alg of -8 gives "algorithm -8 is
    // not supported" with name "-8".
    if (algorithm == nullptr) return unverified(reason::unsupported(shown(*alg)), shown(*alg));
    const std::string name = algorithm->name;
    // A crit label in either header makes the message Unverified rather than Failed.
    if (find(protected_map, label_crit) != nullptr || find(*unprotected_map, label_crit) != nullptr)
        return unverified(reason::critical, name);

    // Two coordinates per signature: 2 × 32 for P-256 and 2 × 48 for P-384.
    const std::size_t wanted = algorithm->curve == Curve::P256 ? 64 : 96;
    if (signature->bytes.size() != wanted)
        return failed(reason::signature_length(signature->bytes.size(), name, wanted), name);

    // The Sig_structure uses the protected bytes exactly as received, not a re-encoding of the
    // decoded map, together with the caller's detached payload.
    const auto to_be_signed = sig_structure(protected_bytes->bytes, payload);
    bool any_key = false;
    // Keys of the other curve are skipped; the index of the first key that verifies is returned
    // with Verified.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].curve() != algorithm->curve) continue;
        any_key = true;
        if (verify_ecdsa(keys[i], to_be_signed, signature->bytes)) return {Outcome::Verified, name, {}, i};
    }
    // When no key of the needed curve was given the result is Unverified; when such keys were
    // given but none verified, it is Failed.
    if (!any_key) return unverified(reason::no_key(algorithm->curve), name);
    return failed(reason::mismatch(algorithm->curve), name);
}

}  // namespace mervel::signing
