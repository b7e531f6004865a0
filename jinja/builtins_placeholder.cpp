// PLACEHOLDER tables: every lookup answers "no such built-in", so that the engine links and its
// core can be tested before the real filter, test, global and method tables exist. Delete this file
// when jinja/filters.cpp, jinja/tests.cpp (or predicates.cpp), jinja/globals.cpp and
// jinja/methods.cpp define the lookups declared in jinja/builtins.hpp.
#include "jinja/builtins.hpp"

namespace mervel::jinja {

const Filter* find_filter(std::string_view) { return nullptr; }
const Test* find_test(std::string_view) { return nullptr; }
GlobalFn find_global(std::string_view) { return nullptr; }
MethodFn find_method(Value::Kind, std::string_view) { return nullptr; }

}  // namespace mervel::jinja
