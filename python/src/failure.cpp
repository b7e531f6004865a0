// The library's error value turned into the failure that is raised later (`to_py_err`).
#include "python/src/failure.hpp"


namespace mervel::python {

Failure to_py_err(Error error) {
    const auto kind = error.kind() == Error::Kind::Signing ? Failure::Kind::Signing : Failure::Kind::Manifest;
    return {kind, error.to_string()};
}

}  // namespace mervel::python
