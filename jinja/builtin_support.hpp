// Shared pieces of the built-in filters, tests, globals and methods: Python-style sorting and
// ordering, attribute getters for `attribute=` parameters, argument conversion, number addition,
// HTML escaping and bound methods.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/value.hpp"

// Unwraps an expected value into `name`, or returns its error from the enclosing function.
#define JINJA_TRY(name, expr)                                                      \
    auto name##_result_ = (expr);                                                  \
    if (!name##_result_) return std::unexpected(std::move(name##_result_.error())); \
    auto name = std::move(*name##_result_)

// Returns the error of an expected<void> from the enclosing function.
#define JINJA_CHECK(expr)                                            \
    do {                                                             \
        auto check_result_ = (expr);                                 \
        if (!check_result_) return std::unexpected(check_result_.error()); \
    } while (false)

namespace mervel::jinja::detail {

// Python's `a < b`; fails with "'<' not supported between instances of 'A' and 'B'".
std::expected<bool, RenderFault> less(const Value& a, const Value& b);

// Python's sorted(): a stable merge sort of `items` by `keys` (same length) that only asks `<`;
// with `reverse` the comparisons are turned round and equal keys keep their order.
std::expected<List, RenderFault> sorted(const List& items, const List& keys, bool reverse);

// Jinja's ignore_case: strings lower-cased, other values unchanged.
Value fold_case(const Value& value);

// An `attribute=` parameter: a dotted path ("a.b.0", integer parts as indexes) or an integer.
// `get` returns the value at the path; a missing one is a strict undefined. With a `fallback`, a
// part that is missing becomes the fallback, and the parts after it are looked up in the fallback
// (as Jinja2 does: "a.0" with default "xy" gives "x" where there is no "a").
class AttributeGetter {
public:
    static std::expected<AttributeGetter, RenderFault> make(const Value& attribute);
    std::expected<Value, RenderFault> get(Context& context, const Value& item,
                                          const std::optional<Value>& fallback = std::nullopt) const;

private:
    std::vector<Value> parts_;  // item keys: strings, and integers for all-digit parts
};

// The key function of sort/unique/min/max/groupby: the item itself, or the value at one or more
// comma-separated attribute paths (`multi`), lower-cased unless `case_sensitive`. With `multi` the
// key is a list of the parts.
class KeyFunction {
public:
    static std::expected<KeyFunction, RenderFault> make(const std::optional<Value>& attribute, bool case_sensitive,
                                                        bool multi);
    std::expected<Value, RenderFault> operator()(Context& context, const Value& item) const;

private:
    std::vector<AttributeGetter> getters_;
    bool case_sensitive_ = false;
    bool multi_ = false;
};

// Python int() of an argument: ints and bools; other kinds fail with "'{type}' object cannot be
// interpreted as an integer".
std::expected<Int128, RenderFault> integer_argument(const Value& value);

// A string argument; other kinds fail with "{callee}: {name} must be a string, not '{type}'".
std::expected<std::string, RenderFault> string_argument(const Value& value, std::string_view callee,
                                                         std::string_view name);

// Python's `a + b` for numbers (bool counts as int) and for two lists; fails with "unsupported
// operand type(s) for +: 'A' and 'B'" otherwise, and on integer overflow.
std::expected<Value, RenderFault> add(const Value& a, const Value& b);

// Python's hash() of a value, as sets, map keys and `in` on a map ask it: fails on a strict undefined
// and with "unhashable type: 'list'" for lists and maps, and tuples holding them.
std::expected<void, RenderFault> require_hashable(const Value& value);

// markupsafe's escape: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escape_html(std::string_view text);

// str() of a value without copying a string: a string's own text, or the printed form of another
// value written into `storage` (the view is valid while both live).
inline std::expected<std::string_view, RenderFault> text_of(const Value& value, std::string& storage) {
    if (value.is_string()) return std::string_view(value.as_string());
    if (auto printed = value.print_to(storage); !printed) return std::unexpected(printed.error());
    return std::string_view(storage);
}

// A string made from `input` that is markup when `input` is (as the methods of Python's Markup keep
// their results markup).
inline Value keep_markup(const Value& input, std::string text) {
    return input.is_markup() ? Value::markup(std::move(text)) : Value(std::move(text));
}

// The elements of an iterable value as a list (a list's items, a map's keys, a string's
// characters); fails for values that are not iterable.
std::expected<std::shared_ptr<const List>, RenderFault> elements(const Value& value);

// A built-in method bound to its receiver, as `"x".upper` or `m|attr("get")` yields it.
class BuiltinMethod final : public Object {
public:
    BuiltinMethod(MethodFn fn, Value self, std::string name) : fn_(fn), self_(std::move(self)), name_(std::move(name)) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override;
    void print_to(std::string& out) const override;

private:
    MethodFn fn_;
    Value self_;
    std::string name_;
};

// A callable object that runs a C++ function: the members of cyclers and joiners.
class NativeFunction final : public Object {
public:
    using Fn = std::expected<Value, RenderFault> (*)(Context& context, Object& owner, Args& args);
    NativeFunction(Fn fn, std::shared_ptr<Object> owner, std::string name)
        : fn_(fn), owner_(std::move(owner)), name_(std::move(name)) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override;
    void print_to(std::string& out) const override;

private:
    Fn fn_;
    std::shared_ptr<Object> owner_;
    std::string name_;
};

}  // namespace mervel::jinja::detail
