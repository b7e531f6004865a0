// Envelope verification over generic CBOR trees, with one walk over the raw envelope map to find
// the exact bytes of the manifest entry, since the digest covers those bytes as they stand.
#include "inspect/verify.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/head.hpp"
#include "cbor/encode.hpp"
#include "crypto/sha2.hpp"
#include "suit/vocabulary.hpp"
#include "cose/verify.hpp"

namespace mervel::inspect {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every reason of this module.
namespace reason {
std::string decode(std::string_view what, const cbor::DecodeError& e) {
    return "failed to decode " + std::string(what) + ": " + e.to_string();
}
std::string trailing(std::size_t count, std::string_view what) {
    return std::to_string(count) + " bytes follow " + std::string(what);
}
std::string wrong_tag(std::uint64_t tag) {
    return "envelope has tag " + std::to_string(tag) + ", expected 107 or none";
}
constexpr const char* not_a_map = "envelope is not a map";
constexpr const char* repeated_key = "the envelope map has a key more than once";
constexpr const char* unusual_key = "the envelope map has a key not in preferred serialization";
constexpr const char* missing_manifest = "missing suit-manifest (key 3)";
constexpr const char* manifest_not_bstr = "suit-manifest (key 3) is not a bstr";
constexpr const char* digest_shape = "SUIT_Digest is not an array of an algorithm and a bstr";
std::string digest_algorithm(const cbor::Item& item);
std::string digest_length(std::size_t length, std::string_view algorithm, std::size_t wanted) {
    return "digest is " + std::to_string(length) + " bytes, " + std::string(algorithm) + " needs " +
           std::to_string(wanted);
}
constexpr const char* digest_mismatch = "digest does not match the manifest";
constexpr const char* block_not_bstr = "authentication block is not a bstr";
std::string not_verified(std::string_view structure) { return std::string(structure) + " is not verified"; }
constexpr const char* not_cose = "not a tagged COSE_Sign1, COSE_Sign, COSE_Mac0 or COSE_Mac";
}  // namespace reason

// The COSE structures of an authentication block (RFC 9052 §2), by tag.
constexpr std::uint64_t block_structures[] = {suit::cose::sign1_tag, suit::cose::sign_tag, suit::cose::mac0_tag,
                                              suit::cose::mac_tag};

std::string reason::digest_algorithm(const cbor::Item& item) {
    // "?" stands for anything that is not an integer fitting in std::int64_t, such as a bignum or
    // a text string.
    std::string shown = "?";
    if (const auto* integer = item.get_if<cbor::Integer>(); integer && integer->high == 0 &&
                                                             integer->low < (std::uint64_t{1} << 63)) {
        const auto magnitude = static_cast<std::int64_t>(integer->low);
        // A negative CBOR integer stands for -1 minus its magnitude. A magnitude of 15 with the
        // sign set therefore shows as -16.
        shown = std::to_string(integer->negative ? -1 - magnitude : magnitude);
    }
    return "unsupported digest algorithm " + shown;
}

Bytes digest_of(const suit::DigestAlgorithm& algorithm, std::span<const std::uint8_t> data) {
    // The hash is chosen by the digest length in bytes: 32 gives SHA-256, 48 gives SHA-384, and
    // any other size falls through to SHA-512.
    if (algorithm.size == 32) {
        const auto d = crypto::sha256(data);
        return {d.begin(), d.end()};
    }
    if (algorithm.size == 48) {
        const auto d = crypto::sha384(data);
        return {d.begin(), d.end()};
    }
    const auto d = crypto::sha512(data);
    return {d.begin(), d.end()};
}

// The one data item that makes up all of `bytes`, or the reason it is not there.
std::expected<cbor::Item, std::string> decode_whole(std::span<const std::uint8_t> bytes, std::string_view what) {
    auto decoded = cbor::decode_first(bytes);
    if (!decoded) return std::unexpected(reason::decode(what, decoded.error()));
    // Bytes after the first item are refused with their count. A 10-byte input whose item takes 8
    // bytes gives "2 bytes follow {what}".
    if (decoded->consumed != bytes.size())
        return std::unexpected(reason::trailing(bytes.size() - decoded->consumed, what));
    return std::move(decoded->item);
}

// The head of the data item at `pos` in well-formed CBOR; `pos` moves past it.
cbor::Head read_head(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    cbor::Head head;
    (void)cbor::read_head(bytes, pos, head);
    return head;
}

// The entries of the envelope map, each with the exact bytes of its value.
struct RawEntry {
    cbor::Item key;
    cbor::Item value;
    // This is a view into the caller's envelope buffer and holds the value's whole encoding,
    // including its own head. It is valid only while that buffer lives.
    std::span<const std::uint8_t> value_bytes;
};

// Walks a well-formed envelope (already decoded whole): at most one tag, which must be 107, then
// the map.
std::expected<std::vector<RawEntry>, std::string> envelope_entries(std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    cbor::Head head = read_head(bytes, pos);
    // Major type 6 is a tag and major type 5 is a map.
    if (head.major == 6) {
        if (head.argument != suit::envelope_tag) return std::unexpected(reason::wrong_tag(head.argument));
        // Only one tag is read. A second, nested tag leaves major type 6 here and is refused as
        // not a map.
        head = read_head(bytes, pos);
    }
    if (head.major != 5) return std::unexpected(reason::not_a_map);
    std::vector<RawEntry> entries;
    // A definite map runs for its count of entries. An indefinite one runs until the break byte
    // 0xff that stands where a key would start.
    for (std::uint64_t i = 0; head.indefinite || i < head.argument; ++i) {
        if (head.indefinite && bytes[pos] == 0xff) break;
        auto key = cbor::decode_first(bytes.subspan(pos));
        if (!key) return std::unexpected(reason::decode("envelope", key.error()));  // not reached: well-formed
        // A key is found by its value; bignum or long-head spellings of a key would alias it.
        const auto key_bytes = bytes.subspan(pos, key->consumed);
        // The key is re-encoded and compared with its bytes as they stand. For example, key 3
        // written as 0x18 0x03 instead of 0x03 is refused, and so is a key that cannot be
        // re-encoded.
        const auto preferred = cbor::encode(key->item);
        if (!preferred || !std::equal(key_bytes.begin(), key_bytes.end(), preferred->begin(), preferred->end()))
            return std::unexpected(reason::unusual_key);
        pos += key->consumed;
        auto value = cbor::decode_first(bytes.subspan(pos));
        if (!value) return std::unexpected(reason::decode("envelope", value.error()));
        // The value is decoded as an item and also kept as raw bytes. The manifest digest is
        // computed over the raw bytes.
        entries.push_back({std::move(key->item), std::move(value->item), bytes.subspan(pos, value->consumed)});
        pos += value->consumed;
    }
    // RFC 8949 §5.6: a map with a repeated key is not valid; compare the keys' preferred encodings.
    std::vector<Bytes> keys;
    // Every key was already re-encoded successfully in the loop above, so every key gets an entry
    // in this list.
    for (const RawEntry& entry : entries)
        if (auto encoded = cbor::encode(entry.key)) keys.push_back(std::move(*encoded));
    // After sorting, equal encodings sit next to each other, so one adjacent_find detects any
    // repeated key.
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::unexpected(reason::repeated_key);
    return entries;
}

const RawEntry* find(const std::vector<RawEntry>& entries, std::int64_t key) {
    // This is a linear search that returns the first match. A repeated key cannot reach it,
    // because envelope_entries refuses duplicates.
    for (const RawEntry& entry : entries)
        if (entry.key == cbor::integer(key)) return &entry;
    return nullptr;
}

DigestCheck check_digest(std::span<const std::uint8_t> suit_digest, std::span<const std::uint8_t> manifest) {
    // The check starts as Failed, so each early return below is a failure that carries only its
    // reason.
    DigestCheck check;
    auto decoded = decode_whole(suit_digest, "SUIT_Digest");
    if (!decoded) {
        check.reason = decoded.error();
        return check;
    }
    const auto* array = decoded->get_if<cbor::Array>();
    // Only the first two items are examined; an array with more items is accepted.
    if (array == nullptr || array->items.size() < 2 || array->items[1].get_if<cbor::ByteString>() == nullptr) {
        check.reason = reason::digest_shape;
        return check;
    }
    const suit::DigestAlgorithm* algorithm = nullptr;
    for (const suit::DigestAlgorithm& known : suit::digest_algorithms)
        if (known.size != 0 && array->items[0] == cbor::integer(known.value)) algorithm = &known;
    if (algorithm == nullptr) {
        check.reason = reason::digest_algorithm(array->items[0]);
        return check;
    }
    check.algorithm = algorithm->name;
    const Bytes& expected = array->items[1].get_if<cbor::ByteString>()->bytes;
    // The length is checked before hashing. SHA-256 with a 31-byte bstr gives "digest is 31 bytes,
    // sha256 needs 32".
    if (expected.size() != algorithm->size) {
        check.reason = reason::digest_length(expected.size(), algorithm->name, algorithm->size);
        return check;
    }
    if (digest_of(*algorithm, manifest) != expected) {
        check.reason = reason::digest_mismatch;
        return check;
    }
    check.outcome = Outcome::Verified;
    return check;
}

BlockCheck check_block(std::size_t index, const cbor::Item& element, std::span<const std::uint8_t> payload,
                       std::span<const crypto::PublicKey> keys) {
    BlockCheck check;
    check.index = index;
    // The block stays "unknown" until its tag is found among the four COSE structures.
    check.structure = "unknown";
    const auto* block = element.get_if<cbor::ByteString>();
    if (block == nullptr) {
        check.reason = reason::block_not_bstr;
        return check;
    }
    auto decoded = decode_whole(block->bytes, "authentication block");
    if (!decoded) {
        check.reason = decoded.error();
        return check;
    }
    const auto* tag = decoded->get_if<cbor::Tag>();
    // The block must be a tagged item whose tag number is one of block_structures; any other tag,
    // or no tag, is not COSE here.
    const bool known = tag != nullptr && std::find(std::begin(block_structures), std::end(block_structures),
                                                   tag->number) != std::end(block_structures);
    if (!known) {
        check.reason = reason::not_cose;
        return check;
    }
    check.structure = suit::name_of(suit::cose_structures, static_cast<std::int64_t>(tag->number));
    // Only COSE_Sign1 is checked. The other three are reported as Unverified, not Failed, so
    // Report::ok can still hold when another block verifies.
    if (tag->number != suit::cose::sign1_tag) {
        check.outcome = Outcome::Unverified;
        check.reason = reason::not_verified(check.structure);
        return check;
    }
    // The whole tagged block is passed together with the detached payload, which is the bstr
    // contents of the SUIT_Digest.
    auto sign1 = cose::verify_sign1(block->bytes, payload, keys);
    check.algorithm = std::move(sign1.algorithm);
    check.reason = std::move(sign1.reason);
    check.key = sign1.key;
    // The COSE outcome maps one-to-one onto the report's outcome.
    switch (sign1.outcome) {
        case cose::Sign1Check::Outcome::Verified: check.outcome = Outcome::Verified; break;
        case cose::Sign1Check::Outcome::Failed: check.outcome = Outcome::Failed; break;
        case cose::Sign1Check::Outcome::Unverified: check.outcome = Outcome::Unverified; break;
    }
    return check;
}

}  // namespace

Report verify(std::span<const std::uint8_t> envelope, std::span<const crypto::PublicKey> keys) {
    Report report;
    // Records the error and returns the report with no checks, matching what Report::lines and
    // failure expect of an unreadable envelope.
    const auto fail = [&](std::string error) {
        report.error = std::move(error);
        return report;
    };
    // Decoding the whole envelope first refuses malformed input and trailing bytes. This lets
    // envelope_entries assume well-formed CBOR.
    if (auto whole = decode_whole(envelope, "envelope"); !whole) return fail(whole.error());
    auto entries = envelope_entries(envelope);
    if (!entries) return fail(entries.error());

    // The wrapper is checked before the manifest, so an envelope missing both reports the missing
    // wrapper.
    const RawEntry* wrapper = find(*entries, suit::envelope_key::authentication_wrapper);
    if (wrapper == nullptr) return fail(suit::text::missing_wrapper);
    const auto* wrapper_bytes = wrapper->value.get_if<cbor::ByteString>();
    if (wrapper_bytes == nullptr) return fail(suit::text::wrapper_not_bstr);
    const RawEntry* manifest = find(*entries, suit::envelope_key::manifest);
    if (manifest == nullptr) return fail(reason::missing_manifest);
    if (manifest->value.get_if<cbor::ByteString>() == nullptr) return fail(reason::manifest_not_bstr);

    // SUIT_Authentication is itself bstr-wrapped, so its bytes need a second decode.
    auto authentication = decode_whole(wrapper_bytes->bytes, "SUIT_Authentication");
    if (!authentication) return fail(authentication.error());
    const auto* array = authentication->get_if<cbor::Array>();
    if (array == nullptr) return fail(suit::text::authentication_not_array);
    if (array->items.empty()) return fail(suit::text::authentication_empty);
    // Element 0 is the bstr-wrapped SUIT_Digest. Its contents are both decoded by check_digest and
    // used as every block's payload.
    const auto* suit_digest = array->items.front().get_if<cbor::ByteString>();
    if (suit_digest == nullptr) return fail(suit::text::digest_not_bstr);

    // value_bytes includes the manifest's byte-string head, so the hash covers the bstr exactly as
    // it is encoded.
    report.digest = check_digest(suit_digest->bytes, manifest->value_bytes);
    // The loop starts at 1, so each block's index is its position in the array; element 0 is the
    // digest.
    for (std::size_t i = 1; i < array->items.size(); ++i)
        report.blocks.push_back(check_block(i, array->items[i], suit_digest->bytes, keys));
    return report;
}

}  // namespace mervel::inspect
