// The extension module `mervel._signing` (wrapped by `mervel.signing`): production signing. Two
// signer types and four functions; arguments are converted with the interpreter lock held, the work
// (key parsing, token sessions, signing, envelope editing) runs without it, and results are built or
// failures raised once the lock is back.
//
//   Key(pem)            a PEM private key parsed once (P-256 or P-384), for any number of signatures;
//                       its scalar is wiped by close() or when the object goes.
//   Pkcs11Key(uri)      a private key in a PKCS#11 token, by RFC 7512 URI; the session stays open
//                       (PIN used once and wiped) until close() or the object goes.
//     both: .algorithm ("ES256"/"ES384"), .sign(data) -> r || s over the SHA-2 hash of data,
//     .close(); Pkcs11Key also .uri (without the PIN) and .public_point (SEC1 bytes or None).
//   build(description, signers, fully_specified, compat) -> dict as mervel._tool.build; signers a
//       sequence of (signer, kid bytes or None).
//   sign(envelope, signer, kid, fully_specified) -> the envelope with one more COSE_Sign1 block.
//   to_be_signed(envelope, algorithm, digest) -> bytes.
//   attach(envelope, algorithm, signature, public_key_pem, kid) -> the envelope with the block,
//       ValueError when the signature does not verify.
// A signer in use by a call on another thread stays alive until that call ends, also when closed.
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "core/pipeline.hpp"
#include "cose/signer.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "pkcs11/token.hpp"
#include "python/src/convert.hpp"
#include "python/src/gil.hpp"
#include "python/src/python.hpp"
#include "python/src/plain.hpp"
#include "python/tool/findings.hpp"
#include "suit/vocabulary.hpp"
#include "tool/build.hpp"
#include "tool/findings.hpp"
#include "tool/signing.hpp"

namespace mervel::python::signing_module {
namespace {

namespace tool = mervel::tool;
using Bytes = std::vector<std::uint8_t>;

// Exposes two Python signer types and four functions over one object layout. Each SignerObject
// owns a heap Held whose shared_ptr is the signer, and every call that signs copies that pointer
// under the interpreter lock before releasing it. A close() or dealloc on another thread then only
// drops the object's own share. Module state keeps the two type objects, made in exec_module, and
// signer_of checks arguments against them. Each function converts its arguments with the lock
// held, runs the work through without_gil, and turns a Failure into an exception with raise_plain.
// PEM and URI texts are wiped once the work returns.
std::unexpected<Failure> value_error(std::string message) {
    return std::unexpected(Failure{Failure::Kind::Value, std::move(message)});
}

// ---- the signer objects --------------------------------------------------------------------------

struct Held {
    // The object's own share of the signer. Calls in flight may hold more shares, so deleting the
    // Held does not end the signer while any of them runs.
    std::shared_ptr<const cose::Signer> signer;
    std::string uri;                  // PKCS#11 only
    // Copied from the TokenSigner at opening, so the getter never talks to the token. std::nullopt
    // for a Key, and for a token without a matching public key object.
    std::optional<Bytes> public_point;
};

// The one layout of both Key and Pkcs11Key: both specs give sizeof(SignerObject), so every
// handler's reinterpret_cast is valid for either type and for subclasses. The Held is owned here
// and deleted by close() or by dealloc, whichever comes first.
struct SignerObject {
    PyObject_HEAD
    Held* held;  // nullptr once closed
};

// Per-module state, sized by sizeof(State) in the module definition. Both fields are strong
// references set by exec_module and released by clear_module.
struct State {
    PyTypeObject* key_type;
    PyTypeObject* pkcs11_type;
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The signer of a Key or Pkcs11Key (a share of it, so that close() elsewhere cannot free it during
// the work); nullptr with TypeError or ValueError set.
std::shared_ptr<const cose::Signer> signer_of(PyObject* module, PyObject* object, const char* name) {
    State* state = state_of(module);
    // PyObject_TypeCheck also accepts subclasses, which Py_TPFLAGS_BASETYPE allows.
    if (!PyObject_TypeCheck(object, state->key_type) && !PyObject_TypeCheck(object, state->pkcs11_type)) {
        PyErr_Format(PyExc_TypeError, "%s must be a Key or a Pkcs11Key, not '%s'", name, Py_TYPE(object)->tp_name);
        return nullptr;
    }
    auto* self = reinterpret_cast<SignerObject*>(object);
    if (self->held == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s is closed", name);
        return nullptr;
    }
    // Returns a copy of the shared_ptr, raising the count, so the caller's share outlives a later
    // close().
    return self->held->signer;
}

void signer_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<SignerObject*>(object);
    delete self->held;  // the key (or session) goes with the last share
    self->held = nullptr;
    // Instances of heap types made by PyType_FromModuleAndSpec hold a reference to their type. The
    // type is read before tp_free releases the object and is released after it.
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* new_signer(PyTypeObject* type, Held held) {
    // On failure tp_alloc leaves the exception set, and the Held argument, with its signer share,
    // is destroyed on return.
    auto* self = reinterpret_cast<SignerObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->held = new Held(std::move(held));
    return reinterpret_cast<PyObject*>(self);
}

PyObject* key_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"pem", nullptr};
        PyObject* pem_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Key", const_cast<char**>(keywords), &pem_object))
            return nullptr;
        auto pem = to_secret_text(pem_object, "pem");
        if (!pem) return nullptr;
        auto key = without_gil([&]() -> std::expected<std::shared_ptr<const cose::Signer>, Failure> {
            auto loaded = core::load_key_text(*pem);
            // Wiped inside the work as soon as parsing is done, so the PEM text does not live
            // while the signer is built.
            crypto::wipe(*pem);
            // The loader's error text becomes the ValueError message.
            if (!loaded) return value_error(loaded.error().error);
            // The parsed key moves into the signer; a Key has no URI and no public point, hence
            // the empty fields below.
            return std::make_shared<const cose::KeySigner>(std::move(*loaded));
        });
        // Wiped again once the lock is back; a second wipe of an already cleared text does no
        // harm.
        crypto::wipe(*pem);
        if (!key) return raise_plain(key.error());
        return new_signer(type, Held{std::move(*key), {}, std::nullopt});
    });
}

PyObject* pkcs11_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"uri", nullptr};
        PyObject* uri_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Pkcs11Key", const_cast<char**>(keywords), &uri_object))
            return nullptr;
        auto uri = to_secret_text(uri_object, "uri");  // it may hold the PIN
        if (!uri) return nullptr;
        auto held = without_gil([&]() -> std::expected<Held, Failure> {
            auto token = pkcs11::TokenSigner::open(*uri);
            crypto::wipe(*uri);
            // The Failure carries the token's own message text.
            if (!token) return value_error(token.error().message());
            // uri() and public_point() are read before the unique_ptr is moved out below; after
            // that move *token is empty.
            Held out{nullptr, (*token)->uri(), (*token)->public_point()};
            // The unique_ptr<TokenSigner> becomes a shared_ptr to the Signer base, and the
            // TokenSigner's destructor runs when the last share goes.
            out.signer = std::shared_ptr<const cose::Signer>(std::move(*token));
            return out;
        });
        crypto::wipe(*uri);
        if (!held) return raise_plain(held.error());
        return new_signer(type, std::move(*held));
    });
}

PyObject* signer_close(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<SignerObject*>(object);
    Held* held = self->held;
    // Cleared before the delete, so that while the lock is released below, other threads already
    // see the object as closed. A second close() finds nullptr and does nothing.
    self->held = nullptr;
    if (held != nullptr) {
        Py_BEGIN_ALLOW_THREADS  // a token session may take a moment to close
        delete held;
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject* signer_sign(PyObject* object, PyObject* data_object);

PyObject* algorithm_getter(PyObject* object, void*) {
    auto* self = reinterpret_cast<SignerObject*>(object);
    if (self->held == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the key is closed");
        return nullptr;
    }
    // Read from the signer on every call; a closed object raises ValueError instead.
    return PyUnicode_FromString(suit::name_of(suit::cose_algorithms, self->held->signer->algorithm()));
}

PyObject* closed_getter(PyObject* object, void*) {
    // Never raises: True exactly when held is nullptr, whether from close() or not.
    return PyBool_FromLong(reinterpret_cast<SignerObject*>(object)->held == nullptr);
}

PyObject* uri_getter(PyObject* object, void*) {
    auto* self = reinterpret_cast<SignerObject*>(object);
    if (self->held == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the key is closed");
        return nullptr;
    }
    // Invalid UTF-8 in the stored URI becomes U+FFFD instead of failing the getter.
    return PyUnicode_DecodeUTF8(self->held->uri.data(), static_cast<Py_ssize_t>(self->held->uri.size()), "replace");
}

PyObject* point_getter(PyObject* object, void*) {
    auto* self = reinterpret_cast<SignerObject*>(object);
    if (self->held == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the key is closed");
        return nullptr;
    }
    // None when the token held no public key object with the key's CKA_ID.
    if (!self->held->public_point) Py_RETURN_NONE;
    const Bytes& point = *self->held->public_point;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(point.data()), static_cast<Py_ssize_t>(point.size()));
}

// ---- arguments and results -----------------------------------------------------------------------

// A key id: None (none), bytes-like, or str (its UTF-8 bytes); an empty one is refused.
bool to_kid(PyObject* object, Bytes& out) {
    // nullptr when an optional kid argument was omitted. out is left as it was, and the callers
    // pass an empty vector, which they read as no kid.
    if (object == nullptr || object == Py_None) return true;
    if (PyUnicode_Check(object)) {
        auto text = to_text(object, "kid");
        if (!text) return false;
        out.assign(text->begin(), text->end());
    } else {
        auto bytes = to_bytes_copy(object, "kid");
        if (!bytes) return false;
        out = std::move(*bytes);
    }
    // Refusing an empty kid keeps an empty vector meaning only no kid.
    if (out.empty()) {
        PyErr_SetString(PyExc_ValueError, "kid must not be empty");
        return false;
    }
    return true;
}

std::optional<std::int64_t> to_algorithm(PyObject* object) {
    auto name = to_text(object, "algorithm");
    if (!name) return std::nullopt;
    // The four accepted names appear in the error message below; the returned value is the COSE
    // algorithm number.
    auto algorithm = tool::signing_algorithm(*name);
    if (!algorithm) {
        PyErr_Format(PyExc_ValueError, "algorithm must be ES256, ES384, ESP256 or ESP384, not '%s'", name->c_str());
        return std::nullopt;
    }
    return algorithm;
}

// ---- the functions -------------------------------------------------------------------------------

PyObject* signer_sign(PyObject* object, PyObject* data_object) {
    return guarded([&]() -> PyObject* {
        auto* self = reinterpret_cast<SignerObject*>(object);
        if (self->held == nullptr) {
            PyErr_SetString(PyExc_ValueError, "the key is closed");
            return nullptr;
        }
        // The share is taken before the lock is released, so a close() on another thread during
        // signing cannot free the signer.
        std::shared_ptr<const cose::Signer> signer = self->held->signer;
        // Copied so that the work never reads the Python buffer without the lock.
        auto data = to_bytes_copy(data_object, "data");
        if (!data) return nullptr;
        auto signature = without_gil([&]() -> std::expected<Bytes, Failure> {
            auto signed_bytes = signer->sign(*data);
            if (!signed_bytes) return value_error(signed_bytes.error().to_string());
            return std::move(*signed_bytes);
        });
        if (!signature) return raise_plain(signature.error());
        return bytes_object(*signature);
    });
}

PyObject* build(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"description", "signers", "fully_specified", "compat", nullptr};
        PyObject* description_object = nullptr;
        PyObject* signers_object = nullptr;
        int fully_specified = 0;
        int compat = 0;
        // fully_specified and compat are optional and take any object's truth value ("p").
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pp:build", const_cast<char**>(keywords),
                                         &description_object, &signers_object, &fully_specified, &compat))
            return nullptr;
        auto description = to_text_view(description_object, "description");
        if (!description) return nullptr;
        // A str is a sequence, so it is refused here explicitly rather than walked character by
        // character.
        if (PyUnicode_Check(signers_object) || !PySequence_Check(signers_object)) {
            PyErr_Format(PyExc_TypeError, "signers must be a sequence of (signer, kid) pairs, not '%s'",
                         Py_TYPE(signers_object)->tp_name);
            return nullptr;
        }
        const Py_ssize_t count = PySequence_Size(signers_object);
        if (count < 0) return nullptr;
        std::vector<std::shared_ptr<const cose::Signer>> shares;
        std::vector<Bytes> kids;
        for (Py_ssize_t i = 0; i < count; ++i) {
            Ref pair(PySequence_GetItem(signers_object, i));
            if (!pair) return nullptr;
            // Each item must be a tuple of exactly two; a list pair is refused.
            if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "signers must be a sequence of (signer, kid) pairs");
                return nullptr;
            }
            // PyTuple_GET_ITEM gives borrowed references, valid while pair holds the tuple.
            auto signer = signer_of(module, PyTuple_GET_ITEM(pair.get(), 0), "signer");
            if (!signer) return nullptr;
            Bytes kid;
            if (!to_kid(PyTuple_GET_ITEM(pair.get(), 1), kid)) return nullptr;
            // These shares keep every signer alive through the work, also if one is closed on
            // another thread meanwhile.
            shares.push_back(std::move(signer));
            kids.push_back(std::move(kid));
        }
        auto built = without_gil([&]() -> std::expected<tool::Built, Failure> {
            std::vector<cose::ConfiguredSigner> configured;
            configured.reserve(shares.size());
            // Each signer gets its own kid (empty meaning none) and the same fully_specified
            // setting.
            for (std::size_t i = 0; i < shares.size(); ++i) configured.emplace_back(*shares[i], kids[i], fully_specified != 0);
            std::vector<const cose::Signer*> signers;
            // The pointers are taken only once configured is complete, so no reallocation can move
            // the objects they point to before tool::build.
            for (const auto& signer : configured) signers.push_back(&signer);
            core::Description source;
            source.text = std::string(*description);
            return tool::build(source, signers, tool::BuildOptions{.compat = compat != 0});
        });
        if (!built) return raise_plain(built.error());
        Ref result(PyDict_New());
        if (!result) return nullptr;
        PyObject* envelope = Py_None;
        PyObject* digest = Py_None;
        // With no envelope built (the findings tell why), envelope and digest are both None.
        if (built->envelope) {
            envelope = bytes_object(*built->envelope);
            digest = text_object(crypto::to_hex(built->digest));
        } else {
            // Each put below consumes one reference, so None needs one for each of its two keys.
            Py_INCREF(Py_None);
            Py_INCREF(Py_None);
        }
        // Any failing put returns nullptr; result then releases the partly filled dict.
        if (!put(result.get(), "envelope", envelope) || !put(result.get(), "digest", digest) ||
            !put(result.get(), "manifest_size", PyLong_FromSize_t(built->manifest_size)) ||
            !put(result.get(), "findings", findings_list(built->findings)))
            return nullptr;
        return result.release();
    });
}

PyObject* sign(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"envelope", "signer", "kid", "fully_specified", nullptr};
        PyObject* envelope_object = nullptr;
        PyObject* signer_object = nullptr;
        PyObject* kid_object = nullptr;
        int fully_specified = 0;
        // kid and fully_specified may be omitted; kid_object then stays nullptr and to_kid gives
        // no kid.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Op:sign", const_cast<char**>(keywords), &envelope_object,
                                         &signer_object, &kid_object, &fully_specified))
            return nullptr;
        auto envelope = to_bytes_copy(envelope_object, "envelope");
        if (!envelope) return nullptr;
        auto signer = signer_of(module, signer_object, "signer");
        if (!signer) return nullptr;
        Bytes kid;
        if (!to_kid(kid_object, kid)) return nullptr;
        auto result = without_gil([&]() -> std::expected<Bytes, Failure> {
            // Built inside the work from the share held by signer, which stays alive until the
            // lambda returns.
            const cose::ConfiguredSigner configured(*signer, kid, fully_specified != 0);
            auto signed_envelope = sign_envelope(*envelope, configured);
            if (!signed_envelope) return value_error(signed_envelope.error().to_string());
            return std::move(*signed_envelope);
        });
        if (!result) return raise_plain(result.error());
        return bytes_object(*result);
    });
}

// Needs no signer. It gives the bytes an outside signer must sign, for attach to take back with
// the same algorithm and kid.
PyObject* to_be_signed(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"envelope", "algorithm", "digest", nullptr};
        PyObject* envelope_object = nullptr;
        PyObject* algorithm_object = nullptr;
        int digest = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:to_be_signed", const_cast<char**>(keywords),
                                         &envelope_object, &algorithm_object, &digest))
            return nullptr;
        auto envelope = to_bytes_copy(envelope_object, "envelope");
        if (!envelope) return nullptr;
        // to_algorithm leaves its own exception set when it fails.
        auto algorithm = to_algorithm(algorithm_object);
        if (!algorithm) return nullptr;
        auto result = without_gil([&]() -> std::expected<Bytes, Failure> {
            auto bytes = tool::to_be_signed(*envelope, *algorithm, digest != 0);
            if (!bytes) return value_error(bytes.error());
            return std::move(*bytes);
        });
        if (!result) return raise_plain(result.error());
        return bytes_object(*result);
    });
}

PyObject* attach(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const keywords[] = {"envelope", "algorithm", "signature", "public_key_pem", "kid", nullptr};
        PyObject* envelope_object = nullptr;
        PyObject* algorithm_object = nullptr;
        PyObject* signature_object = nullptr;
        PyObject* key_object = nullptr;
        PyObject* kid_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:attach", const_cast<char**>(keywords), &envelope_object,
                                         &algorithm_object, &signature_object, &key_object, &kid_object))
            return nullptr;
        auto envelope = to_bytes_copy(envelope_object, "envelope");
        if (!envelope) return nullptr;
        auto algorithm = to_algorithm(algorithm_object);
        if (!algorithm) return nullptr;
        auto signature = to_bytes_copy(signature_object, "signature");
        if (!signature) return nullptr;
        auto pem = to_secret_text(key_object, "public_key_pem");  // a private key's text is accepted too
        if (!pem) return nullptr;
        Bytes kid;
        // This early return skips the wipe below, so the key text is wiped here too.
        if (!to_kid(kid_object, kid)) {
            crypto::wipe(*pem);
            return nullptr;
        }
        auto result = without_gil([&]() -> std::expected<Bytes, Failure> {
            // The signature is checked against the key text before the block is added; a mismatch
            // comes back as the error text and so as ValueError.
            auto attached = tool::attach_signature(*envelope, *algorithm, *signature, *pem, kid);
            if (!attached) return value_error(attached.error());
            return std::move(*attached);
        });
        crypto::wipe(*pem);
        if (!result) return raise_plain(result.error());
        return bytes_object(*result);
    });
}

// ---- the module ----------------------------------------------------------------------------------

PyMethodDef signer_methods[] = {
    {"sign", signer_sign, METH_O, "sign(data)\n--\n\nr || s over the SHA-256 (P-256) or SHA-384 (P-384) of data."},
    {"close", signer_close, METH_NOARGS, "close()\n--\n\nReleases the key now (wiped) or closes the token session."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef key_getset[] = {
    {"algorithm", algorithm_getter, nullptr, "ES256 (P-256) or ES384 (P-384).", nullptr},
    {"closed", closed_getter, nullptr, "Whether close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef pkcs11_getset[] = {
    {"algorithm", algorithm_getter, nullptr, "ES256 (P-256) or ES384 (P-384), from the token's key.", nullptr},
    {"closed", closed_getter, nullptr, "Whether close() was called.", nullptr},
    {"uri", uri_getter, nullptr, "The URI without its PIN.", nullptr},
    {"public_point", point_getter, nullptr, "The public key as an uncompressed SEC1 point, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both types share dealloc and methods and differ only in their getters, so only Pkcs11Key has uri
// and public_point.
PyType_Slot key_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(key_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(signer_dealloc)},
    {Py_tp_methods, signer_methods},
    {Py_tp_getset, key_getset},
    {Py_tp_doc, const_cast<char*>("Key(pem)\n--\n\nA PEM private key (P-256 or P-384) parsed once.")},
    {0, nullptr},
};

PyType_Slot pkcs11_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pkcs11_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(signer_dealloc)},
    {Py_tp_methods, signer_methods},
    {Py_tp_getset, pkcs11_getset},
    {Py_tp_doc, const_cast<char*>("Pkcs11Key(uri)\n--\n\nA private key in a PKCS#11 token, named by an RFC 7512 URI.")},
    {0, nullptr},
};

// Both types may be subclassed; the basic size is that of SignerObject, so a subclass keeps the
// held field.
PyType_Spec key_spec = {"mervel._signing.Key", sizeof(SignerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, key_slots};
PyType_Spec pkcs11_spec = {"mervel._signing.Pkcs11Key", sizeof(SignerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, pkcs11_slots};

int exec_module(PyObject* module) {
    State* state = state_of(module);
    // Each module object gets its own type objects, bound to it, so state_of finds the types of
    // the module that made the object.
    state->key_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &key_spec, nullptr));
    if (state->key_type == nullptr) return -1;
    state->pkcs11_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &pkcs11_spec, nullptr));
    // If the second type fails, the first stays in the state, and clear_module releases it later.
    if (state->pkcs11_type == nullptr) return -1;
    for (auto [name, type] : {std::pair{"Key", state->key_type}, std::pair{"Pkcs11Key", state->pkcs11_type}}) {
        Py_INCREF(type);  // PyModule_AddObject steals a reference on success only
        if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
            Py_DECREF(type);
            return -1;
        }
    }
    return 0;
}

// Lets the garbage collector see the state's references to the two types.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    Py_VISIT(state->key_type);
    Py_VISIT(state->pkcs11_type);
    return 0;
}

// Py_CLEAR also sets each field to nullptr, so clearing twice, by clear_module and then
// free_module, is harmless.
int clear_module(PyObject* module) {
    State* state = state_of(module);
    Py_CLEAR(state->key_type);
    Py_CLEAR(state->pkcs11_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// The functions take keyword arguments, so they are cast through a plain function pointer to
// PyCFunction; METH_KEYWORDS tells Python to call them with args and kwargs.
PyMethodDef definitions[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_VARARGS | METH_KEYWORDS,
     "build(description, signers, fully_specified=False, compat=False)\n--\n\n"
     "Compiles a JSON description into a canonical SUIT envelope with one COSE_Sign1 per (signer, kid)."},
    {"sign", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sign)), METH_VARARGS | METH_KEYWORDS,
     "sign(envelope, signer, kid=None, fully_specified=False)\n--\n\n"
     "The envelope with one more COSE_Sign1 block made by signer."},
    {"to_be_signed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_be_signed)),
     METH_VARARGS | METH_KEYWORDS,
     "to_be_signed(envelope, algorithm, digest=False)\n--\n\n"
     "The Sig_structure of the block attach adds (or its SHA-2 hash with digest)."},
    {"attach", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attach)), METH_VARARGS | METH_KEYWORDS,
     "attach(envelope, algorithm, signature, public_key_pem, kid=None)\n--\n\n"
     "The envelope with a COSE_Sign1 block carrying a signature made elsewhere, checked first."},
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase initialisation: Python calls exec_module for each module object it creates.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "mervel._signing",
    "Production signing: PEM keys parsed once, PKCS#11 tokens, two-step signing (the native part of "
    "mervel.signing).",
    sizeof(State),
    definitions,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace mervel::python::signing_module

// Returns only the definition; Python creates the module and runs its exec slot. The name after
// PyInit_ matches the module's last component, "_signing".
PyMODINIT_FUNC PyInit__signing() { return PyModuleDef_Init(&mervel::python::signing_module::definition); }
