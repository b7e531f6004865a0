// The checks of `mervel-tool` on a JSON description: everything the manifest reader refuses, the
// members it silently ignores, what would break the SUIT CDDL (draft-ietf-suit-manifest with the
// update-management extension) in the manifest it makes, and mistakes a device would meet (a
// condition or directive without the parameter it reads, a component no sequence uses). Every
// finding has a pointer into the description; all of them are reported, not just the first.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "tool/findings.hpp"

namespace mervel::tool {

Findings lint(const json::Value& description);

// The findings on an envelope or a bstr-wrapped manifest: its map order and encoding at every level,
// what a description cannot hold of it, and lint on the description decompile gives (pointers into
// that description); a try-each of one alternative is an error here. Fails when the bytes hold no
// manifest, with the reason.
std::expected<Findings, std::string> lint_envelope(std::span<const std::uint8_t> bytes);

// The canonical form of a description: each `suit-condition-version` shorthand with a single value
// becomes the two commands of its one alternative (the override of "version", then the condition with
// the policy) instead of a try-each of one alternative, which the SUIT CDDL does not allow. Returns
// the pointers of the entries changed (before the change).
std::vector<std::string> expand_single_version_shorthands(json::Value& description);

}  // namespace mervel::tool
