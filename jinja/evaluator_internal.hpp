// The evaluator's parts, shared by the files that define them: the internal fault (Raise), the
// scopes (Frame), the callable objects a render makes (global functions, bound methods, macros and
// caller, loop objects, self and its blocks) and the Evaluator itself, whose members are defined by
// job: jinja/evaluator.cpp (the render, scopes and the Context of built-ins),
// jinja/eval_statements.cpp, jinja/eval_expressions.cpp, jinja/eval_arithmetic.cpp (Python's
// arithmetic) and jinja/eval_callables.cpp (calls, macros, recursive loops, blocks).
//
// Internally a fault is thrown as a Raise (offset + message) and caught once in evaluate(); the
// Context entry points catch it too, so that no exception leaves the evaluator through a built-in.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/builtin_support.hpp"
#include "jinja/evaluator.hpp"

namespace mervel::jinja::detail {

struct Raise {
    std::uint32_t offset;
    std::string message;
};

[[noreturn]] inline void raise(std::uint32_t offset, std::string message) { throw Raise{offset, std::move(message)}; }

// Jinja2's object_type_repr: "'dict object'", "'None'".
inline std::string object_repr(const Value& v) {
    if (v.is_none()) return "'None'";
    return "'" + v.type_name() + " object'";
}

// Python's repr of a lookup key in undefined messages: 'name' for strings, 5 for ints.
inline std::string key_repr(const Value& key) {
    if (key.is_string()) {
        const auto& s = key.as_string();
        if (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) return "\"" + s + "\"";
        return "'" + s + "'";
    }
    std::string out;
    if (key.is_bool()) return key.as_bool() ? "True" : "False";
    if (key.is_none()) return "None";
    (void)key.print_to(out);
    return out;
}

inline bool is_num(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }
inline Int128 int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }
inline double float_of(const Value& v) { return v.is_float() ? v.as_float() : static_cast<double>(int_of(v)); }

// Decodes UTF-8 into code point boundaries (byte offsets, with a final entry at the end).
inline std::vector<std::size_t> char_bounds(const std::string& s) {
    std::vector<std::size_t> bounds;
    bounds.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) bounds.push_back(i);
    }
    bounds.push_back(s.size());
    return bounds;
}

class Evaluator;

struct Frame {
    std::shared_ptr<Frame> parent;
    std::vector<std::pair<Symbol, Value>> vars;
};

class GlobalFunction final : public Object {
public:
    GlobalFunction(GlobalFn fn, std::string_view name) : fn_(fn), name_(name) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override {
        args.set_callee("function", name_);
        return fn_(context, args);
    }

private:
    GlobalFn fn_;
    std::string_view name_;
};

class BoundMethod final : public Object {
public:
    BoundMethod(Value self, MethodFn fn, std::string name) : self_(std::move(self)), fn_(fn), name_(std::move(name)) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override {
        args.set_callee("method", name_);
        return fn_(context, self_, args);
    }

private:
    Value self_;
    MethodFn fn_;
    std::string name_;
};

// A macro, or the `caller` of a call block.
class Macro final : public Object {
public:
    Macro(const Stmt* stmt, std::shared_ptr<Frame> closure, Evaluator* owner, std::string name)
        : stmt_(stmt), closure_(std::move(closure)), owner_(owner), name_(std::move(name)) {}
    std::string_view type_name() const override { return "macro"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override;
    std::optional<Value> attribute(std::string_view name) const override {
        if (name == "name") return Value(name_);
        return std::nullopt;
    }
    void print_to(std::string& out) const override { out += "<Macro '" + name_ + "'>"; }

    const Stmt* stmt_;
    // Weak: a macro stored in the scope it closes over would otherwise keep that scope alive
    // forever. A macro called after its scope ended sees the top level instead.
    std::weak_ptr<Frame> closure_;
    Evaluator* owner_;
    std::string name_;
};

class LoopObject final : public Object, public std::enable_shared_from_this<LoopObject> {
public:
    std::string_view type_name() const override { return "LoopContext"; }
    std::optional<Value> attribute(std::string_view name) const override;
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override;

    std::shared_ptr<const List> items;
    std::size_t index0 = 0;
    std::size_t depth = 1;
    const Stmt* stmt = nullptr;
    std::weak_ptr<Frame> frame;  // the scope the loop statement runs in (weak, as for macros)
    Evaluator* owner = nullptr;
    std::optional<List> last_changed;
};

// A method of the loop object bound to it: loop.cycle, loop.changed.
class LoopMethod final : public Object {
public:
    LoopMethod(std::shared_ptr<LoopObject> loop, bool cycle) : loop_(std::move(loop)), cycle_(cycle) {}
    std::string_view type_name() const override { return "method"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context&, Args& args) override {
        auto values = args.rest(0);
        if (auto done = args.finish(); !done) return std::unexpected(done.error());
        if (cycle_) {
            if (values.empty()) return fault("no items for cycling given");
            return values[loop_->index0 % values.size()];
        }
        bool changed = true;
        if (loop_->last_changed && loop_->last_changed->size() == values.size()) {
            changed = false;
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (!equals(values[i], (*loop_->last_changed)[i])) changed = true;
            }
        }
        loop_->last_changed = std::move(values);
        return Value(changed);
    }

private:
    std::shared_ptr<LoopObject> loop_;
    bool cycle_;
};

// `self`: its attributes render the template's blocks.
class SelfObject final : public Object {
public:
    explicit SelfObject(Evaluator* owner) : owner_(owner) {}
    std::string_view type_name() const override { return "TemplateReference"; }
    std::optional<Value> attribute(std::string_view name) const override;

private:
    Evaluator* owner_;
};

class BlockFunction final : public Object {
public:
    BlockFunction(const Stmt* stmt, Evaluator* owner) : stmt_(stmt), owner_(owner) {}
    std::string_view type_name() const override { return "function"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context& context, Args& args) override;

private:
    const Stmt* stmt_;
    Evaluator* owner_;
};

class Evaluator final : public Context {
public:
    Evaluator(const Program& program, const json::Object& context, const Limits& limits)
        : program_(program), limits_(limits) {
        const auto n = program.symbols.size();
        root_values_.resize(n);
        root_set_.assign(n, 0);
        context_values_.resize(n);
        context_set_.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            auto it = context.find(program.symbols[i]);
            if (it != context.end()) {
                context_values_[i] = Value::from_json(it->second);
                context_set_[i] = 1;
            }
        }
    }

    // Namespaces are the only values a render changes after making them, so only they can close a
    // reference cycle (`set ns.me = ns`); emptying them at the end releases every cycle.
    ~Evaluator();

    std::string run();

    // ---- Context ----

    template <typename F>
    auto guarded(F&& f) -> std::expected<decltype(f()), RenderFault> {
        try {
            return f();
        } catch (Raise& r) {
            return std::unexpected(RenderFault{std::move(r.message)});
        }
    }

    std::expected<Value, RenderFault> call_filter(std::string_view name, const Value& input, Args& args) override;
    std::expected<bool, RenderFault> call_test(std::string_view name, const Value& input, Args& args) override;
    std::expected<Value, RenderFault> get_attribute(const Value& object, std::string_view name) override;
    std::expected<Value, RenderFault> get_item(const Value& object, const Value& key) override;
    std::expected<Value, RenderFault> get_path(const Value& object, std::string_view path) override;
    std::expected<Value, RenderFault> call(const Value& callee, Args& args) override;
    std::expected<void, RenderFault> check_size(std::size_t size) override;

    // ---- macros and loops (called by the objects above) ----

    Value call_macro(const Macro& macro, Args& args);
    Value call_loop(LoopObject& loop, Args& args);
    Value render_block(const Stmt& block);
    const Stmt* find_block(std::string_view name);

private:
    // ---- scopes ----

    const Value* find_local(Symbol sym) const;

    // The variable's value in place (scopes, then the context), or null when it is neither.
    const Value* peek(Symbol sym) const;

    Value lookup(Symbol sym, std::uint32_t offset);

    void assign(Symbol sym, Value value);

    void assign_target(const Target& target, const Value& value);

    struct FrameGuard {
        Evaluator& ev;
        std::shared_ptr<Frame> saved;
        FrameGuard(Evaluator& e, std::shared_ptr<Frame> next) : ev(e), saved(std::move(e.frame_)) { ev.frame_ = std::move(next); }
        ~FrameGuard() { ev.frame_ = std::move(saved); }
    };

    std::shared_ptr<Frame> new_frame() const;

    struct OutputGuard {
        Evaluator& ev;
        std::string* saved;
        OutputGuard(Evaluator& e, std::string* next) : ev(e), saved(e.out_) { ev.out_ = next; }
        ~OutputGuard() { ev.out_ = saved; }
    };

    struct DepthGuard {
        Evaluator& ev;
        DepthGuard(Evaluator& e, std::uint32_t offset) : ev(e) {
            if (++ev.call_depth_ > ev.limits_.max_depth) {
                raise(offset, "recursion too deep: more than " + std::to_string(ev.limits_.max_depth) +
                                  " nested macro calls or recursive loops");
            }
        }
        ~DepthGuard() { --ev.call_depth_; }
    };

    // Inline: it runs after every piece of text and every printed value.
    void check_output(std::uint32_t offset) {
        if (out_->size() > limits_.max_output) [[unlikely]] output_exceeded(offset);
    }
    [[noreturn]] void output_exceeded(std::uint32_t offset);

    void write(const Value& v, std::uint32_t offset);

    std::string capture(const Body& body);

    // ---- statements ----

    void exec_body(const Body& body);

    void exec(const Stmt& s);

    void count_iteration(std::uint32_t offset);

    void exec_for(const Stmt& s, const Value& iterable, std::size_t depth);

    // ---- expressions ----

    bool truth(const Value& v, std::uint32_t offset);

    Value eval_with_input(const Expr& filters, Value input);

    // Bounds the native stack: expression and statement nesting times macro depth, and the bytes of
    // stack used since the render began, since frames are much larger in some builds (AddressSanitizer
    // puts red zones around every local) and 2000 of them can then overflow an 8 MiB stack.
    struct NestingGuard {
        Evaluator& ev;
        NestingGuard(Evaluator& e, std::uint32_t offset) : ev(e) {
            if (++ev.nesting_ > max_nesting || ev.stack_used() > max_stack_bytes) {
                raise(offset, "template nesting too deep while rendering");
            }
        }
        ~NestingGuard() { --ev.nesting_; }
    };
    static constexpr std::size_t max_nesting = 2000;
    static constexpr std::size_t max_stack_bytes = std::size_t{4} << 20;

    // Bytes of native stack between the start of the render and the caller (the stack grows down).
    // Inline: every expression and statement asks it.
    [[gnu::always_inline]] std::size_t stack_used() const {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return stack_base_ > here ? stack_base_ - here : 0;
    }

    Value eval(const Expr& e);

    Args eval_args(const CallArgs& call);

    // Keeps the positional vector of a finished call's arguments for a later eval_args, so that a
    // filter call in a loop allocates no argument vector after its first run.
    void recycle(Args& args) {
        if (args.positional().capacity() == 0) return;
        std::vector<Value> spare = args.release_positional();
        if (spare.capacity() != 0 && spare_arguments_.size() < 32) spare_arguments_.push_back(std::move(spare));
    }

    // Values nest at most max_value_nesting deep, so that printing, comparing and releasing them
    // stays within the stack.
    static constexpr std::uint32_t max_value_nesting = 1000;
    Value bounded(Value v, std::uint32_t offset);

    template <typename T>
    T unwrap(std::expected<T, RenderFault> r, std::uint32_t offset) {
        if (!r) raise(offset, std::move(r.error().message));
        return std::move(*r);
    }

    Value apply_filter(const Filter* filter, std::string_view name, const Value& input, Args& args, std::uint32_t offset);

    // Prints the filter expression `e`, whose filter has a printing form, straight into the output:
    // the text that printing its result would append, without making the result.
    void write_filtered(const Expr& e);

    bool apply_test(const Test* test, std::string_view name, const Value& input, Args& args, std::uint32_t offset);

    Value call_value(const Value& callee, Args& args, std::uint32_t offset);

    // A call; `caller` is the extra keyword of a call block.
    Value eval_call(const Expr& e, std::optional<Value> caller);

    static Args with_caller(Args args, Value caller);

public:
    Value attr(const Value& object, std::string_view name, std::uint32_t offset);

    Value item(const Value& object, const Value& key, std::uint32_t offset);

private:
    Value slice(const Expr& e);

    Value checked_int(Int128 v, std::uint32_t offset);

    Value unary(const Expr& e);

    [[noreturn]] void type_error(std::string_view op, const Value& a, const Value& b, std::uint32_t offset);

    // A list built by an operator holds at most as many values as fill max_output bytes.
    std::size_t max_list_items() const;

    // `seq * times` for a string (markup stays markup) or a list (a tuple stays a tuple).
    Value repeat(const Value& seq, Int128 times, std::uint32_t offset);

    // Python's int / int: the exact quotient rounded once to the nearest double (ties to even), and
    // -0.0 for a zero quotient of operands of opposite signs.
    static double true_divide(Int128 x, Int128 y);

    static double py_fmod(double a, double b, double* div_out);

    Value arith(std::string_view op, const Value& a, const Value& b, std::uint32_t offset);

    Value binary(const Expr& e);

    // Python's `needle in container`: an undefined needle fails only when it is compared (a list
    // compares it with each item; an empty list does not) or hashed (a map).
    bool contains(const Value& container, const Value& needle, std::uint32_t offset);

    bool compare_one(std::string_view op, const Value& a, const Value& b, std::uint32_t offset);

    Value compare_chain(const Expr& e);

    // `text % args`, Python's printf-style formatting, is the format filter: a tuple gives the
    // positional arguments, a map the named ones ("%(name)s"), any other value the one argument.
    // Markup text escapes what it inserts.
    Value format_percent(const Value& text, const Value& args, std::uint32_t offset);

    const Program& program_;
    const Limits& limits_;
    std::vector<Value> root_values_;
    std::vector<std::uint8_t> root_set_;
    std::vector<Value> context_values_;
    std::vector<std::uint8_t> context_set_;
    std::shared_ptr<Frame> frame_;
    std::string* out_ = nullptr;
    Value block_input_;
    std::size_t call_depth_ = 0;
    std::size_t nesting_ = 0;
    std::size_t iterations_ = 0;
    std::uint32_t current_offset_ = 0;
    std::unordered_map<std::string, const Stmt*> blocks_;
    std::vector<std::shared_ptr<Object>> mutated_;
    std::vector<std::vector<Value>> spare_arguments_;
    bool blocks_indexed_ = false;
    std::uintptr_t stack_base_ = 0;

    friend class Macro;
    friend class LoopObject;
};

}  // namespace mervel::jinja::detail
