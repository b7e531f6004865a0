// The tree-walking evaluator's entry: a render (evaluate), the scopes of variables, and the Context
// through which built-in filters, tests, globals and methods call back into the engine.
#include "jinja/evaluator_internal.hpp"

namespace mervel::jinja::detail {

Evaluator::~Evaluator() {
    // dynamic_cast skips recorded objects that are not namespaces.
    for (const auto& object : mutated_) {
        if (auto* ns = dynamic_cast<Namespace*>(object.get())) ns->clear();
    }
}

std::string Evaluator::run() {
    // The frame address of run is the base that stack_used measures from, so every later guard
    // depends on run being the entry point.
    stack_base_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::string output;
    output.reserve(program_.source.size());
    out_ = &output;
    exec_body(program_.body);
    return output;
}

std::expected<Value, RenderFault> Evaluator::call_filter(std::string_view name, const Value& input, Args& args) {
    // Like the other Context entry points, this turns a Raise into a RenderFault and reports
    // errors at current_offset_.
    return guarded([&] { return apply_filter(find_filter(name), name, input, args, current_offset_); });
}

std::expected<bool, RenderFault> Evaluator::call_test(std::string_view name, const Value& input, Args& args) {
    return guarded([&] { return apply_test(find_test(name), name, input, args, current_offset_); });
}

std::expected<Value, RenderFault> Evaluator::get_attribute(const Value& object, std::string_view name) {
    return guarded([&] { return attr(object, name, current_offset_); });
}

std::expected<Value, RenderFault> Evaluator::get_item(const Value& object, const Value& key) {
    return guarded([&] { return item(object, key, current_offset_); });
}

std::expected<Value, RenderFault> Evaluator::get_path(const Value& object, std::string_view path) {
    // Each dot-separated part is an item lookup. A part made only of digits that fits in 64 bits
    // becomes an integer key, and anything else becomes a string key. For example, "users.0.name"
    // looks up "users", then 0, then "name".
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

std::expected<Value, RenderFault> Evaluator::call(const Value& callee, Args& args) {
    return guarded([&] { return call_value(callee, args, current_offset_); });
}

std::expected<void, RenderFault> Evaluator::check_size(std::size_t size) {
    // Lets built-ins refuse a result larger than max_output before building it.
    if (size > limits_.max_output) return fault("result too large");
    return {};
}

const Value* Evaluator::find_local(Symbol sym) const {
    // Frames are searched innermost first, and within each frame the newest binding first. Root
    // slots come next; supplied context values are not included here.
    for (const Frame* f = frame_.get(); f; f = f->parent.get()) {
        for (auto it = f->vars.rbegin(); it != f->vars.rend(); ++it) {
            if (it->first == sym) return &it->second;
        }
    }
    if (root_set_[sym]) return &root_values_[sym];
    return nullptr;
}

const Value* Evaluator::peek(Symbol sym) const {
    if (const Value* v = find_local(sym)) return v;
    if (context_set_[sym]) return &context_values_[sym];
    return nullptr;
}

Value Evaluator::lookup(Symbol sym, std::uint32_t offset) {
    // The lookup order is: scopes, root, supplied context, global functions, then `self`. A global
    // or `self` object is made anew on each lookup. Anything else yields an undefined value that
    // carries the message.
    if (const Value* v = find_local(sym)) return *v;
    if (context_set_[sym]) return context_values_[sym];
    const std::string& name = program_.symbols[sym];
    if (GlobalFn fn = find_global(name)) return Value(std::shared_ptr<Object>(std::make_shared<GlobalFunction>(fn, name)));
    if (sym == program_.sym_self) return Value(std::shared_ptr<Object>(std::make_shared<SelfObject>(this)));
    (void)offset;
    return Value::undefined("'" + name + "' is undefined");
}

std::shared_ptr<Frame> Evaluator::new_frame() const {
    auto f = std::make_shared<Frame>();
    // The new frame is a child of the current one, so lookups reach the enclosing scopes.
    f->parent = frame_;
    return f;
}

std::expected<std::string, RenderError> evaluate(const Program& program, const json::Object& context, const Limits& limits) {
    try {
        Evaluator ev(program, context, limits);
        return ev.run();
    } catch (Raise& r) {
        return std::unexpected(RenderError{r.offset, std::move(r.message)});
    } catch (const std::bad_alloc&) {
        throw;  // running out of memory is the caller's failure to report, not the template's
    } catch (const std::exception& e) {
        return std::unexpected(RenderError{0, std::string("internal error: ") + e.what()});
    }
}


}  // namespace mervel::jinja::detail
