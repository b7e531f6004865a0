// Conversion of the functions' Python arguments into C++ values, with the interpreter lock held.
//
//   text              a str (or subclass) -> its UTF-8 text
//   path              a str, or an object whose __fspath__ returns a str -> the file-system encoding
//                     of that text (os.fsencode), as an operating-system path
//   sequence of paths any object passing the sequence check except a str -> its items as paths
//
// bytes are refused everywhere, and so is a path holding a NUL byte (ValueError "embedded null
// byte", as os functions say). On failure a Python error is set and nullopt returned; these errors
// carry the note "while processing '{name}'" (Python 3.11 and later).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/src/python.hpp"

namespace mervel::python {

std::optional<std::string> to_text(PyObject* object, const char* name);

// The UTF-8 text of a str without a copy: the view lives in the str object (its cached UTF-8 form,
// which never changes), so it stays valid, also without the interpreter lock, while the caller
// holds a reference to `object` (an argument of the running call does).
std::optional<std::string_view> to_text_view(PyObject* object, const char* name);

// As to_text, for secret material: the interpreter's temporary UTF-8 copy is wiped, and no UTF-8
// copy is left cached inside the str object. The caller wipes the returned text.
std::optional<std::string> to_secret_text(PyObject* object, const char* name);

std::optional<std::filesystem::path> to_path(PyObject* object, const char* name);

std::optional<std::vector<std::string>> to_path_strings(PyObject* object, const char* name);

// None (or a missing optional argument) is absent: returns true and leaves `out` empty.
template <typename T, typename Convert>
bool convert_optional(PyObject* object, const char* name, std::optional<T>& out, Convert convert) {
    if (!object || object == Py_None) return true;
    auto value = convert(object, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

}  // namespace mervel::python
