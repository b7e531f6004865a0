// The interface between the evaluator and the built-in filters, tests, global functions and methods.
//
// The tables live in their own files (filters, tests/predicates, globals, methods); each defines one
// lookup function below. The evaluator calls the lookup when a template names a filter, test,
// global or method, and gives every built-in a Context through which it can call other filters and
// tests, read attributes and check result sizes.
//
// Undefined inputs: a strict undefined reaches a filter or test only when its entry sets
// `accepts_undefined` (as `default` and `defined` must); otherwise the evaluator fails with the
// undefined's own message before the call. A silent undefined (from `a if c` without else) is passed
// through: it prints as nothing, is false and iterates as empty (see Value).
//
// Arguments: Args holds the positional and keyword arguments of one call. A built-in reads them by
// position and name in declaration order, then calls finish(), which rejects what was not read:
//     auto width = args.get(0, "width", Value(80));
//     auto first = args.get(1, "first", Value(false));
//     if (auto done = args.finish(); !done) return std::unexpected(done.error());
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace mervel::jinja {

// The arguments of one call of a filter, test, global, method or macro.
class Args {
public:
    Args() = default;
    Args(std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keyword)
        : positional_(std::move(positional)), keyword_(std::move(keyword)), keyword_used_(keyword_.size(), false) {}

    // What messages call the callee: kind "filter" and name "truncate" give "filter 'truncate'";
    // kind "function" and name "range" give "range()". Both views must outlive the Args.
    void set_callee(std::string_view kind, std::string_view name) {
        callee_kind_ = kind;
        callee_name_ = name;
    }
    std::string callee() const;

    // The parameter at `index` (positional) or named `name` (keyword); nullopt when absent. Declares
    // the parameter: positionals up to `index` and the keyword `name` count as read. Giving both a
    // positional and a keyword for one parameter is recorded and reported by finish().
    std::optional<Value> take(std::size_t index, std::string_view name);
    // take(), with `fallback` when absent.
    Value get(std::size_t index, std::string_view name, Value fallback) {
        if (!keyword_.empty()) return get_named(index, name, std::move(fallback));
        // Positionals only (most calls): nothing to look for by name.
        if (positional_read_ < index + 1) positional_read_ = index + 1;
        return index < positional_.size() ? positional_[index] : std::move(fallback);
    }
    // take(), failing with "{callee} missing required argument '{name}'" when absent.
    std::expected<Value, RenderFault> require(std::size_t index, std::string_view name);

    // All positionals from `index` on (for *args-style callees); they count as read.
    std::vector<Value> rest(std::size_t index);
    // As rest(), without copying: a view valid while these Args live and are not changed.
    std::span<const Value> rest_view(std::size_t index);
    // All keywords not read so far (for **kwargs-style callees); they count as read.
    std::vector<std::pair<std::string, Value>> rest_keywords();

    // Fails when a positional or keyword argument was not read:
    // "{callee} takes at most {n} argument(s) ({m} given)",
    // "{callee} got an unexpected keyword argument '{name}'",
    // "{callee} got multiple values for argument '{name}'".
    std::expected<void, RenderFault> finish() const {
        if (duplicate_.empty() && positional_.size() <= positional_read_ && keyword_.empty()) return {};
        return finish_checked();
    }

    const std::vector<Value>& positional() const { return positional_; }
    // Empties the Args and hands back the positional vector with its capacity (the evaluator reuses
    // it for the arguments of a later call).
    std::vector<Value> release_positional() {
        positional_.clear();
        return std::move(positional_);
    }
    const std::vector<std::pair<std::string, Value>>& keyword() const { return keyword_; }

private:
    Value get_named(std::size_t index, std::string_view name, Value fallback);
    std::expected<void, RenderFault> finish_checked() const;

    std::vector<Value> positional_;
    std::vector<std::pair<std::string, Value>> keyword_;
    std::vector<bool> keyword_used_;
    std::size_t positional_read_ = 0;
    std::string_view callee_kind_ = "function";
    std::string_view callee_name_ = "function";
    std::string duplicate_;
};

// What the evaluator offers built-ins during a render.
class Context {
public:
    // Applies the filter `name` to `input` (fails like the template would for an unknown filter).
    virtual std::expected<Value, RenderFault> call_filter(std::string_view name, const Value& input, Args& args) = 0;
    // Applies the test `name` to `input`.
    virtual std::expected<bool, RenderFault> call_test(std::string_view name, const Value& input, Args& args) = 0;
    // `object.name` as the template would read it (map member first, then method, then object
    // attribute); a missing one gives a strict undefined value, not a failure. Looking into a strict
    // undefined fails.
    virtual std::expected<Value, RenderFault> get_attribute(const Value& object, std::string_view name) = 0;
    // `object[key]` as the template would read it; missing gives a strict undefined value.
    virtual std::expected<Value, RenderFault> get_item(const Value& object, const Value& key) = 0;
    // A dotted path as filters take it (`attribute="a.b.0"`): each part is an item lookup, with
    // integer parts as integers, falling back to an attribute lookup.
    virtual std::expected<Value, RenderFault> get_path(const Value& object, std::string_view path) = 0;
    // Calls a callable value (macro, function, bound method, object); fails when not callable.
    virtual std::expected<Value, RenderFault> call(const Value& callee, Args& args) = 0;
    // Fails with "result too large" when a string or list of `size` bytes/items would exceed the
    // render's limits; built-ins that grow results from arguments (center, range, repeat) call it
    // before allocating.
    virtual std::expected<void, RenderFault> check_size(std::size_t size) = 0;

protected:
    ~Context() = default;
};

using FilterFn = std::expected<Value, RenderFault> (*)(Context& context, const Value& input, Args& args);
using TestFn = std::expected<bool, RenderFault> (*)(Context& context, const Value& input, Args& args);
using GlobalFn = std::expected<Value, RenderFault> (*)(Context& context, Args& args);
using MethodFn = std::expected<Value, RenderFault> (*)(Context& context, const Value& self, Args& args);

// Appends the printed form of what the filter would return to `out` (the text of its string result),
// failing where the filter fails, with the same message; sizes it checks count from where it started
// writing. The evaluator uses it where a template prints the result at once, so that no value is made.
using WriteFn = std::expected<void, RenderFault> (*)(Context& context, const Value& input, Args& args, std::string& out);

struct Filter {
    FilterFn fn = nullptr;
    bool accepts_undefined = false;
    WriteFn write = nullptr;  // for some filters of strings
};

struct Test {
    TestFn fn = nullptr;
    bool accepts_undefined = false;
};

// The lookups; nullptr when there is no built-in of that name. Defined by the files holding the
// tables (jinja/filters.cpp, jinja/tests.cpp, jinja/globals.cpp, jinja/methods.cpp).
const Filter* find_filter(std::string_view name);
const Test* find_test(std::string_view name);
GlobalFn find_global(std::string_view name);
// The method `name` of a receiver of kind `receiver` (map: items, keys, values, get; string: lower,
// upper, strip, ...). Reached for `x.name` when a map has no member `name`.
MethodFn find_method(Value::Kind receiver, std::string_view name);

}  // namespace mervel::jinja
