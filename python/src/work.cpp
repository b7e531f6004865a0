// The four functions' work over C++ values: read, encode, sign, render or run the command line.
#include "python/src/work.hpp"

#include <utility>

#include "json/reader.hpp"
#include "signing/sha2.hpp"
#include "src/cli.hpp"
#include "src/encode.hpp"
#include "src/envelope.hpp"
#include "src/files.hpp"
#include "src/parse.hpp"
#include "src/sign.hpp"
#include "src/template.hpp"

namespace mervel::python {
namespace {

// Overwrites a text that held secret material when the scope ends, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { signing::wipe(text_); }

private:
    std::string& text_;
};

std::unexpected<Failure> failure(Failure::Kind kind, std::string message) {
    return std::unexpected(Failure{kind, std::move(message)});
}

// The key text (from key_pem, or the key file) loaded into a Signer; nullopt without a key.
std::expected<std::optional<signing::Signer>, Failure> load_key(std::optional<std::string> key_pem,
                                                                const std::optional<std::filesystem::path>& key_path) {
    std::string text;
    WipeOnExit wipe_text(text);
    if (key_pem) {
        text = std::move(*key_pem);
        signing::wipe(*key_pem);  // moved-from; wiping it leaves no second copy behind
    } else if (key_path) {
        auto content = read_text_file(*key_path);
        if (!content) {
            // The path as text: bytes that are not UTF-8 become U+FFFD when the failure is raised.
            return failure(Failure::Kind::Signing,
                           "failed to read signing key " + key_path->native() + ": " + content.error());
        }
        text = std::move(*content);
        signing::wipe(*content);
    } else {
        return std::optional<signing::Signer>();
    }
    auto signer = load_signer(text);
    if (!signer) return failure(Failure::Kind::Signing, "invalid signing key: " + signer.error().to_string());
    return std::optional<signing::Signer>(std::move(*signer));
}

}  // namespace

std::expected<Bytes, Failure> encode_manifest_bytes(std::string_view manifest_json) {
    auto manifest = parse(manifest_json);
    if (!manifest) return std::unexpected(to_py_err(std::move(manifest.error())));
    return encode_manifest(*manifest);
}

std::expected<Bytes, Failure> build_envelope_bytes(std::string_view manifest_json, std::optional<std::string> key_pem,
                                                   const std::optional<std::filesystem::path>& key_path) {
    if (key_pem && key_path) {
        signing::wipe(*key_pem);
        return failure(Failure::Kind::Value, "pass key_pem or key_path, not both");
    }
    auto signer = load_key(std::move(key_pem), key_path);
    if (!signer) return std::unexpected(std::move(signer.error()));
    auto manifest = parse(manifest_json);
    if (!manifest) return std::unexpected(to_py_err(std::move(manifest.error())));
    auto envelope = build_envelope(std::move(*manifest), *signer ? &**signer : nullptr);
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
    auto context = templates::build_context(vars_file, overrides);
    if (!context) return failure(Failure::Kind::Template, context.error().to_string());
    auto text = templates::render(template_path, *context);
    if (!text) return failure(Failure::Kind::Template, text.error().to_string());
    return std::move(*text);
}

int run_cli_code(std::vector<std::string> arguments) { return cli::run(std::move(arguments)); }

}  // namespace mervel::python
