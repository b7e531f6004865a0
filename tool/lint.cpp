// The description checks: one walk over the JSON for structure and the CDDL's rules, then one
// simulation of the sequences for the parameters each command reads and the components they select.
#include "tool/lint.hpp"

#include <algorithm>
#include <optional>
#include <map>
#include <set>
#include <utility>

#include "cbor/decode.hpp"
#include "suit/parse_steps.hpp"
#include "suit/vocabulary.hpp"

namespace mervel::tool {
namespace {

namespace name = suit::description;
using Pointer = std::string;

// The text is wrapped in double quotes as it stands; quote characters inside it are not escaped.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// This joins the quoted names with ", ". An empty vector gives an empty string.
std::string listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view item : names) {
        if (!text.empty()) text += ", ";
        text += quoted(item);
    }
    return text;
}

// Commands with an empty JSON name have no spelling in a description, so they are left out of the
// suggestions.
std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& command : suit::commands)
        if (!command.json.empty()) names.push_back(command.json);
    return names;
}

std::vector<std::string_view> parameter_names() {
    std::vector<std::string_view> names;
    for (const auto& parameter : suit::described_parameters) names.push_back(parameter.json);
    return names;
}

// Both the standard and the extended sequence tables are offered as suggestions, which matches
// what known_sequence accepts.
std::vector<std::string_view> sequence_names() {
    std::vector<std::string_view> names;
    for (const auto& sequence : suit::sequences) names.push_back(sequence.json);
    for (const auto& sequence : suit::extended_sequences) names.push_back(sequence.json);
    return names;
}

bool known_sequence(std::string_view sequence_name) {
    return suit::find_name(suit::sequences, sequence_name) != nullptr ||
           suit::find_name(suit::extended_sequences, sequence_name) != nullptr;
}

// What "suit-severable" may name: the severable sequences and the text.
const std::vector<std::string_view> severable_members = {"dependency-resolution", "payload-fetch",
                                                         "candidate-verification", "payload-installation", name::text};

// Besides the manifest members, only "$schema" is accepted at the top level; unknown_members
// reports any other member.
const std::vector<std::string_view> top_members = {name::version,       name::sequence_number, name::set_version,
                                                   name::common,        name::sequence,        name::reference_uri,
                                                   name::manifest_component_id, name::text,    name::severable,
                                                   name::integrated,    "$schema"};
const std::vector<std::string_view> common_members = {name::dependencies, name::components, name::shared_sequence};

// Any value the JSON layer holds as negative is accepted. An unsigned value fits only up to
// INT64_MAX, so 9223372036854775808 fails. Strings, fractions and other kinds fail both tests.
bool fits_int64(const json::Value& value) {
    return value.is_negative() ||
           (value.is_unsigned() && value.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX));
}

// An empty array passes this test; callers that need at least one element check for emptiness
// themselves.
bool is_int_array(const json::Value& value) {
    if (!value.is_array()) return false;
    return std::all_of(value.as_array().begin(), value.as_array().end(), fits_int64);
}

// Findings collect in found_ during one call to document(). components() sets component_count_ and
// dependency_indices() widens it. Both run before any sequence is checked, so component_index can
// compare against them. The simulation reads the shapes the structural checks have already
// accepted.
class Linter {
public:
    // Rvalue-qualified: it moves the findings out, so the linter has none left afterwards.
    Findings take() && { return std::move(found_); }

    void document(const json::Value& doc) {
        if (!doc.is_object()) {
            error("invalid-value", "", "a description is a JSON object with \"version\", \"sequence-number\" and "
                                       "\"suit-common\": write one");
            return;
        }
        unknown_members(doc, "", top_members, "the top level");
        // A missing "version" is reported by member(); a present one is then checked for type and
        // then for the value 1.
        if (const auto* version = member(doc, "", name::version, "the manifest format version, 1")) {
            if (!version->is_unsigned()) {
                invalid("/version", "\"version\" must be an unsigned integer: write 1");
            } else if (version->as_unsigned() != 1) {
                error("manifest-version", "/version",
                      "the manifest format version is " + std::to_string(version->as_unsigned()) +
                          "; SUIT manifests have version 1 only: write \"version\": 1");
            }
        }
        if (const auto* number = member(doc, "", name::sequence_number,
                                        "an unsigned integer that grows with every release")) {
            if (!number->is_unsigned())
                invalid("/sequence-number", "\"sequence-number\" must be an unsigned integer (no quotes, no fraction)");
        }
        if (const auto* set_version = doc.find(name::set_version)) {
            // is_int_array returns false for a non-array before as_array is reached, so the empty
            // test only runs on arrays.
            if (!is_int_array(*set_version) || set_version->as_array().empty())
                invalid("/suit-set-version", "\"suit-set-version\" must be a non-empty array of integers, e.g. [1, 5, 0]");
        }
        const json::Value* common = member(doc, "", name::common,
                                           "an object with \"suit-components\" and \"suit-shared-sequence\"");
        const json::Value* shared = nullptr;
        if (common != nullptr) {
            if (!common->is_object()) {
                invalid("/suit-common", "\"suit-common\" must be an object with \"suit-components\" and "
                                        "\"suit-shared-sequence\"");
            } else {
                unknown_members(*common, "/suit-common", common_members, "\"suit-common\"");
                components(*common);
                // This runs after components() so that dependency indices past the component list
                // count as valid when the sequences are checked below.
                dependency_indices(*common);
                shared = common->find(name::shared_sequence);
                // The flag true makes entry() reject directives that the shared sequence may not
                // hold, including inside try-each and run-sequence.
                if (shared != nullptr) sequence(*shared, "/suit-common/suit-shared-sequence", true);
            }
        }
        const json::Value* sequences = doc.find(name::sequence);
        if (sequences != nullptr) {
            if (!sequences->is_object()) {
                invalid("/sequence", "\"sequence\" must be an object of named command sequences, e.g. "
                                     "{\"payload-installation\": [...]}");
                // Cleared so that extended() and simulate() treat a malformed "sequence" as
                // absent.
                sequences = nullptr;
            } else {
                for (const auto& [sequence_name, commands] : sequences->as_object()) {
                    const Pointer at = pointer_to("/sequence", sequence_name);
                    if (!known_sequence(sequence_name)) {
                        unknown("unknown-sequence", at, "command sequence", sequence_name, sequence_names());
                        // An unknown sequence is not checked further. Its error also stops the
                        // simulation, so run() never sees it.
                        continue;
                    }
                    sequence(commands, at, false);
                }
            }
        }
        extended(doc, common, sequences);
        // The simulation runs only when there are no errors, because run() calls as_unsigned,
        // as_object and std::stoull on arguments without checking them. Warnings and notes do not
        // block it.
        if (!has_errors(found_)) simulate(shared, sequences);
    }

private:
    // ---- findings ----

    void add(Severity severity, std::string code, Pointer pointer, std::string message) {
        found_.push_back(Finding{severity, std::move(code), std::move(pointer), std::move(message)});
    }
    void error(std::string code, Pointer pointer, std::string message) {
        add(Severity::Error, std::move(code), std::move(pointer), std::move(message));
    }
    void invalid(Pointer pointer, std::string message) { error("invalid-value", std::move(pointer), std::move(message)); }

    // The message gets one hint, in this order of preference: a near-miss suggestion, then
    // `extra`, then the full list of candidates. `why` is added in parentheses whatever the hint.
    // For example: unknown command "suit-directive-fech": did you mean "suit-directive-fetch"?
    void unknown(std::string code, Pointer pointer, std::string_view what, std::string_view given,
                 const std::vector<std::string_view>& candidates, std::string extra = {}, std::string_view why = {}) {
        std::string message = "unknown " + std::string(what) + " " + quoted(given);
        if (const std::string near = did_you_mean(given, candidates); !near.empty()) {
            message += ": did you mean " + quoted(near) + "?";
        } else if (!extra.empty()) {
            message += ": " + extra;
        } else {
            message += ": use one of " + listed(candidates);
        }
        if (!why.empty()) message += " (" + std::string(why) + ")";
        error(std::move(code), std::move(pointer), std::move(message));
    }

    // A member the reader ignores is a mistake here: the manifest would silently lack it.
    void unknown_members(const json::Value& object, const Pointer& at, const std::vector<std::string_view>& known,
                         std::string_view where) {
        // The caller must pass an object, because as_object is called unchecked. Every member
        // missing from `known` gets its own finding.
        for (const auto& [member_name, value] : object.as_object()) {
            if (std::find(known.begin(), known.end(), member_name) != known.end()) continue;
            std::string extra;
            // The hint about "sequence" is given only at the top level (empty pointer), where a
            // sequence name is a likely misplaced member.
            if (at.empty() && known_sequence(member_name))
                extra = "command sequences go into \"sequence\": move it there";
            unknown("unknown-member", pointer_to(at, member_name), "member of " + std::string(where), member_name,
                    known, extra, "mervel ignores unknown members, so the manifest would lack it");
        }
    }

    // Returns nullptr after recording missing-member, with a pointer to where the member belongs,
    // so callers only need a null test.
    const json::Value* member(const json::Value& object, const Pointer& at, std::string_view member_name,
                              std::string_view what) {
        const json::Value* value = object.find(member_name);
        if (value == nullptr)
            error("missing-member", pointer_to(at, member_name),
                  "add the member " + quoted(member_name) + ": " + std::string(what));
        return value;
    }

    // ---- structure and CDDL ----

    void components(const json::Value& common) {
        const json::Value* list = member(common, "/suit-common", name::components,
                                         "the list of component identifiers, e.g. [[\"00\"]]");
        if (list == nullptr) return;
        const Pointer at = "/suit-common/suit-components";
        // Each part must parse as hex. An identifier with no parts ([]) passes, because the inner
        // loop has nothing to reject.
        bool valid = list->is_array();
        if (valid) {
            for (const auto& component : list->as_array()) {
                if (!component.is_array()) valid = false;
                else
                    for (const auto& part : component.as_array())
                        if (!part.is_string() || !parse_hex(part.as_string())) valid = false;
            }
        }
        if (!valid) {
            invalid(at, "\"suit-components\" must be an array of component identifiers, each an array of hex "
                        "strings, e.g. [[\"00\"], [\"01\"]]");
            return;
        }
        // The count is set only for a valid list. Without one, component_index skips its range
        // checks and simulate() does nothing.
        component_count_ = list->as_array().size();
        // With zero components the count stays 0, so every later component index is also reported
        // out of range.
        if (*component_count_ == 0)
            error("empty-components", at, "list at least one component identifier, e.g. [[\"00\"]]: the SUIT "
                                          "CDDL requires one");
    }

    void sequence(const json::Value& value, const Pointer& at, bool shared) {
        if (!value.is_array()) {
            invalid(at, "a command sequence must be an array of command entries, e.g. [{\"suit-directive-fetch\": 15}]");
            return;
        }
        // An empty sequence is reported, and the loop below then simply has nothing to check.
        if (value.as_array().empty()) {
            error("empty-sequence", at,
                  shared ? "the shared sequence must hold at least one command (the SUIT CDDL requires one): add "
                           "the vendor and class checks, for example"
                         : "a command sequence must hold at least one command (the SUIT CDDL requires one): add its "
                           "commands or remove it");
        }
        // Each entry's pointer ends in its index, e.g. "/sequence/payload-fetch/0"; entry() adds
        // the command name to it.
        for (std::size_t i = 0; i < value.as_array().size(); ++i) entry(value.as_array()[i], pointer_to(at, i), shared);
    }

    void entry(const json::Value& value, const Pointer& at, bool shared) {
        if (!value.is_object()) {
            error("command-entry", at, "a command entry is an object with one member, the command name: "
                                       "{\"suit-directive-fetch\": 15}");
            return;
        }
        // Both zero and several members are rejected, because the command is read from the
        // object's only member below.
        if (value.as_object().size() != 1) {
            error("command-entry", at,
                  "a command entry has exactly one member, the command name; this one has " +
                      std::to_string(value.as_object().size()) + ": write one entry per command");
            return;
        }
        const auto& [command_name, argument] = *value.as_object().begin();
        const Pointer here = pointer_to(at, command_name);
        const auto* command = suit::find_name(suit::commands, command_name);
        if (command == nullptr) {
            std::string extra;
            // The hint is added when a parameter name has been written as a command.
            if (suit::find_name(suit::described_parameters, command_name) != nullptr)
                extra = quoted(command_name) + " is a parameter: set it inside suit-directive-override-parameters";
            unknown("unknown-command", here, "command", command_name, command_names(), extra);
            return;
        }
        const std::int64_t code = command->value;
        // Custom is excluded here because it gets its own custom-command error below, so it is
        // reported once, not twice.
        if (shared && !suit::allowed_in_shared(code) && code != suit::command::custom) {
            error("shared-directive", here,
                  quoted(command_name) + " may not stand in the shared sequence, which holds only conditions and "
                  "set-component-index, override-parameters, try-each and run-sequence: move it into a sequence "
                  "such as \"payload-installation\"");
        }
        if (code == suit::command::custom) {
            error("custom-command", here,
                  "suit-command-custom writes command code 9, which the SUIT manifest does not define (its custom "
                  "commands have negative codes): remove it");
            return;
        }
        // Only an object argument is the version shorthand. Any other argument goes on to the
        // policy and switch checks below.
        if (code == suit::command::version && argument.is_object()) return version_shorthand(argument, here);
        if (suit::takes_policy(code)) return policy(argument, here, command_name);
        // Commands not listed here have arguments that this walk does not check.
        switch (code) {
            case suit::command::set_component_index:
                if (!argument.is_unsigned()) return invalid(here, quoted(command_name) + " takes a component index, an unsigned integer");
                return component_index(argument.as_unsigned(), here);
            case suit::command::try_each: return try_each(argument, here, shared);
            case suit::command::run_sequence: return sequence(argument, here, shared);
            case suit::command::override_parameters:
            case suit::command::set_parameters: return parameters(argument, here, command_name);
            case suit::command::override_multiple: return override_multiple(argument, here);
            case suit::command::copy_params: return copy_params(argument, here);
            default: return;
        }
    }

    // The members of override-multiple and copy-params: each named by a component index, a decimal
    // number within the component list; the index, or none when the name is not one.
    std::optional<std::uint64_t> index_member(std::string_view index_text, const Pointer& at) {
        // At most 19 digits, so std::stoull cannot overflow: 9999999999999999999 is below 2^64. A
        // leading zero is rejected, giving each index one spelling: "0" and "10" pass, "01" does
        // not.
        const bool digits = !index_text.empty() && index_text.size() < 20 &&
                            std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            (index_text.size() == 1 || index_text[0] != '0');
        if (!digits) {
            invalid(at, "the members are named by component index, a decimal number without leading zeros, e.g. \"1\"");
            return std::nullopt;
        }
        const std::uint64_t index = std::stoull(std::string(index_text));
        // Out-of-range indices are reported but still returned, so the members below are checked
        // anyway.
        component_index(index, at);
        return index;
    }

    void override_multiple(const json::Value& argument, const Pointer& at) {
        if (!argument.is_object()) {
            invalid(at, "suit-directive-override-multiple takes an object of parameters by component index, e.g. "
                        "{\"0\": {\"uri\": \"...\"}, \"1\": {\"uri\": \"...\"}}");
            return;
        }
        if (argument.as_object().empty())
            error("empty-parameters", at, "name at least one component and its parameters (SUIT CDDL), or remove the "
                                          "empty override-multiple");
        for (const auto& [index_text, parameters] : argument.as_object()) {
            const Pointer here = pointer_to(at, index_text);
            // `this->` is needed because the structured binding named parameters hides the member
            // function.
            if (index_member(index_text, here)) this->parameters(parameters, here, "a component of suit-directive-override-multiple");
        }
    }

    void copy_params(const json::Value& argument, const Pointer& at) {
        if (!argument.is_object()) {
            invalid(at, "suit-directive-copy-params takes an object of parameter lists by source component index, "
                        "e.g. {\"0\": [\"uri\", \"image-digest\"]}");
            return;
        }
        if (argument.as_object().empty())
            error("empty-parameters", at, "name at least one source component and the parameters copied from it "
                                          "(SUIT CDDL), or remove the empty copy-params");
        for (const auto& [index_text, list] : argument.as_object()) {
            const Pointer here = pointer_to(at, index_text);
            // Only a valid index gets its list checked. Integer labels are checked only to fit
            // int64, not against the parameter table.
            if (!index_member(index_text, here)) continue;
            if (!list.is_array()) {
                invalid(here, "the parameters copied from a component are an array of parameter names (or labels, "
                              "integers), e.g. [\"uri\"]");
                continue;
            }
            if (list.as_array().empty())
                error("empty-parameters", here, "name at least one parameter to copy (SUIT CDDL), or remove the component");
            for (std::size_t i = 0; i < list.as_array().size(); ++i) {
                const json::Value& item = list.as_array()[i];
                const Pointer entry = pointer_to(here, i);
                if (item.is_string()) {
                    if (suit::find_name(suit::described_parameters, item.as_string()) == nullptr)
                        unknown("unknown-parameter", entry, "parameter", item.as_string(), parameter_names());
                } else if (!fits_int64(item)) {
                    invalid(entry, "a parameter to copy is its name, e.g. \"uri\", or its label, an integer");
                }
            }
        }
    }

    void policy(const json::Value& argument, const Pointer& at, std::string_view command_name) {
        // The allowed range is 0 to 15, e.g. 16 gives policy-bits. A negative value or a string
        // fails the unsigned test first.
        if (!argument.is_unsigned()) {
            invalid(at, quoted(command_name) + " takes a reporting policy, an unsigned integer from 0 to 15 "
                                               "(15: report everything)");
        } else if (argument.as_unsigned() > 15) {
            error("policy-bits", at,
                  "reporting policy " + std::to_string(argument.as_unsigned()) +
                      " sets bits above the four the SUIT manifest defines (0 to 3): use a value from 0 to 15");
        }
    }

    void component_index(std::uint64_t index, const Pointer& at) {
        // Nothing is checked while the count is unknown. With 2 components, index 2 is reported
        // and 1 is not.
        if (component_count_ && index >= *component_count_) {
            error("component-index", at,
                  "component index " + std::to_string(index) + " is beyond the " + std::to_string(*component_count_) +
                      " component(s) of \"suit-components\": use an index below " +
                      std::to_string(*component_count_) + " or add the component");
        }
    }

    void try_each(const json::Value& argument, const Pointer& at, bool shared) {
        if (!argument.is_array()) {
            invalid(at, "suit-directive-try-each takes an array of command sequences (and optionally null)");
            return;
        }
        std::size_t alternatives = 0;
        for (std::size_t i = 0; i < argument.as_array().size(); ++i) {
            const json::Value& alternative = argument.as_array()[i];
            // null alternatives are skipped and not counted, so [[...], null] has one alternative
            // and is reported.
            if (alternative.is_null()) continue;
            ++alternatives;
            sequence(alternative, pointer_to(at, i), shared);
        }
        if (alternatives < 2)
            error("try-each-alternatives", at,
                  "try-each needs at least two alternatives (SUIT CDDL); with " + std::to_string(alternatives) +
                      ", write the commands directly in the sequence instead");
    }

    void version_shorthand(const json::Value& argument, const Pointer& at) {
        // "comparison" and "value" are required and "policy" is optional; comparison() reports a
        // missing comparison.
        unknown_members(argument, at, {"comparison", "value", "policy"}, "the suit-condition-version shorthand");
        comparison(argument, at);
        if (const auto* policy_value = argument.find("policy")) policy(*policy_value, pointer_to(at, "policy"), "policy");
        const json::Value* values = argument.find("value");
        const Pointer value_at = pointer_to(at, "value");
        if (values == nullptr || !values->is_array()) {
            invalid(value_at, "\"value\" must be an array of versions, each an array of integers, e.g. [[1, 3]]");
            return;
        }
        for (std::size_t i = 0; i < values->as_array().size(); ++i) version_value(values->as_array()[i], pointer_to(value_at, i));
        const std::size_t count = values->as_array().size();
        if (count == 0) {
            // The try-each code is reused here because the shorthand stands for a try-each over
            // its versions.
            error("try-each-alternatives", value_at,
                  "list at least one version: with none the shorthand is a try-each without alternatives");
        } else if (count == 1) {
            add(Severity::Note, "version-shorthand-single", at,
                "one version: mervel-tool build writes its override of \"version\" and the version condition "
                "directly, not as a try-each of one alternative (mervel and build --compat keep the try-each)");
        }
    }

    void comparison(const json::Value& object, const Pointer& at) {
        const json::Value* value = object.find("comparison");
        // A missing comparison, a non-string and an unrecognised name get the same finding. A
        // suggestion is added only for a string.
        if (value == nullptr || !value->is_string() || !parse_version_comparison(value->as_string())) {
            std::vector<std::string_view> names;
            for (const auto& entry : suit::version_comparisons) names.push_back(entry.name);
            std::string message = "\"comparison\" must be one of " + listed(names);
            if (value != nullptr && value->is_string()) {
                if (const std::string near = did_you_mean(value->as_string(), names); !near.empty())
                    message += ": did you mean " + quoted(near) + "?";
            }
            invalid(pointer_to(at, "comparison"), message);
        }
    }

    void version_value(const json::Value& value, const Pointer& at) {
        // is_int_array accepts [], so emptiness is reported separately with its own code.
        if (!is_int_array(value)) {
            invalid(at, "a version is an array of integers, e.g. [1, 3]");
        } else if (value.as_array().empty()) {
            error("empty-version", at, "a version needs at least one integer, e.g. [1, 3] (SUIT CDDL: [+int])");
        }
    }

    void parameters(const json::Value& argument, const Pointer& at, std::string_view what) {
        if (!argument.is_object()) {
            invalid(at, std::string(what) + " takes an object of parameters, e.g. {\"uri\": \"...\"}");
            return;
        }
        if (argument.as_object().empty())
            error("empty-parameters", at, "set at least one parameter (SUIT CDDL), or remove the empty override");
        // The pointer for each parameter is built from its name, e.g.
        // ".../suit-directive-override-parameters/uri".
        for (const auto& [parameter_name, value] : argument.as_object()) parameter(parameter_name, value, pointer_to(at, parameter_name));
    }

    void parameter(std::string_view parameter_name, const json::Value& value, const Pointer& at) {
        const auto* parameter = suit::find_name(suit::described_parameters, parameter_name);
        if (parameter == nullptr) {
            std::string extra;
            // The hint is added when a command name has been written as a parameter.
            if (suit::find_name(suit::commands, parameter_name) != nullptr)
                extra = quoted(parameter_name) + " is a command: write it as its own entry of the sequence";
            unknown("unknown-parameter", at, "parameter", parameter_name, parameter_names(), extra);
            return;
        }
        const std::string shown = quoted(parameter_name);
        switch (parameter->form) {
            case suit::ParameterForm::Uuid:
                if (!value.is_string() || !parse_uuid_bytes(value.as_string()))
                    invalid(at, shown + " is 16 bytes as UUID text: 32 hex digits, dashes allowed");
                return;
            case suit::ParameterForm::Hex: {
                const auto bytes = value.is_string() ? parse_hex(value.as_string()) : std::nullopt;
                if (!bytes) {
                    invalid(at, shown + " is bytes as hex text: an even number of hex digits, no prefix");
                } else if (const char* item = wrapped_item(parameter->value)) {
                    auto decoded = cbor::decode_first(*bytes);
                    if (!decoded || decoded->consumed != bytes->size())
                        error("wrapped-cbor", at,
                              shown + " is the encoded " + item + ", written as it stands in the manifest: one CBOR "
                              "data item as hex text; this is not one");
                }
                return;
            }
            case suit::ParameterForm::Int:
                if (!fits_int64(value)) invalid(at, shown + " is an integer (negative allowed)");
                return;
            case suit::ParameterForm::Uint:
                // Only image-size may be given as {"file": path}; any other Uint parameter must be
                // an unsigned number.
                if (parameter->value == static_cast<std::int64_t>(suit::parameter::image_size) && value.is_object()) {
                    unknown_members(value, at, {"file"}, "the image size");
                    if (const auto* file = value.find("file"); file == nullptr || !file->is_string())
                        invalid(pointer_to(at, "file"), "\"file\" is the path of the payload file whose size is written");
                    return;
                }
                if (!value.is_unsigned()) invalid(at, shown + " is an unsigned integer, or {\"file\": path}");
                else if (parameter->value == static_cast<std::int64_t>(suit::parameter::source_component))
                    component_index(value.as_unsigned(), at);
                return;
            case suit::ParameterForm::Bool:
                if (!value.is_bool()) invalid(at, shown + " is true or false");
                return;
            case suit::ParameterForm::Text:
                if (!value.is_string()) invalid(at, shown + " is a string");
                return;
            case suit::ParameterForm::Digest: return digest(value, at);
            case suit::ParameterForm::VersionMatch:
                if (!value.is_object()) {
                    invalid(at, shown + " is an object: {\"comparison\": ..., \"value\": [1, 3]}");
                    return;
                }
                unknown_members(value, at, {"comparison", "value"}, "the version parameter");
                comparison(value, at);
                // Unlike the shorthand, this form has a single version in "value", not an array of
                // versions.
                if (const auto* components = value.find("value")) version_value(*components, pointer_to(at, "value"));
                else invalid(pointer_to(at, "value"), "add \"value\": the version, an array of integers, e.g. [1, 3]");
                return;
        }
    }

    // The item a parameter carried as hex holds (nullptr: plain bytes).
    static const char* wrapped_item(std::int64_t parameter) {
        switch (parameter) {
            case suit::parameter::encryption_info: return "SUIT_Encryption_Info";
            case suit::parameter::wait_info: return "SUIT_Wait_Event";
            case suit::parameter::component_metadata: return "SUIT_Component_Metadata";
            default: return nullptr;
        }
    }

    void digest(const json::Value& value, const Pointer& at) {
        if (!value.is_object()) {
            invalid(at, "\"image-digest\" is an object: {\"algorithm\": \"sha256\", \"digest\": \"...\"}");
            return;
        }
        unknown_members(value, at, {"algorithm", "digest", "file"}, "the image digest");
        const json::Value* algorithm_name = value.find("algorithm");
        const suit::DigestAlgorithm* algorithm = nullptr;
        if (algorithm_name != nullptr && algorithm_name->is_string())
            algorithm = suit::supported_digest(algorithm_name->as_string());
        // An unsupported or missing algorithm is reported, and the digest or file is still checked
        // below.
        if (algorithm == nullptr) {
            std::string message = "\"algorithm\" must be \"sha256\", \"sha384\" or \"sha512\"";
            if (algorithm_name != nullptr && algorithm_name->is_string()) {
                if (const std::string near = did_you_mean(algorithm_name->as_string(), {"sha256", "sha384", "sha512"});
                    !near.empty())
                    message += ": did you mean " + quoted(near) + "?";
            }
            invalid(pointer_to(at, "algorithm"), message);
        }
        // "file" and "digest" exclude each other. With "file" present, the digest hex is never
        // looked at.
        if (const json::Value* file = value.find("file")) {
            if (value.find("digest") != nullptr)
                invalid(at, "the image digest has \"digest\" or \"file\", not both");
            else if (!file->is_string())
                invalid(pointer_to(at, "file"), "\"file\" is the path of the payload file whose digest is written");
            return;
        }
        const json::Value* digest_value = value.find("digest");
        const auto bytes = digest_value != nullptr && digest_value->is_string() ? parse_hex(digest_value->as_string())
                                                                                 : std::nullopt;
        if (!bytes) {
            invalid(pointer_to(at, "digest"), "\"digest\" is the digest as hex text");
        } else if (algorithm != nullptr && bytes->size() != algorithm->size) {
            error("digest-length", pointer_to(at, "digest"),
                  "a " + std::string(algorithm->name) + " digest has " + std::to_string(algorithm->size) +
                      " bytes, this one has " + std::to_string(bytes->size()) + ": check the digest value");
        }
    }

    // ---- what the commands read and select ----

    // Per component, the parameters set so far; the current component (none while unknown).
    struct State {
        // Parameters are stored by JSON name, e.g. "uri". current is unset when the commands so
        // far leave the selected component open.
        std::vector<std::set<std::string>> parameters;
        std::optional<std::size_t> current;
    };

    void simulate(const json::Value* shared, const json::Value* sequences) {
        // Without a valid, non-empty component list there is nothing to select or mark.
        if (!component_count_ || *component_count_ == 0) return;
        used_.assign(*component_count_, false);
        State start;
        start.parameters.resize(*component_count_);
        // With a single component, that component is selected implicitly from the start.
        if (*component_count_ == 1) start.current = 0;
        // The shared sequence runs once, and its result is the starting state for every named
        // sequence.
        if (shared != nullptr) run(*shared, "/suit-common/suit-shared-sequence", start);
        if (sequences != nullptr) {
            for (const auto& [sequence_name, commands] : sequences->as_object()) {
                State state = start;
                // With several components, a selection made in the shared sequence does not carry
                // into a sequence. Its parameters do carry, because they are kept per component.
                if (*component_count_ > 1) state.current.reset();
                run(commands, pointer_to("/sequence", sequence_name), state);
            }
        }
        // A dependency-integrity check in any sequence satisfies a process-dependency in any
        // other; order across sequences is not considered.
        for (const auto& [index, at] : processed_dependencies_) {
            if (checked_dependencies_.count(index) != 0) continue;
            add(Severity::Warning, "dependency-integrity", at,
                "dependency manifest " + std::to_string(index) +
                    " is processed, but no sequence checks it with suit-condition-dependency-integrity: a device "
                    "would process a manifest whose signature nothing verified; check it first");
        }
        // used_ is sized to the count widened by dependency indices, so those indices are marked
        // and warned about too.
        for (std::size_t i = 0; i < used_.size(); ++i) {
            if (used_[i]) continue;
            add(Severity::Warning, "unused-component", pointer_to("/suit-common/suit-components", i),
                "component " + std::to_string(i) +
                    " is selected by no sequence (suit-directive-set-component-index) and named by no "
                    "source-component: add the commands for it or remove it");
        }
    }

    void run(const json::Value& commands, const Pointer& at, State& state) {
        // Malformed or unknown entries are skipped quietly here, because the structural walk has
        // already reported them.
        if (!commands.is_array()) return;
        for (std::size_t i = 0; i < commands.as_array().size(); ++i) {
            const json::Value& entry_value = commands.as_array()[i];
            if (!entry_value.is_object() || entry_value.as_object().size() != 1) continue;
            const auto& [command_name, argument] = *entry_value.as_object().begin();
            const auto* command = suit::find_name(suit::commands, command_name);
            if (command == nullptr) continue;
            const Pointer here = pointer_to(pointer_to(at, i), command_name);
            const std::int64_t code = command->value;
            if (code == suit::command::set_component_index) {
                // There is no range check here: an out-of-range index would already have produced
                // an error and stopped the simulation.
                state.current = static_cast<std::size_t>(argument.as_unsigned());
                continue;
            }
            // Any command other than set-component-index counts as use of the selected component.
            if (state.current) used_[*state.current] = true;
            switch (code) {
                case suit::command::override_parameters:
                case suit::command::set_parameters:
                    for (const auto& [parameter_name, value] : argument.as_object()) {
                        if (state.current) state.parameters[*state.current].insert(parameter_name);
                        // Naming a component as source-component also counts as using it, even if
                        // no sequence selects it.
                        if (parameter_name == "source-component") used_[static_cast<std::size_t>(value.as_unsigned())] = true;
                    }
                    break;
                case suit::command::override_multiple: {
                    // As set-component-index and override-parameters for each component; the last one
                    // listed is the current component afterwards.
                    std::size_t last = 0;
                    for (const auto& [index_text, parameters] : argument.as_object()) {
                        // stoull is safe here because index_member has already accepted every
                        // index name.
                        const auto index = static_cast<std::size_t>(std::stoull(index_text));
                        used_[index] = true;
                        last = std::max(last, index);
                        for (const auto& [parameter_name, value] : parameters.as_object()) {
                            state.parameters[index].insert(parameter_name);
                            if (parameter_name == "source-component") used_[static_cast<std::size_t>(value.as_unsigned())] = true;
                        }
                    }
                    state.current = last;
                    break;
                }
                case suit::command::copy_params:
                    for (const auto& [index_text, list] : argument.as_object()) {
                        const auto source = static_cast<std::size_t>(std::stoull(index_text));
                        used_[source] = true;
                        // Without a selected component nothing is copied, though the sources are
                        // still marked as used.
                        if (!state.current) continue;
                        for (const auto& item : list.as_array()) {
                            // An item is looked up by name or by integer label. Only parameters
                            // the source has set are copied: with "uri" set on source 0, ["uri",
                            // "image-digest"] gives the current component only "uri".
                            const auto* parameter = item.is_string() ? suit::find_name(suit::described_parameters, item.as_string())
                                                                     : suit::find(suit::described_parameters, item.is_negative() ? item.as_negative()
                                                                                                      : static_cast<std::int64_t>(item.as_unsigned()));
                            if (parameter == nullptr) continue;
                            const std::string parameter_name(parameter->json);
                            if (state.parameters[source].count(parameter_name) != 0)
                                state.parameters[*state.current].insert(parameter_name);
                        }
                    }
                    break;
                case suit::command::version:
                    // The object shorthand stands for an override of "version", so it counts as
                    // setting that parameter.
                    if (argument.is_object() && state.current) state.parameters[*state.current].insert("version");
                    break;
                case suit::command::try_each: {
                    // Every branch starts from the state before the try-each. The result is the
                    // union of the parameters from all branches, so a parameter set by any
                    // alternative counts as set afterwards.
                    State merged = state;
                    for (std::size_t k = 0; k < argument.as_array().size(); ++k) {
                        State branch = state;
                        run(argument.as_array()[k], pointer_to(here, k), branch);
                        for (std::size_t c = 0; c < merged.parameters.size(); ++c)
                            merged.parameters[c].insert(branch.parameters[c].begin(), branch.parameters[c].end());
                        // The selection is taken from the last branch that changed it. If no
                        // branch changes it, it stays as before.
                        if (branch.current != state.current) merged.current = branch.current;
                    }
                    state = std::move(merged);
                    break;
                }
                // Unlike try-each, a nested run-sequence shares the caller's state, so its
                // selections and parameters persist.
                case suit::command::run_sequence: run(argument, here, state); break;
                case suit::command::dependency_integrity:
                    if (state.current) checked_dependencies_.insert(*state.current);
                    break;
                case suit::command::process_dependency:
                    // emplace keeps the first pointer for each component index, so the warning
                    // points at its first process-dependency.
                    if (state.current) processed_dependencies_.emplace(*state.current, here);
                    break;
                case suit::command::image_match:
                    needs(state, "image-digest", here,
                          "suit-condition-image-match compares the component with \"image-digest\"");
                    break;
                case suit::command::fetch:
                    needs(state, "uri", here, "suit-directive-fetch fetches from \"uri\"");
                    break;
                default: break;
            }
        }
    }

    void needs(const State& state, const std::string& parameter_name, const Pointer& at, std::string_view why) {
        // Without a selected component no warning is given. The code is chosen by the parameter
        // name, so only "uri" and "image-digest" are expected here.
        if (!state.current || state.parameters[*state.current].count(parameter_name) != 0) return;
        add(Severity::Warning, parameter_name == "uri" ? "fetch-no-uri" : "image-match-no-digest", at,
            std::string(why) + ", which is not set for component " + std::to_string(*state.current) +
                " before it (in the shared sequence or this sequence): set it with "
                "suit-directive-override-parameters first");
    }

    // ---- members of extended descriptions ----

    // Dependency manifests take component indices after the components: the indices they name count.
    void dependency_indices(const json::Value& common) {
        const json::Value* list = common.find(name::dependencies);
        if (list == nullptr || !list->is_object() || !component_count_) return;
        for (const auto& [index_text, metadata] : list->as_object()) {
            // The test here is only loose, up to 6 digits; dependencies() reports malformed names.
            // For example, 2 components and dependency "3" raise the count to 4, while a smaller
            // index leaves it unchanged.
            if (index_text.empty() || index_text.size() > 6 ||
                !std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            component_count_ = std::max<std::size_t>(*component_count_, std::stoul(index_text) + 1);
        }
    }

    bool hex_identifier(const json::Value& value) {
        // An empty array also counts as an identifier.
        return value.is_array() && std::all_of(value.as_array().begin(), value.as_array().end(), [](const json::Value& part) {
                   return part.is_string() && parse_hex(part.as_string()).has_value();
               });
    }

    void extended(const json::Value& doc, const json::Value* common, const json::Value* sequences) {
        if (const auto* uri = doc.find(name::reference_uri); uri != nullptr && !uri->is_string())
            invalid("/suit-reference-uri", "\"suit-reference-uri\" is a URI, a string");
        if (const auto* id = doc.find(name::manifest_component_id); id != nullptr && !hex_identifier(*id))
            invalid("/suit-manifest-component-id", "\"suit-manifest-component-id\" is a component identifier, an "
                                                   "array of hex strings, e.g. [\"00\"]");
        std::vector<std::vector<std::string>> components;
        if (common != nullptr && common->is_object()) {
            if (const auto* list = common->find(name::components); list != nullptr && list->is_array())
                for (const auto& component : list->as_array()) {
                    std::vector<std::string> parts;
                    if (component.is_array())
                        for (const auto& part : component.as_array()) parts.push_back(part.is_string() ? part.as_string() : "");
                    components.push_back(std::move(parts));
                }
            if (const auto* dependencies = common->find(name::dependencies)) this->dependencies(*dependencies);
        }
        if (const auto* text = doc.find(name::text)) this->text(*text, components);
        if (const auto* severable = doc.find(name::severable)) this->severable(*severable, doc, sequences);
        if (const auto* payloads = doc.find(name::integrated)) integrated(*payloads);
    }

    void dependencies(const json::Value& value) {
        const Pointer at = "/suit-common/suit-dependencies";
        if (!value.is_object() || value.as_object().empty()) {
            invalid(at, "\"suit-dependencies\" is an object of dependency manifests by component index, e.g. "
                        "{\"1\": {\"dependency-prefix\": [\"00\"]}}");
            return;
        }
        for (const auto& [index_text, metadata] : value.as_object()) {
            const Pointer here = pointer_to(at, index_text);
            const bool digits = !index_text.empty() && index_text.size() < 20 &&
                                std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                                (index_text.size() == 1 || index_text[0] != '0');
            if (!digits) {
                invalid(here, "a dependency is named by the component index it is fetched into, a decimal number");
                continue;
            }
            // The count has already been widened past every index of up to 6 digits. So when the
            // count is known, only a longer name such as "1000000" is reported here.
            component_index(std::stoull(index_text), here);
            if (!metadata.is_object()) {
                invalid(here, "a dependency's metadata is an object, e.g. {\"dependency-prefix\": [\"00\"]} or {}");
                continue;
            }
            unknown_members(metadata, here, {name::dependency_prefix}, "a dependency");
            if (const auto* prefix = metadata.find(name::dependency_prefix); prefix != nullptr && !hex_identifier(*prefix))
                invalid(pointer_to(here, name::dependency_prefix), "the prefix is a component identifier, an array of hex strings");
        }
    }

    void text(const json::Value& value, const std::vector<std::vector<std::string>>& components) {
        const Pointer at = "/suit-text";
        std::vector<std::string_view> keys;
        // The keys allowed in a language's texts are the text keys plus the components list;
        // language tags themselves are not checked.
        for (const auto& key : suit::text_keys) keys.push_back(key.name);
        keys.push_back(name::text_components);
        std::vector<std::string_view> component_keys;
        for (const auto& key : suit::component_text_keys) component_keys.push_back(key.name);
        component_keys.push_back(name::text_component);
        if (!value.is_object() || value.as_object().empty()) {
            invalid(at, "\"suit-text\" is an object of texts by language tag, e.g. {\"en\": {\"manifest-description\": "
                        "\"...\"}}");
            return;
        }
        for (const auto& [tag, texts] : value.as_object()) {
            const Pointer here = pointer_to(at, tag);
            if (!texts.is_object()) {
                invalid(here, "the texts of a language are an object");
                continue;
            }
            unknown_members(texts, here, keys, "the texts of a language");
            for (const auto& [key, text] : texts.as_object())
                if (key != name::text_components && !text.is_string()) invalid(pointer_to(here, key), "a text is a string");
            const auto* list = texts.find(name::text_components);
            if (list == nullptr) continue;
            if (!list->is_array()) {
                invalid(pointer_to(here, name::text_components), "the texts of components are an array of objects");
                continue;
            }
            for (std::size_t i = 0; i < list->as_array().size(); ++i) {
                const json::Value& component = list->as_array()[i];
                const Pointer entry = pointer_to(pointer_to(here, name::text_components), i);
                const json::Value* identifier = component.is_object() ? component.find(name::text_component) : nullptr;
                if (identifier == nullptr || !hex_identifier(*identifier)) {
                    invalid(entry, "the texts of a component name it with \"component\", its identifier (an array of hex strings)");
                    continue;
                }
                unknown_members(component, entry, component_keys, "the texts of a component");
                std::vector<std::string> parts;
                for (const auto& part : identifier->as_array()) parts.push_back(part.as_string());
                // Identifiers are compared part by part as decoded bytes, not as text, and must
                // have the same number of parts.
                const bool known = std::any_of(components.begin(), components.end(), [&](const std::vector<std::string>& c) {
                    return std::equal(c.begin(), c.end(), parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
                        return parse_hex(a) == parse_hex(b);
                    });
                });
                if (!known)
                    add(Severity::Warning, "text-unknown-component", pointer_to(entry, name::text_component),
                        "these texts describe a component that \"suit-components\" does not list: correct the "
                        "identifier or remove the texts");
            }
        }
    }

    void severable(const json::Value& value, const json::Value& doc, const json::Value* sequences) {
        const Pointer at = "/suit-severable";
        if (!value.is_array()) {
            invalid(at, "\"suit-severable\" is an array of the members carried beside the manifest, e.g. "
                        "[\"payload-installation\", \"suit-text\"]");
            return;
        }
        for (std::size_t i = 0; i < value.as_array().size(); ++i) {
            const json::Value& member = value.as_array()[i];
            const Pointer here = pointer_to(at, i);
            if (!member.is_string() ||
                std::find(severable_members.begin(), severable_members.end(), member.as_string()) == severable_members.end()) {
                unknown("unknown-severable", here, "severable member", member.is_string() ? member.as_string() : "",
                        severable_members);
                continue;
            }
            // "suit-text" is looked for at the top level; every other severable name is looked for
            // in "sequence".
            const bool present = member.as_string() == name::text ? doc.find(name::text) != nullptr
                                                                  : sequences != nullptr && sequences->find(member.as_string()) != nullptr;
            if (!present)
                add(Severity::Warning, "severable-absent", here,
                    quoted(member.as_string()) + " is named severable but the description does not hold it");
        }
    }

    void integrated(const json::Value& value) {
        const Pointer at = "/suit-integrated-payloads";
        if (!value.is_object()) {
            invalid(at, "\"suit-integrated-payloads\" is an object of payloads by their key, e.g. {\"#firmware\": "
                        "{\"file\": \"firmware.bin\"}}");
            return;
        }
        for (const auto& [key, payload] : value.as_object()) {
            const Pointer here = pointer_to(at, key);
            if (payload.is_string()) {
                // A string payload is inline hex; an object must be {"file": path}; any other kind
                // is reported.
                if (!parse_hex(payload.as_string())) invalid(here, "a payload given inline is hex text");
            } else if (payload.is_object()) {
                unknown_members(payload, here, {"file"}, "an integrated payload");
                if (const auto* file = payload.find("file"); file == nullptr || !file->is_string())
                    invalid(pointer_to(here, "file"), "\"file\" is the path of the payload file");
            } else {
                invalid(here, "an integrated payload is hex text or {\"file\": path}");
            }
        }
    }

    Findings found_;
    // Unset while "suit-components" is missing or malformed; includes indices taken by dependency
    // manifests.
    std::optional<std::size_t> component_count_;
    // One flag per component, set by the simulation when a sequence selects the component or names
    // it as a source.
    std::vector<bool> used_;
    std::set<std::size_t> checked_dependencies_;
    // Maps each processed component index to the pointer of its first process-dependency, used by
    // the warning.
    std::map<std::size_t, Pointer> processed_dependencies_;
};

// Expands the single-value shorthands of one command list, recursively.
void expand(json::Value& commands, const Pointer& at, std::vector<std::string>& changed) {
    if (!commands.is_array()) return;
    json::Array& list = commands.as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object() || list[i].as_object().size() != 1) continue;
        auto& [command_name, argument] = *list[i].as_object().begin();
        const Pointer here = pointer_to(pointer_to(at, i), command_name);
        // The search recurses into try-each alternatives and run-sequence arguments, which holds
        // the same nesting that lint walks.
        if (command_name == "suit-directive-try-each" && argument.is_array()) {
            for (std::size_t k = 0; k < argument.as_array().size(); ++k) expand(argument.as_array()[k], pointer_to(here, k), changed);
            continue;
        }
        if (command_name == "suit-directive-run-sequence") {
            expand(argument, here, changed);
            continue;
        }
        // Only the object shorthand with exactly one version and a comparison is rewritten; other
        // shorthands stay as they are.
        if (command_name != "suit-condition-version" || !argument.is_object()) continue;
        const json::Value* values = argument.find("value");
        if (values == nullptr || !values->is_array() || values->as_array().size() != 1) continue;
        const json::Value* comparison = argument.find("comparison");
        if (comparison == nullptr) continue;
        // A missing "policy" defaults to 15, the value for reporting everything.
        json::Value policy = std::uint64_t{15};
        if (const json::Value* given = argument.find("policy")) policy = *given;
        json::Value override_entry = json::Object{
            {"suit-directive-override-parameters",
             json::Object{{"version", json::Object{{"comparison", *comparison}, {"value", values->as_array()[0]}}}}}};
        json::Value condition_entry = json::Object{{"suit-condition-version", policy}};
        changed.push_back(here);
        list[i] = std::move(override_entry);
        // The condition is inserted after the override, and ++i skips it. For example,
        // {"suit-condition-version": {"comparison": "greater", "value": [[1, 3]]}} becomes an
        // override-parameters entry setting "version" to {"comparison": "greater", "value": [1,
        // 3]}, followed by {"suit-condition-version": 15}.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(condition_entry));
        ++i;
    }
}

}  // namespace

Findings lint(const json::Value& description) {
    Linter linter;
    linter.document(description);
    // take() needs an rvalue, hence the std::move of the local linter.
    return std::move(linter).take();
}

// Each rewritten entry adds its pointer, which reflects indices already shifted by earlier
// insertions in the same list. Only the shared sequence and the sequences under "sequence" are
// searched, and the description is not linted first.
std::vector<std::string> expand_single_version_shorthands(json::Value& description) {
    std::vector<std::string> changed;
    if (!description.is_object()) return changed;
    auto& top = description.as_object();
    if (auto common = top.find(name::common); common != top.end() && common->second.is_object()) {
        auto& members = common->second.as_object();
        if (auto shared = members.find(name::shared_sequence); shared != members.end())
            expand(shared->second, "/suit-common/suit-shared-sequence", changed);
    }
    if (auto sequences = top.find(name::sequence); sequences != top.end() && sequences->second.is_object()) {
        for (auto& [sequence_name, commands] : sequences->second.as_object())
            expand(commands, pointer_to("/sequence", sequence_name), changed);
    }
    return changed;
}

}  // namespace mervel::tool
