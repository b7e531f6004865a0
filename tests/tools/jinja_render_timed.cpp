// Test tool: compiles and renders a template file with a JSON variables file, REPEAT times
// (compile + render each time, as a caller would), and prints the fastest compile+render in
// seconds on stderr (the least disturbed by other load) and the last output on stdout. Usage: jinja_render_timed TEMPLATE VARS_JSON [REPEAT]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "jinja/environment.hpp"
#include "json/reader.hpp"

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: jinja_render_timed TEMPLATE VARS_JSON [REPEAT]\n";
        return 2;
    }
    const std::string source = slurp(argv[1]);
    auto vars = mervel::json::read(slurp(argv[2]));
    if (!vars || !vars->is_object()) {
        std::cerr << "variables file is not a JSON object\n";
        return 2;
    }
    const auto& context = vars->as_object();
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
    std::string output;
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto tmpl = mervel::jinja::compile(source);
        if (!tmpl) {
            std::cerr << tmpl.error().to_string() << "\n";
            return 1;
        }
        auto out = mervel::jinja::render(*tmpl, context);
        if (!out) {
            std::cerr << out.error().to_string() << "\n";
            return 1;
        }
        output = std::move(*out);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    std::cerr << best << "\n";
    std::cout << output;
    return 0;
}
