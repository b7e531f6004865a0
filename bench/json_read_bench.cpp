// Throughput of mervel::json::read against nlohmann::json::parse on the same manifest-like texts
// (1 MB and 20 MB: many small objects with hex strings, UUIDs and integers), best process CPU time
// of several runs, the two readers taking turns.
//   json_read_bench                      the measurement
//   json_read_bench --dump BYTES PATH    writes the text of about BYTES bytes to PATH (for bench/run.py)
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace {

// A small deterministic generator (splitmix64), so that every run reads the same text.
class Random {
public:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    std::string hex(std::size_t bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < bytes; ++i) {
            const auto byte = next() & 0xFF;
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
        return text;
    }
    std::string uuid() {
        // 8-4-4-4-12 digits joined by dashes.
        return hex(4) + '-' + hex(2) + '-' + hex(2) + '-' + hex(2) + '-' + hex(6);
    }

private:
    std::uint64_t state_ = 0x5EED;
};

// One indented component entry, as a manifest description holds them.
void append_component(Random& random, std::size_t index, std::string& out) {
    const std::string n = std::to_string(index);
    out += "    {\n";
    out += "      \"component-id\": [\"" + random.hex(2) + "\", \"" + random.hex(8) + "\"],\n";
    out += "      \"vendor-id\": \"" + random.uuid() + "\",\n";
    out += "      \"class-id\": \"" + random.uuid() + "\",\n";
    out += "      \"image-digest\": {\"algorithm-id\": \"sha256\", \"digest-bytes\": \"" + random.hex(32) + "\"},\n";
    out += "      \"image-size\": " + std::to_string(random.next() % 10'000'000) + ",\n";
    out += "      \"uri\": \"https://example.com/firmware/image-" + n + ".bin\",\n";
    out += "      \"install\": [\n";
    out += "        {\"directive-set-component-index\": " + n + "},\n";
    out += "        {\"directive-override-parameters\": {\"offset\": " + std::to_string(random.next() % 65536) +
           ", \"compression-info\": null, \"strict-order\": true}},\n";
    out += "        {\"condition-image-match\": {\"report\": false, \"sequence-number\": " +
           std::to_string(random.next()) + "}}\n";
    out += "      ]\n";
    out += "    }";
}

std::string make_manifest(std::size_t target_size) {
    Random random;
    std::string out = "{\n  \"manifest-version\": 1,\n  \"manifest-sequence-number\": 7,\n  \"components\": [\n";
    for (std::size_t index = 0; out.size() < target_size; ++index) {
        if (index != 0) out += ",\n";
        append_component(random, index, out);
    }
    out += "\n  ]\n}\n";
    return out;
}

struct Timing {
    double read = 1e30;              // best time of the reading alone, in seconds
    double read_and_release = 1e30;  // best time of the reading and the release of the tree
};

// Processor time of this process, in seconds: on a shared machine it counts our work, not our waits.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times one call of `parse` and folds it into the best times.
template <typename Parse>
void time_once(Parse parse, Timing& best) {
    const double start = cpu_seconds();
    double read = 0;
    {
        auto value = parse();
        read = cpu_seconds();
    }
    const double released = cpu_seconds();
    best.read = std::min(best.read, read - start);
    best.read_and_release = std::min(best.read_and_release, released - start);
}

void print(const char* label, const char* what, double megabytes, double ours, double baseline) {
    std::printf("%-5s %-16s mervel::json::read %7.1f MB/s  nlohmann::json::parse %7.1f MB/s  ratio %.2f\n", label,
                what, megabytes / ours, megabytes / baseline, baseline / ours);
}

void measure(const char* label, std::size_t size, int runs) {
    const std::string text = make_manifest(size);
    const double megabytes = static_cast<double>(text.size()) / 1e6;

    const auto ours = [&] {
        auto value = mervel::json::read(text);
        if (!value) {
            std::fprintf(stderr, "mervel::json::read failed: %s\n", value.error().to_string().c_str());
            std::exit(1);
        }
        return value;
    };
    const auto baseline = [&] { return nlohmann::json::parse(std::string_view(text)); };
    // The two readers take turns, so that a busy machine slows both alike.
    Timing ours_best;
    Timing baseline_best;
    for (int run = 0; run < runs; ++run) {
        time_once(ours, ours_best);
        time_once(baseline, baseline_best);
    }

    // Both readers must see the same document.
    const auto components = mervel::json::read(text)->find("components")->as_array().size();
    const auto baseline_components = nlohmann::json::parse(std::string_view(text))["components"].size();
    if (components != baseline_components) {
        std::fprintf(stderr, "the readers disagree: %zu against %zu components\n", components, baseline_components);
        std::exit(1);
    }
    std::printf("%s: %zu bytes, %zu components, best of %d runs\n", label, text.size(), components, runs);
    print(label, "read", megabytes, ours_best.read, baseline_best.read);
    print(label, "read + release", megabytes, ours_best.read_and_release, baseline_best.read_and_release);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--dump") {
        const std::string text = make_manifest(std::strtoull(argv[2], nullptr, 10));
        std::ofstream out(argv[3], std::ios::binary);
        out << text;
        return out ? 0 : 1;
    }
    measure("1 MB", 1'000'000, 40);
    measure("20 MB", 20'000'000, 8);
}
