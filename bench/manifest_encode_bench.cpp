// Benchmark: the cost of reading a manifest description into the model and encoding it, against
// the cost of reading the same JSON text into a value tree alone (the baseline, measured in the
// same run). Prints the best of several runs for generated descriptions of about 1 MB and 20 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "src/encode.hpp"
#include "src/parse.hpp"

namespace {

// About 50 bytes of JSON per command, a mix of integer commands, override parameters and try-each.
std::string description(std::size_t target_bytes) {
    std::string shared;
    std::string installation;
    for (std::size_t i = 0; shared.size() + installation.size() < target_bytes; ++i) {
        std::string& out = i % 2 ? installation : shared;
        if (!out.empty()) out += ',';
        switch (i % 4) {
            case 0: out += R"({"suit-directive-override-parameters":{"image-size":)" + std::to_string(i * 7919) + "}}"; break;
            case 1: out += R"({"suit-directive-set-component-index":)" + std::to_string(i) + "}"; break;
            case 2:
                out += R"({"suit-directive-try-each":[[{"suit-directive-fetch":)" + std::to_string(i % 3) + "}],null]}";
                break;
            default: out += R"({"suit-condition-image-match":15})"; break;
        }
    }
    return R"({"version":1,"sequence-number":1,"suit-common":{"suit-components":[["00"]],"suit-shared-sequence":[)" +
           shared + R"(]},"sequence":{"payload-installation":[)" + installation + "]}}";
}

template <class F>
double best_seconds(int runs, F&& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

}  // namespace

int main() {
    std::printf("%-10s %12s %14s %18s %8s\n", "size", "output", "read (s)", "read+parse+enc (s)", "ratio");
    for (const std::size_t megabytes : {1u, 20u}) {
        const std::string text = description(megabytes * 1000 * 1000);
        const int runs = megabytes == 1 ? 15 : 5;
        std::size_t output = 0;
        const double read = best_seconds(runs, [&] {
            auto value = mervel::json::read(text);
            if (!value) std::abort();
        });
        const double full = best_seconds(runs, [&] {
            auto manifest = mervel::parse(text);
            if (!manifest) std::abort();
            auto encoded = mervel::try_encode_manifest(*manifest);
            if (!encoded) std::abort();
            output = encoded->size();
        });
        std::printf("%6.1f MB %9zu B %14.4f %18.4f %8.2f\n", static_cast<double>(text.size()) / 1e6, output, read,
                    full, full / read);
    }
    return 0;
}
