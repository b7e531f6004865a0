// The Python module's choice of exception for each alternative of the library's error value
// (`to_py_err`): SigningError for Signing, ManifestError for the other five, display text as message.
#include <gtest/gtest.h>

#include "python/src/failure.hpp"

namespace mervel::python {
namespace {

TEST(ToPyErr, ClassAndMessagePerAlternative) {
    using Kind = Failure::Kind;
    const struct {
        Error error;
        Kind kind;
        const char* message;
    } cases[] = {
        {Error::unsupported_command("Unknown command x"), Kind::Manifest, "Unsupported command: Unknown command x"},
        {Error::unsupported_parameter("Unknown parameter y"), Kind::Manifest, "Unsupported parameter: Unknown parameter y"},
        {Error::unsupported_input("No version"), Kind::Manifest, "Unsupported input: No version"},
        {Error::unsupported_algorithm("sha1 for image-digest"), Kind::Manifest,
         "Unsupported COSE algorithm: sha1 for image-digest"},
        {Error(json::ParseError{"trailing characters", 1, 4}), Kind::Manifest,
         "Invalid JSON: trailing characters at line 1 column 4"},
        {Error(crypto::Error::invalid_envelope("SUIT_Authentication array is empty")), Kind::Signing,
         "Signing failed: invalid envelope: SUIT_Authentication array is empty"},
    };
    for (const auto& c : cases) {
        const Failure failure = to_py_err(c.error);
        EXPECT_EQ(failure.kind, c.kind) << c.message;
        EXPECT_EQ(failure.message, c.message);
    }
}

}  // namespace
}  // namespace mervel::python
