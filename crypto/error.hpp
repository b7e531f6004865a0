// The error of keys, signers and envelope editing: every failure of those operations is one value,
// invalid key or invalid envelope.
#pragma once

#include <string>

namespace mervel::crypto {

class Error {
public:
    enum class Kind { InvalidEnvelope, InvalidKey };

    static Error invalid_envelope(std::string message) { return {Kind::InvalidEnvelope, std::move(message)}; }
    static Error invalid_key(std::string message) { return {Kind::InvalidKey, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // "invalid envelope: {message}" or "invalid key: {message}"
    std::string to_string() const {
        return (kind_ == Kind::InvalidEnvelope ? "invalid envelope: " : "invalid key: ") + message_;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace mervel::crypto
