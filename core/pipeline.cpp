// The pipeline's stages over the libraries: io, template, suit, cose, envelope.
#include "core/pipeline.hpp"

#include "crypto/secret.hpp"
#include "io/files.hpp"
#include "json/reader.hpp"
#include "suit/parse.hpp"

namespace mervel::core {

// The file's text is kept with no value, so parse_description later takes its text branch; a read
// failure's message is passed through unchanged as the error.
std::expected<Description, std::string> read_description(const std::filesystem::path& path) {
    auto content = read_text_file(path);
    if (!content) return std::unexpected(std::move(content.error()));
    return Description{std::move(*content), std::nullopt};
}

// Each failure is tagged with its stage, so a front end can tell a bad variables file (Context)
// from a failed render (Render). The value checked during rendering is kept so that parsing does
// not read the text a second time.
std::expected<Description, RenderFailure> render_description(const std::filesystem::path& template_path,
                                                             const std::optional<std::filesystem::path>& vars_file,
                                                             std::span<const templates::Override> overrides) {
    auto context = templates::build_context(vars_file, overrides);
    if (!context) return std::unexpected(RenderFailure{RenderFailure::Stage::Context, std::move(context.error())});
    auto rendered = templates::render_checked(template_path, *context);
    if (!rendered) return std::unexpected(RenderFailure{RenderFailure::Stage::Render, std::move(rendered.error())});
    return Description{std::move(rendered->text), std::move(rendered->value)};
}

// When a value is present, it is moved into a local and the optional is reset. Swapping the text
// with an empty string also frees its capacity, which clear would not. So only the tree and the
// model are alive while parse_document runs.
std::expected<SuitManifest, Error> parse_description(Description&& description) {
    if (description.value) {
        const json::Value document = std::move(*description.value);
        description.value.reset();
        std::string().swap(description.text);
        return parse_document(document);
    }
    // A text read here is only walked by the model's reader: the compact tree.
    auto document = json::read_document(description.text);
    if (!document) return std::unexpected(Error(std::move(document.error())));
    // The text is released only after the tree has been read and before the model is built; on a
    // read failure it is simply dropped with the description.
    std::string().swap(description.text);
    return parse_document(document->root());
}

// A failure to read the file becomes Kind::Read. Parsing is left to load_key_text, whose failures
// are Kind::Invalid. The PEM text is passed on as a view into the wiping buffer, not copied into a
// std::string.
std::expected<cose::KeySigner, KeyFailure> load_key_file(const std::filesystem::path& path) {
    auto pem = crypto::read_secret_file(path);
    if (!pem) return std::unexpected(KeyFailure{KeyFailure::Kind::Read, std::move(pem.error())});
    return load_key_text(pem->text());
}

std::expected<cose::KeySigner, KeyFailure> load_key_text(std::string_view pem) {
    auto signer = cose::KeySigner::from_pem(pem);
    // The key error is turned into its display text here, so KeyFailure holds only strings.
    if (!signer) return std::unexpected(KeyFailure{KeyFailure::Kind::Invalid, signer.error().to_string()});
    return std::move(*signer);
}

}  // namespace mervel::core
