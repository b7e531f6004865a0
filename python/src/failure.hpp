// A failure of a function's work, held as plain C++ data while the interpreter lock is released:
// which exception to raise and its message. Free of Python so that the work cannot touch it.
#pragma once

#include <string>

#include "suit/error.hpp"

namespace mervel::python {

struct Failure {
    enum class Kind { Value, Manifest, Template, Signing, NoMemory, Internal };
    Kind kind;
    std::string message;  // UTF-8; bytes that are not valid UTF-8 are raised as U+FFFD
};

// The library's error value as the exception to raise: SigningError for the Signing alternative,
// ManifestError for every other one, with the error's display text as message. The exception
// object itself is made only when the failure is raised, with the interpreter lock held.
inline Failure to_py_err(Error error) {
    const auto kind = error.kind() == Error::Kind::Signing ? Failure::Kind::Signing : Failure::Kind::Manifest;
    return {kind, error.to_string()};
}

}  // namespace mervel::python
