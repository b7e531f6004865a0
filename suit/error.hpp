// The main library's error value: returned by the manifest reader, the encoder and envelope
// assembly. Its display text is what users see:
//   UnsupportedCommand   "Unsupported command: {message}"
//   UnsupportedParameter "Unsupported parameter: {message}"
//   UnsupportedInput     "Unsupported input: {message}"
//   UnsupportedAlgorithm "Unsupported COSE algorithm: {message}"
//   InvalidJson          "Invalid JSON: {json reader's error text}"
//   Signing              "Signing failed: {crypto library's error text}"
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "crypto/error.hpp"

namespace mervel {

class Error {
public:
    enum class Kind { UnsupportedCommand, UnsupportedParameter, UnsupportedInput, UnsupportedAlgorithm, InvalidJson, Signing };

    static Error unsupported_command(std::string message);
    static Error unsupported_parameter(std::string message);
    static Error unsupported_input(std::string message);
    static Error unsupported_algorithm(std::string message);
    Error(json::ParseError error);
    Error(crypto::Error error);

    Kind kind() const;
    // The carried message text for the four message alternatives; the detail's text otherwise.
    std::string message() const;
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    friend Error in_location(Error error, std::string_view location);
    Kind kind_;
    std::variant<std::string, json::ParseError, crypto::Error> payload_;
    Error(Kind kind, std::string message);
};

// Appends " in {location}" to the message of the four message alternatives; InvalidJson and
// Signing come back unchanged.
Error in_location(Error error, std::string_view location);

}  // namespace mervel
