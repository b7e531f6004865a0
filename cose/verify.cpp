// COSE_Sign1 verification: the structure and headers read from the generic CBOR tree, the
// Sig_structure rebuilt from the protected bytes as received, and the ECDSA signature checked by the
// crypto library.
#include "cose/verify.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/head.hpp"
#include "cbor/encode.hpp"
#include "cose/sign1.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::cose {
namespace {

using crypto::Curve;
using crypto::curve_name;

using Outcome = Sign1Check::Outcome;

// Every reason of this module.
namespace reason {
std::string decode(const cbor::DecodeError& e) { return "failed to decode COSE_Sign1: " + e.to_string(); }
// `count` is the number of leftover bytes: a 10-byte message whose item ends after 8 gives "2
// bytes follow the COSE_Sign1".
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

// The item is compared with an integer item built from `value`, so only integer labels match; a
// text label never equals an integer one.
bool is_integer(const cbor::Item& item, std::int64_t value) { return item == cbor::integer(value); }

// An ECDSA algorithm verified here: its vocabulary entry and curve.
struct Algorithm {
    // This points into the static table suit::cose_algorithms, so it is never owned or freed here.
    const suit::CoseAlgorithm* entry = nullptr;
    Curve curve = Curve::P256;
};

// Only table entries with a nonzero ecdsa_size count as ECDSA. A size of 32 selects P-256 and any
// other nonzero size selects P-384.
std::optional<Algorithm> ecdsa_algorithm(const cbor::Item& label) {
    for (const suit::CoseAlgorithm& known : suit::cose_algorithms) {
        if (known.ecdsa_size != 0 && is_integer(label, known.value))
            return Algorithm{&known, known.ecdsa_size == 32 ? Curve::P256 : Curve::P384};
    }
    return std::nullopt;
}

// Failed means the message is malformed or the signature is wrong. Unverified, from the next
// helper, means it could not be checked here. Neither carries a key index.
Sign1Check failed(std::string why, std::string algorithm = {}) {
    return {Outcome::Failed, std::move(algorithm), std::move(why), std::nullopt};
}
Sign1Check unverified(std::string why, std::string algorithm = {}) {
    return {Outcome::Unverified, std::move(algorithm), std::move(why), std::nullopt};
}

// A header label or algorithm value in diagnostic form: integers in decimal, text quoted, "?" else.
std::string shown(const cbor::Item& item) {
    // A negative integer is held as its magnitude minus one, so low 6 is shown as "-7". A nonzero
    // high part, or a negative low of 2^63 or more, does not fit int64 and falls through to "?".
    if (const auto* integer = item.get_if<cbor::Integer>(); integer && integer->high == 0) {
        if (!integer->negative) return std::to_string(integer->low);
        if (integer->low < (std::uint64_t{1} << 63)) return std::to_string(-1 - static_cast<std::int64_t>(integer->low));
    }
    if (const auto* text = item.get_if<cbor::TextString>()) return "\"" + text->text + "\"";
    return "?";
}


// Moves `pos` past the head of the data item there (well-formed input).
void skip_head(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    cbor::Head head;
    (void)cbor::read_head(bytes, pos, head);
}

// The first byte of the payload item of a well-formed COSE_Sign1 of 4 items, tagged or not. The
// generic decoder reads undefined (f7) as null; nil must be f6 itself.
std::uint8_t payload_byte(std::span<const std::uint8_t> message) {
    std::size_t pos = 0;
    // Major type 6 (top three bits 110) is a tag; skipping its head leaves pos on the array's
    // head.
    if (message[0] >> 5 == 6) skip_head(message, pos);
    skip_head(message, pos);  // the array
    // Each pass skips one whole item, first the protected bstr and then the unprotected map, by
    // its consumed length. The dereference relies on the message having decoded earlier.
    for (int i = 0; i < 2; ++i) pos += cbor::decode_first(message.subspan(pos))->consumed;
    return message[pos];
}

// Bytewise order of two encodings, shorter first on a common prefix. (std::vector's operator< says
// the same, but g++ 14 at -O3 warns about the memcmp bound it inlines; this states the bound.)
bool bytewise_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // With equal prefixes the shorter encoding comes first: {0x01} sorts before {0x01, 0x00}.
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    }
    return a.size() < b.size();
}

// The first label that appears twice across both header maps (RFC 9052 §3), if any.
std::optional<std::string> repeated(const cbor::Map& protected_map, const cbor::Map& unprotected_map) {
    std::vector<std::pair<std::vector<std::uint8_t>, const cbor::Item*>> labels;
    for (const cbor::Map* map : {&protected_map, &unprotected_map}) {
        for (const cbor::MapEntry& entry : map->entries) {
            // Labels are compared by their encodings, so integer 1 and text "1" count as
            // different. An entry whose key fails to encode is skipped.
            auto encoded = cbor::encode(entry.key);
            if (encoded) labels.emplace_back(std::move(*encoded), &entry.key);
        }
    }
    // Sorting puts equal encodings next to each other, so adjacent_find finds duplicates in one
    // pass. The label reported is the smallest in byte order, not the first in map order.
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return bytewise_less(a.first, b.first); });
    auto twice = std::adjacent_find(labels.begin(), labels.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; });
    if (twice == labels.end()) return std::nullopt;
    return shown(*twice->second);
}

const cbor::Item* find(const cbor::Map& map, std::int64_t label) {
    // The first matching entry wins. verify_sign1 rejects repeated labels before it calls this, so
    // no later duplicate can be missed.
    for (const cbor::MapEntry& entry : map.entries)
        if (is_integer(entry.key, label)) return &entry.value;
    return nullptr;
}

}  // namespace

Sign1Check verify_sign1(std::span<const std::uint8_t> message, std::span<const std::uint8_t> payload,
                        std::span<const crypto::PublicKey> keys) {
    auto decoded = cbor::decode_first(message);
    if (!decoded) return failed(reason::decode(decoded.error()));
    // The whole message must be exactly one item; any trailing byte fails.
    if (decoded->consumed != message.size()) return failed(reason::trailing(message.size() - decoded->consumed, "COSE_Sign1"));
    const cbor::Item* item = &decoded->item;
    // The tag is optional, and an untagged array is accepted. Any other tag number fails.
    if (const auto* tag = item->get_if<cbor::Tag>()) {
        if (tag->number != suit::cose::sign1_tag) return failed(reason::wrong_tag(tag->number));
        item = tag->content.get();
    }
    const auto* array = item->get_if<cbor::Array>();
    if (array == nullptr || array->items.size() != 4) return failed(reason::not_four);

    const auto* protected_bytes = array->items[0].get_if<cbor::ByteString>();
    if (protected_bytes == nullptr) return failed(reason::protected_not_bstr);
    cbor::Map protected_map;  // an empty protected header is the empty bstr (RFC 9052 §3)
    // A non-empty protected bstr must hold exactly one map with nothing after it.
    if (!protected_bytes->bytes.empty()) {
        auto header = cbor::decode_first(protected_bytes->bytes);
        if (!header) return failed(reason::decode_protected(header.error()));
        if (header->consumed != protected_bytes->bytes.size())
            return failed(reason::trailing(protected_bytes->bytes.size() - header->consumed, "protected header"));
        auto* map = header->item.get_if<cbor::Map>();
        if (map == nullptr) return failed(reason::protected_not_map);
        protected_map = std::move(*map);
    }
    const auto* unprotected_map = array->items[1].get_if<cbor::Map>();
    if (unprotected_map == nullptr) return failed(reason::unprotected_not_map);
    // Duplicates across both headers are rejected before any lookup, so a label such as alg has
    // exactly one meaning.
    if (auto label = repeated(protected_map, *unprotected_map)) return failed(reason::repeated_label(*label));
    // Two checks are needed. The tree must show null, and the raw byte must be f6, because the
    // decoder also reads undefined as null.
    if (array->items[2].get_if<cbor::Null>() == nullptr || payload_byte(message) != 0xf6)
        return failed(reason::attached);
    const auto* signature = array->items[3].get_if<cbor::ByteString>();
    if (signature == nullptr) return failed(reason::signature_not_bstr);

    // The algorithm is read only from the protected header; an alg in the unprotected map is
    // ignored.
    const cbor::Item* alg = find(protected_map, suit::cose::header_alg);
    if (alg == nullptr) return failed(reason::no_algorithm);
    const auto algorithm = ecdsa_algorithm(*alg);
    // An unknown algorithm is Unverified, not Failed, and its shown form stands in for the name; a
    // text label appears quoted.
    if (!algorithm) return unverified(reason::unsupported(shown(*alg)), shown(*alg));
    const std::string name = algorithm->entry->name;
    // A crit label in either header makes the result Unverified, since no critical parameter is
    // handled here.
    if (find(protected_map, suit::cose::header_crit) != nullptr || find(*unprotected_map, suit::cose::header_crit) != nullptr)
        return unverified(reason::critical, name);

    // Only raw r || s is accepted, for example 2 × 32 = 64 bytes for an entry of size 32. Unlike
    // ExternalSignature, this path does not accept DER.
    const std::size_t wanted = 2 * algorithm->entry->ecdsa_size;
    if (signature->bytes.size() != wanted)
        return failed(reason::signature_length(signature->bytes.size(), name, wanted), name);

    // The Sig_structure is built from the protected bytes as received, not from the decoded map,
    // so a different valid encoding of the same header still verifies.
    const auto to_be_signed = sig_structure(protected_bytes->bytes, payload);
    bool any_key = false;
    // Keys on the other curve are skipped. The index of the first key that verifies is returned.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].curve() != algorithm->curve) continue;
        any_key = true;
        if (crypto::verify_ecdsa(keys[i], to_be_signed, signature->bytes)) return {Outcome::Verified, name, {}, i};
    }
    // If no key is on the curve, the result is Unverified. If at least one was tried and none
    // verified, the result is Failed.
    if (!any_key) return unverified(reason::no_key(algorithm->curve), name);
    return failed(reason::mismatch(algorithm->curve), name);
}

}  // namespace mervel::cose
