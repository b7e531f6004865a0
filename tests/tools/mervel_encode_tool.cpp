// Test tool: reads the JSON description in the file argv[1] and prints the bstr-wrapped manifest in
// hexadecimal, or "error: {display text}" and exit status 1. The pytest suite decodes its output
// with cbor2.
#include <cstdio>
#include <string>

#include "crypto/sha2.hpp"
#include "suit/encode.hpp"
#include "io/files.hpp"
#include "suit/parse.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: mervel_encode_tool DESCRIPTION.json\n", stderr);
        return 2;
    }
    const auto text = mervel::read_text_file(argv[1]);
    if (!text) {
        std::fprintf(stdout, "error: %s\n", text.error().c_str());
        return 1;
    }
    auto manifest = mervel::parse(*text);
    if (!manifest) {
        std::fprintf(stdout, "error: %s\n", manifest.error().to_string().c_str());
        return 1;
    }
    const auto encoded = mervel::try_encode_manifest(*manifest);
    if (!encoded) {
        std::fprintf(stdout, "error: %s\n", encoded.error().to_string().c_str());
        return 1;
    }
    std::string hex = mervel::crypto::to_hex(*encoded);
    hex += '\n';
    std::fwrite(hex.data(), 1, hex.size(), stdout);
    return 0;
}
