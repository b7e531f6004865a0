// What the fuzz targets share: a property check that reports and aborts (so libFuzzer and the
// replay programs both stop on it and keep the input), and the fixed test key they sign with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mervel::fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A P-256 key made for these targets only (PKCS#8, with its public key).
inline constexpr std::string_view test_key_pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg3YvcZAZfPFLjUG96\n"
    "48YXPuo95k0eM2h7zJ1dC6orBkihRANCAAQTfMRngzml5r8zYMbtZqoYfVfOUQd6\n"
    "qYZ7CMsmIkCfdWjQbEnEbUhfb4isUpB6qBHRftWAOwe+rjXsrCBubA9A\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace mervel::fuzz

// Checks a property of the code under test; `detail` is evaluated only on failure.
#define FUZZ_CHECK(condition, detail)                                                       \
    do {                                                                                    \
        if (!(condition)) ::mervel::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
