// Argument reading for built-ins and macros: positional and keyword lookup with exact messages for
// missing, surplus, unknown and doubled arguments.
#include "jinja/builtins.hpp"

namespace mervel::jinja {

// Under the defaults, both "function", this gives "function()".
std::string Args::callee() const {
    if (callee_kind_ == "function") return std::string(callee_name_) + "()";
    return std::string(callee_kind_) + " '" + std::string(callee_name_) + "'";
}

// Every keyword with this name is marked used, and the first one wins when there is no positional.
// Example: positional [5] with width=6 gives 5 for take(0, "width") and records "width" as
// doubled.
std::optional<Value> Args::take(std::size_t index, std::string_view name) {
    if (positional_read_ < index + 1) positional_read_ = index + 1;
    std::optional<Value> found;
    if (index < positional_.size()) found = positional_[index];
    for (std::size_t i = 0; i < keyword_.size(); ++i) {
        if (keyword_[i].first != name) continue;
        keyword_used_[i] = true;
        // Only the first doubled name is kept, and finish_checked reports that one.
        if (found && duplicate_.empty()) duplicate_ = std::string(name);
        if (!found) found = keyword_[i].second;
    }
    return found;
}

Value Args::get_named(std::size_t index, std::string_view name, Value fallback) {
    auto found = take(index, name);
    return found ? std::move(*found) : std::move(fallback);
}

std::expected<Value, RenderFault> Args::require(std::size_t index, std::string_view name) {
    auto found = take(index, name);
    if (!found) return fault(callee() + " missing required argument '" + std::string(name) + "'");
    return std::move(*found);
}

std::vector<Value> Args::rest(std::size_t index) {
    std::vector<Value> out;
    for (std::size_t i = index; i < positional_.size(); ++i) out.push_back(positional_[i]);
    if (positional_read_ < positional_.size()) positional_read_ = positional_.size();
    return out;
}

// All positionals count as read even when `index` is past the end and the view is empty.
std::span<const Value> Args::rest_view(std::size_t index) {
    if (positional_read_ < positional_.size()) positional_read_ = positional_.size();
    if (index >= positional_.size()) return {};
    return std::span<const Value>(positional_).subspan(index);
}

// Skips keywords that named reads already took, so it must be called after those reads.
std::vector<std::pair<std::string, Value>> Args::rest_keywords() {
    std::vector<std::pair<std::string, Value>> out;
    for (std::size_t i = 0; i < keyword_.size(); ++i) {
        if (keyword_used_[i]) continue;
        keyword_used_[i] = true;
        out.push_back(keyword_[i]);
    }
    return out;
}

// The checks run in a fixed order: a doubled argument first, then surplus positionals, then the
// first unread keyword. In the surplus message n is the highest position read plus one: reading
// indexes 0 and 1 of three positionals gives "takes at most 2 arguments (3 given)".
std::expected<void, RenderFault> Args::finish_checked() const {
    if (!duplicate_.empty()) return fault(callee() + " got multiple values for argument '" + duplicate_ + "'");
    if (positional_.size() > positional_read_) {
        return fault(callee() + " takes at most " + std::to_string(positional_read_) + " argument" +
                     (positional_read_ == 1 ? "" : "s") + " (" + std::to_string(positional_.size()) + " given)");
    }
    for (std::size_t i = 0; i < keyword_.size(); ++i) {
        if (!keyword_used_[i]) return fault(callee() + " got an unexpected keyword argument '" + keyword_[i].first + "'");
    }
    return {};
}

}  // namespace mervel::jinja
