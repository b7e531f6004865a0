// Test tool for the template tests that compare many templates with Python's jinja2 in one process.
//
//   jinja_batch_tool             reads one JSON object per line on standard input,
//                                {"template": TEXT, "vars": OBJECT}, compiles and renders it, and
//                                writes one JSON object per line: {"output": TEXT}, or
//                                {"error": MESSAGE, "stage": "compile" | "render", "line": N}; with
//                                "undeclared": true in the request also {"undeclared": [NAMES]}.
//   jinja_batch_tool --assigned  writes the code points the engine's Unicode tables know (general
//                                category other than Cn) as "FIRST LAST" hexadecimal ranges, one a
//                                line, after a first line with the version of those tables.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "jinja/environment.hpp"
#include "jinja/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using mervel::json::Value;

void reply(const mervel::json::Object& object) {
    std::string line = mervel::json::write_compact(Value(object));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void fail(mervel::json::Object& answer, const mervel::jinja::Error& error, const char* stage) {
    answer.insert_or_assign("error", Value(error.message));
    answer.insert_or_assign("stage", Value(std::string(stage)));
    answer.insert_or_assign("line", Value(static_cast<std::uint64_t>(error.line)));
}

int assigned_ranges() {
    std::printf("%s\n", mervel::jinja::unicode::ucd_version);
    char32_t first = 0;
    bool open = false;
    for (char32_t c = 0; c <= 0x110000; ++c) {
        const bool assigned = c <= 0x10FFFF && mervel::jinja::unicode::has(c, mervel::jinja::unicode::assigned);
        if (assigned && !open) {
            first = c;
            open = true;
        } else if (!assigned && open) {
            std::printf("%X %X\n", static_cast<unsigned>(first), static_cast<unsigned>(c - 1));
            open = false;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--assigned") return assigned_ranges();
    if (argc != 1) {
        std::fputs("usage: jinja_batch_tool [--assigned]\n", stderr);
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        mervel::json::Object answer;
        const auto request = mervel::json::read(line);
        if (!request || !request->is_object() || !request->find("template") || !request->find("template")->is_string()) {
            answer.insert_or_assign("error", Value(std::string("bad request")));
            answer.insert_or_assign("stage", Value(std::string("request")));
            reply(answer);
            continue;
        }
        const auto compiled = mervel::jinja::compile(request->find("template")->as_string(), "template");
        if (!compiled) {
            fail(answer, compiled.error(), "compile");
            reply(answer);
            continue;
        }
        const Value* wants = request->find("undeclared");
        if (wants && wants->is_bool() && wants->as_bool()) {
            mervel::json::Array names;
            for (auto& name : mervel::jinja::undeclared_variables(*compiled)) names.emplace_back(std::move(name));
            answer.insert_or_assign("undeclared", Value(std::move(names)));
        }
        static const mervel::json::Object no_variables;
        const Value* vars = request->find("vars");
        const auto rendered =
            mervel::jinja::render(*compiled, vars && vars->is_object() ? vars->as_object() : no_variables);
        if (rendered) answer.insert_or_assign("output", Value(*rendered));
        else fail(answer, rendered.error(), "render");
        reply(answer);
    }
    return 0;
}
