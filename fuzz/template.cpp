// Fuzz target: the template engine on arbitrary template text: compile, the undeclared-variable
// analysis, and a render with a small fixed context under tight limits (so that a run that would
// take long hits a limit quickly; the limits themselves are what is being exercised).
// Properties:
//  - every failure carries the template name and a line within the text;
//  - the analysis lists sorted, distinct names;
//  - the analysis never misses a name that rendering then finds undefined at the top level: the
//    engine reports such a lookup as "'{name}' is undefined", and {name} must then be listed
//    (unless the context supplies it, or it is `super`, which the analysis takes as given). A macro
//    or call-block body sees every name its enclosing scopes assign anywhere, because it may run
//    after they are assigned (a macro calling one defined below it); called before that, it fails at
//    render time. So in a template with a macro or call block, a name the template itself assigns
//    somewhere is not a miss;
//  - a successful render stays within the output limit, and rendering again gives the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "jinja/ast.hpp"
#include "jinja/environment.hpp"
#include "json/reader.hpp"

namespace mervel::fuzz {
namespace {

const json::Object& context() {
    static const json::Object object = [] {
        auto value = json::read(R"({"name": "dev", "n": 3, "neg": -5, "big": 18446744073709551615, "f": 1.5,
            "flag": true, "nothing": null, "s": "a\"b\\c\n", "list": [1, 2, "x", [3], {"k": "v"}],
            "device": {"id": 7, "tags": ["a", "b"], "nested": {"deep": [1.0e300, -0.0]}}})");
        FUZZ_CHECK(value.has_value(), value.error().to_string());
        return value->as_object();
    }();
    return object;
}

constexpr jinja::Limits limits{.max_depth = 100, .max_output = std::size_t{1} << 20, .max_iterations = 100'000};

std::size_t line_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void check_error(const jinja::Error& error, std::string_view source) {
    FUZZ_CHECK(error.template_name == "template", error.to_string());
    // CR and CR LF count as line breaks too, so '\n' + '\r' bounds the line number.
    const std::size_t lines = line_count(source) + static_cast<std::size_t>(std::count(source.begin(), source.end(), '\r'));
    FUZZ_CHECK(error.line >= 1 && error.line <= lines, error.to_string());
    FUZZ_CHECK(!error.message.empty(), "empty error message");
}

// What the template's statements assign anywhere (any scope), and whether it has a macro or call
// block.
struct Assignments {
    std::set<std::string> names;
    bool closures = false;
};

void add_target(const jinja::detail::Target& target, const jinja::detail::Program& program, Assignments& out) {
    if (target.kind == jinja::detail::Target::Kind::Name) out.names.insert(program.symbols[target.symbol]);
    for (const auto& item : target.items) add_target(item, program, out);
}

void collect(const jinja::detail::Body& body, const jinja::detail::Program& program, Assignments& out) {
    using Kind = jinja::detail::StmtKind;
    for (const auto& statement : body) {
        const jinja::detail::Stmt& s = *statement;
        add_target(s.target, program, out);
        for (const auto& target : s.targets) add_target(target, program, out);
        if (s.kind == Kind::Macro || s.kind == Kind::CallBlock) out.closures = true;
        if (s.kind == Kind::Macro) out.names.insert(program.symbols[s.symbol]);
        collect(s.body, program, out);
        collect(s.else_body, program, out);
        for (const auto& branch : s.bodies) collect(branch, program, out);
    }
}

// The name in "'{name}' is undefined", or an empty view.
std::string_view undefined_name(std::string_view message) {
    constexpr std::string_view suffix = "' is undefined";
    if (message.size() < 1 + suffix.size() || message.front() != '\'' || !message.ends_with(suffix)) return {};
    const std::string_view name = message.substr(1, message.size() - 1 - suffix.size());
    if (name.empty() || name.find('\'') != std::string_view::npos) return {};
    return name;
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mervel;
    const std::string_view source = fuzz::as_text(data, size);
    const auto compiled = jinja::compile(source);
    if (!compiled) {
        fuzz::check_error(compiled.error(), source);
        return 0;
    }
    const auto names = jinja::undeclared_variables(*compiled);
    FUZZ_CHECK(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end(),
               "undeclared names are not sorted and distinct");

    const auto rendered = jinja::render(*compiled, fuzz::context(), fuzz::limits);
    if (!rendered) {
        fuzz::check_error(rendered.error(), source);
        const std::string_view name = fuzz::undefined_name(rendered.error().message);
        // `super` is given to the analysis inside a block; a block without a parent one fails to
        // render it, which is a render error of its own and not a missed name.
        fuzz::Assignments assigned;
        fuzz::collect(compiled->program().body, compiled->program(), assigned);
        const bool closure_may_run_early = assigned.closures && assigned.names.contains(std::string(name));
        if (!name.empty() && name != "super" && !fuzz::context().contains(name) && !closure_may_run_early) {
            FUZZ_CHECK(std::binary_search(names.begin(), names.end(), name),
                       "render finds '" + std::string(name) + "' undefined but the analysis does not list it");
        }
        return 0;
    }
    FUZZ_CHECK(rendered->size() <= fuzz::limits.max_output, "output beyond the limit");
    const auto again = jinja::render(*compiled, fuzz::context(), fuzz::limits);
    FUZZ_CHECK(again.has_value() && *again == *rendered, "rendering is not deterministic");
    return 0;
}
