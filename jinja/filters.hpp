// The built-in filters, with Jinja2 3.1 semantics, as the registry (jinja/filters.cpp) lists them,
// and the small conversions their files share. Each filter takes the input value and its arguments
// (read with Args, see jinja/builtins.hpp) and returns the result or a fault.
#pragma once

#include <expected>
#include <string>

#include "jinja/builtin_support.hpp"
#include "jinja/builtins.hpp"

namespace mervel::jinja::filters {

using detail::integer_argument;
using detail::keep_markup;
using Result = std::expected<Value, RenderFault>;

// Python truthiness of an argument.
std::expected<bool, RenderFault> truth(const Value& value);

// A whole-number argument (int or bool), clamped to +-2^62 so that size arithmetic cannot overflow.
std::expected<long long, RenderFault> count_argument(const Value& value);

// The tuple (a, b).
Value pair(Value a, Value b);

// Every filter shares this signature; the registry in jinja/filters.cpp maps template names to
// these functions, and a name may map to the same function more than once.
Result f_abs(Context& context, const Value& input, Args& args);
Result f_attr(Context& context, const Value& input, Args& args);
Result f_batch(Context& context, const Value& input, Args& args);
Result f_capitalize(Context& context, const Value& input, Args& args);
Result f_center(Context& context, const Value& input, Args& args);
// Registered under both "d" and "default", and one of only two functions whose rows accept an
// undefined input.
Result f_default(Context& context, const Value& input, Args& args);
Result f_dictsort(Context& context, const Value& input, Args& args);
// Registered under both "e" and "escape"; forceescape is a separate function.
Result f_escape(Context& context, const Value& input, Args& args);
Result f_first(Context& context, const Value& input, Args& args);
Result f_float(Context& context, const Value& input, Args& args);
Result f_forceescape(Context& context, const Value& input, Args& args);
// Builds its text through w_format into a fresh string and hands that text, with the input, to
// keep_markup.
Result f_format(Context& context, const Value& input, Args& args);
Result f_groupby(Context& context, const Value& input, Args& args);
Result f_indent(Context& context, const Value& input, Args& args);
Result f_int(Context& context, const Value& input, Args& args);
// The other function whose registry row accepts an undefined input.
Result f_items(Context& context, const Value& input, Args& args);
Result f_join(Context& context, const Value& input, Args& args);
Result f_last(Context& context, const Value& input, Args& args);
// Serves both the "count" and the "length" names.
Result f_length(Context& context, const Value& input, Args& args);
Result f_list(Context& context, const Value& input, Args& args);
// Has a printing form, w_lower, in its registry row.
Result f_lower(Context& context, const Value& input, Args& args);
Result f_map(Context& context, const Value& input, Args& args);
Result f_max(Context& context, const Value& input, Args& args);
Result f_min(Context& context, const Value& input, Args& args);
Result f_pprint(Context& context, const Value& input, Args& args);
Result f_reject(Context& context, const Value& input, Args& args);
Result f_rejectattr(Context& context, const Value& input, Args& args);
Result f_replace(Context& context, const Value& input, Args& args);
Result f_reverse(Context& context, const Value& input, Args& args);
Result f_round(Context& context, const Value& input, Args& args);
Result f_safe(Context& context, const Value& input, Args& args);
Result f_select(Context& context, const Value& input, Args& args);
Result f_selectattr(Context& context, const Value& input, Args& args);
Result f_slice(Context& context, const Value& input, Args& args);
Result f_sort(Context& context, const Value& input, Args& args);
Result f_string(Context& context, const Value& input, Args& args);
Result f_striptags(Context& context, const Value& input, Args& args);
Result f_sum(Context& context, const Value& input, Args& args);
// Has a printing form, w_title, in its registry row.
Result f_title(Context& context, const Value& input, Args& args);
Result f_tojson(Context& context, const Value& input, Args& args);
Result f_trim(Context& context, const Value& input, Args& args);
// Has a printing form, w_truncate, in its registry row.
Result f_truncate(Context& context, const Value& input, Args& args);
Result f_unique(Context& context, const Value& input, Args& args);
// Has a printing form, w_upper, in its registry row.
Result f_upper(Context& context, const Value& input, Args& args);
Result f_urlencode(Context& context, const Value& input, Args& args);
Result f_wordcount(Context& context, const Value& input, Args& args);
Result f_wordwrap(Context& context, const Value& input, Args& args);
Result f_xmlattr(Context& context, const Value& input, Args& args);

// The printing forms (see WriteFn) of filters whose result is a string.
using Written = std::expected<void, RenderFault>;
// Appends the formatted text to the end of `out` rather than returning a new value; on a fault,
// `out` may already hold part of the output.
Written w_format(Context& context, const Value& input, Args& args, std::string& out);
// Each w_ function here is the third field of the matching registry row, next to its f_
// counterpart; join uses w_join.
Written w_join(Context& context, const Value& input, Args& args, std::string& out);
Written w_lower(Context& context, const Value& input, Args& args, std::string& out);
Written w_title(Context& context, const Value& input, Args& args, std::string& out);
Written w_truncate(Context& context, const Value& input, Args& args, std::string& out);
Written w_upper(Context& context, const Value& input, Args& args, std::string& out);

}  // namespace mervel::jinja::filters
