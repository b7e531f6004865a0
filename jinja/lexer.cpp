// The template lexer: text runs and tags, whitespace control, comments, raw blocks, and the tokens
// inside tags (names, string and number literals, operators with bracket balancing).
#include "jinja/lexer.hpp"

#include <algorithm>
#include <cstring>

#include "jinja/text.hpp"

namespace mervel::jinja::detail {

// Each CR LF pair and each lone CR becomes one LF, then a single trailing LF is dropped:
// "a\r\n\r\n" gives "a\n\n" and then "a\n". Empty input stays empty.
std::string normalise_source(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\r') {
            // Skipping the LF of a CR LF pair makes the pair produce one LF rather than two.
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            out += '\n';
        } else {
            out += c;
        }
    }
    // Only one final break goes, so "a\n\n" keeps one "\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::size_t line_of(std::string_view source, std::size_t offset) {
    // An offset past the end is clamped, so it reports the last line instead of reading out of
    // range.
    offset = std::min(offset, source.size());
    return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length in bytes of the whitespace code point at `p` (what Python's str.isspace() accepts), or 0.
std::size_t space_at(std::string_view s, std::size_t p) {
    // Returns 0 at the end of input, which is what stops the loop in skip_spaces.
    if (p >= s.size()) return 0;
    std::size_t n = 1;
    return text::is_space(text::decode_at(s, p, n)) ? n : 0;
}

// The length in bytes of the name character at `p` (an identifier character), or 0. Names do not
// start with an ASCII digit: a number is read there.
std::size_t name_char_at(std::string_view s, std::size_t p, bool first) {
    if (p >= s.size()) return 0;
    const char c = s[p];
    // ASCII is decided here without decoding, and a digit is refused as the first character so
    // that tag() reads a number there. Only bytes of 0x80 and up go to text::is_name_char.
    if (static_cast<unsigned char>(c) < 0x80) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        return letter || (!first && is_digit(c)) ? 1 : 0;
    }
    std::size_t n = 1;
    return text::is_name_char(text::decode_at(s, p, n)) ? n : 0;
}

// Returns the first position that is not whitespace, or the end of `s`.
std::size_t skip_spaces(std::string_view s, std::size_t p) {
    while (std::size_t n = space_at(s, p)) p += n;
    return p;
}

// Python's str.rstrip().
std::string_view rstrip(std::string_view s) {
    // Removes one trailing code point per pass while it is whitespace. "x \t" becomes "x".
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = 1;
        // The pass stops if the decoded code point does not end exactly at the end of `s` (a
        // truncated or stray byte sequence), so a partial sequence is never removed.
        if (start + n > s.size() || !text::is_space(text::decode_at(s, start, n)) || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return s;
}

// Python's repr of a one-character string, as Jinja2's messages show it.
std::string char_repr(std::string_view ch) {
    // A lone quote is wrapped in double quotes and a backslash is doubled, as Python's repr shows
    // them.
    if (ch == "'") return "\"'\"";
    if (ch == "\\") return "'\\\\'";
    return "'" + std::string(ch) + "'";
}

// Encodes a code point in one to four UTF-8 bytes chosen by range. For example, 0xE9 becomes 0xC3
// 0xA9. Callers pass at most 0x10FFFF, and octal escapes pass at most 511.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for a non-hex character, so one call both tests a character and converts it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Python's string escapes (as Jinja2 applies them to literals); unknown escapes stay as written.
std::string unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A backslash that is the last character is copied as it is.
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        switch (e) {
        // A backslash followed by a newline is a line continuation, and both characters are
        // dropped.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x':
        case 'u':
        case 'U': {
            std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            bool ok = true;
            for (std::size_t k = 1; ok && k <= width; ++k) {
                // If any of the required digits is missing, the escape is kept as written. "\x4"
                // gives "\x", and the "4" is then copied by the following loop pass.
                if (i + k >= body.size() || hex_value(body[i + k]) < 0) ok = false;
                else cp = cp * 16 + static_cast<std::uint32_t>(hex_value(body[i + k]));
            }
            // Surrogates and values above 0x10FFFF cannot be encoded, so they are also kept as
            // written.
            if (ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(out, cp);
                i += width;
            } else {
                out += '\\';
                out += e;
            }
            break;
        }
        default:
            // Octal takes one to three digits. "\101" gives 65 ("A"), "\0" gives NUL, and "\777"
            // gives 511, which is encoded as two bytes.
            if (e >= '0' && e <= '7') {
                std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
                    cp = cp * 8 + static_cast<std::uint32_t>(body[++i] - '0');
                }
                append_utf8(out, cp);
            } else {
                // Any other escape, such as "\d", keeps both the backslash and the letter.
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

// Each call to text() consumes one run of text plus the tag, comment or raw block that follows it,
// advancing pos_. strip_next_ carries a closing "-" forward to the next run of text. Token texts
// are views into src_, so the source must outlive the tokens.
class Lexer {
public:
    explicit Lexer(std::string_view source) : src_(source) {}

    // Stops at the first error. On success it ends with an Eof token at the source length, and it
    // moves tokens_ out, so it is meant to run once.
    std::expected<std::vector<Token>, LexError> run() {
        while (pos_ < src_.size()) {
            if (auto ok = text(); !ok) return std::unexpected(ok.error());
        }
        push(Tok::Eof, static_cast<std::uint32_t>(src_.size()), {});
        return std::move(tokens_);
    }

private:
    void push(Tok kind, std::uint32_t offset, std::string_view text, std::string value = {}) {
        Token t;
        t.kind = kind;
        t.offset = offset;
        t.text = text;
        t.value = std::move(value);
        tokens_.push_back(std::move(t));
    }

    LexError error(std::size_t offset, std::string message) {
        return LexError{static_cast<std::uint32_t>(offset), std::move(message)};
    }

    // Emits a text run, stripping it as whitespace control asks.
    void emit_text(std::size_t start, std::size_t end, bool strip_end) {
        // A preceding "-}}", "-%}" or "-#}" strips this run's leading whitespace. start moves with
        // the strip so the token offset names the first byte that is kept. The flag is cleared
        // even when the run is empty, so it never reaches past one run.
        std::string_view run = src_.substr(start, end - start);
        if (strip_next_) {
            const std::size_t n = skip_spaces(run, 0);
            run.remove_prefix(n);
            start += n;
            strip_next_ = false;
        }
        // strip_end comes from a "-" right after the following opener, as in "{%-".
        if (strip_end) run = rstrip(run);
        // No token is made for an empty run, such as the one between "}}{{".
        if (!run.empty()) push(Tok::Text, static_cast<std::uint32_t>(start), run);
    }

    // Finds the next tag opener from pos_ and handles text up to it and the tag.
    std::expected<void, LexError> text() {
        std::size_t start = pos_;
        std::size_t at = pos_;
        while (true) {
            // memchr jumps to each '{'. A '{' not followed by '{', '%' or '#' is plain text, and
            // the search resumes after it. In "a{b{{x}}" the '{' at 1 is skipped and the one at 3
            // opens the tag.
            const void* hit = std::memchr(src_.data() + at, '{', src_.size() - at);
            if (!hit) {
                // With no opener left, the rest of the source is one run of text whose end is not
                // stripped.
                emit_text(start, src_.size(), false);
                pos_ = src_.size();
                return {};
            }
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - src_.data());
            if (at + 1 < src_.size() && (src_[at + 1] == '{' || src_[at + 1] == '%' || src_[at + 1] == '#')) break;
            ++at;
        }
        char kind = src_[at + 1];
        bool strip_before = at + 2 < src_.size() && src_[at + 2] == '-';
        // Raw is detected before the text is emitted, because raw() emits that text itself with
        // the same strip_before.
        if (kind == '%' && is_raw(at)) return raw(start, at, strip_before);
        emit_text(start, at, strip_before);
        std::size_t inner = at + 2;
        // inner skips a "-" or "+" modifier, so the tag's own tokens start after it.
        if (at + 2 < src_.size() && (src_[at + 2] == '-' || src_[at + 2] == '+')) ++inner;
        if (kind == '#') {
            auto close = src_.find("#}", inner);
            if (close == std::string_view::npos) return std::unexpected(error(at, "missing end of comment tag"));
            // Requiring close > inner keeps "{#-#}" from reading the opener's "-" as a closing
            // "-#}". A comment produces no token.
            strip_next_ = close > inner && src_[close - 1] == '-';
            pos_ = close + 2;
            return {};
        }
        // The begin token's text is only the two-character opener, without the modifier.
        push(kind == '{' ? Tok::VariableBegin : Tok::BlockBegin, static_cast<std::uint32_t>(at), src_.substr(at, 2));
        pos_ = inner;
        return tag(kind == '{' ? '}' : '%');
    }

    // "{%" ws* "raw" ws* "-"? "%}" at `at`?
    bool is_raw(std::size_t at) const {
        // Accepts forms such as "{%- raw -%}". A "+" is allowed after the opener but not before
        // the closer, and "rawx" fails because "%}" must follow the optional whitespace.
        std::size_t p = at + 2;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        p = skip_spaces(src_, p);
        if (src_.substr(p, 3) != "raw") return false;
        p = skip_spaces(src_, p + 3);
        if (p < src_.size() && src_[p] == '-') ++p;
        return src_.substr(p, 2) == "%}";
    }

    std::expected<void, LexError> raw(std::size_t text_start, std::size_t at, bool strip_before) {
        emit_text(text_start, at, strip_before);
        // is_raw has already found "%}" here. A "-" before it ("raw -%}") strips the start of the
        // body.
        std::size_t close = src_.find("%}", at) ;
        bool strip_body_start = src_[close - 1] == '-';
        std::size_t body = close + 2;
        // Find "{%" [-+]? ws* "endraw" ws* [-+]? "%}".
        std::size_t search = body;
        while (true) {
            std::size_t open = src_.find("{%", search);
            // The error is reported at the raw opener, not at the end of the source.
            if (open == std::string_view::npos) return std::unexpected(error(at, "missing end of raw directive"));
            std::size_t p = open + 2;
            bool strip_body_end = false;
            if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
                strip_body_end = src_[p] == '-';
                ++p;
            }
            p = skip_spaces(src_, p);
            // A "{%" that is not a complete endraw tag (for example "{% if %}" inside the body) is
            // skipped, and the search continues two bytes after it.
            if (src_.substr(p, 6) == "endraw") {
                p = skip_spaces(src_, p + 6);
                bool strip_after = false;
                if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
                    strip_after = src_[p] == '-';
                    ++p;
                }
                if (src_.substr(p, 2) == "%}") {
                    // strip_next_ is set and then replaced around emit_text. The first value trims
                    // the body's start, and the second trims the text after endraw. The body
                    // becomes one Text token even if it contains tag syntax.
                    strip_next_ = strip_body_start;
                    emit_text(body, open, strip_body_end);
                    strip_next_ = strip_after;
                    pos_ = p + 2;
                    return {};
                }
            }
            search = open + 2;
        }
    }

    // Tokens inside a tag up to its end ("}}" or "%}", optionally preceded by "-" or "+").
    std::expected<void, LexError> tag(char close) {
        // balance is a stack of the closers still expected. The tag's end is looked for only while
        // it is empty, so in "{{ {'a':1}}}" the first '}' closes the dict and the following "}}"
        // ends the tag.
        std::vector<char> balance;
        while (true) {
            pos_ = skip_spaces(src_, pos_);
            // No end token is pushed when the source runs out inside a tag.
            if (pos_ >= src_.size()) return {};  // the parser reports the missing end
            char c = src_[pos_];
            if (balance.empty()) {
                std::size_t p = pos_;
                bool strip = false;
                // "-}}", "-%}" and "+%}" (a "+" before "}}" is the operator, as in Jinja2).
                if ((c == '-' || (c == '+' && close == '%')) && p + 2 < src_.size() && src_[p + 1] == close &&
                    src_[p + 2] == '}') {
                    // "+" is consumed like "-" but sets no strip.
                    strip = c == '-';
                    ++p;
                }
                if (src_[p] == close && p + 1 < src_.size() && src_[p + 1] == '}') {
                    push(close == '}' ? Tok::VariableEnd : Tok::BlockEnd, static_cast<std::uint32_t>(p), src_.substr(p, 2));
                    pos_ = p + 2;
                    // The strip applies to the next run of text, through emit_text.
                    strip_next_ = strip;
                    return {};
                }
            }
            std::size_t start = pos_;
            // A name's first character cannot be a digit, so digits fall through to number()
            // below.
            if (std::size_t n = name_char_at(src_, pos_, true)) {
                pos_ += n;
                while (std::size_t more = name_char_at(src_, pos_, false)) pos_ += more;
                push(Tok::Name, static_cast<std::uint32_t>(start), src_.substr(start, pos_ - start));
                continue;
            }
            if (is_digit(c)) {
                number();
                continue;
            }
            if (c == '\'' || c == '"') {
                std::size_t p = pos_ + 1;
                // A backslash skips the following byte, so an escaped quote does not end the
                // string.
                while (p < src_.size() && src_[p] != c) {
                    if (src_[p] == '\\') ++p;
                    ++p;
                }
                // An unterminated string is reported as an unexpected char at its opening quote.
                if (p >= src_.size()) return std::unexpected(error(start, "unexpected char " + char_repr(src_.substr(start, 1)) + " at " + std::to_string(start)));
                push(Tok::String, static_cast<std::uint32_t>(start), src_.substr(start, p + 1 - start),
                     unescape(src_.substr(start + 1, p - start - 1)));
                pos_ = p + 1;
                continue;
            }
            static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
            std::string_view op;
            for (auto t : two) {
                // Two-character operators are tried first so that "//" is not read as two "/". The
                // loop keeps the last match, but at most one can match at a position.
                if (src_.substr(pos_, 2) == t) op = t;
            }
            if (op.empty() && std::strchr("+-*/%~=<>.:|,;()[]{}", c) != nullptr) op = src_.substr(pos_, 1);
            if (op.empty()) {
                std::size_t n = 1;
                auto u = static_cast<unsigned char>(c);
                // For a non-ASCII lead byte, the message shows the whole sequence, whose length
                // comes from the lead byte. For example, 0xE2 gives 3 bytes.
                if (u >= 0xF0) n = 4;
                else if (u >= 0xE0) n = 3;
                else if (u >= 0xC0) n = 2;
                return std::unexpected(error(start, "unexpected char " + char_repr(src_.substr(start, n)) + " at " + std::to_string(start)));
            }
            if (op == "(" || op == "[" || op == "{") {
                // Pushes the closer that must match this opener.
                balance.push_back(op[0] == '(' ? ')' : op[0] == '[' ? ']' : '}');
            } else if (op == ")" || op == "]" || op == "}") {
                if (balance.empty()) return std::unexpected(error(start, "unexpected '" + std::string(op) + "'"));
                // A closer must match the most recent opener. In "(]" the error says "expected
                // ')'".
                if (balance.back() != op[0]) {
                    return std::unexpected(error(start, "unexpected '" + std::string(op) + "', expected '" + std::string(1, balance.back()) + "'"));
                }
                balance.pop_back();
            }
            push(Tok::Operator, static_cast<std::uint32_t>(start), op);
            pos_ += op.size();
        }
    }

    // Digits with single "_" separators between them.
    std::size_t digits(std::size_t p, bool (*accept)(char)) const {
        // An "_" is taken only between two accepted characters and never first. "1_000" is read
        // whole, while "1__0" and "1_" stop before the '_'.
        std::size_t q = p;
        while (q < src_.size()) {
            if (accept(src_[q])) {
                ++q;
            } else if (src_[q] == '_' && q > p && q + 1 < src_.size() && accept(src_[q + 1])) {
                ++q;
            } else {
                break;
            }
        }
        return q;
    }

    void number() {
        std::size_t start = pos_;
        // OR-ing 0x20 lowercases a letter, so "0X", "0O" and "0B" count as prefixes too.
        char prefix = pos_ + 1 < src_.size() ? static_cast<char>(src_[pos_ + 1] | 0x20) : 0;
        if (src_[pos_] == '0' && (prefix == 'x' || prefix == 'o' || prefix == 'b')) {
            bool (*accept)(char) = prefix == 'x'   ? +[](char ch) { return hex_value(ch) >= 0; }
                                   : prefix == 'o' ? +[](char ch) { return ch >= '0' && ch <= '7'; }
                                                   : +[](char ch) { return ch == '0' || ch == '1'; };
            std::size_t p = pos_ + 2;
            // One underscore may follow the prefix, as in "0x_ff".
            if (p < src_.size() && src_[p] == '_') ++p;
            std::size_t end = digits(p, accept);
            // A prefix with no digits after it falls through. "0x" becomes the integer "0"
            // followed by the name "x".
            if (end > p) {
                pos_ = end;
                push(Tok::Integer, static_cast<std::uint32_t>(start), src_.substr(start, pos_ - start));
                return;
            }
        }
        // Digits right after a '.' are read as a bare integer, so "x.1.2" yields 1, ".", 2 rather
        // than the float 1.2.
        bool after_dot = start > 0 && src_[start - 1] == '.';
        std::size_t end = digits(pos_, is_digit);
        bool is_float = false;
        if (!after_dot) {
            std::size_t p = end;
            // A fraction needs a digit after the '.'. "1." is the integer 1 followed by the
            // operator ".".
            if (p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
                p = digits(p + 1, is_digit);
                is_float = true;
            }
            if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
                std::size_t q = p + 1;
                if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
                // The exponent is taken only if a digit follows the optional sign. "1e" is the
                // integer 1 followed by the name "e", while "2.5e-3" is one float.
                if (q < src_.size() && is_digit(src_[q])) {
                    p = digits(q, is_digit);
                    is_float = true;
                }
            }
            if (is_float) end = p;
        }
        // A non-float that starts with 0 consumes only zeros and single underscores between zeros.
        // "012" lexes as the integer "0" and then the integer "12".
        if (!is_float && src_[start] == '0') {
            // "0", "00", "0_0": a decimal integer may not start with 0 otherwise.
            end = start + 1;
            while (end < src_.size() && (src_[end] == '0' || (src_[end] == '_' && end + 1 < src_.size() && src_[end + 1] == '0'))) ++end;
        }
        pos_ = end;
        push(is_float ? Tok::Float : Tok::Integer, static_cast<std::uint32_t>(start), src_.substr(start, pos_ - start));
    }

    std::string_view src_;
    // The offset of the next unread byte.
    std::size_t pos_ = 0;
    // Set by a closing "-"; emit_text consumes it on the next run of text.
    bool strip_next_ = false;
    std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, LexError> tokenize(std::string_view source) { return Lexer(source).run(); }

// Names and operators are described by their own text and other kinds by fixed phrases. The final
// return is reached only for a value outside the enum.
std::string describe(const Token& token) {
    switch (token.kind) {
    case Tok::Text: return "template data / text";
    case Tok::VariableBegin: return "begin of print statement";
    case Tok::VariableEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name: return std::string(token.text);
    case Tok::String: return "string";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::Operator: return std::string(token.text);
    case Tok::Eof: return "end of template";
    }
    return "token";
}

}  // namespace mervel::jinja::detail
