// The severed members' digests: one decode of the envelope and of its manifest.
#include "tool/severable.hpp"

#include <algorithm>
#include <optional>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "crypto/sha2.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::tool {
namespace {

// Only a non-negative integer whose high part is zero counts as a key; a negative or wider key
// gives nullopt, so it never equals a manifest or envelope key.
std::optional<std::uint64_t> unsigned_key(const cbor::Item& key) {
    const auto* integer = key.get_if<cbor::Integer>();
    if (integer == nullptr || integer->negative || integer->high != 0) return std::nullopt;
    return integer->low;
}

// The five manifest members that may stand in the manifest as a digest while their content travels
// in the envelope.
bool severable(std::uint64_t key) {
    namespace k = suit::manifest_key;
    return key == k::dependency_resolution || key == k::payload_fetch || key == k::candidate_verification ||
           key == k::install || key == k::text;
}

// The COSE ids -16, -43 and -44 select SHA-256, SHA-384 and SHA-512. Any other id leaves the
// result empty, and an empty digest never counts as a match.
std::vector<std::uint8_t> digest(std::int64_t algorithm, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    if (algorithm == -16) { auto d = crypto::sha256(data); out.assign(d.begin(), d.end()); }
    if (algorithm == -43) { auto d = crypto::sha384(data); out.assign(d.begin(), d.end()); }
    if (algorithm == -44) { auto d = crypto::sha512(data); out.assign(d.begin(), d.end()); }
    return out;
}

}  // namespace

std::vector<SeveredMember> severed_members(std::span<const std::uint8_t> envelope) {
    std::vector<SeveredMember> found;
    // Undecodable input, a top item that is not a map, or no decodable bstr-wrapped manifest all
    // give an empty list. One tag around the envelope map is unwrapped.
    auto decoded = cbor::decode_first(envelope);
    if (!decoded) return found;
    const cbor::Item* top = &decoded->item;
    if (const auto* tag = top->get_if<cbor::Tag>()) top = tag->content.get();
    const auto* members = top->get_if<cbor::Map>();
    if (members == nullptr) return found;
    const cbor::Map* manifest = nullptr;
    std::optional<cbor::Item> manifest_item;
    // If the envelope holds the manifest key more than once, the last entry that decodes is the
    // one used.
    for (const cbor::MapEntry& entry : members->entries) {
        const auto* bytes = entry.value.get_if<cbor::ByteString>();
        if (unsigned_key(entry.key) != suit::envelope_key::manifest || bytes == nullptr) continue;
        auto inner = cbor::decode_first(bytes->bytes);
        if (inner) manifest_item = std::move(inner->item);
    }
    if (manifest_item) manifest = manifest_item->get_if<cbor::Map>();
    if (manifest == nullptr) return found;
    for (const cbor::MapEntry& entry : manifest->entries) {
        const auto key = unsigned_key(entry.key);
        const auto* pair = entry.value.get_if<cbor::Array>();
        // Only an entry of the form [algorithm, bytes] is a digest. A member held inline in the
        // manifest, or any other shape, is skipped.
        if (!key || !severable(*key) || pair == nullptr || pair->items.size() != 2) continue;
        const cbor::Item* member = nullptr;
        // When the envelope repeats a key, the last occurrence is the one checked.
        for (const cbor::MapEntry& candidate : members->entries)
            if (unsigned_key(candidate.key) == key) member = &candidate.value;
        if (member == nullptr) continue;  // severed: delivered apart, or not at all
        const auto* algorithm = pair->items[0].get_if<cbor::Integer>();
        const auto* expected = pair->items[1].get_if<cbor::ByteString>();
        // The digest is taken over the re-encoding of the decoded member, not over the envelope's
        // bytes as they were read.
        auto encoded = cbor::encode(*member);
        SeveredMember checked{*key, suit::name_of(suit::manifest_keys, static_cast<std::int64_t>(*key)), false};
        // If the algorithm is not a plain integer, the expected value is not a bstr, or the
        // encoding fails, `matches` stays false.
        if (algorithm != nullptr && algorithm->high == 0 && expected != nullptr && encoded) {
            // A CBOR negative integer holds n for the value -1-n. For example, low 15 gives -16,
            // which is SHA-256.
            const std::int64_t value = algorithm->negative ? -1 - static_cast<std::int64_t>(algorithm->low)
                                                           : static_cast<std::int64_t>(algorithm->low);
            const auto computed = digest(value, *encoded);
            checked.matches = !computed.empty() && computed == expected->bytes;
        }
        found.push_back(std::move(checked));
    }
    // The result follows key order, not the order of the manifest's entries.
    std::sort(found.begin(), found.end(), [](const SeveredMember& a, const SeveredMember& b) { return a.key < b.key; });
    return found;
}

}  // namespace mervel::tool
