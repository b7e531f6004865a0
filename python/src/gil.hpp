// The two wrappers every entry point of our extension modules uses: work run without the
// interpreter lock, its C++ exceptions turned into failure values, and a guard that turns what C++
// throws while the lock is held into the matching Python exception.
#pragma once

#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <utility>

#include "python/src/failure.hpp"
#include "python/src/python.hpp"

namespace mervel::python {

// The Internal failure of an exception's text; NoMemory when there is no memory to copy the text.
inline Failure internal_failure(const char* what) noexcept {
    try {
        return Failure{Failure::Kind::Internal, what};
    } catch (...) {
        return Failure{Failure::Kind::NoMemory, {}};
    }
}

// Runs `work` (returning std::expected<T, Failure>) without the interpreter lock. Nothing in it may
// touch Python; bad_alloc becomes a NoMemory failure, any other exception an Internal one. Nothing
// thrown leaves it before the lock is taken again.
template <typename Work>
auto without_gil(Work work) -> std::expected<typename decltype(work())::value_type, Failure> {
    std::optional<std::expected<typename decltype(work())::value_type, Failure>> result;
    Py_BEGIN_ALLOW_THREADS
    try {
        result.emplace(work());
    } catch (const std::bad_alloc&) {
        result.emplace(std::unexpected(Failure{Failure::Kind::NoMemory, {}}));
    } catch (const std::exception& error) {
        result.emplace(std::unexpected(internal_failure(error.what())));
    } catch (...) {
        result.emplace(std::unexpected(internal_failure("unknown internal error")));
    }
    Py_END_ALLOW_THREADS
    return std::move(*result);
}

// Runs `body` (lock held, returning a new reference or nullptr with an exception set); bad_alloc
// raises MemoryError, any other C++ exception SystemError.
template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal error");
        return nullptr;
    }
}

}  // namespace mervel::python
