// The tree-walking evaluator: scopes, statements, expressions, macros, loops and the Context that
// built-in filters, tests, globals and methods use to call back into the engine.
//
// Internally a fault is thrown as a Raise (offset + message) and caught once in evaluate(); the
// Context entry points catch it too, so that no exception leaves the evaluator through a built-in.
#include "jinja/evaluator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "jinja/builtin_support.hpp"

namespace mervel::jinja::detail {

namespace {

struct Raise {
    std::uint32_t offset;
    std::string message;
};

[[noreturn]] void raise(std::uint32_t offset, std::string message) { throw Raise{offset, std::move(message)}; }

// Jinja2's object_type_repr: "'dict object'", "'None'".
std::string object_repr(const Value& v) {
    if (v.is_none()) return "'None'";
    return "'" + v.type_name() + " object'";
}

// Python's repr of a lookup key in undefined messages: 'name' for strings, 5 for ints.
std::string key_repr(const Value& key) {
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

bool is_num(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }
Int128 int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }
double float_of(const Value& v) { return v.is_float() ? v.as_float() : static_cast<double>(int_of(v)); }

// Decodes UTF-8 into code point boundaries (byte offsets, with a final entry at the end).
std::vector<std::size_t> char_bounds(const std::string& s) {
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
    ~Evaluator() {
        for (const auto& object : mutated_) {
            if (auto* ns = dynamic_cast<Namespace*>(object.get())) ns->clear();
        }
    }

    std::string run() {
        stack_base_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        std::string output;
        output.reserve(program_.source.size());
        out_ = &output;
        exec_body(program_.body);
        return output;
    }

    // ---- Context ----

    template <typename F>
    auto guarded(F&& f) -> std::expected<decltype(f()), RenderFault> {
        try {
            return f();
        } catch (Raise& r) {
            return std::unexpected(RenderFault{std::move(r.message)});
        }
    }

    std::expected<Value, RenderFault> call_filter(std::string_view name, const Value& input, Args& args) override {
        return guarded([&] { return apply_filter(find_filter(name), name, input, args, current_offset_); });
    }
    std::expected<bool, RenderFault> call_test(std::string_view name, const Value& input, Args& args) override {
        return guarded([&] { return apply_test(find_test(name), name, input, args, current_offset_); });
    }
    std::expected<Value, RenderFault> get_attribute(const Value& object, std::string_view name) override {
        return guarded([&] { return attr(object, name, current_offset_); });
    }
    std::expected<Value, RenderFault> get_item(const Value& object, const Value& key) override {
        return guarded([&] { return item(object, key, current_offset_); });
    }
    std::expected<Value, RenderFault> get_path(const Value& object, std::string_view path) override {
        return guarded([&] {
            Value v = object;
            std::size_t start = 0;
            while (true) {
                auto dot = path.find('.', start);
                std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
                bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
                std::uint64_t number = 0;
                auto parsed = std::from_chars(part.data(), part.data() + part.size(), number);
                bool whole = digits && parsed.ec == std::errc() && parsed.ptr == part.data() + part.size();
                Value key = whole ? Value(number) : Value(part);
                v = item(v, key, current_offset_);
                if (dot == std::string_view::npos) break;
                start = dot + 1;
            }
            return v;
        });
    }
    std::expected<Value, RenderFault> call(const Value& callee, Args& args) override {
        return guarded([&] { return call_value(callee, args, current_offset_); });
    }
    std::expected<void, RenderFault> check_size(std::size_t size) override {
        if (size > limits_.max_output) return fault("result too large");
        return {};
    }

    // ---- macros and loops (called by the objects above) ----

    Value call_macro(const Macro& macro, Args& args);
    Value call_loop(LoopObject& loop, Args& args);
    Value render_block(const Stmt& block);
    const Stmt* find_block(std::string_view name);

private:
    // ---- scopes ----

    const Value* find_local(Symbol sym) const {
        for (const Frame* f = frame_.get(); f; f = f->parent.get()) {
            for (auto it = f->vars.rbegin(); it != f->vars.rend(); ++it) {
                if (it->first == sym) return &it->second;
            }
        }
        if (root_set_[sym]) return &root_values_[sym];
        return nullptr;
    }

    // The variable's value in place (scopes, then the context), or null when it is neither.
    const Value* peek(Symbol sym) const {
        if (const Value* v = find_local(sym)) return v;
        if (context_set_[sym]) return &context_values_[sym];
        return nullptr;
    }

    Value lookup(Symbol sym, std::uint32_t offset) {
        if (const Value* v = find_local(sym)) return *v;
        if (context_set_[sym]) return context_values_[sym];
        const std::string& name = program_.symbols[sym];
        if (GlobalFn fn = find_global(name)) return Value(std::shared_ptr<Object>(std::make_shared<GlobalFunction>(fn, name)));
        if (sym == program_.sym_self) return Value(std::shared_ptr<Object>(std::make_shared<SelfObject>(this)));
        (void)offset;
        return Value::undefined("'" + name + "' is undefined");
    }

    void assign(Symbol sym, Value value) {
        if (!frame_) {
            root_values_[sym] = std::move(value);
            root_set_[sym] = 1;
            return;
        }
        for (auto& [s, v] : frame_->vars) {
            if (s == sym) {
                v = std::move(value);
                return;
            }
        }
        frame_->vars.emplace_back(sym, std::move(value));
    }

    void assign_target(const Target& target, const Value& value) {
        switch (target.kind) {
        case Target::Kind::Name: assign(target.symbol, value); return;
        case Target::Kind::Attr: {
            Value ns = lookup(target.symbol, target.offset);
            if (ns.is_undefined()) raise(target.offset, ns.as_undefined().message);
            if (!ns.is_object() || !ns.as_object().set_attribute(target.attr, value)) {
                raise(target.offset, "can't assign attribute on non-namespace object");
            }
            if (mutated_.empty() || mutated_.back() != ns.object_ptr()) mutated_.push_back(ns.object_ptr());
            return;
        }
        case Target::Kind::Tuple: {
            if (value.is_strict_undefined()) raise(target.offset, value.as_undefined().message);
            auto items = value.iterate();
            if (!items) raise(target.offset, "cannot unpack non-iterable " + value.type_name() + " object");
            const List& list = **items;
            if (list.size() < target.items.size()) {
                raise(target.offset, "not enough values to unpack (expected " + std::to_string(target.items.size()) +
                                         ", got " + std::to_string(list.size()) + ")");
            }
            if (list.size() > target.items.size()) {
                raise(target.offset, "too many values to unpack (expected " + std::to_string(target.items.size()) + ")");
            }
            for (std::size_t i = 0; i < list.size(); ++i) assign_target(target.items[i], list[i]);
            return;
        }
        }
    }

    struct FrameGuard {
        Evaluator& ev;
        std::shared_ptr<Frame> saved;
        FrameGuard(Evaluator& e, std::shared_ptr<Frame> next) : ev(e), saved(std::move(e.frame_)) { ev.frame_ = std::move(next); }
        ~FrameGuard() { ev.frame_ = std::move(saved); }
    };

    std::shared_ptr<Frame> new_frame() const {
        auto f = std::make_shared<Frame>();
        f->parent = frame_;
        return f;
    }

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

    void check_output(std::uint32_t offset) {
        if (out_->size() > limits_.max_output) {
            raise(offset, "output exceeds the limit of " + std::to_string(limits_.max_output) + " bytes");
        }
    }

    void write(const Value& v, std::uint32_t offset) {
        if (v.is_string()) {
            out_->append(v.as_string());
        } else if (auto ok = v.print_to(*out_); !ok) {
            raise(offset, ok.error().message);
        }
        check_output(offset);
    }

    std::string capture(const Body& body) {
        std::string buffer;
        OutputGuard guard(*this, &buffer);
        exec_body(body);
        return buffer;
    }

    // ---- statements ----

    void exec_body(const Body& body) {
        for (const auto& s : body) exec(*s);
    }

    void exec(const Stmt& s) {
        NestingGuard nesting(*this, s.offset);
        switch (s.kind) {
        case StmtKind::Text:
            out_->append(s.text);
            check_output(s.offset);
            return;
        case StmtKind::Print: write(eval(*s.expr), s.offset); return;
        case StmtKind::If:
            for (std::size_t i = 0; i < s.conditions.size(); ++i) {
                if (truth(eval(*s.conditions[i]), s.conditions[i]->offset)) {
                    exec_body(s.bodies[i]);
                    return;
                }
            }
            exec_body(s.else_body);
            return;
        case StmtKind::For: {
            Value iterable = eval(*s.expr);
            exec_for(s, iterable, 1);
            return;
        }
        case StmtKind::Set: assign_target(s.target, eval(*s.expr)); return;
        case StmtKind::SetBlock: {
            std::string text;
            {
                FrameGuard scope(*this, new_frame());
                text = capture(s.body);
            }
            Value v(std::move(text));
            if (s.expr) v = eval_with_input(*s.expr, std::move(v));
            assign_target(s.target, v);
            return;
        }
        case StmtKind::Macro:
            assign(s.symbol, Value(std::shared_ptr<Object>(std::make_shared<Macro>(&s, frame_, this, s.text))));
            return;
        case StmtKind::CallBlock: {
            auto caller = std::make_shared<Macro>(&s, frame_, this, "caller");
            const Expr& call = *s.expr;
            write(eval_call(call, Value(std::shared_ptr<Object>(caller))), s.offset);
            return;
        }
        case StmtKind::FilterBlock: {
            std::string text;
            {
                FrameGuard scope(*this, new_frame());
                text = capture(s.body);
            }
            write(eval_with_input(*s.expr, Value(std::move(text))), s.offset);
            return;
        }
        case StmtKind::With: {
            std::vector<Value> values;
            values.reserve(s.values.size());
            for (const auto& v : s.values) values.push_back(eval(*v));
            FrameGuard scope(*this, new_frame());
            for (std::size_t i = 0; i < values.size(); ++i) assign_target(s.targets[i], values[i]);
            exec_body(s.body);
            return;
        }
        case StmtKind::Block:
        case StmtKind::Scope: {
            FrameGuard scope(*this, new_frame());
            exec_body(s.body);
            return;
        }
        case StmtKind::Include:
        case StmtKind::Import:
        case StmtKind::FromImport:
        case StmtKind::Extends: {
            Value name = eval(*s.expr);
            std::string text;
            if (auto ok = name.print_to(text); !ok) raise(s.offset, ok.error().message);
            raise(s.offset, "template '" + text + "' not found");
        }
        }
    }

    void count_iteration(std::uint32_t offset) {
        if (++iterations_ > limits_.max_iterations) {
            raise(offset, "loop iteration limit of " + std::to_string(limits_.max_iterations) + " exceeded");
        }
    }

    void exec_for(const Stmt& s, const Value& iterable, std::size_t depth) {
        if (iterable.is_strict_undefined()) raise(s.expr->offset, iterable.as_undefined().message);
        auto listed = iterable.iterate();
        if (!listed) raise(s.expr->offset, listed.error().message);
        std::shared_ptr<const List> items = std::move(*listed);
        auto outer = frame_;
        FrameGuard scope(*this, new_frame());
        if (s.filter) {
            List kept;
            for (const auto& item : *items) {
                count_iteration(s.offset);
                assign_target(s.target, item);
                if (truth(eval(*s.filter), s.filter->offset)) kept.push_back(item);
            }
            items = std::make_shared<const List>(std::move(kept));
            frame_->vars.clear();
        }
        if (items->empty()) {
            if (s.has_else) {
                // A scope of its own inside the enclosing one (not the loop's).
                FrameGuard back(*this, outer);
                FrameGuard scope_else(*this, new_frame());
                exec_body(s.else_body);
            }
            return;
        }
        auto loop = std::make_shared<LoopObject>();
        loop->items = items;
        loop->depth = depth;
        loop->stmt = &s;
        loop->frame = outer;
        loop->owner = this;
        Value loop_value{std::shared_ptr<Object>(loop)};
        for (std::size_t i = 0; i < items->size(); ++i) {
            count_iteration(s.offset);
            loop->index0 = i;
            assign_target(s.target, (*items)[i]);
            assign(program_.sym_loop, loop_value);
            exec_body(s.body);
        }
    }

    // ---- expressions ----

    bool truth(const Value& v, std::uint32_t offset) {
        auto b = v.to_bool();
        if (!b) raise(offset, b.error().message);
        return *b;
    }

    Value eval_with_input(const Expr& filters, Value input) {
        Value saved = std::move(block_input_);
        block_input_ = std::move(input);
        Value result = eval(filters);
        block_input_ = std::move(saved);
        return result;
    }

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
    std::size_t stack_used() const {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return stack_base_ > here ? stack_base_ - here : 0;
    }

    Value eval(const Expr& e) {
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
            return apply_filter(e.filter, e.name, input, args, e.offset);
        }
        case ExprKind::Test: {
            Value input = eval(*e.items[0]);
            Args args = eval_args(e.call);
            bool r = apply_test(e.test, e.name, input, args, e.offset);
            return Value(e.negated ? !r : r);
        }
        case ExprKind::Unary: return unary(e);
        case ExprKind::Binary: return binary(e);
        case ExprKind::Compare: return compare_chain(e);
        case ExprKind::CondExpr:
            if (truth(eval(*e.items[0]), e.items[0]->offset)) return eval(*e.items[1]);
            if (e.items[2]) return eval(*e.items[2]);
            return Value::silent_undefined(e.message);
        }
        return Value();
    }

    Args eval_args(const CallArgs& call) {
        std::vector<Value> positional;
        positional.reserve(call.positional.size());
        for (const auto& a : call.positional) positional.push_back(eval(*a));
        std::vector<std::pair<std::string, Value>> keyword;
        keyword.reserve(call.keyword.size());
        for (const auto& [k, a] : call.keyword) keyword.emplace_back(k, eval(*a));
        if (call.star) {
            Value extra = eval(*call.star);
            if (extra.is_strict_undefined()) raise(call.star->offset, extra.as_undefined().message);
            auto items = extra.iterate();
            if (!items) raise(call.star->offset, items.error().message);
            for (const auto& v : **items) positional.push_back(v);
        }
        if (call.star_star) {
            Value extra = eval(*call.star_star);
            if (extra.is_strict_undefined()) raise(call.star_star->offset, extra.as_undefined().message);
            if (!extra.is_map()) raise(call.star_star->offset, "argument after ** must be a mapping, not " + extra.type_name());
            for (const auto& [k, v] : extra.as_map()) keyword.emplace_back(k, v);
        }
        return Args(std::move(positional), std::move(keyword));
    }

    // Values nest at most max_value_nesting deep, so that printing, comparing and releasing them
    // stays within the stack.
    static constexpr std::uint32_t max_value_nesting = 1000;
    Value bounded(Value v, std::uint32_t offset) {
        if (v.nesting() > max_value_nesting) {
            raise(offset, "data nested too deeply (more than " + std::to_string(max_value_nesting) + " levels)");
        }
        return v;
    }

    template <typename T>
    T unwrap(std::expected<T, RenderFault> r, std::uint32_t offset) {
        if (!r) raise(offset, std::move(r.error().message));
        return std::move(*r);
    }

    Value apply_filter(const Filter* filter, std::string_view name, const Value& input, Args& args, std::uint32_t offset) {
        if (!filter || !filter->fn) raise(offset, "No filter named '" + std::string(name) + "'.");
        if (input.is_strict_undefined() && !filter->accepts_undefined) raise(offset, input.as_undefined().message);
        args.set_callee("filter", name);
        std::uint32_t saved = current_offset_;
        current_offset_ = offset;
        auto r = filter->fn(*this, input, args);
        current_offset_ = saved;
        return bounded(unwrap(std::move(r), offset), offset);
    }

    bool apply_test(const Test* test, std::string_view name, const Value& input, Args& args, std::uint32_t offset) {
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

    Value call_value(const Value& callee, Args& args, std::uint32_t offset) {
        if (callee.is_undefined()) raise(offset, callee.as_undefined().message);
        if (!callee.is_callable()) raise(offset, "'" + callee.type_name() + "' object is not callable");
        std::uint32_t saved = current_offset_;
        current_offset_ = offset;
        auto r = callee.as_object().call(*this, args);
        current_offset_ = saved;
        return bounded(unwrap(std::move(r), offset), offset);
    }

    // A call; `caller` is the extra keyword of a call block.
    Value eval_call(const Expr& e, std::optional<Value> caller) {
        const Expr& target = *e.items[0];
        if (target.kind == ExprKind::Attr) {
            // obj.name(...): a map member first, then a method of the receiver, without building a
            // bound method object.
            Value object = eval(*target.items[0]);
            if (object.is_undefined()) raise(target.offset, object.as_undefined().message);
            bool member = (object.is_map() && object.as_map().find(target.name)) || object.is_object();
            if (!member) {
                if (MethodFn fn = find_method(object.kind(), target.name)) {
                    Args args = eval_args(e.call);
                    if (caller) args = with_caller(std::move(args), std::move(*caller));
                    args.set_callee("method", target.name);
                    std::uint32_t saved = current_offset_;
                    current_offset_ = e.offset;
                    auto r = fn(*this, object, args);
                    current_offset_ = saved;
                    return bounded(unwrap(std::move(r), e.offset), e.offset);
                }
            }
            Value callee = attr(object, target.name, target.offset);
            Args args = eval_args(e.call);
            if (caller) args = with_caller(std::move(args), std::move(*caller));
            return call_value(callee, args, e.offset);
        }
        Value callee = eval(target);
        Args args = eval_args(e.call);
        if (caller) args = with_caller(std::move(args), std::move(*caller));
        return call_value(callee, args, e.offset);
    }

    static Args with_caller(Args args, Value caller) {
        std::vector<Value> positional = args.positional();
        auto keyword = args.keyword();
        keyword.emplace_back("caller", std::move(caller));
        return Args(std::move(positional), std::move(keyword));
    }

public:
    Value attr(const Value& object, std::string_view name, std::uint32_t offset) {
        switch (object.kind()) {
        case Value::Kind::Undefined: raise(offset, object.as_undefined().message);
        case Value::Kind::Map:
            if (const Value* v = object.as_map().find(name)) return *v;
            break;
        case Value::Kind::Object:
            if (auto v = object.as_object().attribute(name)) return std::move(*v);
            return Value::undefined(object_repr(object) + " has no attribute '" + std::string(name) + "'");
        case Value::Kind::List:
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

    Value item(const Value& object, const Value& key, std::uint32_t offset) {
        if (object.is_undefined()) raise(offset, object.as_undefined().message);
        if (key.is_strict_undefined()) raise(offset, key.as_undefined().message);
        if ((key.is_int() || key.is_bool()) && (object.is_list() || object.is_string())) {
            Int128 i = int_of(key);
            if (object.is_list()) {
                const List& list = object.as_list();
                auto n = static_cast<Int128>(list.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) return list[static_cast<std::size_t>(i)];
            } else {
                const std::string& s = object.as_string();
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
        if (key.is_string()) {
            if (object.is_map()) {
                if (const Value* v = object.as_map().find(key.as_string())) return *v;
            }
            return attr(object, key.as_string(), offset);
        }
        return Value::undefined(object_repr(object) + " has no element " + key_repr(key));
    }

private:
    Value slice(const Expr& e) {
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

    Value checked_int(Int128 v, std::uint32_t offset) {
        auto r = Value::integer(v);
        if (!r) raise(offset, r.error().message);
        return *r;
    }

    Value unary(const Expr& e) {
        Value v = eval(*e.items[0]);
        std::string_view op = e.name;
        if (op == "not") return Value(!truth(v, e.offset));
        if (v.is_undefined()) raise(e.offset, v.as_undefined().message);
        if (v.is_float()) return Value(op == "-" ? -v.as_float() : v.as_float());
        if (v.is_int() || v.is_bool()) return checked_int(op == "-" ? -int_of(v) : int_of(v), e.offset);
        raise(e.offset, "bad operand type for unary " + e.name + ": '" + v.type_name() + "'");
    }

    [[noreturn]] void type_error(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
        std::string shown = op == "**" ? "** or pow()" : std::string(op);
        raise(offset, "unsupported operand type(s) for " + shown + ": '" + a.type_name() + "' and '" + b.type_name() + "'");
    }

    // A list built by an operator holds at most as many values as fill max_output bytes.
    std::size_t max_list_items() const { return limits_.max_output / sizeof(Value); }

    // `seq * times` for a string (markup stays markup) or a list (a tuple stays a tuple).
    Value repeat(const Value& seq, Int128 times, std::uint32_t offset) {
        if (times < 0) times = 0;
        if (seq.is_string()) {
            const std::string& s = seq.as_string();
            std::string out;
            if (!s.empty() && times != 0) {  // else any count: no work to do
                if (times > static_cast<Int128>(limits_.max_output / s.size())) raise(offset, "result too large");
                out.reserve(s.size() * static_cast<std::size_t>(times));
                for (Int128 i = 0; i < times; ++i) out += s;
            }
            return seq.is_markup() ? Value::markup(std::move(out)) : Value(std::move(out));
        }
        const List& l = seq.as_list();
        List out;
        out.form = l.is_tuple() ? List::Form::Tuple : List::Form::List;
        if (l.empty() || times == 0) return Value(std::move(out));
        if (times > static_cast<Int128>(max_list_items() / l.size())) raise(offset, "result too large");
        out.reserve(l.size() * static_cast<std::size_t>(times));
        for (Int128 i = 0; i < times; ++i) out.insert(out.end(), l.begin(), l.end());
        return Value(std::move(out));
    }

    // Python's int / int: the exact quotient rounded once to the nearest double (ties to even), and
    // -0.0 for a zero quotient of operands of opposite signs.
    static double true_divide(Int128 x, Int128 y) {
        const bool negative = (x < 0) != (y < 0);
        __extension__ using U128 = unsigned __int128;
        const U128 a = x < 0 ? static_cast<U128>(-(x + 1)) + 1 : static_cast<U128>(x);
        const U128 b = y < 0 ? static_cast<U128>(-(y + 1)) + 1 : static_cast<U128>(y);
        double result = 0.0;
        if (a < (U128{1} << 53) && b < (U128{1} << 53)) {
            result = static_cast<double>(a) / static_cast<double>(b);  // both exact: one rounding
        } else if (a != 0) {
            // Scale the numerator to 127 bits, so that the integer quotient has at least 63 of them
            // (operands are below 2^64), and fold an inexact remainder into its lowest bit: that bit
            // lies below the rounding point, so converting the quotient rounds as the exact value does.
            int width = 0;
            for (U128 rest = a; rest != 0; rest >>= 1) ++width;
            const int scale = 127 - width;
            const U128 numerator = a << scale;
            U128 quotient = numerator / b;
            if (numerator % b != 0) quotient |= 1;
            result = std::ldexp(static_cast<double>(quotient), -scale);
        }
        return negative ? -result : result;
    }

    static double py_fmod(double a, double b, double* div_out) {
        double mod = std::fmod(a, b);
        double div = (a - mod) / b;
        if (mod != 0.0) {
            if ((b < 0) != (mod < 0)) {
                mod += b;
                div -= 1.0;
            }
        } else {
            mod = std::copysign(0.0, b);
        }
        if (div_out) {
            double floordiv;
            if (div != 0.0) {
                floordiv = std::floor(div);
                if (div - floordiv > 0.5) floordiv += 1.0;
            } else {
                floordiv = std::copysign(0.0, a / b);
            }
            *div_out = floordiv;
        }
        return mod;
    }

    Value arith(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
        if (a.is_undefined()) raise(offset, a.as_undefined().message);
        if (b.is_undefined()) raise(offset, b.as_undefined().message);
        bool nums = is_num(a) && is_num(b);
        bool floats = nums && (a.is_float() || b.is_float());
        if (op == "+") {
            if (nums) return floats ? Value(float_of(a) + float_of(b)) : checked_int(int_of(a) + int_of(b), offset);
            if (a.is_string() && b.is_string()) {
                if (a.is_markup() || b.is_markup()) {
                    // Markup escapes the plain string joined to it.
                    std::string out = a.is_markup() ? a.as_string() : escape_html(a.as_string());
                    out += b.is_markup() ? b.as_string() : escape_html(b.as_string());
                    if (out.size() > limits_.max_output) raise(offset, "result too large");
                    return Value::markup(std::move(out));
                }
                if (a.as_string().size() + b.as_string().size() > limits_.max_output) raise(offset, "result too large");
                return Value(a.as_string() + b.as_string());
            }
            if (a.is_list() && b.is_list()) {
                if (a.is_tuple() != b.is_tuple()) {
                    const char* left = a.is_tuple() ? "tuple" : "list";
                    raise(offset, std::string("can only concatenate ") + left + " (not \"" + b.type_name() + "\") to " + left);
                }
                if (a.as_list().size() + b.as_list().size() > max_list_items()) raise(offset, "result too large");
                List out = a.as_list();
                if (out.is_tuple()) out.form = List::Form::Tuple;
                out.insert(out.end(), b.as_list().begin(), b.as_list().end());
                return Value(std::move(out));
            }
            type_error(op, a, b, offset);
        }
        if (op == "-") {
            if (!nums) type_error(op, a, b, offset);
            return floats ? Value(float_of(a) - float_of(b)) : checked_int(int_of(a) - int_of(b), offset);
        }
        if (op == "*") {
            if (nums) {
                if (floats) return Value(float_of(a) * float_of(b));
                Int128 r;
                if (__builtin_mul_overflow(int_of(a), int_of(b), &r)) raise(offset, "integer overflow");
                return checked_int(r, offset);
            }
            if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) return repeat(a, int_of(b), offset);
            if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) return repeat(b, int_of(a), offset);
            type_error(op, a, b, offset);
        }
        if (op == "/") {
            if (!nums) type_error(op, a, b, offset);
            if (float_of(b) == 0.0) raise(offset, "division by zero");
            if (!floats) return Value(true_divide(int_of(a), int_of(b)));
            return Value(float_of(a) / float_of(b));
        }
        if (op == "//") {
            if (!nums) type_error(op, a, b, offset);
            if (floats) {
                if (float_of(b) == 0.0) raise(offset, "float floor division by zero");
                double div;
                py_fmod(float_of(a), float_of(b), &div);
                return Value(div);
            }
            Int128 x = int_of(a), y = int_of(b);
            if (y == 0) raise(offset, "integer division or modulo by zero");
            Int128 q = x / y;
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return checked_int(q, offset);
        }
        if (op == "%") {
            if (a.is_string()) return format_percent(a, b, offset);
            if (!nums) type_error(op, a, b, offset);
            if (floats) {
                if (float_of(b) == 0.0) raise(offset, "float modulo");
                return Value(py_fmod(float_of(a), float_of(b), nullptr));
            }
            Int128 x = int_of(a), y = int_of(b);
            if (y == 0) raise(offset, "integer modulo by zero");
            Int128 r = x % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return checked_int(r, offset);
        }
        if (op == "**") {
            if (!nums) type_error(op, a, b, offset);
            if (!floats && int_of(b) >= 0) {
                Int128 base = int_of(a), exp = int_of(b), result = 1;
                while (exp > 0) {
                    if (exp & 1) {
                        if (__builtin_mul_overflow(result, base, &result) || result > int_max || result < int_min) {
                            raise(offset, "integer overflow");
                        }
                    }
                    exp >>= 1;
                    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) raise(offset, "integer overflow");
                    if (exp > 0 && (base > int_max || base < -int_max)) {
                        // Any further multiplication by this base overflows unless result is 0.
                        if (result != 0) raise(offset, "integer overflow");
                    }
                }
                return checked_int(result, offset);
            }
            double x = float_of(a), y = float_of(b);
            if (x == 0.0 && y < 0) raise(offset, "0.0 cannot be raised to a negative power");
            if (x < 0 && std::floor(y) != y) raise(offset, "complex results are not supported");
            double r = std::pow(x, y);
            if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) raise(offset, "numerical result out of range");
            return Value(r);
        }
        raise(offset, "unknown operator " + std::string(op));
    }

    Value binary(const Expr& e) {
        std::string_view op = e.name;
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
        if (op == "~") {
            std::string out;
            if (auto ok = a.print_to(out); !ok) raise(e.offset, ok.error().message);
            if (auto ok = b.print_to(out); !ok) raise(e.offset, ok.error().message);
            if (out.size() > limits_.max_output) raise(e.offset, "result too large");
            return Value(std::move(out));
        }
        return arith(op, a, b, e.offset);
    }

    // Python's `needle in container`: an undefined needle fails only when it is compared (a list
    // compares it with each item; an empty list does not) or hashed (a map).
    bool contains(const Value& container, const Value& needle, std::uint32_t offset) {
        if (container.is_strict_undefined()) raise(offset, container.as_undefined().message);
        if (container.is_undefined()) return false;  // the silent undefined iterates as empty
        switch (container.kind()) {
        case Value::Kind::String:
            if (needle.is_strict_undefined()) raise(offset, needle.as_undefined().message);
            if (!needle.is_string()) raise(offset, "'in <string>' requires string as left operand, not " + needle.type_name());
            return container.as_string().find(needle.as_string()) != std::string::npos;
        case Value::Kind::List:
            for (const auto& v : container.as_list()) {
                if (unwrap(equals_checked(v, needle), offset)) return true;
            }
            return false;
        case Value::Kind::Map:
            if (needle.is_strict_undefined()) raise(offset, needle.as_undefined().message);
            if ((needle.is_list() && !needle.is_tuple()) || needle.is_map()) {
                raise(offset, "unhashable type: '" + needle.type_name() + "'");
            }
            return needle.is_string() && container.as_map().find(needle.as_string()) != nullptr;
        default: raise(offset, "argument of type '" + container.type_name() + "' is not iterable");
        }
    }

    bool compare_one(std::string_view op, const Value& a, const Value& b, std::uint32_t offset) {
        if (op == "in") return contains(b, a, offset);
        if (op == "not in") return !contains(b, a, offset);
        if (a.is_strict_undefined()) raise(offset, a.as_undefined().message);
        if (b.is_strict_undefined()) raise(offset, b.as_undefined().message);
        if (op == "==") return unwrap(equals_checked(a, b), offset);
        if (op == "!=") return !unwrap(equals_checked(a, b), offset);
        auto r = compare(a, b);
        if (!r) raise(offset, "'" + std::string(op) + "' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
        if (op == "<") return *r == std::partial_ordering::less;
        if (op == "<=") return *r == std::partial_ordering::less || *r == std::partial_ordering::equivalent;
        if (op == ">") return *r == std::partial_ordering::greater;
        return *r == std::partial_ordering::greater || *r == std::partial_ordering::equivalent;
    }

    Value compare_chain(const Expr& e) {
        Value left = eval(*e.items[0]);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
            Value right = eval(*e.items[i + 1]);
            if (!compare_one(e.ops[i], left, right, e.offset)) return Value(false);
            left = std::move(right);
        }
        return Value(true);
    }

    // `text % args`, Python's printf-style formatting, is the format filter: a tuple gives the
    // positional arguments, a map the named ones ("%(name)s"), any other value the one argument.
    // Markup text escapes what it inserts.
    Value format_percent(const Value& text, const Value& args, std::uint32_t offset) {
        if (args.is_strict_undefined()) raise(offset, args.as_undefined().message);
        std::vector<Value> positional;
        std::vector<std::pair<std::string, Value>> named;
        if (args.is_tuple()) {
            positional = args.as_list();
        } else if (args.is_map()) {
            for (const auto& [key, value] : args.as_map()) named.emplace_back(key, value);
        } else {
            positional.push_back(args);
        }
        Args call(std::move(positional), std::move(named));
        return apply_filter(find_filter("format"), "format", text, call, offset);
    }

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
    bool blocks_indexed_ = false;
    std::uintptr_t stack_base_ = 0;

    friend class Macro;
    friend class LoopObject;
};

std::expected<Value, RenderFault> Macro::call(Context& context, Args& args) {
    // A fault inside the body propagates as a Raise with the body's own offset.
    return static_cast<Evaluator&>(context).call_macro(*this, args);
}

std::optional<Value> SelfObject::attribute(std::string_view name) const {
    const Stmt* block = owner_->find_block(name);
    if (!block) return std::nullopt;
    return Value(std::shared_ptr<Object>(std::make_shared<BlockFunction>(block, owner_)));
}

std::expected<Value, RenderFault> BlockFunction::call(Context&, Args& args) {
    if (auto done = args.finish(); !done) return std::unexpected(done.error());
    return owner_->render_block(*stmt_);
}

const Stmt* Evaluator::find_block(std::string_view name) {
    if (!blocks_indexed_) {
        blocks_indexed_ = true;
        auto walk = [&](auto& self, const Body& body) -> void {
            for (const auto& s : body) {
                if (s->kind == StmtKind::Block) blocks_.emplace(s->text, s.get());
                for (const auto& b : s->bodies) self(self, b);
                self(self, s->body);
                self(self, s->else_body);
            }
        };
        walk(walk, program_.body);
    }
    auto it = blocks_.find(std::string(name));
    return it == blocks_.end() ? nullptr : it->second;
}

Value Evaluator::render_block(const Stmt& block) {
    DepthGuard depth(*this, block.offset);
    FrameGuard scope(*this, std::make_shared<Frame>());
    return Value(capture(block.body));
}

Value Evaluator::call_macro(const Macro& macro, Args& args) {
    const Stmt& s = *macro.stmt_;
    DepthGuard depth(*this, s.offset);
    const MacroParams& p = s.params;
    const std::string& name = macro.name_;
    auto frame = std::make_shared<Frame>();
    frame->parent = macro.closure_.lock();
    FrameGuard scope(*this, frame);

    const auto& positional = args.positional();
    const auto& keyword = args.keyword();
    if (positional.size() > p.names.size() && !p.reads_varargs) {
        raise(s.offset, "macro '" + name + "' takes not more than " + std::to_string(p.names.size()) + " argument(s)");
    }
    std::vector<bool> used(keyword.size(), false);
    std::size_t first_default = p.names.size() - p.defaults.size();
    for (std::size_t i = 0; i < p.names.size(); ++i) {
        const std::string& pname = program_.symbols[p.names[i]];
        std::optional<Value> value;
        if (i < positional.size()) value = positional[i];
        for (std::size_t k = 0; k < keyword.size(); ++k) {
            if (keyword[k].first != pname) continue;
            if (value) raise(s.offset, "macro '" + name + "' got multiple values for argument '" + pname + "'");
            value = keyword[k].second;
            used[k] = true;
        }
        if (!value) {
            if (i >= first_default) value = eval(*p.defaults[i - first_default]);
            else value = Value::undefined("parameter '" + pname + "' was not provided");
        }
        assign(p.names[i], std::move(*value));
    }
    if (p.reads_caller) {
        std::optional<Value> caller;
        for (std::size_t k = 0; k < keyword.size(); ++k) {
            if (!used[k] && keyword[k].first == "caller") {
                caller = keyword[k].second;
                used[k] = true;
            }
        }
        assign(program_.sym_caller, caller ? std::move(*caller) : Value::undefined("No caller defined"));
    }
    if (p.reads_varargs) {
        List extra;
        extra.form = List::Form::Tuple;
        for (std::size_t i = p.names.size(); i < positional.size(); ++i) extra.push_back(positional[i]);
        assign(program_.sym_varargs, Value(std::move(extra)));
    }
    Map extra_keywords;
    for (std::size_t k = 0; k < keyword.size(); ++k) {
        if (used[k]) continue;
        if (!p.reads_kwargs) raise(s.offset, "macro '" + name + "' takes no keyword argument '" + keyword[k].first + "'");
        extra_keywords.set(keyword[k].first, keyword[k].second);
    }
    if (p.reads_kwargs) assign(program_.sym_kwargs, Value(std::move(extra_keywords)));
    return Value(capture(s.body));
}

std::optional<Value> LoopObject::attribute(std::string_view name) const {
    std::size_t length = items->size();
    auto u = [](std::size_t v) { return Value(static_cast<std::uint64_t>(v)); };
    if (name == "index") return u(index0 + 1);
    if (name == "index0") return u(index0);
    if (name == "revindex") return u(length - index0);
    if (name == "revindex0") return u(length - index0 - 1);
    if (name == "first") return Value(index0 == 0);
    if (name == "last") return Value(index0 + 1 == length);
    if (name == "length") return u(length);
    if (name == "depth") return u(depth);
    if (name == "depth0") return u(depth - 1);
    if (name == "previtem") {
        if (index0 == 0) return Value::undefined("there is no previous item");
        return (*items)[index0 - 1];
    }
    if (name == "nextitem") {
        if (index0 + 1 >= length) return Value::undefined("there is no next item");
        return (*items)[index0 + 1];
    }
    if (name == "cycle" || name == "changed") {
        auto self = std::const_pointer_cast<LoopObject>(shared_from_this());
        return Value(std::shared_ptr<Object>(std::make_shared<LoopMethod>(self, name == "cycle")));
    }
    return std::nullopt;
}

std::expected<Value, RenderFault> LoopObject::call(Context& context, Args& args) {
    return static_cast<Evaluator&>(context).call_loop(*this, args);
}

Value Evaluator::call_loop(LoopObject& loop, Args& args) {
    const Stmt& s = *loop.stmt;
    if (!s.recursive) {
        raise(current_offset_, "Tried to call non recursive loop. Maybe you forgot the 'recursive' modifier.");
    }
    auto iterable = args.require(0, "iterable");
    if (!iterable) raise(current_offset_, iterable.error().message);
    if (auto done = args.finish(); !done) raise(current_offset_, done.error().message);
    DepthGuard depth(*this, current_offset_);
    std::string buffer;
    {
        OutputGuard output(*this, &buffer);
        FrameGuard scope(*this, loop.frame.lock());
        exec_for(s, *iterable, loop.depth + 1);
    }
    return Value(std::move(buffer));
}

}  // namespace

std::expected<std::string, RenderError> evaluate(const Program& program, const json::Object& context, const Limits& limits) {
    try {
        Evaluator ev(program, context, limits);
        return ev.run();
    } catch (Raise& r) {
        return std::unexpected(RenderError{r.offset, std::move(r.message)});
    } catch (const std::bad_alloc&) {
        return std::unexpected(RenderError{0, "out of memory"});
    } catch (const std::exception& e) {
        return std::unexpected(RenderError{0, std::string("internal error: ") + e.what()});
    }
}

}  // namespace mervel::jinja::detail
