// The entry points of the template engine: compile a template text, list its undeclared top-level
// variables, render it with a JSON object as its variables.
//
// Defaults are Jinja2's: block tags do not trim the text around them, one final line break of the
// template (LF, CR LF or CR) is dropped, line breaks in text become "\n", no auto-escaping. Undefined
// values are strict: printing, iterating, truth-testing or looking into one fails the render.
//
// Errors carry the template name and the 1-based line of the fault and display as
// "{name}:{line}: {message}", e.g. "template:3: unexpected end of template, expected 'endfor'.".
// Renders are bounded: macro calls and recursive loops nest at most `max_depth` deep, the output
// and every string built holds at most `max_output` bytes (a list built by an operator at most
// max_output / sizeof(Value) items), values nest at most 1000 lists/maps deep, and at most
// `max_iterations` loop iterations run in total; exceeding one is a render error.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/limits.hpp"
#include "json/value.hpp"

namespace mervel::jinja {

namespace detail {
struct Program;
}

// A compiled template. Immutable and cheap to copy; one Template may be rendered from several
// threads at once.
class Template {
public:
    const std::string& name() const;
    const std::string& source() const;
    const detail::Program& program() const { return *program_; }

private:
    friend std::expected<Template, Error> compile(std::string_view source, std::string name);
    explicit Template(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const detail::Program> program_;
};

// Parses `source`; a syntax error fails with its line, e.g. "template:1: expected token 'end of
// print statement', got 'x'".
std::expected<Template, Error> compile(std::string_view source, std::string name = "template");

// The names the template reads at top level without assigning them first, sorted bytewise, each
// once. Given are only `self` at top level, `loop` inside a for body, `super` inside a block and
// `caller` inside a macro or call block; global function names such as `range` are listed.
std::vector<std::string> undeclared_variables(const Template& tmpl);

// Renders with `context` as the top-level variables (a supplied name shadows a global function).
std::expected<std::string, Error> render(const Template& tmpl, const json::Object& context, const Limits& limits = {});

}  // namespace mervel::jinja
