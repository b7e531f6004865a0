// The extension module `mervel._inspect`: multi-phase initialisation adding `verify_envelope` and
// `dump`. Arguments are converted with the interpreter lock held, the work (key loading,
// verification, the dump) runs without it over C++ values only, and the result is built or the
// failure raised once the lock is back.
//
//   verify_envelope(envelope, public_keys) -> dict: envelope is a bytes-like object; public_keys one
//       PEM text (str) or a sequence of them. The dict: ok, digest_ok, error (str or None), failure
//       (str or None), digest {algorithm, outcome, reason}, blocks [{index, structure, algorithm,
//       outcome, reason, key}], lines [str]. ValueError "public_keys[{i}]: {error}" (or
//       "public_keys: {error}" for a single text) for a key that cannot be read, "public_keys is
//       empty" for no key. Never raises for the envelope's content: that is in the report.
//   dump(data) -> str: the diagnostic notation; ValueError with the reason when data is not one
//       CBOR data item.
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inspect/diag.hpp"
#include "inspect/verify.hpp"
#include "python/src/convert.hpp"
#include "python/src/gil.hpp"
#include "python/src/python.hpp"
#include "python/src/plain.hpp"
#include "crypto/public_key.hpp"

namespace mervel::python::inspect_module {
namespace {

namespace inspect = mervel::inspect;
using Bytes = std::vector<std::uint8_t>;

namespace text {
constexpr const char* no_keys = "public_keys is empty";
std::string bad_key(const std::optional<std::size_t>& index, const std::string& error) {
    return index ? "public_keys[" + std::to_string(*index) + "]: " + error : "public_keys: " + error;
}
}  // namespace text

// ---- arguments ----------------------------------------------------------------------------------

// The PEM texts: one str, or a sequence of str. `single` tells which it was.
std::optional<std::vector<std::string>> to_texts(PyObject* object, bool& single) {
    single = PyUnicode_Check(object);
    if (single) {
        auto text = to_text(object, "public_keys");
        if (!text) return std::nullopt;
        return std::vector<std::string>{std::move(*text)};
    }
    if (!PySequence_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "public_keys must be a str or a sequence of str, not '%s'",
                     Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return std::nullopt;
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item(PySequence_GetItem(object, i));
        if (!item) return std::nullopt;
        auto text = to_text(item.get(), "public_keys");
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

// ---- results ------------------------------------------------------------------------------------

PyObject* str_or_none(const std::string& value) {
    if (value.empty()) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* report_dict(const inspect::Report& report) {
    Ref result(PyDict_New());
    if (!result) return nullptr;
    PyObject* d = result.get();
    if (!put(d, "ok", PyBool_FromLong(report.ok())) || !put(d, "digest_ok", PyBool_FromLong(report.digest_ok())) ||
        !put(d, "error", report.error ? str_or_none(*report.error) : str_or_none({})) ||
        !put(d, "failure", str_or_none(report.failure())))
        return nullptr;

    Ref digest(PyDict_New());
    if (!digest) return nullptr;
    const bool digest_checked = !report.error;
    if (!put(digest.get(), "algorithm", str_or_none(report.digest.algorithm)) ||
        !put(digest.get(), "outcome",
             PyUnicode_FromString(digest_checked ? inspect::outcome_name(report.digest.outcome) : "failed")) ||
        !put(digest.get(), "reason", str_or_none(digest_checked ? report.digest.reason : *report.error)) ||
        !put(d, "digest", digest.release()))
        return nullptr;

    Ref blocks(PyList_New(0));
    if (!blocks) return nullptr;
    for (const inspect::BlockCheck& block : report.blocks) {
        Ref entry(PyDict_New());
        if (!entry) return nullptr;
        PyObject* e = entry.get();
        PyObject* key = nullptr;
        if (block.key) {
            key = PyLong_FromSize_t(*block.key);
        } else {
            Py_INCREF(Py_None);
            key = Py_None;
        }
        if (!put(e, "index", PyLong_FromSize_t(block.index)) || !put(e, "structure", str_or_none(block.structure)) ||
            !put(e, "algorithm", str_or_none(block.algorithm)) ||
            !put(e, "outcome", PyUnicode_FromString(inspect::outcome_name(block.outcome))) ||
            !put(e, "reason", str_or_none(block.reason)) || !put(e, "key", key))
            return nullptr;
        if (PyList_Append(blocks.get(), e) < 0) return nullptr;
    }
    if (!put(d, "blocks", blocks.release())) return nullptr;

    Ref lines(PyList_New(0));
    if (!lines) return nullptr;
    for (const std::string& line : report.lines()) {
        Ref text(str_or_none(line));
        if (!text || PyList_Append(lines.get(), text.get()) < 0) return nullptr;
    }
    if (!put(d, "lines", lines.release())) return nullptr;
    return result.release();
}

// ---- the functions ------------------------------------------------------------------------------

std::expected<inspect::Report, Failure> verify_work(const Bytes& envelope, const std::vector<std::string>& pems,
                                                    bool single) {
    if (pems.empty()) return std::unexpected(Failure{Failure::Kind::Value, text::no_keys});
    std::vector<crypto::PublicKey> keys;
    for (std::size_t i = 0; i < pems.size(); ++i) {
        auto key = crypto::PublicKey::from_pem(pems[i]);
        if (!key) {
            return std::unexpected(Failure{Failure::Kind::Value,
                                           text::bad_key(single ? std::nullopt : std::optional(i), key.error().to_string())});
        }
        keys.push_back(std::move(*key));
    }
    return inspect::verify(envelope, keys);
}

PyObject* verify_envelope(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"envelope", "public_keys", nullptr};
        PyObject* envelope_object = nullptr;
        PyObject* keys_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:verify_envelope", const_cast<char**>(keywords),
                                         &envelope_object, &keys_object))
            return nullptr;
        auto envelope = to_bytes_copy(envelope_object, "envelope");
        if (!envelope) return nullptr;
        bool single = false;
        auto pems = to_texts(keys_object, single);
        if (!pems) return nullptr;
        auto report = without_gil([&] { return verify_work(*envelope, *pems, single); });
        if (!report) return raise_plain(report.error());
        return report_dict(*report);
    });
}

PyObject* dump(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"data", nullptr};
        PyObject* data_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:dump", const_cast<char**>(keywords), &data_object))
            return nullptr;
        auto data = to_bytes_copy(data_object, "data");
        if (!data) return nullptr;
        auto text = without_gil([&]() -> std::expected<std::string, Failure> {
            auto shown = inspect::dump(*data);
            if (!shown) return std::unexpected(Failure{Failure::Kind::Value, shown.error()});
            return std::move(*shown);
        });
        if (!text) return raise_plain(text.error());
        return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
    });
}

PyMethodDef definitions[] = {
    {"verify_envelope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_envelope)),
     METH_VARARGS | METH_KEYWORDS,
     "verify_envelope(envelope, public_keys)\n--\n\n"
     "Checks the manifest digest and every authentication block of a SUIT envelope against public keys\n"
     "(PEM texts); returns the report as a dict."},
    {"dump", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump)), METH_VARARGS | METH_KEYWORDS,
     "dump(data)\n--\n\n"
     "The CBOR diagnostic notation of an envelope or a bstr-wrapped manifest, with SUIT names as comments."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "mervel._inspect",
    "Verification and diagnostic dumps of SUIT envelopes (the native part of mervel.inspect).",
    0,
    definitions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mervel::python::inspect_module

PyMODINIT_FUNC PyInit__inspect() { return PyModuleDef_Init(&mervel::python::inspect_module::definition); }
