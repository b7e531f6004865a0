// The undeclared-variable analysis: which top-level names a template reads that it has not
// assigned by then, made on the syntax tree alone (no context, no environment).
//
// Only the first name of a dotted or subscripted read counts (`device.id` gives `device`). A read
// before the assignment counts (`{{ x }}{% set x = 1 %}`, `{% set x = x + 1 %}`). Loop variables and
// names set in a loop body, with block, block, filter block or set block do not count after it; a
// name set in only some branches of an if counts as unassigned after the if. Macro and call-block
// bodies see every name their enclosing scopes assign anywhere (so a macro may call itself and
// macros defined later). Given are only `self` outside macros and call blocks, `loop` inside a for
// body (its if filter and else block see the enclosing loop's `loop`, so only inside another for
// body), `super` inside a block and `caller` inside a macro or call block; `varargs`, `kwargs` and
// global function names such as `range` are reported.
#pragma once

#include <string>
#include <vector>

#include "jinja/ast.hpp"

namespace mervel::jinja::detail {

// Sorted bytewise, each name once.
std::vector<std::string> undeclared_names(const Program& program);

}  // namespace mervel::jinja::detail
