// The four exception classes in process-wide cells, and turning failures into raised exceptions.
#include "python/src/exceptions.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace mervel::python {
namespace {

// One process-wide class object, created at most once. The interpreter lock alone cannot guard the
// creation: creating a type runs Python code, which may let another thread in. So the creator
// holds `mutex`; a thread that finds it taken releases the interpreter lock before blocking on it,
// since the creator needs that lock to finish.
struct Cell {
    Cell(const char* name, const char* docstring, PyObject* (*base_class)())
        : qualified_name(name), doc(docstring), base(base_class) {}

    const char* qualified_name;
    const char* doc;
    PyObject* (*base)();
    std::atomic<PyObject*> object{nullptr};
    std::mutex mutex;
    std::atomic<std::thread::id> creator{};
};

PyObject* exception_base() { return PyExc_Exception; }

Cell mervel_cell{"mervel.MervelError", "Base class for all mervel errors.", exception_base};
Cell manifest_cell{"mervel.ManifestError",
                   "The manifest JSON is malformed or uses unsupported members, commands, or parameters.",
                   mervel_error};
Cell template_cell{"mervel.TemplateError", "A template or its variables couldn't be read or rendered.",
                   mervel_error};
Cell signing_cell{"mervel.SigningError",
                  "The signing key couldn't be loaded or the envelope couldn't be signed.", mervel_error};

constexpr const char* creation_failed = "Failed to initialize new exception type.";

// Replaces the pending error (if any) with the internal error, keeping the original as its cause.
PyObject* fail_creation() {
    PyObject* cause = take_exception();
    if (!cause) {
        PyErr_SetString(PyExc_SystemError, creation_failed);
        return nullptr;
    }
    PyErr_Format(PyExc_SystemError, "%s: %S", creation_failed, cause);
    PyObject* error = take_exception();
    if (error) {
        PyException_SetCause(error, cause);  // steals `cause`
        restore_exception(error);
    } else {
        Py_DECREF(cause);
    }
    return nullptr;
}

PyObject* create(Cell& cell) {
    PyObject* base = cell.base();
    if (!base) return fail_creation();
    PyObject* object = PyErr_NewExceptionWithDoc(cell.qualified_name, cell.doc, base, nullptr);
    if (!object) return fail_creation();
    return object;
}

PyObject* get(Cell& cell) {
    if (PyObject* object = cell.object.load(std::memory_order_acquire)) return object;

    // Creation by this very thread is under way (creating a type ran code that needs the class):
    // waiting would never end.
    if (cell.creator.load() == std::this_thread::get_id()) return fail_creation();

    std::unique_lock lock(cell.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Py_BEGIN_ALLOW_THREADS
        lock.lock();
        Py_END_ALLOW_THREADS
    }
    if (PyObject* object = cell.object.load(std::memory_order_acquire)) return object;

    cell.creator.store(std::this_thread::get_id());
    PyObject* object = create(cell);
    cell.creator.store(std::thread::id{});
    if (object) cell.object.store(object, std::memory_order_release);  // never released
    return object;
}

}  // namespace

PyObject* mervel_error() { return get(mervel_cell); }
PyObject* manifest_error() { return get(manifest_cell); }
PyObject* template_error() { return get(template_cell); }
PyObject* signing_error() { return get(signing_cell); }

PyObject* raise(const Failure& failure) {
    PyObject* type = nullptr;
    switch (failure.kind) {
        case Failure::Kind::Value: type = PyExc_ValueError; break;
        case Failure::Kind::Manifest: type = manifest_error(); break;
        case Failure::Kind::Template: type = template_error(); break;
        case Failure::Kind::Signing: type = signing_error(); break;
        case Failure::Kind::NoMemory: return PyErr_NoMemory();
        case Failure::Kind::Internal: type = PyExc_SystemError; break;
    }
    if (!type) return nullptr;  // the class could not be created; that error is set
    Ref message(PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                                     "replace"));
    if (!message) return nullptr;
    PyErr_SetObject(type, message.get());
    return nullptr;
}

}  // namespace mervel::python
