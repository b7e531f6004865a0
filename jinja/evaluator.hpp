// Renders a parsed template with a JSON object as its variables: Jinja2's scoping (loop bodies,
// with blocks, macros and call blocks get their own scope; a top-level set shadows a supplied name),
// strict undefined values, Python arithmetic and comparisons, macros with caller, recursive loops,
// filters, tests, globals and methods through jinja/builtins.hpp.
//
// Faults are returned with the byte offset of the node that failed. Bounds (Limits): nested macro
// calls and recursive loops ("recursion too deep: more than 100 nested macro calls or recursive
// loops"), output and built strings/lists ("output exceeds the limit of 67108864 bytes", "result too
// large"), and loop iterations in total ("loop iteration limit of 10000000 exceeded").
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "jinja/ast.hpp"
#include "jinja/limits.hpp"

namespace mervel::jinja::detail {

struct RenderError {
    std::uint32_t offset = 0;
    std::string message;
};

std::expected<std::string, RenderError> evaluate(const Program& program, const json::Object& context, const Limits& limits);

}  // namespace mervel::jinja::detail
