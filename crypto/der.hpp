// A minimal strict DER reader for the key structures (PKCS#8, SEC1 ECPrivateKey,
// SubjectPublicKeyInfo): tag-length-value elements with definite lengths in their shortest form
// (X.690 §10.1), up to 65535 bytes, which covers every key structure of P-256 and P-384. Also the
// tags and object identifiers those structures use.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mervel::crypto::detail::der {

constexpr std::uint8_t integer = 0x02;
constexpr std::uint8_t bit_string = 0x03;
constexpr std::uint8_t octet_string = 0x04;
constexpr std::uint8_t oid = 0x06;
constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t context_0 = 0xa0;       // [0], constructed
constexpr std::uint8_t context_1 = 0xa1;       // [1], constructed (EXPLICIT)
constexpr std::uint8_t context_1_prim = 0x81;  // [1], primitive (IMPLICIT BIT STRING)

constexpr std::array<std::uint8_t, 7> id_ec_public_key = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> prime256v1 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> secp384r1 = {0x2b, 0x81, 0x04, 0x00, 0x22};

inline bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Reads the elements of one level in order; a failed read leaves the position unchanged.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool at_end() const { return pos_ == data_.size(); }
    bool next_is(std::uint8_t tag) const { return pos_ < data_.size() && data_[pos_] == tag; }

    // The content of the next element when it has `tag` and a valid DER length; nullopt otherwise.
    std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag) {
        if (!next_is(tag) || data_.size() - pos_ < 2) return std::nullopt;
        std::size_t p = pos_ + 1;
        std::size_t length = data_[p++];
        if (length == 0x81) {
            if (p >= data_.size() || data_[p] < 0x80) return std::nullopt;  // fits the short form
            length = data_[p++];
        } else if (length == 0x82) {
            if (data_.size() - p < 2 || data_[p] == 0) return std::nullopt;  // a leading zero: not the shortest form
            length = (std::size_t{data_[p]} << 8) | data_[p + 1];
            p += 2;
        } else if (length >= 0x80) {
            return std::nullopt;  // indefinite, or longer than any key structure
        }
        if (data_.size() - p < length) return std::nullopt;
        pos_ = p + length;
        return data_.subspan(p, length);
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace mervel::crypto::detail::der
