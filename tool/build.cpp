// The build: lint, the payload files, the shorthand expansion, the reader (extended descriptions),
// the deterministic encoder, the severable members, the envelope and the members beside the manifest.
#include "tool/build.hpp"

#include <algorithm>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cbor/writer.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "io/files.hpp"
#include "json/reader.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "suit/parse_steps.hpp"
#include "suit/vocabulary.hpp"
#include "tool/lint.hpp"

namespace mervel::tool {
namespace {

namespace name = suit::description;

// Every reader failure becomes an Error finding with rule "reader" and an empty pointer. Any Error
// finding makes the caller return without an envelope.
Finding reader_finding(const Error& error) {
    return Finding{Severity::Error, "reader", "", "mervel's reader refuses the description: " + error.to_string()};
}

// The span points into `text` and is valid only while that string lives and is not changed. No
// bytes are copied.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload file at `path` (relative to `base`), or the finding.
std::optional<std::string> payload_file(const json::Value& path, const std::filesystem::path& base, const std::string& at,
                                        Findings& findings) {
    // A non-string "file" is reported at the pointer of the "file" member itself. The caller then
    // leaves the enclosing member as it was written.
    if (!path.is_string()) {
        findings.push_back(Finding{Severity::Error, "payload-file", at, "\"file\" is the path of a payload file, a string"});
        return std::nullopt;
    }
    // An absolute path is used as given, and a relative one is joined to `base`: base "conf" and
    // "fw.bin" read "conf/fw.bin". With an empty base the relative path stays as it is, so it is
    // read from the current directory.
    const std::filesystem::path given(path.as_string());
    auto content = read_file(given.is_absolute() ? given : base / given);
    if (!content) {
        findings.push_back(Finding{Severity::Error, "payload-file", at,
                                   "the payload file " + path.as_string() + " cannot be read: " + content.error()});
        return std::nullopt;
    }
    return std::move(*content);
}

// Only these three algorithm names are known. Any other name gives nullopt, and resolve then
// leaves the "image-digest" member untouched without adding a finding of its own.
std::optional<std::string> digest_of(std::string_view algorithm, std::span<const std::uint8_t> data) {
    if (algorithm == "sha256") return crypto::to_hex(crypto::sha256(data));
    if (algorithm == "sha384") return crypto::to_hex(crypto::sha384(data));
    if (algorithm == "sha512") return crypto::to_hex(crypto::sha512(data));
    return std::nullopt;
}

// Walks the whole value in place, giving array elements index pointers and object members name
// pointers. A member is replaced only when it is named "image-digest" or "image-size" and is an
// object holding "file". A replaced member is not walked further, and every other member is
// recursed into.
void resolve(json::Value& value, const std::filesystem::path& base, const std::string& at, Findings& findings) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.as_array().size(); ++i) resolve(value.as_array()[i], base, pointer_to(at, i), findings);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [member, inner] : value.as_object()) {
        const std::string here = pointer_to(at, member);
        const json::Value* file = inner.is_object() ? inner.find("file") : nullptr;
        if (file != nullptr && (member == "image-digest" || member == "image-size")) {
            auto content = payload_file(*file, base, pointer_to(here, "file"), findings);
            // The finding is already recorded by payload_file. The member keeps its "file" form,
            // and the build stops later on that finding.
            if (!content) continue;
            if (member == "image-size") {
                // The whole object is replaced by the byte count, so a 4096-byte file gives the
                // number 4096. Any other members of that object are dropped.
                inner = static_cast<std::uint64_t>(content->size());
                continue;
            }
            const json::Value* algorithm = inner.find("algorithm");
            // A missing, non-string or unknown algorithm yields no digest, and the member is left
            // with its "file" member.
            auto digest = algorithm != nullptr && algorithm->is_string() ? digest_of(algorithm->as_string(), as_bytes(*content))
                                                                         : std::nullopt;
            // The object is rebuilt with only "algorithm" and the hex "digest", so "file" and any
            // other members are gone.
            if (digest) inner = json::Object{{"algorithm", *algorithm}, {"digest", *digest}};
            continue;
        }
        resolve(inner, base, here, findings);
    }
}

// The manifest key of a name in "suit-severable".
std::optional<std::uint64_t> severable_key(std::string_view member) {
    // Text maps to the manifest's text key. A sequence name is looked up first among the standard
    // sequences and then among the extended ones.
    if (member == name::text) return suit::manifest_key::text;
    const auto* sequence = suit::find_name(suit::sequences, member);
    if (sequence == nullptr) sequence = suit::find_name(suit::extended_sequences, member);
    if (sequence == nullptr) return std::nullopt;
    // Only these four sequences can be severed. Any other known sequence, for example a validation
    // or invoke sequence, gives nullopt, and severable_keys skips it.
    switch (sequence->key) {
        case suit::manifest_key::dependency_resolution: case suit::manifest_key::payload_fetch:
        case suit::manifest_key::candidate_verification: case suit::manifest_key::install:
            return sequence->key;
        default: return std::nullopt;
    }
}

// The bytes must hold exactly one data item. Trailing bytes after it, or a decode failure, give
// nullopt.
std::optional<cbor::Item> decoded(std::span<const std::uint8_t> bytes) {
    auto item = cbor::decode_first(bytes);
    if (!item || item->consumed != bytes.size()) return std::nullopt;
    return std::move(item->item);
}

// The envelope with the members beside the manifest added, every map in deterministic order.
std::expected<std::vector<std::uint8_t>, std::string> with_members(
    std::span<const std::uint8_t> envelope, std::vector<cbor::MapEntry> members) {
    // With nothing to add, the envelope bytes are returned unchanged and not re-encoded.
    if (members.empty()) return std::vector<std::uint8_t>(envelope.begin(), envelope.end());
    auto item = decoded(envelope);
    // The envelope must decode to a tag whose content is a map. Anything else is refused, and the
    // message becomes the "envelope" finding.
    cbor::Tag* tag = item ? item->get_if<cbor::Tag>() : nullptr;
    cbor::Map* map = tag ? tag->content->get_if<cbor::Map>() : nullptr;
    if (map == nullptr) return std::unexpected(std::string("the envelope is not a tagged map"));
    // The members are appended at the end of the map. The deterministic re-encoding then places
    // them among the existing keys by bytewise order. The whole envelope is re-encoded, including
    // the authentication wrapper already in it.
    for (auto& member : members) map->entries.push_back(std::move(member));
    auto bytes = cbor::encode(*item, cbor::Options{.deterministic = true});
    if (!bytes) return std::unexpected(bytes.error().message);
    return std::move(*bytes);
}

// The integrated payloads and dependencies of the description, as envelope members.
std::vector<cbor::MapEntry> integrated_members(const json::Value& description) {
    // Only entries whose value is a string that parse_hex accepts become members. Others, such as
    // an object whose file could not be read, are skipped here without a finding. Each member is
    // keyed by a text string with the description's key.
    std::vector<cbor::MapEntry> members;
    const json::Value* payloads = description.find(name::integrated);
    if (payloads == nullptr || !payloads->is_object()) return members;
    for (const auto& [key, value] : payloads->as_object()) {
        auto bytes = value.is_string() ? parse_hex(value.as_string()) : std::nullopt;
        if (bytes) members.push_back(cbor::MapEntry{cbor::text(key), cbor::bytes(*bytes)});
    }
    return members;
}

}  // namespace

std::optional<json::Value> description_value(const core::Description& description, Findings& findings) {
    // A value that a stage already read is returned as a copy, and the text is not parsed again.
    if (description.value) return description.value;
    auto value = json::read(description.text);
    if (!value) {
        findings.push_back(Finding{Severity::Error, "invalid-json", "",
                                   "the description is not JSON: " + value.error().to_string()});
        return std::nullopt;
    }
    return std::move(*value);
}

// Entries are kept in the order listed, duplicates included. Non-string entries and names that
// severable_key does not know are dropped silently. A missing or non-array member gives an empty
// list, which means nothing is severed.
std::vector<std::uint64_t> severable_keys(const json::Value& description) {
    std::vector<std::uint64_t> keys;
    const json::Value* list = description.find(name::severable);
    if (list == nullptr || !list->is_array()) return keys;
    for (const auto& member : list->as_array())
        if (member.is_string())
            if (auto key = severable_key(member.as_string())) keys.push_back(*key);
    return keys;
}

json::Value resolve_files(const json::Value& description, const std::filesystem::path& base, Findings& findings) {
    // The work is done on a copy, so the caller's description is not changed. Findings are
    // appended to `findings` and never cleared.
    json::Value resolved = description;
    resolve(resolved, base, "", findings);
    if (resolved.is_object()) {
        auto& top = resolved.as_object();
        // Integrated payloads are handled here and not by resolve, because resolve only rewrites
        // the two image members. Each payload {"file": path} becomes the file's hex, which
        // integrated_members later turns back into bytes.
        if (auto payloads = top.find(name::integrated); payloads != top.end() && payloads->second.is_object()) {
            for (auto& [key, value] : payloads->second.as_object()) {
                const json::Value* file = value.is_object() ? value.find("file") : nullptr;
                if (file == nullptr) continue;
                auto content = payload_file(*file, base, pointer_to(pointer_to(pointer_to("", name::integrated), key), "file"),
                                            findings);
                // An unreadable file keeps its object form and leaves a "payload-file" finding,
                // which build checks before encoding.
                if (content) value = crypto::to_hex(as_bytes(*content));
            }
        }
    }
    return resolved;
}

std::expected<std::vector<std::uint8_t>, Error> encode_canonical(const json::Value& description) {
    // The shorthand expansion works on a copy. The description is then read as an extended
    // description, which is what the `true` passed to parse_document selects.
    json::Value expanded = description;
    expand_single_version_shorthands(expanded);
    auto manifest = parse_document(expanded, true);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    cbor::Writer out(cbor::Options{.deterministic = true});
    // The manifest is written as a byte string that wraps its map, in deterministic key order.
    encode(out, CborBstr{*manifest});
    // A writer failure is returned under the unsupported-algorithm error kind, carrying the
    // writer's message.
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(out.error()->message));
    return std::move(out).take();
}

std::expected<Severed, std::string> sever(std::span<const std::uint8_t> manifest, std::span<const std::uint64_t> severable) {
    Severed severed;
    // With no severable keys the manifest bytes are copied as they are, without decoding or
    // re-encoding.
    if (severable.empty()) {
        severed.manifest.assign(manifest.begin(), manifest.end());
        return severed;
    }
    // The manifest is decoded twice: first the outer byte string, then the map inside it. Each
    // step must use up all of its bytes.
    auto wrapped = decoded(manifest);
    const auto* bytes = wrapped ? wrapped->get_if<cbor::ByteString>() : nullptr;
    auto item = bytes ? decoded(bytes->bytes) : std::nullopt;
    cbor::Map* map = item ? item->get_if<cbor::Map>() : nullptr;
    if (map == nullptr) return std::unexpected(std::string("the manifest is not a bstr-wrapped map"));
    for (cbor::MapEntry& entry : map->entries) {
        const auto* key = entry.key.get_if<cbor::Integer>();
        // Text keys, negative keys and keys not in `severable` stay in place. Listing a key twice
        // in `severable` still severs its entry only once, because the loop runs over the map
        // entries.
        if (key == nullptr || key->negative || std::find(severable.begin(), severable.end(), key->low) == severable.end())
            continue;
        // The member's value is encoded as it stands in the manifest, and both its digest and the
        // delivered member are made from exactly those bytes.
        auto member = cbor::encode(entry.value);
        if (!member) return std::unexpected(member.error().message);
        const auto digest = crypto::sha256(*member);
        // The member is replaced by the two-element digest array: the integer -16 followed by the
        // 32-byte SHA-256.
        entry.value = cbor::array({cbor::integer(-16), cbor::bytes(digest)});
        severed.members.emplace_back(key->low, std::move(*member));
    }
    // The pairs sort by key first, so the members come out in key order whatever order
    // "suit-severable" named them in.
    std::sort(severed.members.begin(), severed.members.end());
    cbor::Writer out(cbor::Options{.deterministic = true});
    // The changed map is written back inside a byte-string wrapper, in deterministic order, so the
    // result has the same bstr-wrapped form as the input.
    const std::size_t start = out.begin_wrapped();
    cbor::write(out, *item);
    out.end_wrapped(start);
    if (out.failed()) return std::unexpected(out.error()->message);
    severed.manifest = std::move(out).take();
    return severed;
}

Built build(const core::Description& description, std::span<const cose::Signer* const> signers,
            const BuildOptions& options) {
    Built built;
    // A description that is not JSON gives only the "invalid-json" finding and no envelope.
    auto value = description_value(description, built.findings);
    if (!value) return built;
    // Lint's findings replace the list. That is safe here because description_value succeeded and
    // so added nothing.
    built.findings = lint(*value);

    EncodedManifest manifest;
    std::vector<cbor::MapEntry> members;
    // In compat mode lint findings are reported but never refuse. Only failures of mervel's own
    // reader and encoder do.
    if (options.compat) {
        auto parsed = parse_document(*value);
        if (!parsed) {
            built.findings.push_back(reader_finding(parsed.error()));
            return built;
        }
        auto encoded = encode_for_envelope(*parsed);
        if (!encoded) {
            built.findings.push_back(reader_finding(encoded.error()));
            return built;
        }
        manifest = std::move(*encoded);
    } else {
        // In the default mode any lint error refuses before payload files are read, and any
        // payload-file error refuses before encoding.
        if (has_errors(built.findings)) return built;
        const json::Value resolved = resolve_files(*value, options.base, built.findings);
        if (has_errors(built.findings)) return built;
        auto encoded = encode_canonical(resolved);
        if (!encoded) {
            built.findings.push_back(reader_finding(encoded.error()));
            return built;
        }
        // The severable keys are taken from the resolved description, the same value that was
        // encoded.
        const std::vector<std::uint64_t> severable = severable_keys(resolved);
        auto severed = sever(*encoded, severable);
        if (!severed) {
            built.findings.push_back(Finding{Severity::Error, "severable", "", severed.error()});
            return built;
        }
        // Without --sever, the severed members go back into the envelope beside the manifest,
        // keyed by their manifest key. They are decoded so that with_members can sort them, and a
        // member that does not decode is dropped.
        if (!options.sever) {
            for (auto& [key, member] : severed->members) {
                auto item = decoded(member);
                if (item) members.push_back(cbor::MapEntry{cbor::integer(static_cast<std::int64_t>(key)), std::move(*item)});
            }
        }
        // The integrated payloads follow the severed members. with_members then sorts all of them
        // by key encoding.
        for (auto& member : integrated_members(resolved)) members.push_back(std::move(member));
        // The digest is taken over the bstr-wrapped manifest with its severed members replaced,
        // which is exactly the bytes the envelope carries.
        manifest.digest = crypto::sha256(severed->manifest);
        manifest.bytes = std::move(severed->manifest);
    }
    // The digest and size are set before signing, so a signing or envelope failure still reports
    // them, but with no envelope.
    built.digest = manifest.digest;
    built.manifest_size = manifest.bytes.size();
    // Signing covers the envelope as it is assembled here, before with_members re-encodes it with
    // the extra members.
    auto envelope = assemble_envelope(manifest, signers);
    if (!envelope) {
        built.findings.push_back(Finding{Severity::Error, "signing", "", envelope.error().to_string()});
        return built;
    }
    // On failure the built result keeps its digest and findings, but `envelope` stays empty, and
    // that is the sign of refusal that the command line checks.
    auto complete = with_members(*envelope, std::move(members));
    if (!complete) {
        built.findings.push_back(Finding{Severity::Error, "envelope", "", complete.error()});
        return built;
    }
    built.envelope = std::move(*complete);
    return built;
}

}  // namespace mervel::tool
