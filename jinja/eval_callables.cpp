// Calls: callable values, methods, macros with their arguments and caller, recursive loops, the
// loop object, and self with its blocks.
#include "jinja/evaluator_internal.hpp"

namespace mervel::jinja::detail {

// current_offset_ points at this call while the callee runs, so errors raised through it report
// the call site. The result is then checked against the nesting bound.
Value Evaluator::call_value(const Value& callee, Args& args, std::uint32_t offset) {
    if (callee.is_undefined()) raise(offset, callee.as_undefined().message);
    if (!callee.is_callable()) raise(offset, "'" + callee.type_name() + "' object is not callable");
    std::uint32_t saved = current_offset_;
    current_offset_ = offset;
    auto r = callee.as_object().call(*this, args);
    current_offset_ = saved;
    return bounded(unwrap(std::move(r), offset), offset);
}

Value Evaluator::eval_call(const Expr& e, std::optional<Value> caller) {
    // items[0] is the callee expression; the arguments are in e.call.
    const Expr& target = *e.items[0];
    if (target.kind == ExprKind::Attr) {
        // obj.name(...): a map member first, then a method of the receiver, without building a
        // bound method object.
        Value object = eval(*target.items[0]);
        if (object.is_undefined()) raise(target.offset, object.as_undefined().message);
        // A map that has a key of that name, or any Object, goes to attribute lookup, so
        // `{'items': f}.items()` calls f and not the map method.
        bool member = (object.is_map() && object.as_map().find(target.name)) || object.is_object();
        if (!member) {
            if (MethodFn fn = find_method(object.kind(), target.name)) {
                Args args = eval_args(e.call);
                // A call block passes its body as the `caller` keyword, after the explicit
                // keywords.
                if (caller) args = with_caller(std::move(args), std::move(*caller));
                args.set_callee("method", target.name);
                std::uint32_t saved = current_offset_;
                current_offset_ = e.offset;
                auto r = fn(*this, object, args);
                current_offset_ = saved;
                return bounded(unwrap(std::move(r), e.offset), e.offset);
            }
        }
        // For an undefined member, call_value then fails with the undefined's message rather than
        // "not callable".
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

// Rebuilds the arguments with `caller` added as the last keyword, copying the existing positional
// and keyword lists.
Args Evaluator::with_caller(Args args, Value caller) {
    std::vector<Value> positional = args.positional();
    auto keyword = args.keyword();
    keyword.emplace_back("caller", std::move(caller));
    return Args(std::move(positional), std::move(keyword));
}

// Assumes that the Context passed in is the running Evaluator.
std::expected<Value, RenderFault> Macro::call(Context& context, Args& args) {
    // A fault inside the body propagates as a Raise with the body's own offset.
    return static_cast<Evaluator&>(context).call_macro(*this, args);
}

// `self.name` finds the block of that name. An unknown name gives nullopt, which attr turns into
// an undefined naming the missing attribute.
std::optional<Value> SelfObject::attribute(std::string_view name) const {
    const Stmt* block = owner_->find_block(name);
    if (!block) return std::nullopt;
    return Value(std::shared_ptr<Object>(std::make_shared<BlockFunction>(block, owner_)));
}

// A block function takes no arguments; finish rejects any that were given.
std::expected<Value, RenderFault> BlockFunction::call(Context&, Args& args) {
    if (auto done = args.finish(); !done) return std::unexpected(done.error());
    return owner_->render_block(*stmt_);
}

// The name index is built once, on the first lookup, by walking every nested body, else-body and
// alternative body of the program.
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

// Renders the block body into a string in a new frame, and the call counts toward max_depth.
Value Evaluator::render_block(const Stmt& block) {
    DepthGuard depth(*this, block.offset);
    FrameGuard scope(*this, std::make_shared<Frame>());
    return Value(capture(block.body));
}

// Binds the arguments to parameters in a new frame whose parent is the macro's closure. The
// closure is held weakly, so a closure that is gone leaves the frame without a parent.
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
    // Extra positional arguments are allowed only when the body reads varargs.
    if (positional.size() > p.names.size() && !p.reads_varargs) {
        raise(s.offset, "macro '" + name + "' takes not more than " + std::to_string(p.names.size()) + " argument(s)");
    }
    std::vector<bool> used(keyword.size(), false);
    // Defaults cover the last parameters: names (a, b, c) with two defaults give first_default 1,
    // so b and c may be omitted.
    std::size_t first_default = p.names.size() - p.defaults.size();
    for (std::size_t i = 0; i < p.names.size(); ++i) {
        const std::string& pname = program_.symbols[p.names[i]];
        std::optional<Value> value;
        if (i < positional.size()) value = positional[i];
        for (std::size_t k = 0; k < keyword.size(); ++k) {
            if (keyword[k].first != pname) continue;
            // A parameter filled both by position and by keyword is an error, as is the same
            // keyword given twice.
            if (value) raise(s.offset, "macro '" + name + "' got multiple values for argument '" + pname + "'");
            value = keyword[k].second;
            used[k] = true;
        }
        if (!value) {
            // A default is evaluated on each call inside the macro's frame, after the earlier
            // parameters are assigned. A missing parameter without one becomes an undefined that
            // fails only when used.
            if (i >= first_default) value = eval(*p.defaults[i - first_default]);
            else value = Value::undefined("parameter '" + pname + "' was not provided");
        }
        assign(p.names[i], std::move(*value));
    }
    // Only keywords not consumed by a parameter can supply `caller`, so a parameter named caller
    // takes it first.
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
        // varargs is a tuple of the positional arguments beyond the named parameters.
        for (std::size_t i = p.names.size(); i < positional.size(); ++i) extra.push_back(positional[i]);
        assign(program_.sym_varargs, Value(std::move(extra)));
    }
    Map extra_keywords;
    // Leftover keywords go into kwargs when the body reads it; otherwise the first one raises.
    for (std::size_t k = 0; k < keyword.size(); ++k) {
        if (used[k]) continue;
        if (!p.reads_kwargs) raise(s.offset, "macro '" + name + "' takes no keyword argument '" + keyword[k].first + "'");
        extra_keywords.set(keyword[k].first, keyword[k].second);
    }
    if (p.reads_kwargs) assign(program_.sym_kwargs, Value(std::move(extra_keywords)));
    return Value(capture(s.body));
}

// Counters derive from index0 and the item count: with 5 items and index0 1, index is 2, revindex
// 4 and revindex0 3; depth is 1-based.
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
        // cycle and changed return method objects that share this loop through shared_from_this,
        // so the loop object must be owned by a shared_ptr.
        auto self = std::const_pointer_cast<LoopObject>(shared_from_this());
        return Value(std::shared_ptr<Object>(std::make_shared<LoopMethod>(self, name == "cycle")));
    }
    return std::nullopt;
}

std::expected<Value, RenderFault> LoopObject::call(Context& context, Args& args) {
    return static_cast<Evaluator&>(context).call_loop(*this, args);
}

// `loop(items)` in a recursive for loop runs the same loop statement on a new iterable, one depth
// deeper, in the loop's frame. The output is captured into a buffer and returned as a string.
Value Evaluator::call_loop(LoopObject& loop, Args& args) {
    const Stmt& s = *loop.stmt;
    if (!s.recursive) {
        // current_offset_ is the call site, set by call_value.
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

}  // namespace mervel::jinja::detail
