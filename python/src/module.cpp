// The extension module `_mervel`: multi-phase initialisation, whose execution step adds
// `__version__`, the four exception classes and the four functions, each name appended to
// `__all__` before the attribute is set.
#include "crypto/setup.hpp"
#include "python/src/exceptions.hpp"
#include "python/src/functions.hpp"
#include "python/src/python.hpp"
#include "mervel/version.hpp"

namespace mervel::python {
namespace {

// Appends `name` to the module's __all__ (created empty when missing), then sets the attribute.
// Takes the reference to `value`; returns false with the Python error set.
bool add(PyObject* module, const char* name, PyObject* value) {
    Ref owned(value);
    if (!owned) return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// A borrowed class from its accessor, as the new reference `add` takes.
PyObject* new_reference(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return borrowed;
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "expected a module object, not '%s'", Py_TYPE(module)->tp_name);
        return -1;
    }
    // OpenSSL's one-time set-up belongs to the import, not to the first call that signs.
    if (!crypto::prepare_openssl()) {
        PyErr_NoMemory();
        return -1;
    }
    if (!add(module, "__version__", PyUnicode_FromString(mervel::version))) return -1;
    if (!add(module, "MervelError", new_reference(mervel_error()))) return -1;
    if (!add(module, "ManifestError", new_reference(manifest_error()))) return -1;
    if (!add(module, "TemplateError", new_reference(template_error()))) return -1;
    if (!add(module, "SigningError", new_reference(signing_error()))) return -1;
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& definition : function_definitions()) {
        if (!add(module, definition.ml_name, PyCFunction_NewEx(&definition, module, module_name.get()))) return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_mervel",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: the execution step adds the functions
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace mervel::python

PyMODINIT_FUNC PyInit__mervel() { return PyModuleDef_Init(&mervel::python::definition); }
