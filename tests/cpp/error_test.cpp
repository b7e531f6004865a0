// The main library's error value: display texts of every alternative and the location suffix.
#include "suit/error.hpp"

#include <gtest/gtest.h>

namespace mervel {
namespace {

// Each row pairs a constructed Error with the kind, bare message and display text it must report.
// The display is the alternative's prefix, a colon and a space, then the message, as in
// "Unsupported input: No suit-common".
TEST(ErrorTest, DisplayTextsCarryTheAlternativePrefix) {
    const json::ParseError parse_error{"trailing characters", 1, 3};
    const struct {
        Error error;
        Error::Kind kind;
        std::string message;
        std::string display;
    } cases[] = {
        {Error::unsupported_command("Invalid command entry"), Error::Kind::UnsupportedCommand,
         "Invalid command entry", "Unsupported command: Invalid command entry"},
        {Error::unsupported_parameter("Unknown parameter x"), Error::Kind::UnsupportedParameter,
         "Unknown parameter x", "Unsupported parameter: Unknown parameter x"},
        {Error::unsupported_input("No suit-common"), Error::Kind::UnsupportedInput, "No suit-common",
         "Unsupported input: No suit-common"},
        {Error::unsupported_algorithm("sha1 for image-digest"), Error::Kind::UnsupportedAlgorithm,
         "sha1 for image-digest", "Unsupported COSE algorithm: sha1 for image-digest"},
        {Error(parse_error), Error::Kind::InvalidJson, "trailing characters at line 1 column 3",
         "Invalid JSON: trailing characters at line 1 column 3"},
        {Error(crypto::Error::invalid_key("no EC private key")), Error::Kind::Signing,
         "invalid key: no EC private key", "Signing failed: invalid key: no EC private key"},
        {Error(crypto::Error::invalid_envelope("not a tag-107 envelope")), Error::Kind::Signing,
         "invalid envelope: not a tag-107 envelope", "Signing failed: invalid envelope: not a tag-107 envelope"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the expected display text, so a failing row inside
        // the loop can be told apart from the others.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.to_string(), c.display);
    }
}

// in_location appends " in <location>" to the message of the four message-carrying alternatives
// and keeps their kind. The display prefix therefore stays the same, as in "...Invalid command
// entry in payload-fetch".
TEST(ErrorTest, InLocationAppendsToMessageAlternativesOnly) {
    EXPECT_EQ(in_location(Error::unsupported_command("Invalid command entry"), "payload-fetch").to_string(),
              "Unsupported command: Invalid command entry in payload-fetch");
    EXPECT_EQ(in_location(Error::unsupported_parameter("Invalid image-size parameter"), "suit-shared-sequence")
                  .to_string(),
              "Unsupported parameter: Invalid image-size parameter in suit-shared-sequence");
    EXPECT_EQ(in_location(Error::unsupported_input("No version"), "x").to_string(),
              "Unsupported input: No version in x");
    // Checking kind and message separately shows that the suffix lands in message() itself, not
    // only in the rendered display text.
    const Error located = in_location(Error::unsupported_algorithm("md5 for image-digest"), "suit-load");
    EXPECT_EQ(located.kind(), Error::Kind::UnsupportedAlgorithm);
    EXPECT_EQ(located.message(), "md5 for image-digest in suit-load");

    // For the JSON and signing alternatives the result compares equal to the input, so the
    // location is dropped. The display keeps only the line and column that the parse error already
    // carried.
    const Error json_error{json::ParseError{"expected value", 2, 5}};
    EXPECT_EQ(in_location(json_error, "payload-fetch"), json_error);
    EXPECT_EQ(in_location(json_error, "payload-fetch").to_string(), "Invalid JSON: expected value at line 2 column 5");
    const Error signing_error{crypto::Error::invalid_envelope("bad")};
    EXPECT_EQ(in_location(signing_error, "suit-load"), signing_error);
}

}  // namespace
}  // namespace mervel
