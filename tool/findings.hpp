// What `mervel-tool` says about a description or an envelope: findings, each with a severity, a code
// that scripts can match, a JSON pointer (RFC 6901) to the place in the description, and a sentence
// saying what to do. Errors make `build` refuse; warnings and notes are reported only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace mervel::tool {

enum class Severity { Error, Warning, Note };

// "error", "warning", "note"
const char* severity_name(Severity severity);

struct Finding {
    Severity severity = Severity::Error;
    std::string code;     // e.g. "unknown-member"
    std::string pointer;  // "" is the whole document
    std::string message;

    friend bool operator==(const Finding&, const Finding&) = default;
};

using Findings = std::vector<Finding>;

// The pointer to member `name` (escaped: "~" as "~0", "/" as "~1") or element `index` below `base`.
std::string pointer_to(std::string_view base, std::string_view name);
std::string pointer_to(std::string_view base, std::size_t index);

std::size_t count(const Findings& findings, Severity severity);
bool has_errors(const Findings& findings);

// "error: /sequences: ... [unknown-member]"; the whole document shows as "(document)".
std::string line_of(const Finding& finding);
// {"severity": ..., "code": ..., "pointer": ..., "message": ...}
json::Value to_json(const Finding& finding);
json::Value to_json(const Findings& findings);

// The name of `candidates` that `name` most likely misspells (letter case, a "suit-" prefix left out
// or added, a few letters wrong or missing); empty when none is close.
std::string did_you_mean(std::string_view name, const std::vector<std::string_view>& candidates);

}  // namespace mervel::tool
