// Test tool: compiles and renders a template file with a JSON variables file, REPEAT times
// (compile + render each time, as a caller would), and prints the seconds per compile+render on
// stderr and the last output on stdout. Usage: jinja_render_timed TEMPLATE VARS_JSON [REPEAT]
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "jinja/environment.hpp"

namespace {

mervel::json::Value convert(const nlohmann::json& j) {
    using mervel::json::Value;
    if (j.is_null()) return Value(nullptr);
    if (j.is_boolean()) return Value(j.get<bool>());
    if (j.is_number_unsigned()) return Value(j.get<std::uint64_t>());
    if (j.is_number_integer()) return Value(j.get<std::int64_t>());
    if (j.is_number_float()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_array()) {
        mervel::json::Array a;
        for (const auto& item : j) a.push_back(convert(item));
        return Value(std::move(a));
    }
    mervel::json::Object o;
    for (auto it = j.begin(); it != j.end(); ++it) o.insert_or_assign(it.key(), convert(it.value()));
    return Value(std::move(o));
}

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
    const auto context = convert(nlohmann::json::parse(slurp(argv[2]))).as_object();
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
    std::string output;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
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
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cerr << elapsed.count() / repeat << "\n";
    std::cout << output;
    return 0;
}
