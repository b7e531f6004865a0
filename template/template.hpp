// Template rendering (Jinja2 syntax, strict undefined, undeclared-variable check, JSON check of the
// output) and the variable context (variables file + KEY=VALUE overrides).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace mervel::templates {

class Error {
public:
    enum class Kind { Io, VarsFile, UndefinedVariables, Render, InvalidJson };

    static Error io(std::string system_error);              // "I/O error: {error}"
    static Error vars_file(std::string message);            // "invalid vars file: {message}"
    static Error undefined_variables(std::vector<std::string> sorted_names);
    //                                                      // "template references undefined variable(s): a, b"
    static Error render(std::string engine_error);          // "template render error: {error}"
    static Error invalid_json(json::ParseError error);      // "rendered template isn't valid JSON: {error}"

    Kind kind() const { return kind_; }
    const std::vector<std::string>& names() const { return names_; }
    std::string to_string() const;

private:
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::vector<std::string> names_;
};

using Override = std::pair<std::string, json::Value>;

std::expected<std::string, Error> render(const std::filesystem::path& template_path, const json::Object& context);

// The rendered text and the JSON value its check read, for a caller that goes on with the value.
struct Rendered {
    std::string text;
    json::Value value;
};
std::expected<Rendered, Error> render_checked(const std::filesystem::path& template_path, const json::Object& context);

std::expected<json::Object, Error> build_context(const std::optional<std::filesystem::path>& vars_file,
                                                 std::span<const Override> overrides);

// "KEY=VALUE" with the value's type inferred (bool, i64, finite double, else string).
// Failure: "invalid KEY=VALUE: no `=` found in `{text}`".
std::expected<Override, std::string> parse_var(std::string_view text);

}  // namespace mervel::templates
