// Statements: text and print, if, for (with its loop object, if filter and else), set, macro
// definitions, call, filter, with and block scopes, and assignment to targets.
#include "jinja/evaluator_internal.hpp"

namespace mervel::jinja::detail {

// At the top level (no frame) the value goes into the root slot for the symbol, and root_set_
// marks the slot as bound. find_local checks root slots before the supplied context values, so a
// top-level set shadows a supplied name. Inside a frame, only that frame's own list is touched: an
// existing binding is overwritten, otherwise a new one is appended.
void Evaluator::assign(Symbol sym, Value value) {
    if (!frame_) {
        root_values_[sym] = std::move(value);
        root_set_[sym] = 1;
        return;
    }
    // Only the innermost frame is searched. Assigning a name that is bound in an enclosing scope
    // therefore creates a local that shadows it until this frame ends.
    for (auto& [s, v] : frame_->vars) {
        if (s == sym) {
            v = std::move(value);
            return;
        }
    }
    frame_->vars.emplace_back(sym, std::move(value));
}

void Evaluator::assign_target(const Target& target, const Value& value) {
    switch (target.kind) {
    case Target::Kind::Name: assign(target.symbol, value); return;
    // The object is looked up through every scope and must accept set_attribute. It is recorded in
    // mutated_ so that the destructor can empty it. The back() check skips only an immediate
    // repeat, so `set ns.x` inside a loop adds one entry rather than one per pass.
    case Target::Kind::Attr: {
        Value ns = lookup(target.symbol, target.offset);
        if (ns.is_undefined()) raise(target.offset, ns.as_undefined().message);
        if (!ns.is_object() || !ns.as_object().set_attribute(target.attr, value)) {
            raise(target.offset, "can't assign attribute on non-namespace object");
        }
        if (mutated_.empty() || mutated_.back() != ns.object_ptr()) mutated_.push_back(ns.object_ptr());
        return;
    }
    // A strict undefined raises its own message before any unpack error. The count must match
    // exactly: `set a, b = [1, 2, 3]` raises "too many values to unpack (expected 2)". Items are
    // assigned left to right through this same function, so nested tuple targets unpack too.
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

void Evaluator::output_exceeded(std::uint32_t offset) {
    raise(offset, "output exceeds the limit of " + std::to_string(limits_.max_output) + " bytes");
}

// The limit is checked only after appending, so one oversized piece lands in the buffer before the
// fault is raised.
void Evaluator::write(const Value& v, std::uint32_t offset) {
    if (v.is_string()) {
        out_->append(v.as_string());
    } else if (auto ok = v.print_to(*out_); !ok) {
        raise(offset, ok.error().message);
    }
    check_output(offset);
}

// OutputGuard points out_ at the local buffer and restores it even when a Raise unwinds. While
// capturing, check_output measures this buffer alone.
std::string Evaluator::capture(const Body& body) {
    std::string buffer;
    OutputGuard guard(*this, &buffer);
    exec_body(body);
    return buffer;
}

void Evaluator::exec_body(const Body& body) {
    for (const auto& s : body) exec(*s);
}

void Evaluator::exec(const Stmt& s) {
    NestingGuard nesting(*this, s.offset);
    switch (s.kind) {
    case StmtKind::Text:
        out_->append(s.text);
        check_output(s.offset);
        return;
    case StmtKind::Print:
        // A filter with a printing form writes straight into the output without making its result,
        // so the size check has to be repeated here.
        if (s.expr->kind == ExprKind::Filter && s.expr->filter && s.expr->filter->write) {
            write_filtered(*s.expr);
            check_output(s.offset);
            return;
        }
        write(eval(*s.expr), s.offset);
        return;
    case StmtKind::If:
        // conditions[i] guards bodies[i]; the first true condition wins and the rest are not
        // evaluated.
        for (std::size_t i = 0; i < s.conditions.size(); ++i) {
            if (truth(eval(*s.conditions[i]), s.conditions[i]->offset)) {
                exec_body(s.bodies[i]);
                return;
            }
        }
        exec_body(s.else_body);
        return;
    case StmtKind::For: {
        // The iterable is evaluated in the enclosing scope, before exec_for opens the loop's
        // frame.
        Value iterable = eval(*s.expr);
        exec_for(s, iterable, 1);
        return;
    }
    case StmtKind::Set: assign_target(s.target, eval(*s.expr)); return;
    // Sets inside the block stay in its own frame. That frame closes before the optional filter
    // runs and before the target is assigned, so the target is bound in the enclosing scope.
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
        // s.text is the macro's name. The macro closes over the current frame and is bound like a
        // set in the current scope.
        assign(s.symbol, Value(std::shared_ptr<Object>(std::make_shared<Macro>(&s, frame_, this, s.text))));
        return;
    case StmtKind::CallBlock: {
        // The body of the call block becomes a macro named "caller", handed to the call as its
        // extra keyword.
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
        // Every value is evaluated before the new frame opens, so in `with a = 1, b = a` the value
        // of b comes from the outer a.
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
        // No template can be loaded, so these statements always raise "not found" once the name
        // has been evaluated and printed.
        Value name = eval(*s.expr);
        std::string text;
        if (auto ok = name.print_to(text); !ok) raise(s.offset, ok.error().message);
        raise(s.offset, "template '" + text + "' not found");
    }
    }
}

void Evaluator::count_iteration(std::uint32_t offset) {
    // The count is shared by the whole render, and filter passes count too. With a limit of N, the
    // N+1th iteration raises.
    if (++iterations_ > limits_.max_iterations) {
        raise(offset, "loop iteration limit of " + std::to_string(limits_.max_iterations) + " exceeded");
    }
}

void Evaluator::exec_for(const Stmt& s, const Value& iterable, std::size_t depth) {
    if (iterable.is_strict_undefined()) raise(s.expr->offset, iterable.as_undefined().message);
    auto listed = iterable.iterate();
    if (!listed) raise(s.expr->offset, listed.error().message);
    std::shared_ptr<const List> items = std::move(*listed);
    // The enclosing scope is kept so that the else body and loop object refer to it rather than to
    // the loop's frame.
    auto outer = frame_;
    FrameGuard scope(*this, new_frame());
    // Each filter test binds the target in the loop frame and counts an iteration. For example, 3
    // items with 2 kept count 3 + 2 = 5. The bindings are then cleared.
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
    // One loop object serves every pass, with only index0 changing. `loop` is rebound on each pass
    // after the target, so a body that reassigns it gets it back. The frame is shared by all
    // passes, so a variable set in one pass stays bound in the next.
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

}  // namespace mervel::jinja::detail
