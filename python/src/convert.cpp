// Argument conversion: str to UTF-8 text, str / os.PathLike to operating-system paths, sequences of
// paths to argument vectors, and the note that names the parameter a conversion failed on.
#include "python/src/convert.hpp"

#include "crypto/secret.hpp"

namespace mervel::python {
namespace {

// Attaches "while processing '{name}'" to a pending TypeError, UnicodeEncodeError or (a path with
// a NUL byte) ValueError.
void add_note(const char* name) {
#if PY_VERSION_HEX >= 0x030B0000
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError)) {
        return;
    }
    Ref exception(take_exception());
    if (!exception) return;
    Ref result(PyObject_CallMethod(exception.get(), "add_note", "s",
                                   (std::string("while processing '") + name + "'").c_str()));
    if (!result) return;  // adding the note failed: report that failure instead
    restore_exception(exception.release());
#else
    (void)name;
#endif
}

std::nullopt_t fail(const char* name) {
    add_note(name);
    return std::nullopt;
}

std::nullopt_t type_error(const char* name, PyObject* object, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of %s", Py_TYPE(object)->tp_name, expected);
    return fail(name);
}

std::string bytes_text(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// A str or the str that __fspath__ returned, encoded for the file system; nullopt with the error set.
std::optional<std::string> path_bytes(PyObject* object, const char* name) {
    Ref text;
    if (PyUnicode_Check(object)) {
        Py_INCREF(object);
        text = Ref(object);
    } else {
        // Only objects whose type defines __fspath__ are path-like (os.fspath's rule).
        Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__"));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(name);
            PyErr_Clear();
            return type_error(name, object, "'str' or 'os.PathLike'");
        }
        text = Ref(PyOS_FSPath(object));
        if (!text) return fail(name);
        if (!PyUnicode_Check(text.get())) {
            PyErr_Format(PyExc_TypeError, "'%s' object returned by %s.__fspath__() is not an instance of 'str'",
                         Py_TYPE(text.get())->tp_name, Py_TYPE(object)->tp_name);
            return fail(name);
        }
    }
    Ref encoded(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded) return fail(name);
    std::string bytes = bytes_text(encoded.get());
    // The operating system would end the path at the first NUL and open another file than named.
    if (bytes.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return fail(name);
    }
    return bytes;
}

}  // namespace

std::optional<std::string> to_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) return type_error(name, object, "'str'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return fail(name);
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string_view> to_text_view(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) return type_error(name, object, "'str'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return fail(name);
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> to_secret_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) return type_error(name, object, "'str'");
    Ref encoded(PyUnicode_AsUTF8String(object));
    if (!encoded) return fail(name);
    // The bytes object is ours alone (a fresh, unshared object): wiped before it is freed, also when
    // making the text runs out of memory.
    struct Wipe {
        PyObject* bytes;
        ~Wipe() {
            if (Py_REFCNT(bytes) == 1)
                crypto::wipe(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        }
    } wipe{encoded.get()};
    return bytes_text(encoded.get());
}

std::optional<std::filesystem::path> to_path(PyObject* object, const char* name) {
    auto bytes = path_bytes(object, name);
    if (!bytes) return std::nullopt;
    return std::filesystem::path(std::move(*bytes));
}

std::optional<std::vector<std::string>> to_path_strings(PyObject* object, const char* name) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of paths (a list or tuple), not '%s'",
                     Py_TYPE(object)->tp_name);
        return fail(name);
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return fail(name);
    std::vector<std::string> strings;
    strings.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item(PySequence_GetItem(object, i));
        if (!item) return fail(name);
        auto bytes = path_bytes(item.get(), name);
        if (!bytes) return std::nullopt;
        strings.push_back(std::move(*bytes));
    }
    return strings;
}

}  // namespace mervel::python
