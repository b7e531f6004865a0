// The sequence filters: first, last, length, list, reverse, batch, slice, join, sort, dictsort,
// unique, groupby, map, select, reject, selectattr and rejectattr.
#include <algorithm>
#include <unordered_set>

#include "jinja/filters.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja::filters {

namespace {


// What groupby yields: Jinja2's namedtuple (grouper, list), unpacked by `for key, items in ...` or
// read as `.grouper` and `.list`.
Value group_tuple(Value grouper, Value items) {
    // The grouper goes first and the items second, so `for key, items in ...` unpacks by position;
    // the Group form tags this two-element list as a groupby result.
    return Value(List({std::move(grouper), std::move(items)}, List::Form::Group));
}

// select/reject/selectattr/rejectattr: keep the items whose (attribute) value passes the test
// (or is true without a test), or fails it for the reject forms.
Result select_or_reject(Context& context, const Value& input, Args& args, bool keep_passing, bool by_attribute) {
    // One view over all positional arguments: for the attribute forms the attribute name comes
    // first, then for every form an optional test name, then the test's own arguments.
    const std::span<const Value> positional = args.rest_view(0);
    // Every keyword argument is handed to the test unchanged.
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    std::size_t offset = 0;
    std::optional<detail::AttributeGetter> getter;
    if (by_attribute) {
        // The attribute forms need at least one positional argument for the attribute name.
        if (positional.empty()) return fault("Missing parameter for attribute name");
        JINJA_TRY(made, detail::AttributeGetter::make(positional[0]));
        getter = std::move(made);
        // Shifts the test name to the second positional argument.
        offset = 1;
    }
    // The test is looked up once; each item then goes through what the evaluator does for `is`.
    std::string_view test_name;  // in the arguments, which outlive this call
    // A null test means each subject is judged by its own truth value.
    const Test* test = nullptr;
    if (positional.size() > offset) {
        // A non-string test name goes through string_argument so that its fault is the one
        // reported.
        if (!positional[offset].is_string()) {
            JINJA_CHECK(detail::string_argument(positional[offset], "select", "test name"));
        }
        test_name = positional[offset].as_string();
        test = find_test(test_name);
        // A test that is registered but has no function counts as missing.
        if (!test || !test->fn) return fault("No test named '" + std::string(test_name) + "'.");
    }
    // The test's arguments follow the test name; std::min keeps the start in range when no test
    // name was given. For selectattr("a", "eq", 3): offset 1, size 3, start min(3, 2) = 2, so
    // test_args is {3}; for selectattr("a") alone the start is min(1, 2) = 1 and test_args is
    // empty.
    const std::vector<Value> test_args(positional.begin() + static_cast<std::ptrdiff_t>(std::min(positional.size(), offset + 1)),
                                       positional.end());
    List out;
    out.reserve(items->size());  // one block, not one per doubling
    // When the test takes no extra arguments, each call gets an empty Args instead of copies of
    // the argument lists.
    const bool no_test_args = test_args.empty() && named.empty();
    for (const auto& item : *items) {
        Value got_value;
        const Value* subject_at = &item;
        // With an attribute, the test sees the attribute's value, but the whole item is what gets
        // kept.
        if (getter) {
            JINJA_TRY(got, getter->get(context, item));
            got_value = std::move(got);
            subject_at = &got_value;
        }
        const Value& subject = *subject_at;
        bool passed = false;
        if (test) {
            // A strict undefined subject is a fault unless the test declares that it accepts
            // undefined values.
            if (subject.is_strict_undefined() && !test->accepts_undefined) return fault(subject.as_undefined().message);
            // A fresh Args is built for each item from test_args and named; set_callee records it
            // as a call of the test test_name.
            Args call = no_test_args ? Args() : Args(test_args, named);
            call.set_callee("test", test_name);
            JINJA_TRY(result, test->fn(context, subject, call));
            passed = result;
        } else {
            // Without a test the subject's truth value decides; to_bool can fail, and that fault
            // ends the filter.
            JINJA_TRY(result, subject.to_bool());
            passed = result;
        }
        // One comparison serves both directions: select keeps the items that pass (keep_passing
        // true), reject keeps the items that fail.
        if (passed == keep_passing) out.push_back(item);
    }
    return Value(std::move(out));
}

}  // namespace

Result f_first(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    // An empty sequence gives an undefined value carrying this message, not a fault.
    if (items->empty()) return Value::undefined("No first item, sequence was empty.");
    return items->front();
}

Result f_last(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    // An empty sequence gives an undefined value with a message, as first does.
    if (items->empty()) return Value::undefined("No last item, sequence was empty.");
    // Jinja2 reads the last item by index, which keeps markup markup (the first it reads by
    // iterating, which does not).
    return input.is_markup() ? Value::markup(items->back().as_string()) : items->back();
}

Result f_length(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    // An undefined input reports its own fault before the length check.
    JINJA_CHECK(input.require_defined());
    const auto n = input.length();
    // length() gives nothing for values without a size, and Python's TypeError text is reported
    // for them.
    if (!n) return fault("object of type '" + input.type_name() + "' has no len()");
    return Value(static_cast<std::uint64_t>(*n));
}

Result f_list(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    // A tuple is rebuilt as a plain list; any other input is returned as the element list that
    // elements produced.
    if (items->is_tuple()) return Value(List(items->begin(), items->end()));
    return Value(items);
}

Result f_reverse(Context&, const Value& input, Args& args) {
    JINJA_CHECK(args.finish());
    // Strings are reversed by code point rather than by byte, so multi-byte UTF-8 sequences stay
    // intact; keep_markup keeps markup input as markup.
    if (input.is_string()) {
        std::u32string code_points = text::decode(input.as_string());
        std::reverse(code_points.begin(), code_points.end());
        return keep_markup(input, text::encode(code_points));
    }
    auto items = detail::elements(input);
    if (!items) {
        // An undefined input reports its own fault rather than the generic "argument must be
        // iterable".
        JINJA_CHECK(input.require_defined());
        return fault("argument must be iterable");
    }
    return Value(List((*items)->rbegin(), (*items)->rend()));
}

Result f_batch(Context& context, const Value& input, Args& args) {
    JINJA_TRY(linecount_arg, args.require(0, "linecount"));
    const Value fill_with = args.get(1, "fill_with", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(linecount, count_argument(linecount_arg));
    JINJA_TRY(items, detail::elements(input));
    List out;
    List current;
    for (const auto& item : *items) {
        // A full batch is closed only when another item arrives, so no empty batch trails at the
        // end. Five items with linecount 2 give [a, b], [c, d], [e].
        if (static_cast<long long>(current.size()) == linecount) {
            out.emplace_back(std::move(current));
            current = List();
        }
        current.push_back(item);
    }
    if (!current.empty()) {
        // Only the last batch can be short; with fill_with x the example above ends in [e, x].
        if (!fill_with.is_none() && static_cast<long long>(current.size()) < linecount) {
            // The padded size is checked against the context's limit before the resize allocates
            // it.
            JINJA_CHECK(context.check_size(static_cast<std::size_t>(linecount)));
            current.resize(static_cast<std::size_t>(linecount), fill_with);
        }
        out.emplace_back(std::move(current));
    }
    return Value(std::move(out));
}

Result f_slice(Context& context, const Value& input, Args& args) {
    JINJA_TRY(slices_arg, args.require(0, "slices"));
    const Value fill_with = args.get(1, "fill_with", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(slices, count_argument(slices_arg));
    JINJA_TRY(items, detail::elements(input));
    // Zero slices is Python's ZeroDivisionError, with its message.
    if (slices == 0) return fault("integer division or modulo by zero");
    // A negative count gives an empty list without reading further.
    if (slices < 0) return Value(List());
    // The number of slices is checked against the size limit before any slice lists are made.
    JINJA_CHECK(context.check_size(static_cast<std::size_t>(slices)));
    const auto length = static_cast<long long>(items->size());
    // The first `with_extra` slices each take one item more than per_slice. For 7 items in 3
    // slices: per_slice 2, with_extra 1, giving [0, 3), [3, 5), [5, 7).
    const long long per_slice = length / slices;
    const long long with_extra = length % slices;
    long long offset = 0;
    List out;
    for (long long number = 0; number < slices; ++number) {
        const long long start = offset + number * per_slice;
        // offset grows before `end` is computed, so the current slice takes the extra item and
        // every later slice starts one further on.
        if (number < with_extra) ++offset;
        const long long end = offset + (number + 1) * per_slice;
        List part(items->begin() + start, items->begin() + end);
        // Only the shorter slices get fill_with, which brings each of them to the length of the
        // longer ones.
        if (!fill_with.is_none() && number >= with_extra) part.push_back(fill_with);
        out.emplace_back(std::move(part));
    }
    return Value(std::move(out));
}

Written w_join(Context& context, const Value& input, Args& args, std::string& out) {
    static const Value no_separator("");  // made once: a default costs no allocation per call
    const Value separator_arg = args.get(0, "d", no_separator);
    const Value attribute = args.get(1, "attribute", Value());
    JINJA_CHECK(args.finish());
    std::string separator_storage;
    // text_of gives a view of the separator's text, printing it into separator_storage when
    // needed; that storage must outlive `separator`.
    JINJA_TRY(separator, detail::text_of(separator_arg, separator_storage));
    JINJA_TRY(items, detail::elements(input));
    std::optional<detail::AttributeGetter> getter;
    if (!attribute.is_none()) {
        JINJA_TRY(made, detail::AttributeGetter::make(attribute));
        getter = std::move(made);
    }
    // The join appends to `out`, which may already hold text, so the size check below measures
    // only what this join added.
    const std::size_t start = out.size();
    bool first = true;
    for (const auto& item : *items) {
        if (!first) out += separator;
        first = false;
        if (getter) {
            JINJA_TRY(got, getter->get(context, item));
            JINJA_CHECK(got.print_to(out));
        } else if (item.is_string()) {
            out += item.as_string();
        } else {
            JINJA_CHECK(item.print_to(out));
        }
        // The size is checked after each item, so an oversized join stops as soon as it passes the
        // limit rather than after finishing.
        JINJA_CHECK(context.check_size(out.size() - start));
    }
    return {};
}

Result f_join(Context& context, const Value& input, Args& args) {
    std::string out;
    // f_join runs the writer on an empty string and wraps the text as a plain string value.
    JINJA_CHECK(w_join(context, input, args, out));
    return Value(std::move(out));
}

Result f_sort(Context& context, const Value& input, Args& args) {
    const Value reverse_arg = args.get(0, "reverse", Value(false));
    const Value case_sensitive_arg = args.get(1, "case_sensitive", Value(false));
    const Value attribute = args.get(2, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(reverse, truth(reverse_arg));
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(key, detail::KeyFunction::make(attribute, case_sensitive, true));
    List keys;
    keys.reserve(items->size());
    for (const auto& item : *items) {
        // Each key is computed once, before sorting; detail::sorted then orders the items by the
        // parallel list of keys.
        JINJA_TRY(k, key(context, item));
        keys.push_back(std::move(k));
    }
    JINJA_TRY(result, detail::sorted(*items, keys, reverse));
    return Value(std::move(result));
}

Result f_dictsort(Context&, const Value& input, Args& args) {
    const Value case_sensitive_arg = args.get(0, "case_sensitive", Value(false));
    static const Value by_key("key");
    const Value by_arg = args.get(1, "by", by_key);
    const Value reverse_arg = args.get(2, "reverse", Value(false));
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(reverse, truth(reverse_arg));
    std::size_t position = 0;
    // "value" sorts by the second element of each pair; anything other than "key" or "value", a
    // non-string included, is a fault.
    if (by_arg.is_string() && by_arg.as_string() == "value") position = 1;
    else if (!by_arg.is_string() || by_arg.as_string() != "key") return fault("You can only sort by either \"key\" or \"value\"");
    // An undefined input reports its own fault before the missing-items one.
    if (!input.is_map()) {
        JINJA_CHECK(input.require_defined());
        return fault("'" + input.type_name() + "' object has no attribute 'items'");
    }
    List pairs;
    List keys;
    for (const auto& [key, value] : input.as_map()) {
        pairs.push_back(pair(Value(key), value));
        // The key comes from the pair just built, as a Value, not from the raw map key.
        const Value& sort_by = position == 0 ? pairs.back().as_list()[0] : value;
        // Without case sensitivity the sort key is case-folded; the pairs themselves keep their
        // original text.
        keys.push_back(case_sensitive ? sort_by : detail::fold_case(sort_by));
    }
    JINJA_TRY(result, detail::sorted(pairs, keys, reverse));
    return Value(std::move(result));
}

Result f_unique(Context& context, const Value& input, Args& args) {
    const Value case_sensitive_arg = args.get(0, "case_sensitive", Value(false));
    const Value attribute = args.get(1, "attribute", Value());
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(key, detail::KeyFunction::make(attribute, case_sensitive, false));
    // String keys are found in a hash set; other keys are compared one by one with equals against
    // every key seen so far.
    std::unordered_set<std::string> seen_strings;
    List seen_others;
    List out;
    for (const auto& item : *items) {
        JINJA_TRY(k, key(context, item));
        // Keys that require_hashable rejects are a fault, as in Python's set.
        JINJA_CHECK(detail::require_hashable(k));
        bool seen = false;
        if (k.is_string()) {
            seen = !seen_strings.insert(k.as_string()).second;
        } else {
            seen = std::any_of(seen_others.begin(), seen_others.end(), [&](const Value& other) { return equals(other, k); });
            if (!seen) seen_others.push_back(k);
        }
        // The first item with a given key is kept, in input order; with the default case folding,
        // "A" and then "a" keep only "A".
        if (!seen) out.push_back(item);
    }
    return Value(std::move(out));
}

Result f_groupby(Context& context, const Value& input, Args& args) {
    JINJA_TRY(attribute, args.require(0, "attribute"));
    const std::optional<Value> fallback = args.take(1, "default");
    const Value case_sensitive_arg = args.get(2, "case_sensitive", Value(false));
    JINJA_CHECK(args.finish());
    JINJA_TRY(case_sensitive, truth(case_sensitive_arg));
    JINJA_TRY(items, detail::elements(input));
    JINJA_TRY(getter, detail::AttributeGetter::make(attribute));
    // Without a default a missing attribute stays undefined and fails below.
    const std::optional<Value> missing = fallback && !fallback->is_none() ? fallback : std::optional<Value>();
    List keys;
    List real_keys;
    for (const auto& item : *items) {
        JINJA_TRY(k, getter.get(context, item, missing));
        JINJA_CHECK(k.require_defined());
        // real_keys keeps each key as it was, for display; `keys` holds the folded form used for
        // sorting and grouping.
        real_keys.push_back(k);
        keys.push_back(case_sensitive ? k : detail::fold_case(k));
    }
    // Sort (stably) by key, then cut runs of equal keys.
    List indexes;
    for (std::size_t i = 0; i < items->size(); ++i) indexes.emplace_back(static_cast<std::uint64_t>(i));
    // Item indexes are sorted rather than the items themselves, so each run can look up both its
    // folded key and its original key.
    JINJA_TRY(order, detail::sorted(indexes, keys, false));
    List out;
    std::size_t run_start = 0;
    while (run_start < order.size()) {
        const auto first = static_cast<std::size_t>(order[run_start].as_int());
        List members;
        std::size_t run_end = run_start;
        // A run continues while the folded key equals that of the run's first member. With keys b,
        // a, B and no case sensitivity the order is 1, 0, 2, giving groups a: [item 1] and b:
        // [item 0, item 2].
        while (run_end < order.size() && equals(keys[static_cast<std::size_t>(order[run_end].as_int())], keys[first])) {
            members.push_back((*items)[static_cast<std::size_t>(order[run_end].as_int())]);
            ++run_end;
        }
        // The grouper is the unfolded key of the run's first member, "b" in the example above.
        out.push_back(group_tuple(real_keys[first], Value(std::move(members))));
        run_start = run_end;
    }
    return Value(std::move(out));
}

// map(filter_name, *args, **kwargs) or map(attribute=..., default=...).
Result f_map(Context& context, const Value& input, Args& args) {
    std::vector<Value> positional = args.rest(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    JINJA_TRY(items, detail::elements(input));
    List out;
    out.reserve(items->size());
    const auto attribute = std::find_if(named.begin(), named.end(), [](const auto& e) { return e.first == "attribute"; });
    // Attribute mode applies only when no positional argument is given; with a filter name, an
    // `attribute` keyword is passed to that filter like any other keyword.
    if (positional.empty() && attribute != named.end()) {
        std::optional<Value> fallback;
        for (const auto& [name, value] : named) {
            if (name == "default") {
                if (!value.is_none()) fallback = value;
            }
            else if (name != "attribute") return fault("Unexpected keyword argument '" + name + "'");
        }
        JINJA_TRY(getter, detail::AttributeGetter::make(attribute->second));
        // Jinja gives a missing attribute the default None only when `default` is passed.
        for (const auto& item : *items) {
            JINJA_TRY(value, getter.get(context, item, fallback));
            out.push_back(std::move(value));
        }
        return Value(std::move(out));
    }
    if (positional.empty()) return fault("map requires a filter argument");
    // The first positional argument names the filter; the rest, along with every keyword, go to it
    // for each item.
    JINJA_TRY(name, detail::string_argument(positional[0], "filter 'map'", "filter name"));
    const std::vector<Value> filter_args(positional.begin() + 1, positional.end());
    for (const auto& item : *items) {
        // A new Args is built for each item from filter_args and named.
        Args call(filter_args, named);
        JINJA_TRY(value, context.call_filter(name, item, call));
        out.push_back(std::move(value));
    }
    return Value(std::move(out));
}

// The four forms differ only in two flags: which outcome is kept, and whether an attribute name
// comes first.
Result f_select(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, true, false); }
Result f_reject(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, false, false); }
Result f_selectattr(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, true, true); }
Result f_rejectattr(Context& c, const Value& v, Args& a) { return select_or_reject(c, v, a, false, true); }

}  // namespace mervel::jinja::filters
