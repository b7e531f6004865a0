// Reads the JSON description of one SUIT manifest into the model. The first fault ends the reading;
// messages and their order are part of the interface (see the tests).
#pragma once

#include <expected>
#include <string_view>

#include "json/document.hpp"
#include "json/value.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"

namespace mervel {

std::expected<SuitManifest, Error> parse(std::string_view source);
// The same, for a description already read as JSON (a rendered template's checked output).
// `extended`: the description format of mervel-tool, a superset (suit-text, suit-reference-uri,
// suit-manifest-component-id, dependencies, the commands, parameters and sequences of the
// trust-domains, update-management and firmware-encryption drafts). mervel reads with it unset.
std::expected<SuitManifest, Error> parse_document(const json::Value& document, bool extended = false);
// The same, for a description read into the compact tree (json::read_document).
std::expected<SuitManifest, Error> parse_document(const json::Node& document, bool extended = false);

}  // namespace mervel
