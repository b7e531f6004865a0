// The extension module `mervel._tool` (wrapped by `mervel.tool`): multi-phase initialisation adding
// `build`, `lint` and `decompile`, the work of `mervel-tool build`, `lint` and `decompile`. Arguments
// are converted with the interpreter lock held, the work runs without it over C++ values only, and
// the result is built or the failure raised once the lock is back.
//
//   build(description, key_pems=(), compat=False, sever=False) -> dict: description is the JSON text;
//       key_pems a sequence of PEM private-key texts (one COSE_Sign1 each, in order); sever leaves
//       the members named by "suit-severable" out of the envelope (their digests stay). The dict: envelope (bytes,
//       or None when refused), digest (hex of the manifest's SHA-256, or None), manifest_size,
//       findings [{severity, code, pointer, message}]. ValueError "key_pems[{i}]: {error}" for a key
//       that cannot be read.
//   lint(data) -> list of findings: data is a description (str) or an envelope or bstr-wrapped
//       manifest (bytes-like); ValueError with the reason for bytes holding neither.
//   decompile(data) -> dict {description (JSON text), exact, lost [findings]}; ValueError with the
//       reason when data holds no manifest.
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "json/writer.hpp"
#include "python/src/convert.hpp"
#include "python/src/gil.hpp"
#include "python/src/python.hpp"
#include "python/src/plain.hpp"
#include "python/tool/findings.hpp"
#include "tool/build.hpp"
#include "tool/decompile.hpp"
#include "tool/lint.hpp"

namespace mervel::python::tool_module {
namespace {

namespace tool = mervel::tool;
using Bytes = std::vector<std::uint8_t>;

// ---- arguments ----------------------------------------------------------------------------------

// PEM texts that wipe themselves.
struct Secrets {
    std::vector<std::string> texts;
    Secrets() = default;
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
    ~Secrets() {
        for (std::string& text : texts) crypto::wipe(text);
    }
};

// A sequence of str (not one str: a single key is a sequence of one).
bool to_secret_texts(PyObject* object, Secrets& out) {
    if (object == nullptr || object == Py_None) return true;
    if (PyUnicode_Check(object) || !PySequence_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "key_pems must be a sequence of str, not '%s'", Py_TYPE(object)->tp_name);
        return false;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item(PySequence_GetItem(object, i));
        if (!item) return false;
        auto text = to_secret_text(item.get(), "key_pems");
        if (!text) return false;
        out.texts.push_back(std::move(*text));
    }
    return true;
}

// ---- results ------------------------------------------------------------------------------------

// ---- the functions ------------------------------------------------------------------------------

std::expected<tool::Built, Failure> build_work(std::string_view description, const Secrets& pems, bool compat,
                                               bool sever) {
    std::vector<cose::KeySigner> keys;
    keys.reserve(pems.texts.size());
    for (std::size_t i = 0; i < pems.texts.size(); ++i) {
        auto key = core::load_key_text(pems.texts[i]);
        if (!key) {
            return std::unexpected(
                Failure{Failure::Kind::Value, "key_pems[" + std::to_string(i) + "]: " + key.error().error});
        }
        keys.push_back(std::move(*key));
    }
    std::vector<const cose::Signer*> signers;
    for (const cose::KeySigner& key : keys) signers.push_back(&key);
    core::Description source;
    source.text = std::string(description);
    return tool::build(source, signers, tool::BuildOptions{.compat = compat, .sever = sever});
}

PyObject* build(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"description", "key_pems", "compat", "sever", nullptr};
        PyObject* description_object = nullptr;
        PyObject* keys_object = nullptr;
        int compat = 0;
        int sever = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$pp:build", const_cast<char**>(keywords),
                                         &description_object, &keys_object, &compat, &sever))
            return nullptr;
        auto description = to_text_view(description_object, "description");
        if (!description) return nullptr;
        Secrets pems;
        if (!to_secret_texts(keys_object, pems)) return nullptr;
        auto built = without_gil([&] { return build_work(*description, pems, compat != 0, sever != 0); });
        if (!built) return raise_plain(built.error());
        Ref result(PyDict_New());
        if (!result) return nullptr;
        PyObject* envelope = nullptr;
        PyObject* digest = nullptr;
        if (built->envelope) {
            envelope = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(built->envelope->data()),
                                                 static_cast<Py_ssize_t>(built->envelope->size()));
            digest = text_object(crypto::to_hex(built->digest));
        } else {
            Py_INCREF(Py_None);
            envelope = Py_None;
            Py_INCREF(Py_None);
            digest = Py_None;
        }
        if (!put(result.get(), "envelope", envelope) || !put(result.get(), "digest", digest) ||
            !put(result.get(), "manifest_size", PyLong_FromSize_t(built->manifest_size)) ||
            !put(result.get(), "findings", findings_list(built->findings)))
            return nullptr;
        return result.release();
    });
}

PyObject* lint(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"data", nullptr};
        PyObject* data_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:lint", const_cast<char**>(keywords), &data_object))
            return nullptr;
        std::expected<tool::Findings, Failure> findings;
        if (PyUnicode_Check(data_object)) {
            auto text = to_text_view(data_object, "data");
            if (!text) return nullptr;
            findings = without_gil([&]() -> std::expected<tool::Findings, Failure> {
                tool::Findings found;
                core::Description description;
                description.text = std::string(*text);
                if (auto value = tool::description_value(description, found)) found = tool::lint(*value);
                return found;
            });
        } else {
            auto data = to_bytes_copy(data_object, "data");
            if (!data) return nullptr;
            findings = without_gil([&]() -> std::expected<tool::Findings, Failure> {
                auto found = tool::lint_envelope(*data);
                if (!found) return std::unexpected(Failure{Failure::Kind::Value, found.error()});
                return std::move(*found);
            });
        }
        if (!findings) return raise_plain(findings.error());
        return findings_list(*findings);
    });
}

PyObject* decompile(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"data", nullptr};
        PyObject* data_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decompile", const_cast<char**>(keywords), &data_object))
            return nullptr;
        auto data = to_bytes_copy(data_object, "data");
        if (!data) return nullptr;
        struct Result {
            std::string description;
            bool exact;
            tool::Findings lost;
        };
        auto result = without_gil([&]() -> std::expected<Result, Failure> {
            auto decompiled = tool::decompile(*data);
            if (!decompiled) return std::unexpected(Failure{Failure::Kind::Value, decompiled.error()});
            return Result{tool::pretty(decompiled->description), decompiled->exact, std::move(decompiled->lost)};
        });
        if (!result) return raise_plain(result.error());
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        if (!put(dict.get(), "description", text_object(result->description)) ||
            !put(dict.get(), "exact", PyBool_FromLong(result->exact)) ||
            !put(dict.get(), "lost", findings_list(result->lost)))
            return nullptr;
        return dict.release();
    });
}

PyMethodDef definitions[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_VARARGS | METH_KEYWORDS,
     "build(description, key_pems=(), *, compat=False, sever=False)\n--\n\n"
     "Compiles a JSON description into a canonical SUIT envelope, or refuses it with findings."},
    {"lint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lint)), METH_VARARGS | METH_KEYWORDS,
     "lint(data)\n--\n\n"
     "The findings on a description (str) or an envelope or bstr-wrapped manifest (bytes)."},
    {"decompile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompile)),
     METH_VARARGS | METH_KEYWORDS,
     "decompile(data)\n--\n\n"
     "An envelope or bstr-wrapped manifest back into a JSON description."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "mervel._tool",
    "Canonical builds, lint and decompile of SUIT manifests (the native part of mervel.tool).",
    0,
    definitions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mervel::python::tool_module

PyMODINIT_FUNC PyInit__tool() { return PyModuleDef_Init(&mervel::python::tool_module::definition); }
