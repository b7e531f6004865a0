// Benchmark: the cost of reading a manifest description into the model and encoding it, against
// the cost of reading the same JSON text into a value tree alone (the baseline, measured in the
// same run; the last two columns: against reading it into the compact tree that mervel::parse
// reads, json::read_document). Generated descriptions of about 1 MB and 20 MB; the two measurements alternate, and
// each figure is the best process CPU time of several runs (the machine is shared).
//   manifest_encode_bench                      the measurement, 1 MB and 20 MB
//   manifest_encode_bench --dump BYTES PATH    writes the description of about BYTES bytes to PATH
//                                              (for other readers and the scaling runs of bench/run.py)
//   manifest_encode_bench --once BYTES         one read+parse+encode of such a description (for profilers)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"

namespace {

// About 50 bytes of JSON per command: integer commands, override parameters and try-each.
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

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
double timed(F&& work) {
    const double start = cpu_seconds();
    work();
    return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--dump") {
        const std::string text = description(std::strtoull(argv[2], nullptr, 10));
        std::ofstream out(argv[3], std::ios::binary);
        out << text;
        return out ? 0 : 1;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--once") {
        const std::string text = description(std::strtoull(argv[2], nullptr, 10));
        auto manifest = mervel::parse(text);
        if (!manifest) return 1;
        auto encoded = mervel::try_encode_manifest(*manifest);
        return encoded && !encoded->empty() ? 0 : 1;
    }
    std::printf("%-9s %10s %10s %10s %10s %16s %7s %15s %7s\n", "input", "output", "read (s)", "parse (s)",
                "encode (s)", "read+encode (s)", "ratio", "doc read (s)", "ratio");
    for (const std::size_t megabytes : {1u, 20u}) {
        const std::string text = description(megabytes * 1000 * 1000);
        const int runs = megabytes == 1 ? 41 : 9;
        double read = 1e30, document = 1e30, parse = 1e30, encode = 1e30, full = 1e30;
        std::size_t output = 0;
        for (int i = 0; i < runs; ++i) {
            // Baseline: the JSON text into a value tree, and the tree released.
            read = std::min(read, timed([&] {
                if (!mervel::json::read(text)) std::abort();
            }));
            // The compact tree of the same text, and the tree released.
            document = std::min(document, timed([&] {
                if (!mervel::json::read_document(text)) std::abort();
            }));
            // The whole work: text to model (tree read and released), model to bytes, all released.
            full = std::min(full, timed([&] {
                auto manifest = mervel::parse(text);
                if (!manifest) std::abort();
                auto encoded = mervel::try_encode_manifest(*manifest);
                if (!encoded) std::abort();
                output = encoded->size();
            }));
            // Its two parts on their own.
            parse = std::min(parse, timed([&] {
                if (!mervel::parse(text)) std::abort();
            }));
            const auto manifest = mervel::parse(text);
            encode = std::min(encode, timed([&] {
                if (!mervel::try_encode_manifest(*manifest)) std::abort();
            }));
        }
        std::printf("%6.1f MB %8zu B %10.4f %10.4f %10.4f %16.4f %7.2f %15.4f %7.2f\n",
                    static_cast<double>(text.size()) / 1e6, output, read, parse, encode, full, full / read, document,
                    full / document);
    }
    return 0;
}
