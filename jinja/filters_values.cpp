// The filters on values of any kind: default, attr, items, pprint and tojson.

#include "jinja/filters.hpp"
#include "json/writer.hpp"

namespace mervel::jinja::filters {

namespace {

// Pretty JSON as Python's json.dumps(indent=N, sort_keys=True) lays it out: "," ends lines,
// ": " between a name and its value, empty containers as [] and {}.
void write_pretty(const json::Value& value, const std::string& indent, std::size_t level, std::string& out) {
    const auto newline = [&](std::size_t depth) {
        out += '\n';
        for (std::size_t i = 0; i < depth; ++i) out += indent;
    };
    if (value.is_array() && !value.as_array().empty()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.as_array()) {
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            write_pretty(item, indent, level + 1, out);
        }
        newline(level);
        out += ']';
    } else if (value.is_object() && !value.as_object().empty()) {
        out += '{';
        bool first = true;
        // Keys are written in the order the object yields them, each as a JSON string followed by
        // ": " and then its value laid out one level deeper.
        for (const auto& [key, item] : value.as_object()) {
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            json::write_string(key, out);
            out += ": ";
            write_pretty(item, indent, level + 1, out);
        }
        newline(level);
        out += '}';
    } else {
        json::write_compact(value, out);
    }
}

}  // namespace

// Returns the fallback for an undefined input. When the boolean argument is true, it also returns
// the fallback for any defined input that converts to false, such as "" or 0.
Result f_default(Context&, const Value& input, Args& args) {
    static const Value empty("");  // made once: a default costs no allocation per call
    const Value fallback = args.get(0, "default_value", empty);
    const Value boolean_arg = args.get(1, "boolean", Value(false));
    // The arguments are checked before the first early return, so a bad call fails whatever the
    // input is.
    JINJA_CHECK(args.finish());
    if (input.is_undefined()) return fallback;
    // The boolean argument is converted only for defined inputs, and a failure to convert it is
    // passed on as the result.
    JINJA_TRY(boolean, truth(boolean_arg));
    if (boolean) {
        JINJA_TRY(truthy, input.to_bool());
        if (!truthy) return fallback;
    }
    return input;
}

Result f_attr(Context& context, const Value& input, Args& args) {
    JINJA_TRY(name_arg, args.require(0, "name"));
    JINJA_CHECK(args.finish());
    JINJA_TRY(name, name_arg.to_string());
    // A Python attribute, not an item: a map's members are not attributes, its methods are.
    if (input.is_map() || input.is_string()) {
        if (const MethodFn method = find_method(input.kind(), name)) {
            // The method value holds the input and the name, so it can be called later with the
            // input as its receiver.
            return Value(std::make_shared<detail::BuiltinMethod>(method, input, name));
        }
        return Value::undefined("'" + input.type_name() + " object' has no attribute '" + name + "'");
    }
    // All other kinds go through the context's attribute lookup.
    return context.get_attribute(input, name);
}

Result f_items(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    // An undefined input gives an empty list, so a loop over the items of a missing map renders
    // nothing.
    if (input.is_undefined()) return Value(List());
    if (!input.is_map()) return fault("Can only get item pairs from a mapping.");
    List out;
    out.reserve(input.as_map().size());
    // Each entry becomes a pair of the key and its value, in the map's iteration order. The
    // reserve call sizes the list once for all entries.
    for (const auto& [key, value] : input.as_map()) out.push_back(pair(Value(key), value));
    return Value(std::move(out));
}

Result f_pprint(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    // pprint returns the input's string form unchanged, with no pretty layout.
    JINJA_TRY(s, input.to_string());
    return Value(std::move(s));
}

Result f_tojson(Context& context, const Value& input, Args& args) {
    const Value indent_arg = args.get(0, "indent", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(document, input.to_json());
    std::string out;
    // With no indent argument the default Value() is none, which selects the single-line compact
    // form.
    if (indent_arg.is_none()) {
        json::write_compact(document, out);
        return Value::markup(std::move(out));
    }
    std::string indent;
    // A string indent is used as given. Any other value must be a count, and a count of zero or
    // less leaves the indent empty, so lines still break but carry no spaces.
    if (indent_arg.is_string()) {
        indent = indent_arg.as_string();
    } else {
        JINJA_TRY(n, count_argument(indent_arg));
        if (n > 0) {
            // The size check runs before n spaces are allocated, so a huge count fails through the
            // context instead of allocating.
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(n)));
            indent.assign(static_cast<std::size_t>(n), ' ');
        }
    }
    write_pretty(document, indent, 0, out);
    return Value::markup(std::move(out));
}

}  // namespace mervel::jinja::filters
