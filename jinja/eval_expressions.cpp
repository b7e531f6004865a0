// Expressions: names, literals, attribute and item lookup, slices, filters and tests, unary
// operators, and/or, comparisons and membership.
#include "jinja/evaluator_internal.hpp"

namespace mervel::jinja::detail {

// to_bool fails for values without a truth value, such as a strict undefined, and that becomes a
// render error.
bool Evaluator::truth(const Value& v, std::uint32_t offset) {
    auto b = v.to_bool();
    if (!b) raise(offset, b.error().message);
    return *b;
}

// block_input_ is saved and restored so that nested filter blocks each read their own input
// through BlockInput expressions.
Value Evaluator::eval_with_input(const Expr& filters, Value input) {
    Value saved = std::move(block_input_);
    block_input_ = std::move(input);
    Value result = eval(filters);
    block_input_ = std::move(saved);
    return result;
}

Value Evaluator::eval(const Expr& e) {
    // Every expression level passes through this guard, which bounds recursion depth.
    NestingGuard nesting(*this, e.offset);
    switch (e.kind) {
    case ExprKind::Const: return e.constant;
    case ExprKind::Name: return lookup(e.symbol, e.offset);
    case ExprKind::BlockInput: return block_input_;
    case ExprKind::List:
    case ExprKind::Tuple: {
        List list;
        list.reserve(e.items.size());
        for (const auto& i : e.items) list.push_back(eval(*i));
        if (e.kind == ExprKind::Tuple) list.form = List::Form::Tuple;
        return bounded(Value(std::move(list)), e.offset);
    }
    case ExprKind::Dict: {
        Map map;
        // items alternate key and value expressions, and each key is evaluated before its value.
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
            Value key = eval(*e.items[i]);
            if (!key.is_string()) {
                raise(e.items[i]->offset, "dict keys must be strings, not '" + key.type_name() + "'");
            }
            map.set(key.as_string(), eval(*e.items[i + 1]));
        }
        return bounded(Value(std::move(map)), e.offset);
    }
    case ExprKind::Attr: {
        // `name.attr`: look into the variable in place instead of copying it first.
        const Expr& base = *e.items[0];
        if (base.kind == ExprKind::Name) {
            // peek gives a pointer to the stored variable, which avoids copying a large map or
            // list. When it finds nothing, eval reports the name as lookup would.
            if (const Value* v = peek(base.symbol)) return attr(*v, e.name, e.offset);
        }
        return attr(eval(base), e.name, e.offset);
    }
    case ExprKind::Item: return item(eval(*e.items[0]), eval(*e.items[1]), e.offset);
    case ExprKind::Slice: return slice(e);
    case ExprKind::Call: return eval_call(e, std::nullopt);
    case ExprKind::Filter: {
        Value input = eval(*e.items[0]);
        Args args = eval_args(e.call);
        Value result = apply_filter(e.filter, e.name, input, args, e.offset);
        recycle(args);
        return result;
    }
    case ExprKind::Test: {
        Value input = eval(*e.items[0]);
        Args args = eval_args(e.call);
        bool r = apply_test(e.test, e.name, input, args, e.offset);
        recycle(args);
        return Value(e.negated ? !r : r);
    }
    case ExprKind::Unary: return unary(e);
    case ExprKind::Binary: return binary(e);
    case ExprKind::Compare: return compare_chain(e);
    case ExprKind::CondExpr:
        if (truth(eval(*e.items[0]), e.items[0]->offset)) return eval(*e.items[1]);
        if (e.items[2]) return eval(*e.items[2]);
        // Without an else branch the result is a silent undefined carrying e.message.
        return Value::silent_undefined(e.message);
    }
    return Value();
}

Args Evaluator::eval_args(const CallArgs& call) {
    // Most filters and tests in a template take no arguments: no vectors to fill, move and release.
    if (call.positional.empty() && call.keyword.empty() && !call.star && !call.star_star) return Args();
    std::vector<Value> positional;
    // A positional vector recycled from an earlier call is reused, so its capacity is not
    // allocated again.
    if (!call.positional.empty() && !spare_arguments_.empty()) {
        positional = std::move(spare_arguments_.back());
        spare_arguments_.pop_back();
    }
    if (!call.positional.empty()) positional.reserve(call.positional.size());
    for (const auto& a : call.positional) positional.push_back(eval(*a));
    std::vector<std::pair<std::string, Value>> keyword;
    if (!call.keyword.empty()) keyword.reserve(call.keyword.size());
    for (const auto& [k, a] : call.keyword) keyword.emplace_back(k, eval(*a));
    if (call.star) {
        Value extra = eval(*call.star);
        // A strict undefined after `*` fails, and any other value must be iterable; its items
        // follow the explicit positional arguments.
        if (extra.is_strict_undefined()) raise(call.star->offset, extra.as_undefined().message);
        auto items = extra.iterate();
        if (!items) raise(call.star->offset, items.error().message);
        for (const auto& v : **items) positional.push_back(v);
    }
    if (call.star_star) {
        Value extra = eval(*call.star_star);
        if (extra.is_strict_undefined()) raise(call.star_star->offset, extra.as_undefined().message);
        if (!extra.is_map()) raise(call.star_star->offset, "argument after ** must be a mapping, not " + extra.type_name());
        // Keywords from `**` follow the explicit keywords; duplicate names are left to the
        // callee's Args handling.
        for (const auto& [k, v] : extra.as_map()) keyword.emplace_back(k, v);
    }
    return Args(std::move(positional), std::move(keyword));
}

// Only lists and maps can nest; for one deeper than max_value_nesting the render fails.
Value Evaluator::bounded(Value v, std::uint32_t offset) {
    if ((v.is_list() || v.is_map()) && v.nesting() > max_value_nesting) {
        raise(offset, "data nested too deeply (more than " + std::to_string(max_value_nesting) + " levels)");
    }
    return v;
}

Value Evaluator::apply_filter(const Filter* filter, std::string_view name, const Value& input, Args& args, std::uint32_t offset) {
    if (!filter || !filter->fn) raise(offset, "No filter named '" + std::string(name) + "'.");
    if (input.is_strict_undefined() && !filter->accepts_undefined) raise(offset, input.as_undefined().message);
    args.set_callee("filter", name);
    std::uint32_t saved = current_offset_;
    current_offset_ = offset;
    auto r = filter->fn(*this, input, args);
    current_offset_ = saved;
    if (!r) raise(offset, std::move(r.error().message));
    // bounded is reached only when the limit is already exceeded, where it raises; otherwise the
    // result is moved out without an extra pass.
    if ((r->is_list() || r->is_map()) && r->nesting() > max_value_nesting) return bounded(std::move(*r), offset);
    return std::move(*r);
}

// Like apply_filter, but the filter writes straight into the current output through its write
// function, so no intermediate string value is built.
void Evaluator::write_filtered(const Expr& e) {
    NestingGuard nesting(*this, e.offset);
    Value input = eval(*e.items[0]);
    Args args = eval_args(e.call);
    const Filter* filter = e.filter;
    if (input.is_strict_undefined() && !filter->accepts_undefined) raise(e.offset, input.as_undefined().message);
    args.set_callee("filter", e.name);
    std::uint32_t saved = current_offset_;
    current_offset_ = e.offset;
    auto r = filter->write(*this, input, args, *out_);
    current_offset_ = saved;
    if (!r) raise(e.offset, std::move(r.error().message));
    recycle(args);
}

bool Evaluator::apply_test(const Test* test, std::string_view name, const Value& input, Args& args, std::uint32_t offset) {
    if (!test || !test->fn) raise(offset, "No test named '" + std::string(name) + "'.");
    if (input.is_strict_undefined() && !test->accepts_undefined) raise(offset, input.as_undefined().message);
    args.set_callee("test", name);
    std::uint32_t saved = current_offset_;
    current_offset_ = offset;
    std::expected<bool, RenderFault> r = test->fn(*this, input, args);
    current_offset_ = saved;
    if (!r.has_value()) raise(offset, std::move(r.error().message));
    return r.value();
}

// Lookup order: map key, object attribute, the grouper and list fields of a group pair, then a
// method bound to the value. A miss gives an undefined that fails only when it is used.
Value Evaluator::attr(const Value& object, std::string_view name, std::uint32_t offset) {
    switch (object.kind()) {
    case Value::Kind::Undefined: raise(offset, object.as_undefined().message);
    case Value::Kind::Map:
        if (const Value* v = object.as_map().find(name)) return *v;
        break;
    case Value::Kind::Object:
        if (auto v = object.as_object().attribute(name)) return std::move(*v);
        return Value::undefined(object_repr(object) + " has no attribute '" + std::string(name) + "'");
    case Value::Kind::List:
        // A Group list holds the pair [grouper, items] at indexes 0 and 1.
        if (object.as_list().form == List::Form::Group) {
            if (name == "grouper") return object.as_list()[0];
            if (name == "list") return object.as_list()[1];
        }
        break;
    default: break;
    }
    if (MethodFn fn = find_method(object.kind(), name)) {
        return Value(std::shared_ptr<Object>(std::make_shared<BoundMethod>(object, fn, std::string(name))));
    }
    return Value::undefined(object_repr(object) + " has no attribute '" + std::string(name) + "'");
}

Value Evaluator::item(const Value& object, const Value& key, std::uint32_t offset) {
    if (object.is_undefined()) raise(offset, object.as_undefined().message);
    if (key.is_strict_undefined()) raise(offset, key.as_undefined().message);
    // Integer keys index lists by element and strings by character, and negatives count from the
    // end: [1, 2, 3][-1] gives 3.
    if ((key.is_int() || key.is_bool()) && (object.is_list() || object.is_string())) {
        Int128 i = int_of(key);
        if (object.is_list()) {
            const List& list = object.as_list();
            auto n = static_cast<Int128>(list.size());
            if (i < 0) i += n;
            if (i >= 0 && i < n) return list[static_cast<std::size_t>(i)];
        } else {
            const std::string& s = object.as_string();
            // The bounds list holds the byte start of each character plus the end, so the
            // character count is one less than its size.
            auto bounds = char_bounds(s);
            auto n = static_cast<Int128>(bounds.size() - 1);
            if (i < 0) i += n;
            if (i >= 0 && i < n) {
                auto at = static_cast<std::size_t>(i);
                std::string one = s.substr(bounds[at], bounds[at + 1] - bounds[at]);
                return object.is_markup() ? Value::markup(std::move(one)) : Value(std::move(one));
            }
        }
        return Value::undefined(object_repr(object) + " has no element " + key_repr(key));
    }
    // A string key tries a map key first and then falls back to attribute lookup, so x['upper']
    // can yield a bound method.
    if (key.is_string()) {
        if (object.is_map()) {
            if (const Value* v = object.as_map().find(key.as_string())) return *v;
        }
        return attr(object, key.as_string(), offset);
    }
    return Value::undefined(object_repr(object) + " has no element " + key_repr(key));
}

// Python slicing of lists, tuples and strings. None or an omitted part takes the default, and
// strings are cut by character, not by byte.
Value Evaluator::slice(const Expr& e) {
    Value object = eval(*e.items[0]);
    if (object.is_undefined()) raise(e.offset, object.as_undefined().message);
    std::optional<Int128> parts[3];
    for (int i = 0; i < 3; ++i) {
        if (!e.items[static_cast<std::size_t>(i) + 1]) continue;
        Value v = eval(*e.items[static_cast<std::size_t>(i) + 1]);
        if (v.is_none()) continue;
        if (!v.is_int() && !v.is_bool()) raise(e.offset, "slice indices must be integers or None");
        parts[i] = int_of(v);
    }
    Int128 step = parts[2].value_or(1);
    if (step == 0) raise(e.offset, "slice step cannot be zero");
    std::vector<std::size_t> bounds;
    Int128 length;
    if (object.is_list()) {
        length = static_cast<Int128>(object.as_list().size());
    } else if (object.is_string()) {
        bounds = char_bounds(object.as_string());
        length = static_cast<Int128>(bounds.size() - 1);
    } else {
        raise(e.offset, "'" + object.type_name() + "' object is not subscriptable");
    }
    // Python's PySlice_AdjustIndices.
    auto adjust = [&](std::optional<Int128> v, Int128 fallback) {
        if (!v) return fallback;
        Int128 x = *v;
        if (x < 0) {
            x += length;
            if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= length) {
            x = step < 0 ? length - 1 : length;
        }
        return x;
    };
    Int128 start = adjust(parts[0], step < 0 ? length - 1 : 0);
    Int128 stop = adjust(parts[1], step < 0 ? -1 : length);
    std::vector<std::size_t> picked;
    for (Int128 i = start; step > 0 ? i < stop : i > stop; i += step) picked.push_back(static_cast<std::size_t>(i));
    if (object.is_list()) {
        List out;
        out.reserve(picked.size());
        for (auto i : picked) out.push_back(object.as_list()[i]);
        if (object.is_tuple()) out.form = List::Form::Tuple;
        return Value(std::move(out));
    }
    const std::string& s = object.as_string();
    std::string out;
    for (auto i : picked) out.append(s, bounds[i], bounds[i + 1] - bounds[i]);
    return object.is_markup() ? Value::markup(std::move(out)) : Value(std::move(out));
}

Value Evaluator::unary(const Expr& e) {
    Value v = eval(*e.items[0]);
    std::string_view op = e.name;
    // `not` works on any value that has a truth value; the other operators refuse undefined.
    if (op == "not") return Value(!truth(v, e.offset));
    if (v.is_undefined()) raise(e.offset, v.as_undefined().message);
    if (v.is_float()) return Value(op == "-" ? -v.as_float() : v.as_float());
    // A bool becomes an integer, so -True gives -1.
    if (v.is_int() || v.is_bool()) return checked_int(op == "-" ? -int_of(v) : int_of(v), e.offset);
    raise(e.offset, "bad operand type for unary " + e.name + ": '" + v.type_name() + "'");
}

Value Evaluator::binary(const Expr& e) {
    std::string_view op = e.name;
    // `and` and `or` short-circuit and return an operand itself, not a bool: `0 or 'x'` gives 'x'
    // without evaluating further.
    if (op == "and") {
        Value left = eval(*e.items[0]);
        if (!truth(left, e.offset)) return left;
        return eval(*e.items[1]);
    }
    if (op == "or") {
        Value left = eval(*e.items[0]);
        if (truth(left, e.offset)) return left;
        return eval(*e.items[1]);
    }
    Value a = eval(*e.items[0]);
    Value b = eval(*e.items[1]);
    // `~` prints both operands into one plain string; even markup operands give a plain string.
    if (op == "~") {
        std::string out;
        if (auto ok = a.print_to(out); !ok) raise(e.offset, ok.error().message);
        if (auto ok = b.print_to(out); !ok) raise(e.offset, ok.error().message);
        if (out.size() > limits_.max_output) raise(e.offset, "result too large");
        return Value(std::move(out));
    }
    return arith(op, a, b, e.offset);
}

bool Evaluator::contains(const Value& container, const Value& needle, std::uint32_t offset) {
    if (container.is_strict_undefined()) raise(offset, container.as_undefined().message);
    if (container.is_undefined()) return false;  // the silent undefined iterates as empty
    switch (container.kind()) {
    case Value::Kind::String:
        if (needle.is_strict_undefined()) raise(offset, needle.as_undefined().message);
        if (!needle.is_string()) raise(offset, "'in <string>' requires string as left operand, not " + needle.type_name());
        // Substring test on bytes; an empty needle is found in every string.
        return container.as_string().find(needle.as_string()) != std::string::npos;
    case Value::Kind::List:
        for (const auto& v : container.as_list()) {
            // Each item is compared with the checked equality, and a comparison error fails the
            // render.
            if (unwrap(equals_checked(v, needle), offset)) return true;
        }
        return false;
    case Value::Kind::Map:
        if (auto hashable = require_hashable(needle); !hashable) raise(offset, hashable.error().message);
        // A needle is checked for hashability first, then only a string key can match.
        return needle.is_string() && container.as_map().find(needle.as_string()) != nullptr;
    default: raise(offset, "argument of type '" + container.type_name() + "' is not iterable");
    }
}

bool Evaluator::compare_one(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
    if (op == "in") return contains(b, a, offset);
    if (op == "not in") return !contains(b, a, offset);
    if (a.is_strict_undefined()) raise(offset, a.as_undefined().message);
    if (b.is_strict_undefined()) raise(offset, b.as_undefined().message);
    if (op == "==") return unwrap(equals_checked(a, b), offset);
    if (op == "!=") return !unwrap(equals_checked(a, b), offset);
    // compare returns nothing for types that cannot be ordered, which raises. An unordered result,
    // as with NaN, makes all four comparisons false.
    auto r = compare(a, b);
    if (!r) raise(offset, "'" + std::string(op) + "' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
    if (op == "<") return *r == std::partial_ordering::less;
    if (op == "<=") return *r == std::partial_ordering::less || *r == std::partial_ordering::equivalent;
    if (op == ">") return *r == std::partial_ordering::greater;
    return *r == std::partial_ordering::greater || *r == std::partial_ordering::equivalent;
}

// `a < b < c` evaluates each operand once, left to right, and stops at the first false link
// without evaluating the rest.
Value Evaluator::compare_chain(const Expr& e) {
    Value left = eval(*e.items[0]);
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.items[i + 1]);
        if (!compare_one(e.ops[i], left, right, e.offset)) return Value(false);
        left = std::move(right);
    }
    return Value(true);
}

}  // namespace mervel::jinja::detail
