// Front ends of the four functions: match and convert the arguments with the interpreter lock held,
// release the lock for the whole work, then build the result or raise the failure.
#include "python/src/functions.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "python/src/convert.hpp"
#include "python/src/exceptions.hpp"
#include "python/src/gil.hpp"
#include "python/src/work.hpp"
#include "crypto/secret.hpp"

namespace mervel::python {
namespace {

// Copies the work's byte result into a new bytes object, or returns nullptr with the Python error
// set, which each caller passes straight back.
PyObject* to_bytes(const Bytes& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// Passes one, two or three output pointers, choosing by which are non-null, because the variadic
// parser needs exactly one pointer per object code in `format`; "O|OO:build_envelope" therefore
// takes a, b and c.
template <std::size_t N>
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const (&keywords)[N],
                     PyObject** a, PyObject** b = nullptr, PyObject** c = nullptr) {
    // The keyword list is not written to; older interpreters declare it as char**.
    auto list = const_cast<char**>(keywords);
    if (b == nullptr) return PyArg_ParseTupleAndKeywords(args, kwargs, format, list, a) != 0;
    if (c == nullptr) return PyArg_ParseTupleAndKeywords(args, kwargs, format, list, a, b) != 0;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, list, a, b, c) != 0;
}

PyObject* encode_manifest(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"manifest_json", nullptr};
        PyObject* manifest_json = nullptr;
        if (!parse_arguments(args, kwargs, "O:encode_manifest", keywords, &manifest_json)) return nullptr;
        // The view points into the str argument, which `args` keeps alive during the lock-free
        // work below, so no copy is made.
        auto text = to_text_view(manifest_json, "manifest_json");
        if (!text) return nullptr;
        // The lambda must not touch Python: the lock is released, and any thrown exception comes
        // back as a Failure that is raised only after the lock is taken again.
        auto result = without_gil([&] { return encode_manifest_bytes(*text); });
        if (!result) return raise(result.error());
        return to_bytes(*result);
    });
}

PyObject* build_envelope(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"manifest_json", "key_pem", "key_path", nullptr};
        PyObject* manifest_json = nullptr;
        PyObject* key_pem_object = nullptr;
        PyObject* key_path_object = nullptr;
        if (!parse_arguments(args, kwargs, "O|OO:build_envelope", keywords, &manifest_json, &key_pem_object,
                             &key_path_object)) {
            return nullptr;
        }
        auto text = to_text_view(manifest_json, "manifest_json");
        if (!text) return nullptr;
        // Declared before the Wipe guard, so the guard is destroyed first and wipes whatever text
        // remains on every return path, including an exception that reaches `guarded`.
        std::optional<std::string> key_pem;
        // Wiped however the call ends (the work moves the text out and wipes its own copies).
        struct Wipe {
            std::optional<std::string>& text;
            ~Wipe() {
                if (text) crypto::wipe(*text);
            }
        } wipe{key_pem};
        // to_secret_text leaves no cached UTF-8 copy of the key inside the caller's str object.
        if (!convert_optional(key_pem_object, "key_pem", key_pem, to_secret_text)) return nullptr;
        std::optional<std::filesystem::path> key_path;
        if (!convert_optional(key_path_object, "key_path", key_path, to_path)) return nullptr;
        // The key text is moved into the work; the guard above still wipes whatever the moved-from
        // optional holds.
        auto result = without_gil([&] { return build_envelope_bytes(*text, std::move(key_pem), key_path); });
        if (!result) return raise(result.error());
        return to_bytes(*result);
    });
}

PyObject* render_template(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"template_path", "variables_json", "vars_file", nullptr};
        PyObject* template_path_object = nullptr;
        PyObject* variables_json_object = nullptr;
        PyObject* vars_file_object = nullptr;
        if (!parse_arguments(args, kwargs, "O|OO:render_template", keywords, &template_path_object,
                             &variables_json_object, &vars_file_object)) {
            return nullptr;
        }
        // template_path is required, while variables_json and vars_file stay empty when missing or
        // None.
        auto template_path = to_path(template_path_object, "template_path");
        if (!template_path) return nullptr;
        std::optional<std::string> variables_json;
        if (!convert_optional(variables_json_object, "variables_json", variables_json, to_text)) return nullptr;
        std::optional<std::filesystem::path> vars_file;
        if (!convert_optional(vars_file_object, "vars_file", vars_file, to_path)) return nullptr;
        auto result = without_gil([&] { return render_template_text(*template_path, variables_json, vars_file); });
        if (!result) return raise(result.error());
        // Invalid UTF-8 in the rendered text becomes U+FFFD instead of raising UnicodeDecodeError.
        return PyUnicode_DecodeUTF8(result->data(), static_cast<Py_ssize_t>(result->size()), "replace");
    });
}

PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"argv", nullptr};
        PyObject* argv_object = nullptr;
        if (!parse_arguments(args, kwargs, "O:run_cli", keywords, &argv_object)) return nullptr;
        // Every item is converted as a path, so str and os.PathLike items become
        // file-system-encoded strings, and a bare str argument is refused.
        auto argv = to_path_strings(argv_object, "argv");
        if (!argv) return nullptr;
        // run_cli_code returns a plain int, which is wrapped so that without_gil can deduce its
        // value type; only a thrown exception yields the failure branch.
        auto result = without_gil([&] { return std::expected<int, Failure>(run_cli_code(std::move(*argv))); });
        if (!result) return raise(result.error());
        return PyLong_FromLong(*result);
    });
}

// Each entry has a (self, args, kwargs) function cast through void(*)() to PyCFunction, the form
// METH_KEYWORDS expects. The "--" line after the signature lets help() show it. The array has no
// sentinel entry, since the module walks the span.
PyMethodDef definitions[] = {
    {"encode_manifest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_manifest)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_manifest(manifest_json)\n--\n\n"
     "Encodes a JSON manifest as a bstr-wrapped `SUIT_Manifest`."},
    {"build_envelope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_envelope)),
     METH_VARARGS | METH_KEYWORDS,
     "build_envelope(manifest_json, key_pem=None, key_path=None)\n--\n\n"
     "Encodes a JSON manifest as a tag-107 `SUIT_Envelope`, signed when a key is given."},
    {"render_template", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_template)),
     METH_VARARGS | METH_KEYWORDS,
     "render_template(template_path, variables_json=None, vars_file=None)\n--\n\n"
     "Renders a Jinja2-syntax template into manifest JSON from a JSON object of variables and/or a\n"
     "JSON vars file; `variables_json` wins on key collisions."},
    {"run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_cli)), METH_VARARGS | METH_KEYWORDS,
     "run_cli(argv)\n--\n\n"
     "Runs the `mervel` command-line interface in-process and returns its exit code."},
};

}  // namespace

// The span covers the static array, whose entries live for the whole process as each created
// function object requires.
std::span<PyMethodDef> function_definitions() { return definitions; }

}  // namespace mervel::python
