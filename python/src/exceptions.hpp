// The module's exception hierarchy (MervelError and its subclasses ManifestError, TemplateError and
// SigningError, qualified "mervel.X"), and raising a carried failure.
//
// Each class object lives in a process-wide cell, created on first use and never released; every
// later use returns the same object, so re-importing the module yields identical classes. A thread
// that finds another thread creating the class gives up the interpreter lock while it waits.
#pragma once

#include "python/src/failure.hpp"
#include "python/src/python.hpp"

namespace mervel::python {

// Class accessors: a borrowed reference, or nullptr with a Python error set (a SystemError whose
// message begins "Failed to initialize new exception type.").
PyObject* mervel_error();
PyObject* manifest_error();
PyObject* template_error();
PyObject* signing_error();

// Raises `failure` into Python (lock held). Always returns nullptr, for `return raise(...)`.
PyObject* raise(const Failure& failure);

}  // namespace mervel::python
