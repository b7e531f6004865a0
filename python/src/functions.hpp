// The four functions of the module as CPython method descriptors (METH_VARARGS | METH_KEYWORDS),
// in the order the module adds them: encode_manifest, build_envelope, render_template, run_cli.
// Each docstring begins with the text signature, so help() and inspect.signature() show it.
#pragma once

#include <span>

#include "python/src/python.hpp"

namespace mervel::python {

std::span<PyMethodDef> function_definitions();

}  // namespace mervel::python
