// The main library's error value: six alternatives, their display texts and the location suffix the
// reader appends to a fault inside a command sequence.
#include "suit/error.hpp"

#include <utility>

namespace mervel {
namespace {

// The display-text prefixes, one per alternative.
std::string_view prefix(Error::Kind kind) {
    // Returns the display prefix for a kind; to_string puts it before the message.
    switch (kind) {
        case Error::Kind::UnsupportedCommand: return "Unsupported command: ";
        case Error::Kind::UnsupportedParameter: return "Unsupported parameter: ";
        case Error::Kind::UnsupportedInput: return "Unsupported input: ";
        case Error::Kind::UnsupportedAlgorithm: return "Unsupported COSE algorithm: ";
        case Error::Kind::InvalidJson: return "Invalid JSON: ";
        case Error::Kind::Signing: return "Signing failed: ";
    }
    // Reached only for a Kind value outside the six enumerators, which then shows its message with
    // no prefix.
    return "";
}

}  // namespace

// Used by the four message factories; the message is held as the string alternative.
Error::Error(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

Error Error::unsupported_command(std::string message) { return {Kind::UnsupportedCommand, std::move(message)}; }
Error Error::unsupported_parameter(std::string message) { return {Kind::UnsupportedParameter, std::move(message)}; }
Error Error::unsupported_input(std::string message) { return {Kind::UnsupportedInput, std::move(message)}; }
Error Error::unsupported_algorithm(std::string message) { return {Kind::UnsupportedAlgorithm, std::move(message)}; }

// Not explicit, so a json::ParseError or crypto::Error converts to Error wherever one is returned.
Error::Error(json::ParseError error) : kind_(Kind::InvalidJson), payload_(std::move(error)) {}
Error::Error(crypto::Error error) : kind_(Kind::Signing), payload_(std::move(error)) {}

Error::Kind Error::kind() const { return kind_; }

std::string Error::message() const {
    if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
    if (const auto* json = std::get_if<json::ParseError>(&payload_)) return json->to_string();
    // Reached by elimination, since the other two alternatives were checked above.
    return std::get<crypto::Error>(payload_).to_string();
}

// For example, unsupported_algorithm("x for image-digest") gives "Unsupported COSE algorithm: x
// for image-digest".
std::string Error::to_string() const {
    std::string text(prefix(kind_));
    text += message();
    return text;
}

// Works on its own copy. For example, a message "foo" with location "install" becomes "foo in
// install".
Error in_location(Error error, std::string_view location) {
    if (auto* text = std::get_if<std::string>(&error.payload_)) {
        *text += " in ";
        *text += location;
    }
    return error;
}

}  // namespace mervel
