// Helpers shared by the signing tests: hex, base64, files, and DER / PEM builders for test keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/writer.hpp"
#include "cose/sign1.hpp"
#include "cose/signer.hpp"
#include "crypto/sha2.hpp"
#include "vectors.hpp"

namespace cose = mervel::cose;

namespace signing_test {

using Bytes = std::vector<std::uint8_t>;

inline const std::string vectors = MERVEL_VECTORS_DIR;

// A file's bytes; files of tests/vectors are checked against their set's SHA256SUMS. A file that
// cannot be read (or fails its check) throws, naming it, so the test stops there.
inline std::string read_file(const std::string& path) {
    if (path.starts_with(vectors + "/")) return test_vectors::read_path(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Hex digits of either case; other characters (white space) are skipped.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// DER tag-length-value with the shortest length form.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    return cat({out, content});
}

inline std::string base64(const Bytes& data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (i + 1 < data.size()) v |= std::uint32_t{data[i + 1]} << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Base64 of either alphabet (standard or URL-safe), padding optional; other characters skipped.
inline Bytes unbase64(std::string_view text) {
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.insert(out.end(), {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits)});
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) out.insert(out.end(), {static_cast<std::uint8_t>(bits >> 10), static_cast<std::uint8_t>(bits >> 2)});
    if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
    return out;
}

// A PEM block with base64 lines of `width` characters and `eol` line breaks (also after END).
inline std::string pem(std::string_view label, const Bytes& der, std::size_t width = 64, std::string_view eol = "\n") {
    const std::string body = base64(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
    for (std::size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + std::string(eol);
    return out + "-----END " + std::string(label) + "-----" + std::string(eol);
}

// The DER body of a PEM text, read leniently, to write it again in another layout.
inline Bytes pem_body(const std::string& text) {
    const auto begin = text.find('\n', text.find("-----BEGIN"));
    const auto end = text.find("-----END");
    return unbase64(text.substr(begin, end - begin));
}

namespace oid {
inline const Bytes ec_public_key = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
inline const Bytes prime256v1 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
inline const Bytes secp384r1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
inline const Bytes rsa_encryption = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
}  // namespace oid

inline const Bytes version0 = {0x02, 0x01, 0x00};
inline const Bytes version1 = {0x02, 0x01, 0x01};

inline Bytes bit_string(const Bytes& point) { return tlv(0x03, cat({{0x00}, point})); }

// ECPrivateKey (RFC 5915): version, privateKey, then optional [0] parameters and [1] publicKey.
inline Bytes sec1(const Bytes& d, std::optional<Bytes> params, std::optional<Bytes> point, const Bytes& version = version1) {
    Bytes body = cat({version, tlv(0x04, d)});
    if (params) body = cat({body, tlv(0xa0, *params)});
    if (point) body = cat({body, tlv(0xa1, bit_string(*point))});
    return tlv(0x30, body);
}

// PrivateKeyInfo / OneAsymmetricKey (RFC 5958) around an ECPrivateKey.
inline Bytes pkcs8(const Bytes& inner, const Bytes& curve_oid = oid::prime256v1, const Bytes& version = version0,
                   const Bytes& trailer = {}) {
    return tlv(0x30, cat({version, tlv(0x30, cat({oid::ec_public_key, curve_oid})), tlv(0x04, inner), trailer}));
}

// The bstr-wrapped COSE_Sign1 block over `digest`, as an envelope's authentication wrapper holds it.
inline std::expected<Bytes, mervel::crypto::Error> sign_digest(const Bytes& digest, const cose::Signer& signer) {
    auto cose_sign1 = cose::sign1(digest, signer);
    if (!cose_sign1) return std::unexpected(cose_sign1.error());
    mervel::cbor::Writer out;
    out.byte_string(*cose_sign1);
    return std::move(out).take();
}

// SHA-256 of `data` as 64 lowercase hex characters.
inline std::string sha256_hex(std::span<const std::uint8_t> data) {
    return mervel::crypto::to_hex(mervel::crypto::sha256(data));
}

}  // namespace signing_test
