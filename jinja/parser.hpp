// Parses a template into its syntax tree (jinja/ast.hpp), with Jinja2's grammar and precedence and
// its error texts: "expected token 'end of print statement', got 'x'", "unexpected end of template,
// expected 'end of print statement'.", "Unexpected end of template. Jinja was looking for the
// following tags: 'endfor' or 'else'. The innermost block that needs to be closed is 'for'.",
// "Encountered unknown tag 'x'.", "unexpected '}'". Nesting of expressions and blocks is limited to
// 256 levels ("too many nested expressions or blocks (limit 256)").
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "jinja/ast.hpp"

namespace mervel::jinja::detail {

inline constexpr std::size_t max_parse_depth = 256;

struct SyntaxError {
    std::uint32_t offset = 0;
    std::string message;
};

// `source` as given; the Program keeps its normalised copy.
std::expected<std::shared_ptr<Program>, SyntaxError> parse(std::string_view source, std::string name);

}  // namespace mervel::jinja::detail
