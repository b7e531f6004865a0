// `mervel-tool build`: a description into an envelope a device accepts. By default the description
// is checked first (lint) and refused with its findings when one is an error; single-value version
// shorthands are written as their two commands; the manifest is encoded in RFC 8949 core
// deterministic order (every map's keys in the bytewise order of their encodings) and hashed once;
// one COSE_Sign1 per signer, in order. `compat` gives exactly `mervel`'s bytes instead (findings are
// still reported, only the reader's own faults refuse).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cose/signer.hpp"
#include "core/pipeline.hpp"
#include "tool/findings.hpp"

namespace mervel::tool {

struct BuildOptions {
    bool compat = false;
    // Leave the severable members (named by "suit-severable") out of the envelope: only their digests,
    // in the manifest, remain.
    bool sever = false;
    // Where the payload files a description names ("file" members) are found when their paths are
    // relative: the directory of the description or template.
    std::filesystem::path base{};
};

struct Built {
    Findings findings;                        // everything lint and the reader found, in order
    std::optional<std::vector<std::uint8_t>> envelope;  // none when refused
    std::array<std::uint8_t, 32> digest{};    // SHA-256 of the bstr-wrapped manifest
    std::size_t manifest_size = 0;            // bytes of the bstr-wrapped manifest
};

// The description's JSON value: the one a stage already read, else its text read now (a JSON fault
// is the finding "invalid-json").
std::optional<json::Value> description_value(const core::Description& description, Findings& findings);

Built build(const core::Description& description, std::span<const cose::Signer* const> signers,
            const BuildOptions& options);

// The bstr-wrapped manifest of a description in canonical form (single-value shorthands expanded,
// deterministic map order, read as an extended description), or the reader's error. For
// descriptions lint accepts whose payload files are resolved. Severable members stand inside it.
std::expected<std::vector<std::uint8_t>, Error> encode_canonical(const json::Value& description);

// The manifest of an extended description as an envelope carries it: the bstr-wrapped manifest with
// the members named by "suit-severable" replaced by their SUIT_Digest (SHA-256 of the bstr-wrapped
// member), and those members by key, in key order.
struct Severed {
    std::vector<std::uint8_t> manifest;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> members;  // key, bstr-wrapped member
};
// The manifest keys of the members named by the description's "suit-severable".
std::vector<std::uint64_t> severable_keys(const json::Value& description);
std::expected<Severed, std::string> sever(std::span<const std::uint8_t> manifest,
                                          std::span<const std::uint64_t> severable);

// The description with its payload files read: "image-digest" {"algorithm", "file"} and "image-size"
// {"file"} become the file's digest and size, integrated payloads {"file"} its hex. A file that cannot
// be read is the finding "payload-file".
json::Value resolve_files(const json::Value& description, const std::filesystem::path& base, Findings& findings);

}  // namespace mervel::tool
