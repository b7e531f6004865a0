// Strict PEM (RFC 7468 §3, "strict" textual encoding, narrowed further): the body of the first PEM
// block of a text, base64-decoded, when its label is exactly `label`. Text before the BEGIN line is
// skipped (the line must start the text or follow a line feed); the END line, with the same label,
// must end the text, followed by at most one line break; base64 lines (standard alphabet, padded) are
// exactly 64 characters except the last, 1 to 64; line breaks are CRLF, LF or CR; no header lines.
// Anything else gives nullopt. The decoded bytes are secret and wipe themselves.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/secret.hpp"

namespace mervel::crypto::detail {

std::optional<SecretBytes> read_pem(std::string_view text, std::string_view label);

}  // namespace mervel::crypto::detail
