// The engine's entry points: compile (parse), undeclared_variables (analysis) and render
// (evaluate), turning byte offsets into lines for the error values.
#include "jinja/environment.hpp"

#include "jinja/analysis.hpp"
#include "jinja/evaluator.hpp"
#include "jinja/lexer.hpp"
#include "jinja/parser.hpp"

namespace mervel::jinja {

std::string Error::to_string() const { return template_name + ":" + std::to_string(line) + ": " + message; }

const std::string& Template::name() const { return program_->name; }
const std::string& Template::source() const { return program_->source; }

std::expected<Template, Error> compile(std::string_view source, std::string name) {
    auto program = detail::parse(source, name);
    if (!program) {
        // The line is counted over the normalised form of the source, so the parser's error offset
        // is read against that text and not against the raw input.
        std::string normalised = detail::normalise_source(source);
        return std::unexpected(Error{std::move(name), detail::line_of(normalised, program.error().offset), program.error().message});
    }
    return Template(std::move(*program));
}

std::vector<std::string> undeclared_variables(const Template& tmpl) { return detail::undeclared_names(tmpl.program()); }

// On failure the evaluator's byte offset becomes a 1-based line of the source kept in the Program,
// and the template's own name is attached.
std::expected<std::string, Error> render(const Template& tmpl, const json::Object& context, const Limits& limits) {
    auto out = detail::evaluate(tmpl.program(), context, limits);
    if (!out) {
        return std::unexpected(
            Error{tmpl.name(), detail::line_of(tmpl.source(), out.error().offset), std::move(out.error().message)});
    }
    return std::move(*out);
}

}  // namespace mervel::jinja
