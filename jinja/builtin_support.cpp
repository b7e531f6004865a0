// Python-style ordering, sorting, key functions, argument conversion and bound methods shared by
// the built-in filters, tests, globals and methods.
#include "jinja/builtin_support.hpp"

#include <algorithm>
#include <string>

#include "jinja/text.hpp"

namespace mervel::jinja::detail {

// Strict undefineds fail first with their own message. Two lists, or two tuples, compare element
// by element and recurse for nested lists: [1, 2] < [1, 3] reaches less(2, 3) and gives true, and
// [1] < [1, 2] runs out of pairs and gives true because the sizes are 1 and 2. A list against a
// tuple goes on to compare().
std::expected<bool, RenderFault> less(const Value& a, const Value& b) {
    JINJA_CHECK(a.require_defined());
    JINJA_CHECK(b.require_defined());
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        // Lexicographic: the first unequal pair decides, so its types name a failure.
        const List& x = a.as_list();
        const List& y = b.as_list();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (!equals(x[i], y[i])) return less(x[i], y[i]);
        }
        return x.size() < y.size();
    }
    // An empty result means the two kinds have no order and gives the Python-style failure; an
    // unordered result gives false, not a failure.
    const auto order = compare(a, b);
    if (!order) {
        return fault("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
    }
    return *order == std::partial_ordering::less;
}

namespace {

// Sorts positions into `items` rather than the items themselves, and reads keys through a
// reference, so `keys` must outlive the sort. The first failing comparison is stored in `error`,
// and after that no further comparisons are made.
struct MergeSort {
    const List& keys;
    bool reverse;
    std::optional<RenderFault> error;

    // Whether the element at `right` must come before the one at `left` (`left` comes first in
    // the input, so equal keys keep their order).
    bool before(std::size_t right, std::size_t left) {
        if (error) return false;
        // With `reverse` the arguments are swapped rather than the result negated, so equal keys
        // still answer false and keep their input order. Reversing the sorted list afterwards
        // would swap them instead.
        auto result = reverse ? less(keys[left], keys[right]) : less(keys[right], keys[left]);
        if (!result) {
            error = result.error();
            return false;
        }
        return *result;
    }

    // Top-down merge sort of the half-open range [begin, end); `scratch` must be as long as
    // `order`, and only its [begin, end) part is written.
    void sort(std::vector<std::size_t>& order, std::vector<std::size_t>& scratch, std::size_t begin, std::size_t end) {
        if (end - begin < 2 || error) return;
        const std::size_t middle = begin + (end - begin) / 2;
        sort(order, scratch, begin, middle);
        sort(order, scratch, middle, end);
        std::size_t i = begin;
        std::size_t j = middle;
        std::size_t k = begin;
        while (i < middle && j < end) scratch[k++] = before(order[j], order[i]) ? order[j++] : order[i++];
        while (i < middle) scratch[k++] = order[i++];
        while (j < end) scratch[k++] = order[j++];
        // The merged run is copied back so that the caller's next merge reads it from `order`.
        std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(begin), scratch.begin() + static_cast<std::ptrdiff_t>(end),
                  order.begin() + static_cast<std::ptrdiff_t>(begin));
    }
};

}  // namespace

// `keys` is indexed by item position, so it must hold at least as many entries as `items`.
// Example: items [a, b, c] with keys [3, 1, 2] give the order [1, 2, 0] and the result [b, c, a].
std::expected<List, RenderFault> sorted(const List& items, const List& keys, bool reverse) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::size_t> scratch(items.size());
    MergeSort merge{keys, reverse, std::nullopt};
    merge.sort(order, scratch, 0, order.size());
    // A failed comparison returns only the error; no partly sorted list is built.
    if (merge.error) return std::unexpected(*merge.error);
    List out;
    out.reserve(items.size());
    for (std::size_t index : order) out.push_back(items[index]);
    return out;
}

// Values that are not strings come back unchanged. A markup string is always rebuilt through
// to_lower and comes back as a plain string.
Value fold_case(const Value& value) {
    if (!value.is_string()) return value;
    const std::string& s = value.as_string();
    // ASCII text without capitals lower-cases to itself: the same (plain) string, nothing made.
    if (!value.is_markup() &&
        std::none_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; })) {
        return value;
    }
    return Value(text::to_lower(s));
}

// An integer attribute becomes a single item key. A string is split on every ".", and empty parts
// such as the middle of "a..b" stay empty string keys.
std::expected<AttributeGetter, RenderFault> AttributeGetter::make(const Value& attribute) {
    AttributeGetter getter;
    if (attribute.is_int()) {
        getter.parts_.push_back(attribute);
        return getter;
    }
    if (!attribute.is_string()) {
        return fault("attribute must be a string or an integer, not '" + attribute.type_name() + "'");
    }
    // "a.b.0": one item lookup per part, all-digit parts as integers (looked up once here rather
    // than parsed again for every item).
    for (const auto& part : text::split(attribute.as_string(), ".", -1)) {
        // At most 18 digits always fit, so stoull cannot overflow; a 19-digit part stays a string
        // key. Leading zeros are dropped: "007" becomes the integer 7.
        const bool digits = !part.empty() && part.size() < 19 &&
                            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) getter.parts_.emplace_back(static_cast<std::uint64_t>(std::stoull(part)));
        else getter.parts_.emplace_back(part);
    }
    return getter;
}

// Without a fallback, a missing part's undefined is passed to get_item for the next part. With
// "a.0" and fallback "xy" on an item without "a", the first step gives "xy" and the second gives
// "x".
std::expected<Value, RenderFault> AttributeGetter::get(Context& context, const Value& item,
                                                       const std::optional<Value>& fallback) const {
    // As Jinja2's attribute getter: a missing part becomes the fallback at once, and the rest of
    // the path is looked up in the fallback.
    Value value = item;
    for (const auto& part : parts_) {
        JINJA_TRY(next, context.get_item(value, part));
        value = std::move(next);
        if (fallback && value.is_undefined()) value = *fallback;
    }
    return value;
}

// An attribute of None counts as no attribute, and the key is then the item itself. With `multi`,
// a string such as "a.b,c" gives two getters; a non-string attribute gives one getter even with
// `multi`.
std::expected<KeyFunction, RenderFault> KeyFunction::make(const std::optional<Value>& attribute, bool case_sensitive,
                                                          bool multi) {
    KeyFunction key;
    key.case_sensitive_ = case_sensitive;
    key.multi_ = multi;
    if (attribute && !attribute->is_none()) {
        if (multi && attribute->is_string()) {
            for (const auto& part : text::split(attribute->as_string(), ",", -1)) {
                JINJA_TRY(getter, AttributeGetter::make(Value(part)));
                key.getters_.push_back(std::move(getter));
            }
        } else {
            JINJA_TRY(getter, AttributeGetter::make(*attribute));
            key.getters_.push_back(std::move(getter));
        }
    }
    return key;
}

// Each part is read without a fallback, so a missing attribute's strict undefined fails at
// require_defined. With `multi` even the item alone is wrapped as a one-element list, so that
// every key compares as a list.
std::expected<Value, RenderFault> KeyFunction::operator()(Context& context, const Value& item) const {
    const auto finish = [&](const Value& part) { return case_sensitive_ ? part : fold_case(part); };
    if (getters_.empty()) {
        JINJA_CHECK(item.require_defined());
        return multi_ ? Value(List{finish(item)}) : finish(item);
    }
    List parts;
    for (const auto& getter : getters_) {
        JINJA_TRY(part, getter.get(context, item));
        JINJA_CHECK(part.require_defined());
        parts.push_back(finish(part));
    }
    if (multi_) return Value(std::move(parts));
    // Without `multi`, make() built exactly one getter, so front() is that getter's value.
    return parts.front();
}

// A strict undefined is checked after the int and bool cases, so that it fails with its own
// message rather than the type message.
std::expected<Int128, RenderFault> integer_argument(const Value& value) {
    if (value.is_int()) return value.as_int();
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    JINJA_CHECK(value.require_defined());
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string.
    std::string message(1, '\'');
    message += value.type_name();
    message += "' object cannot be interpreted as an integer";
    return fault(std::move(message));
}

std::expected<std::string, RenderFault> string_argument(const Value& value, std::string_view callee,
                                                         std::string_view name) {
    if (value.is_string()) return value.as_string();
    JINJA_CHECK(value.require_defined());
    return fault(std::string(callee) + ": " + std::string(name) + " must be a string, not '" + value.type_name() + "'");
}

// A bool counts as 0 or 1, so True + True gives the integer 2. A mix of a number and a bool goes
// through doubles. Lists join only with the same kind, so a list plus a tuple fails. The undefined
// checks come after the accepted cases, so an undefined operand reports its own message first.
std::expected<Value, RenderFault> add(const Value& a, const Value& b) {
    const auto integral = [](const Value& v) { return v.is_int() || v.is_bool(); };
    if (integral(a) && integral(b)) {
        const Int128 x = a.is_bool() ? a.as_bool() : a.as_int();
        const Int128 y = b.is_bool() ? b.as_bool() : b.as_int();
        return Value::integer(x + y);
    }
    if ((a.is_number() || a.is_bool()) && (b.is_number() || b.is_bool())) return Value(*a.to_double() + *b.to_double());
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        List joined = a.as_list();
        joined.insert(joined.end(), b.as_list().begin(), b.as_list().end());
        return Value(std::move(joined));
    }
    JINJA_CHECK(a.require_defined());
    JINJA_CHECK(b.require_defined());
    return fault("unsupported operand type(s) for +: '" + a.type_name() + "' and '" + b.type_name() + "'");
}

std::expected<void, RenderFault> require_hashable(const Value& value) {
    JINJA_CHECK(value.require_defined());
    // The tuple check must come before the list check, because a tuple also answers is_list().
    if (value.is_tuple()) {
        for (const auto& item : value.as_list()) JINJA_CHECK(require_hashable(item));
        return {};
    }
    if (value.is_list() || value.is_map()) return fault("unhashable type: '" + value.type_name() + "'");
    return {};
}

// Works byte by byte, so UTF-8 sequences pass through unchanged; the reserve covers the common
// case where nothing is escaped.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::expected<std::shared_ptr<const List>, RenderFault> elements(const Value& value) { return value.iterate(); }

// The kind "method" makes argument errors read "method '<name>'".
std::expected<Value, RenderFault> BuiltinMethod::call(Context& context, Args& args) {
    args.set_callee("method", name_);
    return fn_(context, self_, args);
}

void BuiltinMethod::print_to(std::string& out) const {
    out += "<built-in method " + name_ + " of " + self_.type_name() + " object>";
}

// The owner object is handed to the C++ function on every call, so that function can read and
// change the owner's state.
std::expected<Value, RenderFault> NativeFunction::call(Context& context, Args& args) {
    args.set_callee("method", name_);
    return fn_(context, *owner_, args);
}

void NativeFunction::print_to(std::string& out) const {
    out += "<built-in method " + name_ + " of " + std::string(owner_->type_name()) + " object>";
}

}  // namespace mervel::jinja::detail
