// The strict PEM reader: one pass over the text, base64 decoded straight into a wiping buffer.
#include "crypto/pem.hpp"

#include <array>
#include <cstdint>

namespace mervel::crypto::detail {
namespace {

constexpr std::size_t line_width = 64;
constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

// The length of the line break at `pos` (CRLF 2, LF or CR 1), 0 when there is none.
std::size_t line_break(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (text[pos] == '\r') return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    return text[pos] == '\n' ? 1 : 0;
}

// The value of a base64 character of the standard alphabet, -1 for anything else.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The position of the first BEGIN line: at the start of the text or right after a line feed.
std::size_t find_begin(std::string_view text) {
    for (std::size_t pos = text.find(begin_prefix); pos != std::string_view::npos;
         pos = text.find(begin_prefix, pos + 1)) {
        if (pos == 0 || text[pos - 1] == '\n') return pos;
    }
    return std::string_view::npos;
}

// Decodes base64 quanta one character at a time; padding only in the final quantum, unused bits zero.
class Base64Decoder {
public:
    explicit Base64Decoder(SecretBytes& out) : out_(out) {}
    ~Base64Decoder() { wipe(quantum_.data(), sizeof quantum_); }
    Base64Decoder(const Base64Decoder&) = delete;
    Base64Decoder& operator=(const Base64Decoder&) = delete;

    bool add(char c) {
        if (padding_ > 0 && c != '=') return false;  // nothing after padding
        if (c == '=') {
            if (filled_ < 2) return false;
            ++padding_;
            quantum_[filled_++] = 0;
        } else {
            const int value = base64_value(c);
            if (value < 0) return false;
            quantum_[filled_++] = static_cast<std::uint8_t>(value);
        }
        if (filled_ < 4) return true;
        const std::uint32_t bits = (std::uint32_t{quantum_[0]} << 18) | (std::uint32_t{quantum_[1]} << 12) |
                                   (std::uint32_t{quantum_[2]} << 6) | quantum_[3];
        filled_ = 0;
        if (padding_ == 2 && (bits & 0xffff) != 0) return false;
        if (padding_ == 1 && (bits & 0xff) != 0) return false;
        out_.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding_ < 2) out_.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding_ < 1) out_.push_back(static_cast<std::uint8_t>(bits));
        if (padding_ > 0) done_ = true;
        return true;
    }

    // Whole quanta only; padding, when present, ended the last one.
    bool finished() const { return filled_ == 0 && (padding_ == 0 || done_); }
    bool after_padding() const { return done_; }

private:
    SecretBytes& out_;
    std::array<std::uint8_t, 4> quantum_{};
    std::size_t filled_ = 0;
    int padding_ = 0;
    bool done_ = false;
};

}  // namespace

std::optional<SecretBytes> read_pem(std::string_view text, std::string_view label) {
    std::size_t pos = find_begin(text);
    if (pos == std::string_view::npos) return std::nullopt;

    // BEGIN line: "-----BEGIN " label "-----" and a line break.
    pos += begin_prefix.size();
    if (text.substr(pos, label.size()) != label) return std::nullopt;
    pos += label.size();
    if (text.substr(pos, dashes.size()) != dashes) return std::nullopt;
    pos += dashes.size();
    std::size_t eol = line_break(text, pos);
    if (eol == 0) return std::nullopt;
    pos += eol;

    // Body lines up to the END line. The decoded size is at most 3/4 of the remaining characters,
    // so the buffer never grows (and never leaves a copy behind).
    SecretBytes der((text.size() - pos) / 4 * 3 + 3);
    Base64Decoder decoder(der);
    std::size_t previous_width = line_width;
    bool any_line = false;
    for (;;) {
        if (text.substr(pos, end_prefix.size()) == end_prefix) break;
        if (previous_width != line_width) return std::nullopt;  // only the last line may be shorter
        if (decoder.after_padding()) return std::nullopt;
        std::size_t width = 0;
        while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
            if (!decoder.add(text[pos])) return std::nullopt;
            ++pos;
            ++width;
        }
        if (width == 0 || width > line_width) return std::nullopt;
        eol = line_break(text, pos);
        if (eol == 0) return std::nullopt;  // the text ended inside the body
        pos += eol;
        previous_width = width;
        any_line = true;
    }
    if (!any_line || !decoder.finished()) return std::nullopt;

    // END line: "-----END " label "-----", then at most one line break and the end of the text.
    pos += end_prefix.size();
    if (text.substr(pos, label.size()) != label) return std::nullopt;
    pos += label.size();
    if (text.substr(pos, dashes.size()) != dashes) return std::nullopt;
    pos += dashes.size();
    pos += line_break(text, pos);
    if (pos != text.size()) return std::nullopt;
    return der;
}

}  // namespace mervel::crypto::detail
