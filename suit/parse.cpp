// The manifest reader: the JSON description of one SUIT manifest (document, common section, named
// and shared command sequences, command entries, override parameters) into the model, stopping at
// the first fault with its worded, located error.
#include "suit/parse.hpp"
#include "suit/parse_steps.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "suit/vocabulary.hpp"

namespace mervel {
namespace {

// Every sentence of the reader, composed in one place.
namespace fault {

// Concatenates two pieces into a new string; nesting two calls builds the three-part sentences
// that invalid_argument and invalid_parameter compose.
std::string joined(std::string_view head, std::string_view tail) {
    std::string text(head);
    text += tail;
    return text;
}

// Document and common section (UnsupportedInput).
Error no_member(std::string_view name) { return Error::unsupported_input(joined("No ", name)); }
// For a member named "x" the text is "Invalid x", while no_member gives "No x", so a caller picks
// between them by whether the member was found at all.
Error invalid_member(std::string_view name) { return Error::unsupported_input(joined("Invalid ", name)); }

// Command sequences and entries (UnsupportedCommand).
Error invalid_command_sequence() { return Error::unsupported_command("Invalid command sequence"); }
Error invalid_command_entry() { return Error::unsupported_command("Invalid command entry"); }
// Reports the actual member count, so an empty entry reads "got 0" and a two-member entry reads
// "got 2".
Error entry_key_count(std::size_t count) {
    return Error::unsupported_command(joined("Command entry must have exactly one key, got ", std::to_string(count)));
}
// Also used when a known name is an extended-only command inside a non-extended description, so
// both cases read alike.
Error unknown_command(std::string_view name) { return Error::unsupported_command(joined("Unknown command ", name)); }
Error invalid_argument(std::string_view command) {
    // Two joins give "Invalid <command> argument", with the command's JSON name in the middle.
    return Error::unsupported_command(joined(joined("Invalid ", command), " argument"));
}
Error unknown_sequence(std::string_view name) {
    return Error::unsupported_command(joined("Unknown command sequence ", name));
}

// Parameters (UnsupportedParameter, UnsupportedAlgorithm).
Error unknown_parameter(std::string_view name) {
    // Used both for parameter names found in neither table and for unknown names in a copy-params
    // list.
    return Error::unsupported_parameter(joined("Unknown parameter ", name));
}
Error invalid_parameter(std::string_view name) {
    return Error::unsupported_parameter(joined(joined("Invalid ", name), " parameter"));
}
Error unsupported_digest(std::string_view algorithm, std::string_view parameter) {
    return Error::unsupported_algorithm(joined(joined(algorithm, " for "), parameter));
}

}  // namespace fault

// The location attached to faults raised inside the common section's shared sequence; it matches
// the member name looked up in manifest_of.
constexpr std::string_view shared_sequence_location = "suit-shared-sequence";
// The policy given to each generated version check when a suit-condition-version object has no
// "policy" member.
constexpr std::uint64_t default_version_policy = 15;

// The reader is written once for both trees: J is json::Value (a tree made or changed by its user)
// or json::Node (the compact tree of a text read for the model alone).
template <class J>
std::expected<SuitParameter, Error> suit_parameters(std::string_view name, const J& value, bool extended);
// Declared ahead because the try-each and run-sequence readers below recurse into whole sequences
// before this template is defined.
template <class J>
std::expected<CommandList, Error> command_sequence(const J& value, bool extended);

// Supplies the empty sequence read for an extended description that lacks a shared sequence; each
// tree type builds an empty array its own way.
template <class J>
J empty_array() {
    // `if constexpr` keeps the branch for the other tree type from being instantiated, since each
    // branch only type-checks for its own J.
    if constexpr (std::is_same_v<J, json::Node>) return json::Node::empty_array();
    else return json::Value(json::Array{});
}

// The value of each hex digit (either case); 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> hex_values = [] {
    // Built at compile time; filling with 0xFF first means every byte not set below decodes to a
    // value above 0xF, which is what callers test for.
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    // For example '7' maps to 7, and the loop below maps both 'c' and 'C' to 12.
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<std::uint8_t>(10 + i);
        values['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return values;
}();

// The cast to unsigned char keeps bytes above 0x7F from becoming a negative index.
unsigned hex_digit(char c) { return hex_values[static_cast<unsigned char>(c)]; }

// A custom command's argument, as compact JSON text.
std::string compact_text(const json::Value& value) { return json::write_compact(value); }
// A compact node is first turned into a json::Value, so both trees share one writer and one text
// form.
std::string compact_text(const json::Node& node) { return json::write_compact(json::to_value(node)); }

// A JSON non-negative integer not above 2^63-1, or a JSON negative integer.
template <class J>
std::optional<std::int64_t> signed_integer(const J& value) {
    // Negative values already fit in int64; unsigned values pass only up to 2^63-1, so
    // 9223372036854775807 converts while 9223372036854775808 yields nullopt.
    if (value.is_negative()) return value.as_negative();
    if (value.is_unsigned() && value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.as_unsigned());
    }
    return std::nullopt;
}

// An array whose elements are all signed integer values (possibly none).
template <class J>
std::optional<std::vector<std::int64_t>> signed_integers(const J& value) {
    // Anything but an array fails outright; an empty array succeeds with an empty vector, so
    // callers that need at least one element check that themselves.
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> integers;
    integers.reserve(value.as_array().size());
    for (const auto& element : value.as_array()) {
        const auto integer = signed_integer(element);
        // One bad element discards the whole array rather than being skipped.
        if (!integer) return std::nullopt;
        integers.push_back(*integer);
    }
    return integers;
}

template <class J>
std::optional<Bytes> hex_member(const J& value) {
    // Non-strings are rejected before decoding; parse_hex then rejects odd lengths and non-hex
    // characters.
    if (!value.is_string()) return std::nullopt;
    return parse_hex(value.as_string());
}

// The base table is searched first and the extended table only for extended descriptions, so
// extended-only names are unknown otherwise.
std::optional<SuitSequenceKind> sequence_kind(std::string_view name, bool extended) {
    const auto* sequence = suit::find_name(suit::sequences, name);
    if (sequence == nullptr && extended) sequence = suit::find_name(suit::extended_sequences, name);
    if (sequence == nullptr) return std::nullopt;
    // The table's key is cast straight to the enum, so the two numberings must agree.
    return static_cast<SuitSequenceKind>(sequence->key);
}

// ---- Parameters ----

using ParameterResult = std::expected<SuitParameter, Error>;

template <class J>
ParameterResult image_digest(std::string_view name, const J& value) {
    // The checks run in a fixed order: a missing or non-string "algorithm" is an invalid
    // parameter, a string naming an unsupported digest is an UnsupportedAlgorithm fault, and only
    // then is "digest" examined.
    const auto* algorithm = value.find("algorithm");
    if (algorithm == nullptr || !algorithm->is_string()) return std::unexpected(fault::invalid_parameter(name));
    if (suit::supported_digest(algorithm->as_string()) == nullptr) {
        return std::unexpected(fault::unsupported_digest(algorithm->as_string(), name));
    }
    const auto* digest = value.find("digest");
    // A missing digest and a non-hex digest both end as nullopt and report the same
    // invalid-parameter fault.
    auto bytes = digest == nullptr ? std::nullopt : hex_member(*digest);
    if (!bytes) return std::unexpected(fault::invalid_parameter(name));
    return param::ImageDigest{SuitDigest{std::string(algorithm->as_string()), std::move(*bytes)}};
}

template <class J>
ParameterResult version_match(std::string_view name, const J& value) {
    // Like image_digest, both "comparison" (a known comparison name) and "value" (an array of
    // signed integers) must be present and well formed, or the parameter is invalid.
    const auto* comparison_name = value.find("comparison");
    const auto comparison = comparison_name != nullptr && comparison_name->is_string()
                                ? parse_version_comparison(comparison_name->as_string())
                                : std::nullopt;
    if (!comparison) return std::unexpected(fault::invalid_parameter(name));
    const auto* components = value.find("value");
    // An empty "value" array is accepted here, giving a match with no components.
    auto integers = components == nullptr ? std::nullopt : signed_integers(*components);
    if (!integers) return std::unexpected(fault::invalid_parameter(name));
    return param::Version{SuitVersionMatch{*comparison, std::move(*integers)}};
}

// The parameters whose value converts alone: nullopt when it does not.
template <class P, class J>
std::optional<SuitParameter> uuid_parameter(const J& value) {
    // The string may be the dashed 8-4-4-4-12 form or the hex digits with dashes anywhere;
    // parse_uuid_bytes rejects anything that is not exactly 16 bytes.
    if (!value.is_string()) return std::nullopt;
    auto bytes = parse_uuid_bytes(value.as_string());
    if (!bytes) return std::nullopt;
    return P{std::move(*bytes)};
}

template <class P, class J>
std::optional<SuitParameter> hex_parameter(const J& value) {
    auto bytes = hex_member(value);
    if (!bytes) return std::nullopt;
    return P{std::move(*bytes)};
}

template <class P, class J>
std::optional<SuitParameter> unsigned_parameter(const J& value) {
    // Negative integers fail here; only JSON non-negative integers are accepted.
    if (!value.is_unsigned()) return std::nullopt;
    return P{value.as_unsigned()};
}

template <class P, class J>
std::optional<SuitParameter> signed_parameter(const J& value) {
    const auto integer = signed_integer(value);
    if (!integer) return std::nullopt;
    return P{*integer};
}

template <class P, class J>
std::optional<SuitParameter> bool_parameter(const J& value) {
    // Only JSON true or false qualify; numbers and strings are not read as truth values.
    if (!value.is_bool()) return std::nullopt;
    return P{value.as_bool()};
}

template <class J>
std::optional<SuitParameter> uri_parameter(const J& value) {
    if (!value.is_string()) return std::nullopt;
    return param::Uri{std::string(value.as_string())};
}

template <class J>
struct SimpleParameter {
    std::string_view name;
    // A plain function pointer, so each table entry is a constant and the tables themselves can be
    // constexpr.
    std::optional<SuitParameter> (*convert)(const J&);
};

template <class J>
constexpr std::array simple_parameters{
    SimpleParameter<J>{"vendor-id", uuid_parameter<param::VendorId, J>},
    SimpleParameter<J>{"class-id", uuid_parameter<param::ClassId, J>},
    SimpleParameter<J>{"device-id", uuid_parameter<param::DeviceId, J>},
    SimpleParameter<J>{"component-slot", unsigned_parameter<param::ComponentSlot, J>},
    SimpleParameter<J>{"strict-order", bool_parameter<param::StrictOrder, J>},
    SimpleParameter<J>{"soft-failure", bool_parameter<param::SoftFailure, J>},
    SimpleParameter<J>{"image-size", unsigned_parameter<param::ImageSize, J>},
    SimpleParameter<J>{"content", hex_parameter<param::Content, J>},
    SimpleParameter<J>{"uri", uri_parameter<J>},
    SimpleParameter<J>{"source-component", unsigned_parameter<param::SourceComponent, J>},
    SimpleParameter<J>{"invoke-args", hex_parameter<param::InvokeArgs, J>},
    SimpleParameter<J>{"fetch-arguments", hex_parameter<param::FetchArguments, J>},
};

// The parameters of extended descriptions only.
template <class J>
constexpr std::array extended_parameters{
    // Consulted only when suit_parameters runs with extended set; outside extended descriptions
    // these names are unknown parameters.
    SimpleParameter<J>{"encryption-info", hex_parameter<param::EncryptionInfo, J>},
    SimpleParameter<J>{"use-before", unsigned_parameter<param::UseBefore, J>},
    SimpleParameter<J>{"minimum-battery", unsigned_parameter<param::MinimumBattery, J>},
    SimpleParameter<J>{"update-priority", signed_parameter<param::UpdatePriority, J>},
    SimpleParameter<J>{"wait-info", hex_parameter<param::WaitInfo, J>},
    SimpleParameter<J>{"component-metadata", hex_parameter<param::ComponentMetadata, J>},
};

// ---- Commands ----

// The command readers append the command they read to `commands`, or return the fault.
using Fault = std::optional<Error>;

// The commands whose argument is an unsigned integer value.
template <class C, class J>
Fault unsigned_command(std::string_view name, const J& argument, CommandList& commands) {
    // A negative, fractional or non-number argument is reported with the command's name; on
    // success exactly one command is appended.
    if (!argument.is_unsigned()) return fault::invalid_argument(name);
    // emplace_back creates the new entry and emplace<C> sets its variant alternative from the
    // unsigned value in one step.
    commands.emplace_back().command.emplace<C>(argument.as_unsigned());
    return std::nullopt;
}

template <class J>
Fault try_each(std::string_view name, const J& argument, CommandList& commands, bool extended) {
    // Each array element is either null or a nested command sequence, read recursively with the
    // same extended flag.
    if (!argument.is_array()) return fault::invalid_argument(name);
    cmd::DirectiveTryEach command;
    command.alternatives.reserve(argument.as_array().size());
    for (const auto& element : argument.as_array()) {
        // A null element anywhere sets the flag and adds no alternative, so [[...], null] gives
        // one alternative with trailing_null set.
        if (element.is_null()) {
            command.trailing_null = true;
            continue;
        }
        auto alternative = command_sequence(element, extended);
        // A fault inside an alternative is returned as it came, with no location added for the
        // alternative.
        if (!alternative) return std::move(alternative.error());
        command.alternatives.push_back(std::move(*alternative));
    }
    // Appended only after every element is read, so a failure leaves `commands` as it was before
    // this entry.
    commands.emplace_back().command = std::move(command);
    return std::nullopt;
}

template <class J>
Fault run_sequence(const J& argument, CommandList& commands, bool extended) {
    // The argument must itself be a command sequence, an array of entries; its faults pass up
    // unchanged.
    auto sequence = command_sequence(argument, extended);
    if (!sequence) return std::move(sequence.error());
    commands.emplace_back().command = cmd::DirectiveRunSequence{std::move(*sequence)};
    return std::nullopt;
}

template <class C, class J>
Fault parameters_command(std::string_view name, const J& argument, CommandList& commands, bool extended) {
    // Each object member is one parameter, read in member order; the first unknown or invalid one
    // ends the command with that parameter's fault.
    if (!argument.is_object()) return fault::invalid_argument(name);
    C command;
    command.parameters.reserve(argument.as_object().size());
    for (const auto& [member, value] : argument.as_object()) {
        auto parameter = suit_parameters(member, value, extended);
        if (!parameter) return std::move(parameter.error());
        command.parameters.push_back(std::move(*parameter));
    }
    commands.emplace_back().command = std::move(command);
    return std::nullopt;
}

// Declared here because override_multiple and copy_params use it before its definition among the
// extended members.
std::optional<std::uint64_t> decimal_index(std::string_view text);

// "suit-directive-override-multiple" (extended descriptions): {"<component index>": {parameters}}.
template <class J>
Fault override_multiple(std::string_view name, const J& argument, CommandList& commands) {
    // Reached only for extended descriptions, so the parameters below are read with extended set
    // to true.
    if (!argument.is_object()) return fault::invalid_argument(name);
    cmd::DirectiveOverrideMultiple command;
    for (const auto& [index_text, parameters] : argument.as_object()) {
        const auto index = decimal_index(index_text);
        // A key that is not a canonical decimal index, or a value that is not an object, is
        // reported as an invalid argument of this command.
        if (!index || !parameters.is_object()) return fault::invalid_argument(name);
        std::vector<SuitParameter> list;
        for (const auto& [member, value] : parameters.as_object()) {
            auto parameter = suit_parameters(member, value, true);
            if (!parameter) return std::move(parameter.error());
            list.push_back(std::move(*parameter));
        }
        // The pairs keep the object's member order; nothing here merges or rejects repeated
        // indices.
        command.components.emplace_back(*index, std::move(list));
    }
    commands.emplace_back().command = std::move(command);
    return std::nullopt;
}

// "suit-directive-copy-params" (extended descriptions): {"<source component index>": [parameter
// names or labels]}.
template <class J>
Fault copy_params(std::string_view name, const J& argument, CommandList& commands) {
    // Each member maps a source index to an array whose elements are parameter names from the
    // described-parameters table or signed integer labels.
    if (!argument.is_object()) return fault::invalid_argument(name);
    cmd::DirectiveCopyParams command;
    for (const auto& [index_text, parameters] : argument.as_object()) {
        const auto index = decimal_index(index_text);
        if (!index || !parameters.is_array()) return fault::invalid_argument(name);
        std::vector<std::int64_t> labels;
        for (const auto& parameter : parameters.as_array()) {
            // Only strings are looked up by name; a string found there yields its table value as
            // the label.
            const auto* named = parameter.is_string() ? suit::find_name(suit::described_parameters, parameter.as_string())
                                                      : nullptr;
            // A string missing from the table falls to signed_integer, which gives nullopt for
            // strings, so it reaches the unknown-parameter branch below.
            const auto label = named != nullptr ? std::optional<std::int64_t>(named->value) : signed_integer(parameter);
            if (!label) {
                // Separates an unknown parameter name from an element of the wrong type, such as
                // an object or an integer above 2^63-1.
                if (parameter.is_string()) return fault::unknown_parameter(parameter.as_string());
                return fault::invalid_argument(name);
            }
            labels.push_back(*label);
        }
        command.sources.emplace_back(*index, std::move(labels));
    }
    commands.emplace_back().command = std::move(command);
    return std::nullopt;
}

// "suit-condition-version": an integer policy, or the version object, which becomes one try-each
// whose alternatives each set the version parameter and then check it.
template <class J>
Fault condition_version(std::string_view name, const J& argument, CommandList& commands) {
    // The plain form is an unsigned policy and becomes a single condition-version command.
    if (argument.is_unsigned()) return unsigned_command<cmd::ConditionVersion>(name, argument, commands);

    const auto* comparison_name = argument.find("comparison");
    const auto comparison = comparison_name != nullptr && comparison_name->is_string()
                                ? parse_version_comparison(comparison_name->as_string())
                                : std::nullopt;
    // Without a known comparison name the whole argument is invalid and nothing is appended.
    if (!comparison) return fault::invalid_argument(name);

    // Example: {"comparison": c, "value": [[1,2],[3]]} with no policy yields a try-each of two
    // alternatives, each overriding the version parameter with c and [1,2] or [3], then checking
    // it with policy 15.
    std::uint64_t policy = default_version_policy;
    if (const auto* member = argument.find("policy")) {
        if (!member->is_unsigned()) return fault::invalid_argument(name);
        policy = member->as_unsigned();
    }

    const auto* versions = argument.find("value");
    // "value" lists the candidate versions, one alternative per element; an empty list yields a
    // try-each with no alternatives.
    if (versions == nullptr || !versions->is_array()) return fault::invalid_argument(name);
    cmd::DirectiveTryEach command;
    command.alternatives.reserve(versions->as_array().size());
    for (const auto& version : versions->as_array()) {
        auto integers = signed_integers(version);
        if (!integers) return fault::invalid_argument(name);
        CommandList alternative;
        // Every alternative holds exactly two commands, the override first so that the check after
        // it sees that version.
        alternative.reserve(2);
        alternative.push_back(SuitCommand{cmd::DirectiveOverrideParameters{
            {param::Version{SuitVersionMatch{*comparison, std::move(*integers)}}}}});
        alternative.push_back(SuitCommand{cmd::ConditionVersion{policy}});
        command.alternatives.push_back(std::move(alternative));
    }
    commands.emplace_back().command = std::move(command);
    return std::nullopt;
}

// The commands of the vocabulary grouped by the length of their JSON names (in table order within a
// length), so that a lookup compares a name with the two or three of its length only: the same entry
// as suit::find_name(suit::commands, name), without walking the table.
constexpr std::size_t longest_command_name = 40;
struct CommandsByLength {
    // first[L] is where names of length L begin in `order` and first[L+1] where they end, so the
    // array needs longest_command_name + 2 entries.
    std::array<std::uint8_t, longest_command_name + 2> first{};  // of each length's run in `order`
    // Indices into suit::commands stored as bytes; the static_assert below keeps the table under
    // 256 entries so they fit.
    std::array<std::uint8_t, std::size(suit::commands)> order{};
};
constexpr CommandsByLength commands_by_length = [] {
    static_assert(std::size(suit::commands) < 256);
    CommandsByLength index;
    // A counting sort: each name of length L is counted at next[L+1], so after the running sum
    // next[L] is the number of names shorter than L.
    std::array<std::size_t, longest_command_name + 2> next{};
    for (const auto& command : suit::commands) {
        // Entries with an empty JSON name are left out of the index, so find_command never returns
        // them.
        if (!command.json.empty()) ++next[command.json.size() + 1];
    }
    // Example: names of lengths 3, 5 and 3 count next[4]=2 and next[6]=1; after summing,
    // first[3]=0, first[4]=2, first[5]=2 and first[6]=3.
    for (std::size_t length = 1; length < next.size(); ++length) next[length] += next[length - 1];
    for (std::size_t length = 0; length < next.size(); ++length) index.first[length] = static_cast<std::uint8_t>(next[length]);
    for (std::size_t i = 0; i < std::size(suit::commands); ++i) {
        const auto& json = suit::commands[i].json;
        // Continuing the example, entries 0 and 2 go to order[0] and order[1], entry 1 to
        // order[2]; next[L] advances so table order is kept within a length.
        if (!json.empty()) index.order[next[json.size()]++] = static_cast<std::uint8_t>(i);
    }
    return index;
}();
// Guards first[] and the lookup's bound: a longer name in the vocabulary would index past the
// arrays.
static_assert(std::ranges::all_of(suit::commands, [](const auto& command) { return command.json.size() <= longest_command_name; }));

const suit::CommandName* find_command(std::string_view name) {
    // An empty name or one longer than any command cannot match, and these bounds keep
    // first[name.size() + 1] in range.
    if (name.empty() || name.size() > longest_command_name) return nullptr;
    const std::size_t end = commands_by_length.first[name.size() + 1];
    // Only the run for this length is scanned; since lengths are equal, the memcmp compares the
    // whole name.
    for (std::size_t i = commands_by_length.first[name.size()]; i != end; ++i) {
        const auto& command = suit::commands[commands_by_length.order[i]];
        // Names of one length share their "suit-directive-" or "suit-condition-" start: the last byte first.
        if (command.json.back() == name.back() && std::memcmp(command.json.data(), name.data(), name.size()) == 0) {
            return &command;
        }
    }
    return nullptr;
}

// One command entry: a JSON object with exactly one member, the command name and its argument.
template <class J>
Fault append_command(const J& entry, CommandList& commands, bool extended) {
    // Checks run in this order: an entry that is not an object, then one without exactly one
    // member, then a name that is not a command.
    if (!entry.is_object()) return fault::invalid_command_entry();
    const auto& members = entry.as_object();
    if (members.size() != 1) return fault::entry_key_count(members.size());
    const auto& [name, argument] = *members.begin();
    const auto* command = find_command(name);
    // An extended-only command inside a non-extended description is reported as unknown, exactly
    // like a name missing from the vocabulary.
    if (command == nullptr || (!extended && suit::extended_command(command->value))) return fault::unknown_command(name);
    if (suit::extended_command(command->value)) {
        if (command->value == static_cast<std::int64_t>(suit::command::set_parameters))
            return parameters_command<cmd::DirectiveSetParameters>(name, argument, commands, extended);
        if (command->value == static_cast<std::int64_t>(suit::command::override_multiple))
            return override_multiple(name, argument, commands);
        if (command->value == static_cast<std::int64_t>(suit::command::copy_params))
            return copy_params(name, argument, commands);
        // Every other extended command takes an unsigned argument and is kept as a generic policy
        // command carrying its vocabulary value.
        if (!argument.is_unsigned()) return fault::invalid_argument(name);
        commands.emplace_back().command =
            cmd::ExtendedPolicyCommand{static_cast<std::uint64_t>(command->value), argument.as_unsigned()};
        return std::nullopt;
    }

    // Base commands map one to one onto model alternatives; a value with no case here falls
    // through to the unknown-command fault after the switch.
    switch (static_cast<std::uint64_t>(command->value)) {
        case suit::command::vendor_identifier:
            return unsigned_command<cmd::ConditionVendorIdentifier>(name, argument, commands);
        case suit::command::class_identifier:
            return unsigned_command<cmd::ConditionClassIdentifier>(name, argument, commands);
        case suit::command::device_identifier:
            return unsigned_command<cmd::ConditionDeviceIdentifier>(name, argument, commands);
        case suit::command::image_match:
            return unsigned_command<cmd::ConditionImageMatch>(name, argument, commands);
        case suit::command::check_content:
            return unsigned_command<cmd::ConditionCheckContent>(name, argument, commands);
        case suit::command::component_slot:
            return unsigned_command<cmd::ConditionComponentSlot>(name, argument, commands);
        case suit::command::abort: return unsigned_command<cmd::ConditionAbort>(name, argument, commands);
        case suit::command::set_component_index:
            return unsigned_command<cmd::DirectiveSetComponentIndex>(name, argument, commands);
        case suit::command::fetch: return unsigned_command<cmd::DirectiveFetch>(name, argument, commands);
        case suit::command::copy: return unsigned_command<cmd::DirectiveCopy>(name, argument, commands);
        case suit::command::write: return unsigned_command<cmd::DirectiveWrite>(name, argument, commands);
        case suit::command::invoke: return unsigned_command<cmd::DirectiveInvoke>(name, argument, commands);
        case suit::command::swap: return unsigned_command<cmd::DirectiveSwap>(name, argument, commands);
        case suit::command::version: return condition_version(name, argument, commands);
        case suit::command::try_each: return try_each(name, argument, commands, extended);
        case suit::command::run_sequence: return run_sequence(argument, commands, extended);
        case suit::command::override_parameters:
            return parameters_command<cmd::DirectiveOverrideParameters>(name, argument, commands, extended);
        case suit::command::custom:
            // A custom command's argument may be any JSON; it is stored as compact text, so this
            // case never faults.
            commands.emplace_back().command = cmd::CommandCustom{compact_text(argument)};
            return std::nullopt;
    }
    return fault::unknown_command(name);
}

// ---- Members of extended descriptions ----

template <class J>
std::optional<ComponentIdentifier> component_identifier(const J& value) {
    // An array of hex strings, one byte string per part; an empty array gives an empty identifier.
    if (!value.is_array()) return std::nullopt;
    ComponentIdentifier identifier;
    for (const auto& part : value.as_array()) {
        auto bytes = hex_member(part);
        if (!bytes) return std::nullopt;
        identifier.push_back(std::move(*bytes));
    }
    return identifier;
}

// A decimal index written as a JSON member name: digits only, no leading zero.
std::optional<std::uint64_t> decimal_index(std::string_view text) {
    // At most 19 digits keeps value*10 + digit below 2^64, the largest being 9999999999999999999;
    // "0" is allowed but "01" is not, so each index has one spelling.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Example: "42" gives 0*10+4 = 4, then 4*10+2 = 42.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Text members of one language or one component: each named in `table`, a string.
template <class J, std::size_t N>
bool text_entries(const J& object, const suit::Name (&table)[N], std::string_view skip,
                  std::vector<SuitTextEntry>& entries) {
    // `skip` names the one member the caller reads separately, so it is not taken for a text key.
    for (const auto& [member, value] : object.as_object()) {
        if (member == skip) continue;
        const auto* key = suit::find_name(table, member);
        // Stops at the first unknown key or non-string value, and the caller then drops the whole
        // text map.
        if (key == nullptr || !value.is_string()) return false;
        entries.push_back(SuitTextEntry{static_cast<std::uint64_t>(key->value), std::string(value.as_string())});
    }
    return true;
}

template <class J>
std::optional<std::vector<SuitTextLanguage>> text_map(const J& value) {
    // The map must be a non-empty object; an empty one is invalid, not treated as absent.
    if (!value.is_object() || value.as_object().empty()) return std::nullopt;
    std::vector<SuitTextLanguage> languages;
    for (const auto& [tag, texts] : value.as_object()) {
        if (!texts.is_object()) return std::nullopt;
        // The member name becomes the language tag as written; entries and components start empty.
        SuitTextLanguage language{std::string(tag), {}, {}};
        if (!text_entries(texts, suit::text_keys, suit::description::text_components, language.entries))
            return std::nullopt;
        if (const auto* components = texts.find(suit::description::text_components)) {
            if (!components->is_array()) return std::nullopt;
            for (const auto& component : components->as_array()) {
                // Each component must be an object carrying its identifier under text_component;
                // its other members are text entries checked against the component key table.
                const auto* identifier = component.is_object() ? component.find(suit::description::text_component) : nullptr;
                auto parsed = identifier != nullptr ? component_identifier(*identifier) : std::nullopt;
                if (!parsed) return std::nullopt;
                SuitTextComponent entry{std::move(*parsed), {}};
                if (!text_entries(component, suit::component_text_keys, suit::description::text_component, entry.entries))
                    return std::nullopt;
                language.components.push_back(std::move(entry));
            }
        }
        languages.push_back(std::move(language));
    }
    return languages;
}

template <class J>
std::optional<std::vector<SuitDependency>> dependencies(const J& value) {
    // As with the text map, an empty dependencies object is invalid; members map a decimal
    // component index to a metadata object.
    if (!value.is_object() || value.as_object().empty()) return std::nullopt;
    std::vector<SuitDependency> list;
    for (const auto& [index_text, metadata] : value.as_object()) {
        const auto index = decimal_index(index_text);
        if (!index || !metadata.is_object()) return std::nullopt;
        SuitDependency dependency{*index, std::nullopt};
        for (const auto& [member, member_value] : metadata.as_object()) {
            // The prefix is the only member allowed; an empty metadata object gives a dependency
            // without a prefix.
            if (member != suit::description::dependency_prefix) return std::nullopt;
            dependency.prefix = component_identifier(member_value);
            if (!dependency.prefix) return std::nullopt;
        }
        list.push_back(std::move(dependency));
    }
    return list;
}

// suit-reference-uri, suit-manifest-component-id, suit-text and the dependencies of the common section.
template <class J>
Fault extended_members(const J& document, const J& common, SuitManifest& manifest) {
    namespace name = suit::description;
    // Members are checked in this order and the first invalid one decides the fault; absent
    // members leave their manifest fields untouched.
    if (const auto* uri = document.find(name::reference_uri)) {
        if (!uri->is_string()) return fault::invalid_member(name::reference_uri);
        manifest.reference_uri = uri->as_string();
    }
    if (const auto* identifier = document.find(name::manifest_component_id)) {
        manifest.manifest_component_id = component_identifier(*identifier);
        if (!manifest.manifest_component_id) return fault::invalid_member(name::manifest_component_id);
    }
    if (const auto* text = document.find(name::text)) {
        manifest.text = text_map(*text);
        if (!manifest.text) return fault::invalid_member(name::text);
    }
    if (const auto* list = common.find(name::dependencies)) {
        auto parsed = dependencies(*list);
        if (!parsed) return fault::invalid_member(name::dependencies);
        manifest.common.dependencies = std::move(*parsed);
    }
    return std::nullopt;
}

template <class J>
std::expected<std::uint64_t, Error> usize_member(const J& object, std::string_view name) {
    const auto* member = object.find(name);
    if (member == nullptr) return std::unexpected(fault::no_member(name));
    if (!member->is_unsigned()) return std::unexpected(fault::invalid_member(name));
    return member->as_unsigned();
}

}  // namespace

// Exposes the template for json::Value only; the compact tree is read through parse_document and
// parse.
std::expected<std::uint64_t, Error> parse_usize_member(const json::Value& object, std::string_view name) {
    return usize_member(object, name);
}

std::optional<Bytes> parse_hex(std::string_view text) {
    // Two characters per byte, so odd lengths fail before allocating; an empty text yields an
    // empty byte string.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes bytes(text.size() / 2);
    std::uint8_t* out = bytes.data();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const unsigned high = hex_digit(text[i]);
        const unsigned low = hex_digit(text[i + 1]);
        // An invalid character decodes to 0xFF, so one OR tests both digits; example "0aF3" gives
        // 0x0A then 0xF3.
        if ((high | low) > 0xF) return std::nullopt;
        *out++ = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::optional<Bytes> parse_uuid_bytes(std::string_view text) {
    // Dashes may stand anywhere; the hex digits are decoded as they come, no copy without them, and
    // the bytes are allocated once they are known to be 16.
    std::uint8_t bytes[16];
    // The four dash positions mark the 36-character canonical form; any other text takes the
    // general loop below.
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
        // The usual 8-4-4-4-12 form: the digits' places are known.
        constexpr std::uint8_t places[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
        // Faults are OR-ed across all 32 digits and tested once after the loop; the bytes written
        // meanwhile are discarded on failure.
        unsigned invalid = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            const unsigned high = hex_digit(text[places[i]]);
            const unsigned low = hex_digit(text[places[i] + 1u]);
            invalid |= high | low;
            bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (invalid > 0xF) return std::nullopt;
        return Bytes(bytes, bytes + 16);
    }
    // General form: dashes are skipped wherever they stand and digits are paired as they arrive,
    // with 0x10 in `high` meaning no half byte is pending.
    std::size_t count = 0;
    unsigned high = 0x10;  // none pending
    for (const char c : text) {
        if (c == '-') continue;
        const unsigned digit = hex_digit(c);
        // Rejects a non-hex character, or a 33rd digit once 16 bytes are complete, before it could
        // write past the buffer.
        if (digit > 0xF || (high > 0xF && count == 16)) return std::nullopt;
        if (high > 0xF) {
            high = digit;
        } else {
            bytes[count++] = static_cast<std::uint8_t>(high << 4 | digit);
            high = 0x10;
        }
    }
    // A leftover half byte (odd digit count) or fewer than 16 bytes fails; 32 hex digits with no
    // dashes at all pass here.
    if (high <= 0xF || count != 16) return std::nullopt;
    return Bytes(bytes, bytes + 16);
}

std::optional<SuitVersionComparison> parse_version_comparison(std::string_view name) {
    const auto* comparison = suit::find_name(suit::version_comparisons, name);
    if (comparison == nullptr) return std::nullopt;
    // The vocabulary's value less one becomes the enum value, so value 1 maps to the enum's 0.
    return static_cast<SuitVersionComparison>(comparison->value - 1);
}

namespace {

template <class J>
std::expected<SuitParameter, Error> suit_parameters(std::string_view name, const J& value, bool extended) {
    // These two take objects with several members and have their own readers; every other name is
    // looked up in the tables.
    if (name == "image-digest") return image_digest(name, value);
    if (name == "version") return version_match(name, value);
    // Returns nullopt only when the name is absent from the table, so a found name with a bad
    // value stops the search with its fault instead of trying the next table.
    const auto convert = [&](const auto& table) -> std::optional<std::expected<SuitParameter, Error>> {
        for (const auto& parameter : table) {
            if (parameter.name != name) continue;
            auto converted = parameter.convert(value);
            if (!converted) return std::unexpected(fault::invalid_parameter(name));
            return std::move(*converted);
        }
        return std::nullopt;
    };
    if (auto found = convert(simple_parameters<J>)) return std::move(*found);
    if (extended) {
        if (auto found = convert(extended_parameters<J>)) return std::move(*found);
    }
    // A name in neither table, or an extended-only name outside an extended description, is an
    // unknown parameter.
    return std::unexpected(fault::unknown_parameter(name));
}

template <class J>
std::expected<CommandList, Error> command_sequence(const J& value, bool extended) {
    // A sequence is an array of command entries read in order; the first faulty entry ends the
    // read with its fault, unlocated.
    if (!value.is_array()) return std::unexpected(fault::invalid_command_sequence());
    CommandList commands;
    commands.reserve(value.as_array().size());
    for (const auto& entry : value.as_array()) {
        if (auto fault = append_command(entry, commands, extended)) return std::unexpected(std::move(*fault));
    }
    return commands;
}

template <class J>
std::expected<SuitCommandSequence, Error> suit_command_sequence(std::string_view name, const J& value, bool extended) {
    const auto kind = sequence_kind(name, extended);
    if (!kind) return std::unexpected(fault::unknown_sequence(name));
    auto commands = command_sequence(value, extended);
    // Faults from the commands are placed in the named sequence, while the unknown-name fault
    // above carries no location.
    if (!commands) return std::unexpected(in_location(std::move(commands.error()), name));
    return SuitCommandSequence{*kind, std::move(*commands)};
}

template <class J>
std::expected<SuitManifest, Error> manifest_of(const J& document, bool extended) {
    SuitManifest manifest;

    // The document is read in a fixed order: version, suit-set-version, sequence-number,
    // suit-common and its components, the shared sequence, the named sequences, then the extended
    // members; the first fault ends the read.
    auto version = usize_member(document, "version");
    if (!version) return std::unexpected(std::move(version.error()));
    manifest.version = *version;

    if (const auto* set_version = document.find("suit-set-version")) {
        auto integers = signed_integers(*set_version);
        // suit-set-version is optional, but when present it must be a non-empty array of signed
        // integers.
        if (!integers || integers->empty()) return std::unexpected(fault::invalid_member("suit-set-version"));
        manifest.set_version = std::move(*integers);
    }

    auto sequence_number = usize_member(document, "sequence-number");
    if (!sequence_number) return std::unexpected(std::move(sequence_number.error()));
    manifest.sequence_number = *sequence_number;

    const auto* common = document.find("suit-common");
    if (common == nullptr) return std::unexpected(fault::no_member("suit-common"));

    const auto* components = common->find("suit-components");
    if (components == nullptr) return std::unexpected(fault::no_member("suit-components"));
    if (!components->is_array()) return std::unexpected(fault::invalid_member("suit-components"));
    manifest.common.components.reserve(components->as_array().size());
    // Each component identifier is an array of hex strings; any malformed component reports the
    // whole member as invalid.
    for (const auto& component : components->as_array()) {
        if (!component.is_array()) return std::unexpected(fault::invalid_member("suit-components"));
        ComponentIdentifier identifier;
        identifier.reserve(component.as_array().size());
        for (const auto& part : component.as_array()) {
            auto bytes = hex_member(part);
            if (!bytes) return std::unexpected(fault::invalid_member("suit-components"));
            identifier.push_back(std::move(*bytes));
        }
        manifest.common.components.push_back(std::move(identifier));
    }

    // `absent` is a default-constructed tree value, passed to command_sequence when the shared
    // sequence is missing and has_shared_sequence is still set, so the array check there decides
    // the outcome, located at suit-shared-sequence.
    const J absent;
    const auto* shared = common->find("suit-shared-sequence");
    // For an extended description without the member, the flag is cleared and an empty array is
    // read, giving an empty shared sequence.
    if (shared == nullptr && extended) manifest.common.has_shared_sequence = false;
    const J no_commands = empty_array<J>();
    auto shared_sequence = command_sequence(
        shared != nullptr ? *shared : (manifest.common.has_shared_sequence ? absent : no_commands), extended);
    if (!shared_sequence) {
        return std::unexpected(in_location(std::move(shared_sequence.error()), shared_sequence_location));
    }
    manifest.common.shared_sequence = std::move(*shared_sequence);

    if (const auto* sequences = document.find("sequence")) {
        // Named sequences are optional, but the member, when present, must be an object mapping
        // sequence names to command arrays.
        if (!sequences->is_object()) return std::unexpected(fault::invalid_command_sequence());
        manifest.sequences.reserve(sequences->as_object().size());
        // Sequences keep the object's member order, each checked against the sequence table as it
        // is reached.
        for (const auto& [name, value] : sequences->as_object()) {
            auto sequence = suit_command_sequence(name, value, extended);
            if (!sequence) return std::unexpected(std::move(sequence.error()));
            manifest.sequences.push_back(std::move(*sequence));
        }
    }
    if (extended) {
        // Runs only after the base members succeed, so its faults appear only for documents that
        // pass every earlier check.
        if (auto fault = extended_members(document, *common, manifest)) return std::unexpected(std::move(*fault));
    }
    return manifest;
}

}  // namespace

// The exported entry points instantiate the readers for json::Value, for callers that build or
// change trees themselves.
std::expected<SuitParameter, Error> parse_suit_parameters(std::string_view name, const json::Value& value,
                                                         bool extended) {
    return suit_parameters(name, value, extended);
}

std::expected<CommandList, Error> parse_command_sequence(const json::Value& value, bool extended) {
    return command_sequence(value, extended);
}

std::expected<SuitCommandSequence, Error> parse_suit_command_sequence(std::string_view name,
                                                                      const json::Value& value, bool extended) {
    return suit_command_sequence(name, value, extended);
}

std::expected<SuitManifest, Error> parse(std::string_view source) {
    // Text is read into the compact tree and interpreted as a non-extended description; a JSON
    // reading fault is wrapped into an Error.
    auto read = json::read_document(source);
    if (!read) return std::unexpected(Error(std::move(read.error())));
    return manifest_of(read->root(), false);
}

std::expected<SuitManifest, Error> parse_document(const json::Value& document, bool extended) {
    return manifest_of(document, extended);
}

// The same reader template over the compact tree, with the extended flag chosen by the caller.
std::expected<SuitManifest, Error> parse_document(const json::Node& document, bool extended) {
    return manifest_of(document, extended);
}

}  // namespace mervel
