// The JSON value tree shared by the manifest reader, the template engine and the front ends.
//
// A number is a non-negative integer (u64), a negative integer (i64) or a float; an integer text
// outside both ranges is read as a float. Objects are maps ordered by the byte order of member
// names (std::string compares as unsigned char); a later duplicate replaces an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mervel::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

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

}  // namespace mervel::json
