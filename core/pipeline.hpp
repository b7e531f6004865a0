// The one pipeline under every front end (`mervel`, `_mervel`): read the description or render the
// template, load the signing key through the one wiping reader, and parse; the envelope is then built
// by envelope/envelope.hpp with the manifest encoded and hashed once. Each stage fails with a value that the front end words in
// its own texts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cose/signer.hpp"
#include "envelope/envelope.hpp"
#include "json/value.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"
#include "template/template.hpp"

namespace mervel::core {

// A description: its JSON text, and the JSON value when a stage has already read it.
struct Description {
    std::string text;
    std::optional<json::Value> value;
};

// The JSON description in the file at `path`; the reading error's text.
std::expected<Description, std::string> read_description(const std::filesystem::path& path);

// A template's failure: building the context (the variables file), or rendering.
struct RenderFailure {
    enum class Stage { Context, Render };
    Stage stage;
    templates::Error error;
};

// The template rendered with the variables file and the overrides (checked to be JSON, the value
// kept).
std::expected<Description, RenderFailure> render_description(const std::filesystem::path& template_path,
                                                                const std::optional<std::filesystem::path>& vars_file,
                                                                std::span<const templates::Override> overrides);

// The manifest of a description, read once. The description is used up: its text is released as soon
// as the JSON tree is read, so that the text, the tree and the model never all live at once.
std::expected<SuitManifest, Error> parse_description(Description&& description);

// A signing key's failure: the key file could not be read, or its text is not a key.
struct KeyFailure {
    enum class Kind { Read, Invalid };
    Kind kind;
    std::string error;  // the reading error's text, or the key error's display text
};

// The key in the file at `path`, read into wiping buffers only.
std::expected<cose::KeySigner, KeyFailure> load_key_file(const std::filesystem::path& path);
// The key of a PEM text.
std::expected<cose::KeySigner, KeyFailure> load_key_text(std::string_view pem);

}  // namespace mervel::core
