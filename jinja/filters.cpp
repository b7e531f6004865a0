// The registry of the built-in filters (their name, function and whether they take an undefined
// input), and the small conversions the filter files share. The filters themselves live by job in
// filters_text.cpp, filters_wrap.cpp, filters_format.cpp, filters_numbers.cpp,
// filters_sequences.cpp and filters_values.cpp.
#include <algorithm>
#include <array>

#include "jinja/filters.hpp"

namespace mervel::jinja {

namespace filters {

// Python truthiness comes straight from Value::to_bool, so any fault that conversion reports is
// passed on to the filter that asked.
std::expected<bool, RenderFault> truth(const Value& value) { return value.to_bool(); }

// Reads a whole number through detail::integer_argument as an Int128, then clamps it into long
// long range so that width, count and size arithmetic in callers stays in range.
std::expected<long long, RenderFault> count_argument(const Value& value) {
    JINJA_TRY(number, detail::integer_argument(value));
    // Values past 2^62 in either direction are pinned to the bound: 2^70 becomes 2^62 and -2^70
    // becomes -2^62, while 2^62 itself passes through the final cast unchanged.
    if (number > static_cast<Int128>(1) << 62) return static_cast<long long>(1) << 62;
    if (number < -(static_cast<Int128>(1) << 62)) return -(static_cast<long long>(1) << 62);
    return static_cast<long long>(number);
}

// Filters that produce key/value or grouped pairs build them here as a two-element tuple, moving
// both values in.
Value pair(Value a, Value b) { return Value::tuple(List{std::move(a), std::move(b)}); }

}  // namespace filters

namespace {

// One registry row: the name a template uses and the Filter record holding the function, the
// undefined-input flag and, for some rows, a printing form.
struct NamedFilter {
    std::string_view name;
    Filter filter;
};

// Must stay sorted by name, since find_filter binary-searches it. Aliases share one function:
// "d"/"default", "e"/"escape", "count"/"length". Only "d", "default" and "items" set the
// undefined-input flag. Six rows add a w_ printing form.
constexpr std::array table = {
    NamedFilter{"abs", {filters::f_abs, false}},
    NamedFilter{"attr", {filters::f_attr, false}},
    NamedFilter{"batch", {filters::f_batch, false}},
    NamedFilter{"capitalize", {filters::f_capitalize, false}},
    NamedFilter{"center", {filters::f_center, false}},
    NamedFilter{"count", {filters::f_length, false}},
    NamedFilter{"d", {filters::f_default, true}},
    NamedFilter{"default", {filters::f_default, true}},
    NamedFilter{"dictsort", {filters::f_dictsort, false}},
    NamedFilter{"e", {filters::f_escape, false}},
    NamedFilter{"escape", {filters::f_escape, false}},
    NamedFilter{"first", {filters::f_first, false}},
    NamedFilter{"float", {filters::f_float, false}},
    NamedFilter{"forceescape", {filters::f_forceescape, false}},
    NamedFilter{"format", {filters::f_format, false, filters::w_format}},
    NamedFilter{"groupby", {filters::f_groupby, false}},
    NamedFilter{"indent", {filters::f_indent, false}},
    NamedFilter{"int", {filters::f_int, false}},
    NamedFilter{"items", {filters::f_items, true}},
    NamedFilter{"join", {filters::f_join, false, filters::w_join}},
    NamedFilter{"last", {filters::f_last, false}},
    NamedFilter{"length", {filters::f_length, false}},
    NamedFilter{"list", {filters::f_list, false}},
    NamedFilter{"lower", {filters::f_lower, false, filters::w_lower}},
    NamedFilter{"map", {filters::f_map, false}},
    NamedFilter{"max", {filters::f_max, false}},
    NamedFilter{"min", {filters::f_min, false}},
    NamedFilter{"pprint", {filters::f_pprint, false}},
    NamedFilter{"reject", {filters::f_reject, false}},
    NamedFilter{"rejectattr", {filters::f_rejectattr, false}},
    NamedFilter{"replace", {filters::f_replace, false}},
    NamedFilter{"reverse", {filters::f_reverse, false}},
    NamedFilter{"round", {filters::f_round, false}},
    NamedFilter{"safe", {filters::f_safe, false}},
    NamedFilter{"select", {filters::f_select, false}},
    NamedFilter{"selectattr", {filters::f_selectattr, false}},
    NamedFilter{"slice", {filters::f_slice, false}},
    NamedFilter{"sort", {filters::f_sort, false}},
    NamedFilter{"string", {filters::f_string, false}},
    NamedFilter{"striptags", {filters::f_striptags, false}},
    NamedFilter{"sum", {filters::f_sum, false}},
    NamedFilter{"title", {filters::f_title, false, filters::w_title}},
    NamedFilter{"tojson", {filters::f_tojson, false}},
    NamedFilter{"trim", {filters::f_trim, false}},
    NamedFilter{"truncate", {filters::f_truncate, false, filters::w_truncate}},
    NamedFilter{"unique", {filters::f_unique, false}},
    NamedFilter{"upper", {filters::f_upper, false, filters::w_upper}},
    NamedFilter{"urlencode", {filters::f_urlencode, false}},
    NamedFilter{"wordcount", {filters::f_wordcount, false}},
    NamedFilter{"wordwrap", {filters::f_wordwrap, false}},
    NamedFilter{"xmlattr", {filters::f_xmlattr, false}},
};

}  // namespace

// Checks the name order at compile time, so an entry added out of order fails the build instead of
// silently breaking lookups.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const NamedFilter& a, const NamedFilter& b) { return a.name < b.name; }));

// Binary search over the sorted table with a comparator that compares an entry's name to the bare
// key, so no NamedFilter is built for the lookup.
const Filter* find_filter(std::string_view name) {
    const auto found = std::lower_bound(table.begin(), table.end(), name,
                                        [](const NamedFilter& entry, std::string_view key) { return entry.name < key; });
    // lower_bound gives the first name not below the key, which may be a different name: looking
    // up "ab" lands on "abs", and this check turns that into nullptr. The returned pointer refers
    // into the static table and stays valid for the whole program.
    if (found == table.end() || found->name != name) return nullptr;
    return &found->filter;
}

}  // namespace mervel::jinja
