// Signing with a private key that stays in a PKCS#11 token (an HSM, a smart card, SoftHSM). The key
// is named by an RFC 7512 URI: the token (token=, manufacturer=, serial=, model=, slot-id=, ...) and
// the key object (object= for its label, id= for its CKA_ID). The module comes from the URI's
// module-path= or else the environment variable MERVEL_PKCS11_MODULE; the user PIN from pin-value=,
// else pin-source= (a file, "file:" URI or path; one final newline is not part of the PIN), else the
// environment variable MERVEL_PKCS11_PIN; without any, no login is made. The PIN is used once, at
// opening, and wiped.
//
// The curve is the key's (CKA_EC_PARAMS: P-256 -> ES256, P-384 -> ES384); the token signs the
// SHA-256 / SHA-384 hash of the to-be-signed bytes with CKM_ECDSA, giving r || s. Token signatures
// are not deterministic (the nonce is the token's).
//
// Errors (crypto::Error::Kind::Signer, or InvalidKey for a key that cannot sign here) name the URI
// without its PIN, the PKCS#11 function and its return code by name and in words, e.g.
// "pkcs11:token=release;object=fw: C_Login: CKR_PIN_INCORRECT (The PIN is incorrect)".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cose/signer.hpp"
#include "crypto/error.hpp"

namespace mervel::pkcs11 {

class TokenSigner final : public cose::Signer {
public:
    // Loads the module (once per process and path: signers share it), finds the one token and the
    // one private EC key the URI names, logs in when a PIN is given, reads the key's curve.
    static std::expected<std::unique_ptr<TokenSigner>, crypto::Error> open(std::string_view uri);

    ~TokenSigner() override;
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    std::int64_t algorithm() const override;
    crypto::Curve curve() const override;
    // One C_SignInit / C_Sign on the token's session (one signature at a time per signer).
    std::expected<std::vector<std::uint8_t>, crypto::Error> sign(
        std::span<const std::uint8_t> to_be_signed) const override;

    // The URI as given, without its pin-value.
    const std::string& uri() const;
    // The public point (uncompressed SEC1) of the key pair: the CKA_EC_POINT of the public key object
    // with the private key's CKA_ID, when the token holds one.
    const std::optional<std::vector<std::uint8_t>>& public_point() const;

    struct State;

private:
    explicit TokenSigner(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// `uri` with every pin-value attribute taken out: what messages show.
std::string redacted(std::string_view uri);

// "CKR_PIN_INCORRECT" and the like; "CKR_0x{hex}" for a code without a name here.
std::string return_code_name(unsigned long code);

}  // namespace mervel::pkcs11
