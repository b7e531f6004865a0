// The work of the four functions, run with the interpreter lock released: plain C++ over values the
// front end has already converted, no Python object and no Python call. Failures come back as
// `Failure` values, raised by the front end once it holds the lock again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/src/failure.hpp"
#include "suit/model.hpp"

namespace mervel::python {

// The bstr-wrapped SUIT_Manifest of a JSON description; reader errors via to_py_err.
std::expected<Bytes, Failure> encode_manifest_bytes(std::string_view manifest_json);

// The tag-107 envelope, signed when a key is given. In order: ValueError "pass key_pem or key_path,
// not both"; key file unreadable -> SigningError "failed to read signing key {path}: {error}";
// unusable key -> SigningError "invalid signing key: {error}"; then reading and assembly errors via
// to_py_err. So the key is dealt with before the manifest. Every copy of the key text is wiped.
std::expected<Bytes, Failure> build_envelope_bytes(std::string_view manifest_json, std::optional<std::string> key_pem,
                                                   const std::optional<std::filesystem::path>& key_path);

// The template rendered with the members of `variables_json` (a JSON object; ValueError "variables
// are not valid JSON: {error}" / "variables must be a JSON object") overriding the variables file.
// Template errors are TemplateError with the template error's display text.
std::expected<std::string, Failure> render_template_text(const std::filesystem::path& template_path,
                                                         const std::optional<std::string>& variables_json,
                                                         const std::optional<std::filesystem::path>& vars_file);

// The command line run in-process on the whole argument vector (program name first); its exit code.
int run_cli_code(std::vector<std::string> arguments);

}  // namespace mervel::python
