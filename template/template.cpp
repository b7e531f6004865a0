// Template rendering and the variable context: reads a template file, checks that every top-level
// name it reads is supplied, renders it with the Jinja2-syntax engine under strict undefined values,
// checks that the output is JSON and hands the text back untouched. Also builds the context from a
// variables file plus overrides, and infers the type of `--var KEY=VALUE` values.
#include "template/template.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "jinja/environment.hpp"
#include "io/files.hpp"

namespace mervel::templates {

// ---- Error -------------------------------------------------------------------------------------

Error Error::io(std::string system_error) { return Error(Kind::Io, std::move(system_error)); }

Error Error::vars_file(std::string message) { return Error(Kind::VarsFile, std::move(message)); }

Error Error::undefined_variables(std::vector<std::string> sorted_names) {
    std::string joined;
    for (std::size_t i = 0; i < sorted_names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += sorted_names[i];
    }
    Error error(Kind::UndefinedVariables, std::move(joined));
    error.names_ = std::move(sorted_names);
    return error;
}

Error Error::render(std::string engine_error) { return Error(Kind::Render, std::move(engine_error)); }

Error Error::invalid_json(json::ParseError error) { return Error(Kind::InvalidJson, error.to_string()); }

// Every display text of the module, composed here from the variant's payload.
std::string Error::to_string() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + text_;
        case Kind::VarsFile: return "invalid vars file: " + text_;
        case Kind::UndefinedVariables: return "template references undefined variable(s): " + text_;
        case Kind::Render: return "template render error: " + text_;
        case Kind::InvalidJson: return "rendered template isn't valid JSON: " + text_;
    }
    return text_;
}

// ---- render ------------------------------------------------------------------------------------

std::expected<std::string, Error> render(const std::filesystem::path& template_path, const json::Object& context) {
    auto rendered = render_checked(template_path, context);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    return std::move(rendered->text);
}

std::expected<Rendered, Error> render_checked(const std::filesystem::path& template_path, const json::Object& context) {
    auto source = read_text_file(template_path);
    if (!source) return std::unexpected(Error::io(std::move(source.error())));

    // The name has no extension, so nothing selects auto-escaping; the engine never escapes anyway.
    auto compiled = jinja::compile(*source, "template");
    if (!compiled) return std::unexpected(Error::render(compiled.error().to_string()));

    // Names the template reads without assigning them, minus what the context supplies; a std::set
    // of std::string orders byte-wise (char_traits<char> compares as unsigned char) and drops doubles.
    std::set<std::string> missing;
    for (const auto& name : jinja::undeclared_variables(*compiled)) {
        if (!context.contains(name)) missing.insert(name);
    }
    if (!missing.empty()) {
        return std::unexpected(Error::undefined_variables(std::vector<std::string>(missing.begin(), missing.end())));
    }

    auto text = jinja::render(*compiled, context);
    if (!text) return std::unexpected(Error::render(text.error().to_string()));

    auto checked = json::read(*text);
    if (!checked) return std::unexpected(Error::invalid_json(std::move(checked.error())));
    return Rendered{std::move(*text), std::move(*checked)};
}

// ---- build_context -----------------------------------------------------------------------------

std::expected<json::Object, Error> build_context(const std::optional<std::filesystem::path>& vars_file,
                                                 std::span<const Override> overrides) {
    json::Object context;
    if (vars_file) {
        auto text = read_text_file(*vars_file);
        if (!text) return std::unexpected(Error::io(std::move(text.error())));
        auto value = json::read(*text);
        if (!value) return std::unexpected(Error::vars_file(quote_path(*vars_file) + ": " + value.error().to_string()));
        if (!value->is_object()) {
            return std::unexpected(Error::vars_file(quote_path(*vars_file) + ": top level must be a JSON object"));
        }
        context = std::move(value->as_object());
    }
    for (const auto& [name, value] : overrides) context.insert_or_assign(name, value);
    return context;
}

// ---- parse_var ---------------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional single sign and one or more ASCII digits, nothing else.
bool is_decimal_integer(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Optional sign, digits with an optional point (a digit on at least one side), optional exponent
// (e or E, optional sign, one or more digits).
bool is_float_literal(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

json::Value infer_value(std::string_view text) {
    if (text == "true") return json::Value(true);
    if (text == "false") return json::Value(false);
    if (is_decimal_integer(text)) {
        std::string_view digits = text.front() == '+' ? text.substr(1) : text;
        std::int64_t integer = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
        if (error == std::errc() && end == digits.data() + digits.size()) return json::Value(integer);
        // Out of the i64 range: read as a float below.
    }
    if (is_float_literal(text)) {
        // strtod rounds to the nearest double; overflow gives infinity, which stays a string.
        const std::string literal(text);
        const double number = std::strtod(literal.c_str(), nullptr);
        if (std::isfinite(number)) return json::Value(number);
    }
    return json::Value(std::string(text));
}

}  // namespace

std::expected<Override, std::string> parse_var(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::unexpected("invalid KEY=VALUE: no `=` found in `" + std::string(text) + "`");
    }
    return Override(std::string(text.substr(0, equals)), infer_value(text.substr(equals + 1)));
}

}  // namespace mervel::templates
