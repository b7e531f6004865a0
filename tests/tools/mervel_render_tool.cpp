// Test tool for the differential template tests: renders a template with the engine alone (no
// undeclared-variable check, no JSON check of the output), or lists its undeclared variables.
//
//   mervel_render_tool TEMPLATE VARS_JSON       prints the rendered text as is
//   mervel_render_tool --undeclared TEMPLATE    prints the undeclared names, one per line, sorted
//
// Any failure prints "error: {message}" on standard output and exits with 1.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "jinja/environment.hpp"
#include "json/reader.hpp"
#include "io/files.hpp"

namespace {

int fail(const std::string& message) {
    std::fputs(("error: " + message + "\n").c_str(), stdout);
    return 1;
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
    const bool undeclared = argc == 3 && std::string_view(argv[1]) == "--undeclared";
    if (argc != 3) {
        std::fputs("usage: mervel_render_tool TEMPLATE VARS_JSON | --undeclared TEMPLATE\n", stderr);
        return 2;
    }
    const auto source = mervel::read_text_file(argv[undeclared ? 2 : 1]);
    if (!source) return fail(source.error());
    const auto compiled = mervel::jinja::compile(*source, "template");
    if (!compiled) return fail(compiled.error().to_string());

    if (undeclared) {
        const auto names = mervel::jinja::undeclared_variables(*compiled);
        for (const auto& name : std::set<std::string>(names.begin(), names.end())) print(name + "\n");
        return 0;
    }

    const auto vars_text = mervel::read_text_file(argv[2]);
    if (!vars_text) return fail(vars_text.error());
    const auto vars = mervel::json::read(*vars_text);
    if (!vars) return fail(vars.error().to_string());
    if (!vars->is_object()) return fail("variables must be a JSON object");
    const auto rendered = mervel::jinja::render(*compiled, vars->as_object());
    if (!rendered) return fail(rendered.error().to_string());
    print(*rendered);
    return 0;
}
