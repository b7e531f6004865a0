// The JSON value tree shared by the manifest reader, the template engine and the front ends.
//
// A number is a non-negative integer (u64), a negative integer (i64) or a float; an integer text
// outside both ranges is read as a float. Objects are maps ordered by the byte order of member
// names (std::string compares as unsigned char); a later duplicate replaces an earlier one.
// An Object keeps its members in one sorted vector (not a node per member); it offers the part of
// std::map's interface its users need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace mervel::json {

class Value;
using Array = std::vector<Value>;

// Members sorted by name, names unique. Lookups are binary searches; an insertion in the middle
// moves the members after it, so large objects are built by append_unordered + restore_order.
class Object {
public:
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    Object() = default;
    // As std::map: of duplicate names in the list, the first is kept.
    inline Object(std::initializer_list<value_type> members);

    inline size_type size() const;
    inline bool empty() const;
    inline iterator begin();
    inline iterator end();
    inline const_iterator begin() const;
    inline const_iterator end() const;
    inline void reserve(size_type n);
    inline void clear();

    inline iterator find(std::string_view name);
    inline const_iterator find(std::string_view name) const;
    inline bool contains(std::string_view name) const;
    inline size_type count(std::string_view name) const;

    // As std::map: the member `name`, inserted as null when absent.
    inline Value& operator[](std::string_view name);
    // Inserts or replaces the member `name`.
    template <class V>
    std::pair<iterator, bool> insert_or_assign(std::string_view name, V&& value);
    // Inserts the member unless `name` is present (then nothing changes).
    template <class V>
    std::pair<iterator, bool> emplace(std::string_view name, V&& value);
    inline size_type erase(std::string_view name);

    // Bulk building: members appended in any order, then `restore_order` sorts them by name,
    // keeping the last of duplicate names. No other member function may be used in between.
    inline Value& append_unordered(std::string name);
    inline void restore_order();

    // Defined after Value: comparing members needs the whole Value (clang instantiates a defaulted
    // comparison at once).
    friend inline bool operator==(const Object& a, const Object& b);

private:
    // The first member whose name is not below `name`.
    inline const_iterator lower_bound(std::string_view name) const;

    std::vector<value_type> members_;
};

class Value {
public:
    // g++ 12 takes the scoped enumerators Array and Object for shadows of the aliases above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
#pragma GCC diagnostic pop

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(std::uint64_t u) : data_(u) {}
    // Non-negative values are stored as Unsigned, so that 5 reads the same however it was made.
    Value(std::int64_t i) {
        if (i < 0) data_ = i;
        else data_ = static_cast<std::uint64_t>(i);
    }
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_unsigned() const { return kind() == Kind::Unsigned; }
    bool is_negative() const { return kind() == Kind::Negative; }
    bool is_integer() const { return is_unsigned() || is_negative(); }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
    double as_float() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The member `name` of an object; nullptr when absent or when this is not an object.
    const Value* find(std::string_view name) const {
        if (!is_object()) return nullptr;
        const auto& object = as_object();
        auto it = object.find(name);
        return it == object.end() ? nullptr : &it->second;
    }

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// ---- Object, out of line because its members need the whole Value ----

inline Object::Object(std::initializer_list<value_type> members) {
    members_.reserve(members.size());
    for (const auto& member : members) emplace(member.first, member.second);
}

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline Object::size_type Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::reserve(size_type n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline bool Object::contains(std::string_view name) const { return find(name) != end(); }
inline Object::size_type Object::count(std::string_view name) const { return contains(name) ? 1 : 0; }

inline Object::const_iterator Object::lower_bound(std::string_view name) const {
    // Small objects (the usual case) are searched from the front.
    if (members_.size() <= 8) {
        auto it = members_.begin();
        while (it != members_.end() && std::string_view(it->first) < name) ++it;
        return it;
    }
    return std::lower_bound(members_.begin(), members_.end(), name,
                            [](const value_type& member, std::string_view key) { return std::string_view(member.first) < key; });
}

inline Object::const_iterator Object::find(std::string_view name) const {
    auto it = lower_bound(name);
    return it != members_.end() && it->first == name ? it : members_.end();
}

inline Object::iterator Object::find(std::string_view name) {
    return members_.begin() + (std::as_const(*this).find(name) - members_.cbegin());
}

inline Value& Object::operator[](std::string_view name) { return emplace(name, Value()).first->second; }

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view name, V&& value) {
    auto [it, inserted] = emplace(name, Value());
    it->second = Value(std::forward<V>(value));
    return {it, inserted};
}

template <class V>
std::pair<Object::iterator, bool> Object::emplace(std::string_view name, V&& value) {
    // Members added in name order go to the end without a search.
    if (members_.empty() || std::string_view(members_.back().first) < name) {
        members_.emplace_back(std::string(name), Value(std::forward<V>(value)));
        return {members_.end() - 1, true};
    }
    const auto at = members_.begin() + (lower_bound(name) - members_.cbegin());
    if (at != members_.end() && at->first == name) return {at, false};
    return {members_.emplace(at, std::string(name), Value(std::forward<V>(value))), true};
}

inline Object::size_type Object::erase(std::string_view name) {
    auto it = find(name);
    if (it == members_.end()) return 0;
    members_.erase(it);
    return 1;
}

inline Value& Object::append_unordered(std::string name) {
    return members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple())
        .second;
}

inline void Object::restore_order() {
    const auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    // Members usually arrive in name order already.
    if (std::adjacent_find(members_.begin(), members_.end(), [&](const value_type& a, const value_type& b) {
            return !less(a, b);
        }) == members_.end()) {
        return;
    }
    if (members_.size() <= 16) {
        // Insertion sort: stable, and no buffer to allocate for the few members of a usual object.
        for (auto it = members_.begin() + 1; it != members_.end(); ++it) {
            if (!less(*it, *(it - 1))) continue;
            value_type moving = std::move(*it);
            auto hole = it;
            do {
                *hole = std::move(*(hole - 1));
                --hole;
            } while (hole != members_.begin() && less(moving, *(hole - 1)));
            *hole = std::move(moving);
        }
    } else {
        // Sorted by (name, position), which keeps equal names in arrival order like a stable sort
        // (std::stable_sort's temporary buffer is deprecated API under clang with libstdc++ 12).
        std::vector<std::size_t> order(members_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return members_[a].first < members_[b].first || (members_[a].first == members_[b].first && a < b);
        });
        std::vector<value_type> sorted;
        sorted.reserve(members_.size());
        for (std::size_t i : order) sorted.push_back(std::move(members_[i]));
        members_ = std::move(sorted);
    }
    // Of equal names the last (the one read last) wins: keep each run's final member.
    auto out = members_.begin();
    for (auto it = members_.begin(); it != members_.end();) {
        auto next = it + 1;
        while (next != members_.end() && next->first == it->first) ++next;
        if (out != next - 1) *out = std::move(*(next - 1));
        ++out;
        it = next;
    }
    members_.erase(out, members_.end());
}

}  // namespace mervel::json
