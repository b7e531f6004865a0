// Splits template text into tokens: text runs, the delimiters of {{ }} and {% %} tags, and the
// names, literals and operators inside tags. Comments ({# #}) vanish; {% raw %} bodies become text.
//
// The input must already have its line breaks normalised to "\n" (normalise_source). Whitespace
// control follows Jinja2: "{%-", "{{-", "{#-" strip the whitespace before the tag, "-%}", "-}}",
// "-#}" the whitespace after it; "+" is accepted and changes nothing (no trim_blocks or
// lstrip_blocks by default). Tokens keep their byte offset into the source; the line is computed
// only when an error is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mervel::jinja::detail {

enum class Tok : std::uint8_t {
    Text,
    VariableBegin,
    VariableEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,   // value holds the unescaped text
    Integer,  // text holds the literal as written
    Float,
    Operator,  // text holds the operator: + - * / // ** % ~ == != < <= > >= = . : | , ; ( ) [ ] { }
    Eof,
};

struct Token {
    Tok kind = Tok::Eof;
    std::uint32_t offset = 0;
    std::string_view text;  // a view into the source (for Text after whitespace control)
    std::string value;      // unescaped string literal

    bool is_op(std::string_view op) const { return kind == Tok::Operator && text == op; }
    bool is_name(std::string_view name) const { return kind == Tok::Name && text == name; }
};

struct LexError {
    std::uint32_t offset = 0;
    std::string message;
};

// Line breaks CR LF and CR become LF; one final line break is dropped.
std::string normalise_source(std::string_view source);

// The 1-based line of `offset` in `source`.
std::size_t line_of(std::string_view source, std::size_t offset);

// Tokenises a normalised source. Errors: "unexpected char '@' at 7", "unexpected end of string",
// "unexpected '}'", "unexpected ')', expected ']'", "missing end of comment tag",
// "missing end of raw directive".
std::expected<std::vector<Token>, LexError> tokenize(std::string_view source);

// How error messages describe a token: "end of print statement", "end of statement block",
// "end of template", "integer", the text of a name or operator, ...
std::string describe(const Token& token);

}  // namespace mervel::jinja::detail
