// The build: lint, the shorthand expansion, the reader, the deterministic encoder, the envelope.
#include "tool/build.hpp"

#include "cbor/writer.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "json/reader.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "tool/lint.hpp"

namespace mervel::tool {
namespace {

Finding reader_finding(const Error& error) {
    return Finding{Severity::Error, "reader", "", "mervel's reader refuses the description: " + error.to_string()};
}

}  // namespace

std::optional<json::Value> description_value(const core::Description& description, Findings& findings) {
    if (description.value) return description.value;
    auto value = json::read(description.text);
    if (!value) {
        findings.push_back(Finding{Severity::Error, "invalid-json", "",
                                   "the description is not JSON: " + value.error().to_string()});
        return std::nullopt;
    }
    return std::move(*value);
}

std::expected<std::vector<std::uint8_t>, Error> encode_canonical(const json::Value& description) {
    json::Value expanded = description;
    expand_single_version_shorthands(expanded);
    auto manifest = parse_document(expanded);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    cbor::Writer out(cbor::Options{.deterministic = true});
    encode(out, CborBstr{*manifest});
    if (out.failed()) return std::unexpected(Error::unsupported_algorithm(out.error()->message));
    return std::move(out).take();
}

Built build(const core::Description& description, std::span<const cose::Signer* const> signers,
            const BuildOptions& options) {
    Built built;
    auto value = description_value(description, built.findings);
    if (!value) return built;
    built.findings = lint(*value);

    EncodedManifest manifest;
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
        if (has_errors(built.findings)) return built;
        auto encoded = encode_canonical(*value);
        if (!encoded) {
            built.findings.push_back(reader_finding(encoded.error()));
            return built;
        }
        manifest.digest = crypto::sha256(*encoded);
        manifest.bytes = std::move(*encoded);
    }
    built.digest = manifest.digest;
    built.manifest_size = manifest.bytes.size();
    auto envelope = assemble_envelope(manifest, signers);
    if (!envelope) {
        built.findings.push_back(Finding{Severity::Error, "signing", "", envelope.error().to_string()});
        return built;
    }
    built.envelope = std::move(*envelope);
    return built;
}

}  // namespace mervel::tool
