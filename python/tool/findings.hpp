// mervel-tool's findings as Python values, for the extension modules that report them (_tool,
// _signing): a list of dicts {severity, code, pointer, message}. With the interpreter lock held.
#pragma once

#include "python/src/plain.hpp"
#include "tool/findings.hpp"

namespace mervel::python {

inline PyObject* findings_list(const mervel::tool::Findings& findings) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const mervel::tool::Finding& finding : findings) {
        Ref entry(PyDict_New());
        if (!entry) return nullptr;
        if (!put(entry.get(), "severity", PyUnicode_FromString(mervel::tool::severity_name(finding.severity))) ||
            !put(entry.get(), "code", text_object(finding.code)) ||
            !put(entry.get(), "pointer", text_object(finding.pointer)) ||
            !put(entry.get(), "message", text_object(finding.message)))
            return nullptr;
        if (PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace mervel::python
