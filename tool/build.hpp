// `mervel-tool build`: a description into an envelope a device accepts. By default the description
// is checked first (lint) and refused with its findings when one is an error; single-value version
// shorthands are written as their two commands; the manifest is encoded in RFC 8949 core
// deterministic order (every map's keys in the bytewise order of their encodings) and hashed once;
// one COSE_Sign1 per signer, in order. `compat` gives exactly `mervel`'s bytes instead (findings are
// still reported, only the reader's own faults refuse).
#pragma once

#include <array>
#include <cstdint>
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
// deterministic map order), or the reader's error. For descriptions lint accepts.
std::expected<std::vector<std::uint8_t>, Error> encode_canonical(const json::Value& description);

}  // namespace mervel::tool
