// The error of keys, signers and envelope editing: every failure of those operations is one value,
// invalid key, invalid envelope, invalid signature (an external signature that does not verify) or a
// signer's failure (a token that refused, named with its URI, function and return code).
#pragma once

#include <string>

namespace mervel::crypto {

class Error {
public:
    enum class Kind { InvalidEnvelope, InvalidKey, InvalidSignature, Signer };

    static Error invalid_envelope(std::string message) { return {Kind::InvalidEnvelope, std::move(message)}; }
    static Error invalid_key(std::string message) { return {Kind::InvalidKey, std::move(message)}; }
    static Error invalid_signature(std::string message) { return {Kind::InvalidSignature, std::move(message)}; }
    static Error signer(std::string message) { return {Kind::Signer, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // "invalid envelope: {message}", "invalid key: {message}", "invalid signature: {message}" or
    // "signer failed: {message}"
    std::string to_string() const {
        switch (kind_) {
        case Kind::InvalidEnvelope: return "invalid envelope: " + message_;
        case Kind::InvalidKey: return "invalid key: " + message_;
        case Kind::InvalidSignature: return "invalid signature: " + message_;
        case Kind::Signer: break;
        }
        return "signer failed: " + message_;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace mervel::crypto
