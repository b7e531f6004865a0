// Test-only driver of the signing library for the Python peer tests. Prints lowercase hex on one line;
// on failure prints the error's display text on standard error and exits with 1.
//   mervel_sign_tool envelope <manifest.json> [key.pem]  the envelope, signed when a key is given
//   mervel_sign_tool key <key.pem>                      "P-256 <scalar>" or "P-384 <scalar>"
//   mervel_sign_tool sign <key.pem> <message-hex>        r || s
//   mervel_sign_tool block <key.pem> <payload-hex>       the bstr-wrapped COSE_Sign1 block
//   mervel_sign_tool sign-envelope <key.pem> <hex>       the signed envelope
//   mervel_sign_tool cbor <hex>                          the first item re-encoded, then its length
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/sign1.hpp"
#include "envelope/envelope.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "io/files.hpp"
#include "suit/parse.hpp"
#include "cose/signer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> parse_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

int fail(const std::string& text) {
    std::cerr << text << '\n';
    return 1;
}

int usage() {
    return fail(
        "usage: mervel_sign_tool envelope <manifest.json> [key.pem] | key|sign|block|sign-envelope <key.pem> [hex]"
        " | cbor <hex>");
}

// The envelope of a manifest description, as the front ends build it (key loaded first).
int envelope(std::string_view manifest_path, const char* key_path) {
    std::optional<mervel::cose::KeySigner> signer;
    if (key_path != nullptr) {
        auto text = mervel::read_text_file(key_path);
        if (!text) return fail(text.error());
        auto loaded = mervel::cose::KeySigner::from_pem(*text);
        mervel::crypto::wipe(*text);
        if (!loaded) return fail(loaded.error().to_string());
        signer = std::move(*loaded);
    }
    auto description = mervel::read_text_file(std::string(manifest_path));
    if (!description) return fail(description.error());
    auto manifest = mervel::parse(*description);
    if (!manifest) return fail(manifest.error().to_string());
    auto result = mervel::build_envelope(std::move(*manifest), signer ? &*signer : nullptr);
    if (!result) return fail(result.error().to_string());
    std::cout << mervel::crypto::to_hex(*result) << '\n';
    return 0;
}

// The bstr-wrapped COSE_Sign1 block over `digest`.
std::expected<Bytes, mervel::crypto::Error> block(const Bytes& digest, const mervel::cose::Signer& signer) {
    auto cose_sign1 = mervel::cose::sign1(digest, signer);
    if (!cose_sign1) return std::unexpected(cose_sign1.error());
    mervel::cbor::Writer out;
    out.byte_string(*cose_sign1);
    return std::move(out).take();
}

int print(const std::expected<Bytes, mervel::crypto::Error>& result) {
    if (!result) return fail(result.error().to_string());
    std::cout << mervel::crypto::to_hex(*result) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string_view command = args[0];

    if (command == "cbor") {
        if (args.size() != 2) return usage();
        const auto input = parse_hex(args[1]);
        if (!input) return fail("bad hex");
        auto decoded = mervel::cbor::decode_first(*input);
        if (!decoded) return fail(decoded.error().to_string());
        auto encoded = mervel::cbor::encode(decoded->item);
        if (!encoded) return fail(encoded.error().to_string());
        std::cout << mervel::crypto::to_hex(*encoded) << ' ' << decoded->consumed << '\n';
        return 0;
    }

    if (command == "envelope" && (args.size() == 2 || args.size() == 3))
        return envelope(args[1], args.size() == 3 ? argv[3] : nullptr);

    if (args.size() < 2) return usage();
    auto text = mervel::read_text_file(std::string(args[1]));
    if (!text) return fail(text.error());
    auto signer = mervel::cose::KeySigner::from_pem(*text);
    mervel::crypto::wipe(*text);
    if (!signer) return fail(signer.error().to_string());

    if (command == "key" && args.size() == 2) {
        const bool p256 = signer->curve() == mervel::crypto::Curve::P256;
        std::cout << (p256 ? "P-256 " : "P-384 ") << mervel::crypto::to_hex(signer->key().public_point()) << '\n';
        return 0;
    }
    if (args.size() != 3) return usage();
    const auto input = parse_hex(args[2]);
    if (!input) return fail("bad hex");
    if (command == "sign") return print(signer->sign(*input));
    if (command == "block") return print(block(*input, *signer));
    if (command == "sign-envelope") return print(mervel::sign_envelope(*input, *signer));
    return usage();
}
