// The test data under tests/vectors/. Every set is a folder with a README (source, licence) and a
// SHA256SUMS listing its files; a file is read only through these helpers, which check it against
// that list. A missing, damaged or unlisted file throws VectorError naming the file, so the test
// that needs it fails with that name (GoogleTest reports the exception) instead of going on with
// an empty text.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_vectors {

inline const std::filesystem::path root = MERVEL_VECTORS_DIR;

struct VectorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {

inline std::string shown(const std::filesystem::path& relative) { return "tests/vectors/" + relative.generic_string(); }

inline bool slurp(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), digest, &length))
        throw VectorError("SHA-256 is not available to check the test vectors");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// The SHA256SUMS of one set: path relative to the set's folder -> lowercase hex digest.
inline const std::map<std::string, std::string>& sums(const std::string& set) {
    static std::map<std::string, std::map<std::string, std::string>> cache;
    auto found = cache.find(set);
    if (found != cache.end()) return found->second;
    std::string text;
    if (!slurp(root / set / "SHA256SUMS", text)) throw VectorError(shown(set + "/SHA256SUMS") + ": missing");
    std::map<std::string, std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 67 || line[64] != ' ') throw VectorError(shown(set + "/SHA256SUMS") + ": malformed line: " + line);
        std::string name = line.substr(66);  // "<64 hex> <' ' or '*'><name>"
        entries.emplace(std::move(name), line.substr(0, 64));
    }
    return cache.emplace(set, std::move(entries)).first->second;
}

inline std::pair<std::string, std::string> split(std::string_view relative) {
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos) throw VectorError(shown(std::string(relative)) + ": not inside a set folder");
    return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

}  // namespace detail

// The bytes of tests/vectors/<relative>, e.g. read("pem-keys/p256-public.node-ec_p256_public.pem").
inline std::string read(std::string_view relative) {
    const auto [set, name] = detail::split(relative);
    const auto& listed = detail::sums(set);
    const auto entry = listed.find(name);
    if (entry == listed.end()) throw VectorError(detail::shown(std::string(relative)) + ": not listed in " + set + "/SHA256SUMS");
    std::string data;
    if (!detail::slurp(root / relative, data)) throw VectorError(detail::shown(std::string(relative)) + ": missing");
    if (detail::sha256_hex(data) != entry->second)
        throw VectorError(detail::shown(std::string(relative)) + ": damaged (its SHA-256 differs from " + set + "/SHA256SUMS)");
    return data;
}

// A path anywhere under tests/vectors/ (as the tests build them from `root`), read as above.
inline std::string read_path(const std::filesystem::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative.native().starts_with(".."))
        throw VectorError(path.string() + ": not a file of tests/vectors");
    return read(relative.generic_string());
}

// The files of a set listed under `folder` ("jsontestsuite/test_parsing"), relative to that
// folder, in SHA256SUMS order: a test walks what the set should hold, not what happens to be there.
inline std::vector<std::string> listed(std::string_view folder) {
    std::string prefix(folder);
    if (!prefix.ends_with('/')) prefix += '/';
    const auto [set, inside] = detail::split(prefix);
    std::vector<std::string> out;
    for (const auto& [name, digest] : detail::sums(set))
        if (name.starts_with(inside)) out.push_back(name.substr(inside.size()));
    if (out.empty()) throw VectorError(detail::shown(std::string(folder)) + ": no files listed in " + set + "/SHA256SUMS");
    return out;
}

}  // namespace test_vectors
