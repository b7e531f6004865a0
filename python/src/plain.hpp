// What the package's own extension modules (_inspect, _tool, _signing) share, with the interpreter
// lock held: their failures raised as Python's built-in exceptions (the `_mervel` module raises its
// own classes instead), bytes-like arguments copied, and results built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/src/failure.hpp"
#include "python/src/python.hpp"

namespace mervel::python {

// MemoryError for NoMemory, ValueError for Value, SystemError otherwise, with the failure's message.
// Always returns nullptr.
inline PyObject* raise_plain(const Failure& failure) {
    if (failure.kind == Failure::Kind::NoMemory) return PyErr_NoMemory();
    PyObject* type = failure.kind == Failure::Kind::Value ? PyExc_ValueError : PyExc_SystemError;
    Ref message(PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                                     "replace"));
    if (message) PyErr_SetObject(type, message.get());
    return nullptr;
}

// A copy of a bytes-like object's contents (the buffer protocol), or nullopt with TypeError set.
inline std::optional<std::vector<std::uint8_t>> to_bytes_copy(PyObject* object, const char* name) {
    if (PyUnicode_Check(object) || !PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not '%s'", name, Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    std::vector<std::uint8_t> copy(data, data + view.len);
    PyBuffer_Release(&view);
    return copy;
}

// A str of UTF-8 text (bytes that are not valid UTF-8 become U+FFFD).
inline PyObject* text_object(std::string_view value) {
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

inline PyObject* bytes_object(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// Sets `dict[key] = value`, taking the reference to `value` (which may be nullptr: an error is set).
inline bool put(PyObject* dict, const char* key, PyObject* value) {
    Ref owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace mervel::python
