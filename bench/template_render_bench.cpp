// Times the template engine on one template and variables file: each run compiles the template
// text and renders it, in process. bench/template_render_bench.py drives it and times Python's
// jinja2 on the same input in the same run.
//
//   template_render_bench TEMPLATE VARS_JSON RUNS OUTPUT
//
// Prints one JSON object: {"seconds": [per run], "bytes": output size}; writes the rendered text of
// the last run to OUTPUT so that the caller can check both engines produced the same text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "jinja/environment.hpp"
#include "json/reader.hpp"
#include "io/files.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: template_render_bench TEMPLATE VARS_JSON RUNS OUTPUT\n", stderr);
        return 2;
    }
    const auto source = mervel::read_text_file(argv[1]);
    const auto vars_text = mervel::read_text_file(argv[2]);
    if (!source || !vars_text) {
        std::fputs("cannot read the template or the variables\n", stderr);
        return 1;
    }
    const auto vars = mervel::json::read(*vars_text);
    if (!vars || !vars->is_object()) {
        std::fputs("the variables are not a JSON object\n", stderr);
        return 1;
    }
    const int runs = std::atoi(argv[3]);
    std::string output;
    std::string seconds;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto compiled = mervel::jinja::compile(*source, "template");
        if (!compiled) {
            std::fprintf(stderr, "%s\n", compiled.error().to_string().c_str());
            return 1;
        }
        auto rendered = mervel::jinja::render(*compiled, vars->as_object());
        const auto stop = std::chrono::steady_clock::now();
        if (!rendered) {
            std::fprintf(stderr, "%s\n", rendered.error().to_string().c_str());
            return 1;
        }
        output = std::move(*rendered);
        if (!seconds.empty()) seconds += ", ";
        seconds += std::to_string(std::chrono::duration<double>(stop - start).count());
    }
    std::ofstream(argv[4], std::ios::binary) << output;
    std::printf("{\"seconds\": [%s], \"bytes\": %zu}\n", seconds.c_str(), output.size());
    return 0;
}
