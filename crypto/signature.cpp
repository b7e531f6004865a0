// The DER ECDSA-Sig-Value reader, on the strict reader of the key structures.
#include "crypto/signature.hpp"

#include <algorithm>

#include "crypto/der.hpp"

namespace mervel::crypto {
namespace {

namespace der = detail::der;

// The big-endian magnitude of a minimal positive DER INTEGER, left-padded into `out` (size bytes).
bool read_integer(der::Reader& reader, std::span<std::uint8_t> out) {
    auto content = reader.read(der::integer);
    if (!content || content->empty()) return false;
    auto value = *content;
    // A first octet with its top bit set is a negative two's complement value, which r and s can
    // never be.
    if (value[0] & 0x80) return false;                                   // negative
    // A leading 00 is allowed only when the next octet has its top bit set: 00 80 (128) passes, 00
    // 7F is refused as not minimal.
    if (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) return false;  // not minimal
    // Dropping the sign octet turns 00 80 into the single byte 80, so a 33-byte r with a sign
    // octet still fits P-256's 32 bytes.
    if (value[0] == 0) value = value.subspan(1);                         // the sign octet
    if (value.size() > out.size()) return false;
    // A lone 00 is empty after the sign octet is dropped, and all_of on an empty range is true, so
    // zero is refused here; r and s must be at least 1.
    if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) return false;  // zero
    // Right-aligned: a 31-byte r for P-256 lands in out[1..32), and out[0] keeps the zero the
    // vector was built with.
    std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - value.size()));
    return true;
}

}  // namespace

std::size_t curve_size(Curve curve) { return curve == Curve::P256 ? 32 : 48; }

std::optional<std::vector<std::uint8_t>> ecdsa_signature_from_der(Curve curve, std::span<const std::uint8_t> der) {
    der::Reader outer(der);
    auto sequence = outer.read(der::sequence);
    // Any bytes after the SEQUENCE reject the whole input, not just the trailing part.
    if (!sequence || !outer.at_end()) return std::nullopt;
    const std::size_t size = curve_size(curve);
    std::vector<std::uint8_t> out(2 * size, 0);
    der::Reader fields(*sequence);
    // r fills the first half and s the second; fields.at_end() then refuses a third element in the
    // SEQUENCE.
    if (!read_integer(fields, std::span(out).first(size)) || !read_integer(fields, std::span(out).subspan(size)) ||
        !fields.at_end())
        return std::nullopt;
    return out;
}

std::vector<std::vector<std::uint8_t>> ecdsa_signature_readings(Curve curve, std::span<const std::uint8_t> signature) {
    std::vector<std::vector<std::uint8_t>> readings;
    if (auto der = ecdsa_signature_from_der(curve, signature)) readings.push_back(std::move(*der));
    // Both readings come back when a strict DER value happens to be exactly 64 or 96 bytes long,
    // DER first.
    if (signature.size() == 2 * curve_size(curve)) readings.emplace_back(signature.begin(), signature.end());
    return readings;
}

}  // namespace mervel::crypto
