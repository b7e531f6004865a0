// The methods that templates call on maps (items, keys, values, get) and strings (lower, upper,
// strip, lstrip, rstrip, split, startswith, endswith, replace, title, capitalize), with Python's
// semantics. A map member of the same name wins over a method; the evaluator decides that.
#include <algorithm>
#include <array>

#include "jinja/builtin_support.hpp"
#include "jinja/builtins.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja {
namespace {

using Result = std::expected<Value, RenderFault>;

// ---- maps -------------------------------------------------------------------------------------

Result m_items(Context&, const Value& self, Args& args) {
    // The method takes no arguments, and args.finish() is checked before any work.
    JINJA_CHECK(args.finish());
    List out;
    out.reserve(self.as_map().size());
    // Each entry becomes a 2-tuple of key and value, in the map's iteration order.
    for (const auto& [key, value] : self.as_map()) out.push_back(Value::tuple(List{Value(key), value}));
    return Value(std::move(out));
}

Result m_keys(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    List out;
    out.reserve(self.as_map().size());
    for (const auto& entry : self.as_map()) out.emplace_back(entry.first);
    return Value(std::move(out));
}

Result m_values(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    List out;
    out.reserve(self.as_map().size());
    for (const auto& entry : self.as_map()) out.push_back(entry.second);
    return Value(std::move(out));
}

Result m_get(Context&, const Value& self, Args& args) {
    JINJA_TRY(key, args.require(0, "key"));
    // The default is None when no fallback is given.
    const Value fallback = args.get(1, "default", Value());
    JINJA_CHECK(args.finish());
    JINJA_CHECK(key.require_defined());
    JINJA_CHECK(detail::require_hashable(key));
    // Only string keys are searched. Any other hashable key, such as an integer, yields the
    // fallback, so {'a': 1}.get(1, 5) gives 5.
    if (!key.is_string()) return fallback;
    const Value* found = self.as_map().find(key.as_string());
    return found ? *found : fallback;
}

// ---- strings ----------------------------------------------------------------------------------

// The methods of markup return markup, as Python's Markup methods do.
Result m_lower(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    return detail::keep_markup(self, text::to_lower(self.as_string()));
}

Result m_upper(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    return detail::keep_markup(self, text::to_upper(self.as_string()));
}

Result m_title(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    return detail::keep_markup(self, text::title_words(self.as_string()));
}

Result m_capitalize(Context&, const Value& self, Args& args) {
    JINJA_CHECK(args.finish());
    return detail::keep_markup(self, text::capitalize(self.as_string()));
}

// With chars None, set stays empty, which selects whitespace stripping. left and right choose the
// sides, and name appears only in the type error.
Result strip_method(const Value& self, Args& args, std::string_view name, bool left, bool right) {
    const Value chars = args.get(0, "chars", Value());
    JINJA_CHECK(args.finish());
    std::optional<std::string> set;
    if (!chars.is_none()) {
        if (!chars.is_string()) return fault(std::string(name) + " arg must be None or str");
        set = chars.as_string();
    }
    return detail::keep_markup(self, text::strip(self.as_string(), set, left, right));
}

Result m_strip(Context&, const Value& self, Args& args) { return strip_method(self, args, "strip", true, true); }
Result m_lstrip(Context&, const Value& self, Args& args) { return strip_method(self, args, "lstrip", true, false); }
Result m_rstrip(Context&, const Value& self, Args& args) { return strip_method(self, args, "rstrip", false, true); }

Result m_split(Context&, const Value& self, Args& args) {
    const Value separator = args.get(0, "sep", Value());
    const Value max_split_arg = args.get(1, "maxsplit", Value(-1));
    JINJA_CHECK(args.finish());
    JINJA_TRY(max_split, detail::integer_argument(max_split_arg));
    // A negative maxsplit means no limit. Larger values are clamped to 2^62 so they fit in a long
    // long.
    const long long limit = max_split < 0 ? -1 : static_cast<long long>(std::min<Int128>(max_split, Int128{1} << 62));
    std::vector<std::string> parts;
    if (separator.is_none()) {
        parts = text::split_whitespace(self.as_string(), limit);
    } else {
        if (!separator.is_string()) return fault("must be str or None, not " + separator.type_name());
        // An empty separator is refused, as in Python.
        if (separator.as_string().empty()) return fault("empty separator");
        parts = text::split(self.as_string(), separator.as_string(), limit);
    }
    List out;
    out.reserve(parts.size());
    // Each piece is markup exactly when the receiver is.
    for (auto& part : parts) out.push_back(detail::keep_markup(self, std::move(part)));
    return Value(std::move(out));
}

// startswith/endswith: a string or a tuple of strings.
Result affix_method(const Value& self, Args& args, std::string_view name, bool at_start) {
    JINJA_TRY(affix, args.require(0, "prefix"));
    JINJA_CHECK(args.finish());
    const std::string& s = self.as_string();
    // The size test comes first so that compare never reads out of range. An empty candidate
    // always matches.
    const auto matches = [&](const std::string& candidate) {
        if (candidate.size() > s.size()) return false;
        return at_start ? s.compare(0, candidate.size(), candidate) == 0
                        : s.compare(s.size() - candidate.size(), candidate.size(), candidate) == 0;
    };
    if (affix.is_string()) return Value(matches(affix.as_string()));
    if (affix.is_tuple()) {
        // The first match returns at once, so elements after it are not type-checked.
        for (const auto& candidate : affix.as_list()) {
            if (!candidate.is_string()) {
                return fault("tuple for " + std::string(name) + " must only contain str, not " + candidate.type_name());
            }
            if (matches(candidate.as_string())) return Value(true);
        }
        return Value(false);
    }
    // An undefined argument is reported through require_defined before the type error.
    JINJA_CHECK(affix.require_defined());
    return fault(std::string(name) + " first arg must be str or a tuple of str, not " + affix.type_name());
}

Result m_startswith(Context&, const Value& self, Args& args) { return affix_method(self, args, "startswith", true); }
Result m_endswith(Context&, const Value& self, Args& args) { return affix_method(self, args, "endswith", false); }

Result m_replace(Context& context, const Value& self, Args& args) {
    JINJA_TRY(old_arg, args.require(0, "old"));
    JINJA_TRY(new_arg, args.require(1, "new"));
    const Value count_arg = args.get(2, "count", Value(-1));
    JINJA_CHECK(args.finish());
    JINJA_TRY(old_text, detail::string_argument(old_arg, "replace()", "old"));
    JINJA_TRY(new_text, detail::string_argument(new_arg, "replace()", "new"));
    JINJA_TRY(count, detail::integer_argument(count_arg));
    const std::string& s = self.as_string();
    // Before replacing, a growing replacement is bounded by the worst case: an empty `old` matches
    // at one more position than text::length(s). For "abc", old "" and new "xy", it checks 3 + 3 *
    // 4 = 15, while the real result "xyaxybxycxy" has 11 bytes.
    if (new_text.size() > old_text.size()) {
        JINJA_CHECK(context.check_size(s.size() + (new_text.size() - old_text.size() + 1) * (text::length(s) + 1)));
    }
    // Same clamping as in split: negative means every occurrence.
    const long long limit = count < 0 ? -1 : static_cast<long long>(std::min<Int128>(count, Int128{1} << 62));
    // Markup escapes the replacement (unless it is markup itself).
    if (self.is_markup()) {
        // Only the replacement is escaped. The searched text old_text is used as given.
        return Value::markup(text::replace(s, old_text, new_arg.is_markup() ? new_text : detail::escape_html(new_text), limit));
    }
    return Value(text::replace(s, old_text, new_text, limit));
}

struct NamedMethod {
    std::string_view name;
    MethodFn fn;
};

// Tables are searched linearly by exact name, so their alphabetical order is not relied on.
constexpr std::array map_methods = {
    NamedMethod{"get", m_get}, NamedMethod{"items", m_items}, NamedMethod{"keys", m_keys}, NamedMethod{"values", m_values},
};

constexpr std::array string_methods = {
    NamedMethod{"capitalize", m_capitalize}, NamedMethod{"endswith", m_endswith},     NamedMethod{"lower", m_lower},
    NamedMethod{"lstrip", m_lstrip},         NamedMethod{"replace", m_replace},       NamedMethod{"rstrip", m_rstrip},
    NamedMethod{"split", m_split},           NamedMethod{"startswith", m_startswith}, NamedMethod{"strip", m_strip},
    NamedMethod{"title", m_title},           NamedMethod{"upper", m_upper},
};

template <std::size_t N>
MethodFn lookup(const std::array<NamedMethod, N>& table, std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) return entry.fn;
    }
    return nullptr;
}

}  // namespace

// Only Map and String receivers have methods. Every other kind, and any unknown name, gives
// nullptr.
MethodFn find_method(Value::Kind receiver, std::string_view name) {
    if (receiver == Value::Kind::Map) return lookup(map_methods, name);
    if (receiver == Value::Kind::String) return lookup(string_methods, name);
    return nullptr;
}

}  // namespace mervel::jinja
