// The four functions' work over C++ values: read, encode, sign, render or run the command line.
#include "python/src/work.hpp"

#include <utility>

#include "cli/command.hpp"
#include "core/pipeline.hpp"
#include "crypto/secret.hpp"
#include "envelope/envelope.hpp"
#include "json/reader.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "template/template.hpp"

namespace mervel::python {
namespace {

std::unexpected<Failure> failure(Failure::Kind kind, std::string message) {
    return std::unexpected(Failure{kind, std::move(message)});
}

// Wipes a key text however the scope that owns it is left (a failure, or running out of memory).
struct WipeText {
    std::optional<std::string>& text;
    ~WipeText() {
        if (text) crypto::wipe(*text);
    }
};

// The key of key_pem, or of the key file (read by the one wiping reader), as a signer; nullopt
// without a key. The caller wipes the PEM text.
std::expected<std::optional<cose::KeySigner>, Failure> load_key(const std::optional<std::string>& key_pem,
                                                                const std::optional<std::filesystem::path>& key_path) {
    std::expected<cose::KeySigner, core::KeyFailure> signer = std::unexpected(core::KeyFailure{});
    if (key_pem) {
        signer = core::load_key_text(*key_pem);
    } else if (key_path) {
        signer = core::load_key_file(*key_path);
    } else {
        return std::optional<cose::KeySigner>();
    }
    if (signer) return std::optional<cose::KeySigner>(std::move(*signer));
    // The path as text: bytes that are not UTF-8 become U+FFFD when the failure is raised.
    if (signer.error().kind == core::KeyFailure::Kind::Read)
        return failure(Failure::Kind::Signing,
                       "failed to read signing key " + key_path->native() + ": " + signer.error().error);
    return failure(Failure::Kind::Signing, "invalid signing key: " + signer.error().error);
}

}  // namespace

std::expected<Bytes, Failure> encode_manifest_bytes(std::string_view manifest_json) {
    auto manifest = parse(manifest_json);
    if (!manifest) return std::unexpected(to_py_err(std::move(manifest.error())));
    return encode_manifest(*manifest);
}

std::expected<Bytes, Failure> build_envelope_bytes(std::string_view manifest_json, std::optional<std::string> key_pem,
                                                   const std::optional<std::filesystem::path>& key_path) {
    const WipeText wipe{key_pem};
    if (key_pem && key_path) return failure(Failure::Kind::Value, "pass key_pem or key_path, not both");
    auto signer = load_key(key_pem, key_path);
    if (key_pem) crypto::wipe(*key_pem);  // no longer needed: gone before the manifest is read
    if (!signer) return std::unexpected(std::move(signer.error()));
    auto manifest = parse(manifest_json);
    if (!manifest) return std::unexpected(to_py_err(std::move(manifest.error())));
    auto envelope = build_envelope(*manifest, *signer ? &**signer : nullptr);
    if (!envelope) return std::unexpected(to_py_err(std::move(envelope.error())));
    return std::move(*envelope);
}

std::expected<std::string, Failure> render_template_text(const std::filesystem::path& template_path,
                                                         const std::optional<std::string>& variables_json,
                                                         const std::optional<std::filesystem::path>& vars_file) {
    std::vector<templates::Override> overrides;
    if (variables_json) {
        auto value = json::read(*variables_json);
        if (!value) return failure(Failure::Kind::Value, "variables are not valid JSON: " + value.error().to_string());
        if (!value->is_object()) return failure(Failure::Kind::Value, "variables must be a JSON object");
        // The object is ordered by member name, a repeated name holding its last value.
        for (auto& [name, member] : value->as_object()) overrides.emplace_back(name, std::move(member));
    }
    auto rendered = core::render_description(template_path, vars_file, overrides);
    if (!rendered) return failure(Failure::Kind::Template, rendered.error().error.to_string());
    return std::move(rendered->text);
}

int run_cli_code(std::vector<std::string> arguments) { return cli::run(std::move(arguments)); }

}  // namespace mervel::python
