// The value type of the template engine: what expressions evaluate to and what filters, tests,
// globals and methods receive and return.
//
// Kinds: undefined (strict, or "silent" from an inline `if` without `else`; carries its message),
// none, bool, integer (the whole range -2^63 .. 2^64-1; arithmetic leaving it is a render error),
// float, string, list, map (string keys, insertion-ordered; maps converted from JSON iterate in
// name order because JSON objects are already sorted) and object (namespace, loop, cycler, joiner,
// macro, global function, bound method: anything with attributes or a call operator).
// A string may be markup (Jinja2's Markup, from `escape` or `safe`: text that is not escaped again
// and that escapes plain strings joined to it); a list may be a tuple (Python's tuple: never equal
// to a list, not joined to one), or the (grouper, list) tuple of `groupby`.
// Copying a Value is cheap: strings, lists, maps and objects are shared and immutable, except the
// attributes of a namespace, which `set ns.x = ...` changes in place.
//
// Printing (`print_to`): true/false, none, integers in decimal, floats like Python's repr (1.0, 0.5,
// 1e+16, 1.5e-07), strings raw; lists as [1, "a", true, null] and maps as {"a": 1}, strings inside
// them in double quotes with JSON escapes and none inside them as null.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace mervel::jinja {

// Declared before the types of the same names so that its enumerators shadow nothing.
enum class ValueKind { Undefined, None, Bool, Int, Float, String, List, Map, Object };

__extension__ typedef __int128 Int128;

// The smallest and largest integer a template value may hold.
inline constexpr Int128 int_min = -(static_cast<Int128>(1) << 63);
inline constexpr Int128 int_max = (static_cast<Int128>(1) << 64) - 1;

// A failure while rendering: the message only. The evaluator adds the template name and line.
struct RenderFault {
    std::string message;
};

inline std::unexpected<RenderFault> fault(std::string message) {
    return std::unexpected(RenderFault{std::move(message)});
}

class Value;
class Map;
class Object;
class Context;
class Args;

class List;

class Value {
public:
    using Kind = ValueKind;

    struct Undefined {
        std::string message;  // "'x' is undefined", "'dict object' has no attribute 'y'"
        bool silent = false;  // from `a if c` without else: prints as nothing, is false, iterates empty
    };

    // None by default.
    Value() : data_(std::monostate{}) {}
    Value(bool b) : data_(b) {}
    Value(int i) : data_(static_cast<Int128>(i)) {}
    Value(std::int64_t i) : data_(static_cast<Int128>(i)) {}
    Value(std::uint64_t u) : data_(static_cast<Int128>(u)) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(List list);
    Value(std::vector<Value> items);
    Value(std::shared_ptr<const List> list);
    Value(Map map);
    Value(std::shared_ptr<const Map> map);
    Value(std::shared_ptr<Object> object) : data_(std::move(object)) {}

    static Value none() { return Value(); }
    // A markup string: printed as it is, not escaped again by `escape`.
    static Value markup(std::string s) {
        Value v(std::move(s));
        v.markup_ = true;
        return v;
    }
    // A tuple of `items`.
    static Value tuple(List items);
    // A strict undefined: printing, iterating, truth-testing or looking into it fails with `message`.
    static Value undefined(std::string message);
    // The silent undefined of `a if c` without else; looking into it fails with `message`.
    static Value silent_undefined(std::string message = "undefined value");
    // An integer; fails with "integer overflow" outside -2^63 .. 2^64-1.
    static std::expected<Value, RenderFault> integer(Int128 i);
    // The template value of a JSON value. Strings are not copied: the result refers to the JSON
    // value's text, so `value` must outlive the result and every value taken from it (a render
    // converts its context once and drops the values before returning).
    static Value from_json(const json::Value& value);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_undefined() const { return kind() == Kind::Undefined; }
    bool is_strict_undefined() const { return is_undefined() && !std::get<0>(data_)->silent; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    // Int or Float, not Bool (Jinja2's `number` test counts bools; check is_bool() too there).
    bool is_number() const { return is_int() || is_float(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_markup() const { return markup_ && is_string(); }
    // A list of any form: list, tuple or groupby's tuple.
    bool is_list() const { return kind() == Kind::List; }
    bool is_tuple() const;
    bool is_map() const { return kind() == Kind::Map; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_callable() const;

    // Accessors; each requires the matching kind.
    const Undefined& as_undefined() const { return *std::get<0>(data_); }
    bool as_bool() const { return std::get<bool>(data_); }
    Int128 as_int() const { return std::get<Int128>(data_); }
    double as_float() const { return std::get<double>(data_); }
    const std::string& as_string() const { return *std::get<std::shared_ptr<const std::string>>(data_); }
    const List& as_list() const { return *std::get<std::shared_ptr<const List>>(data_); }
    const std::shared_ptr<const List>& list_ptr() const { return std::get<std::shared_ptr<const List>>(data_); }
    const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(data_); }
    const std::shared_ptr<const Map>& map_ptr() const { return std::get<std::shared_ptr<const Map>>(data_); }
    Object& as_object() const { return *std::get<std::shared_ptr<Object>>(data_); }
    const std::shared_ptr<Object>& object_ptr() const { return std::get<std::shared_ptr<Object>>(data_); }

    // How deeply lists and maps nest inside this value: 0 for a scalar, 1 for a list or map of
    // scalars, and so on. The evaluator bounds it so that printing, comparing and releasing values
    // cannot exhaust the stack. (Maps still unconverted from JSON count as 0; JSON nests at most
    // 128 deep.)
    std::uint32_t nesting() const;

    // A number (int, float or bool) as a double.
    std::optional<double> to_double() const;

    // Fails with the undefined's message when this is a strict undefined; succeeds otherwise.
    std::expected<void, RenderFault> require_defined() const;

    // Python truthiness; a strict undefined fails.
    std::expected<bool, RenderFault> to_bool() const;

    // Appends the printed form (see the file comment). A strict undefined fails, at any depth; a
    // silent undefined prints as nothing.
    std::expected<void, RenderFault> print_to(std::string& out) const;
    std::expected<std::string, RenderFault> to_string() const;

    // The elements a `for` loop visits: a list's items, a map's keys, a string's characters (UTF-8
    // code points), nothing for a silent undefined. Other kinds fail ("'int' object is not iterable").
    std::expected<std::shared_ptr<const List>, RenderFault> iterate() const;

    // len(): code points of a string, items of a list or map; nullopt for other kinds.
    std::optional<std::size_t> length() const;

    // Python's type name for messages: "int", "float", "str", "Markup", "bool", "NoneType", "list",
    // "tuple", "dict", "undefined", or the object's own name ("namespace", "macro", ...).
    std::string type_name() const;

    // The JSON form: ints, floats, strings, bools, none as null, lists, maps with sorted keys.
    // Undefined values, objects and non-finite floats fail.
    std::expected<json::Value, RenderFault> to_json() const;

private:
    std::variant<std::shared_ptr<const Undefined>, std::monostate, bool, Int128, double,
                 std::shared_ptr<const std::string>, std::shared_ptr<const List>, std::shared_ptr<const Map>,
                 std::shared_ptr<Object>>
        data_;
    bool markup_ = false;
};

// A sequence of values. It is a std::vector with one addition: the nesting depth of the lists
// and maps inside it, which a Value records when it takes the list (see Value::nesting).
class List : public std::vector<Value> {
public:
    // Python's list, tuple, or the namedtuple of groupby (a tuple whose items are also the
    // attributes `grouper` and `list`).
    enum class Form : std::uint8_t { List, Tuple, Group };

    using std::vector<Value>::vector;
    List() = default;
    List(std::vector<Value> items) : std::vector<Value>(std::move(items)) {}
    List(std::vector<Value> items, Form f) : std::vector<Value>(std::move(items)), form(f) {}

    bool is_tuple() const { return form != Form::List; }

    Form form = Form::List;

private:
    friend class Value;
    mutable std::uint32_t nesting_ = 0;
};

// A map with string keys in insertion order. Setting an existing key replaces its value in place.
// A map made by Value::from_json converts its members on first use (so that a render converts only
// the parts of its context it reads); this is invisible to users of the map.
class Map {
public:
    using Entry = std::pair<std::string, Value>;

    Map() = default;
    // Members converted from `source` on first use; `source` must outlive the map.
    static Map lazy(const json::Object& source) {
        Map m;
        m.source_ = &source;
        return m;
    }

    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
    std::size_t size() const { return source_ ? source_->size() : entries_.size(); }
    bool empty() const { return size() == 0; }
    const std::vector<Entry>& entries() const {
        materialize();
        return entries_;
    }
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    // Appends without looking for an existing key: the caller guarantees that `key` is new.
    void append_new(std::string key, Value value) {
        materialize();
        entries_.emplace_back(std::move(key), std::move(value));
        index_.clear();
    }

private:
    void materialize() const {
        if (source_) convert_source();
    }
    void convert_source() const;

    mutable const json::Object* source_ = nullptr;
    mutable std::vector<Entry> entries_;
    // The members of a map still backed by JSON, listed on the first find() and converted one by
    // one as find() reaches them. Listed once, never resized: the pointers find() hands out stay
    // valid.
    struct Member {
        std::string_view key;
        const json::Value* source;
        Value value;
        bool converted = false;
    };
    mutable std::vector<Member> members_;
    // Built on demand for large maps: (hash of key, position), sorted by hash.
    mutable std::vector<std::pair<std::size_t, std::uint32_t>> index_;
    friend class Value;
    mutable std::uint32_t nesting_ = 0;
};

inline Value::Value(List list) : Value(std::make_shared<const List>(std::move(list))) {}
inline Value::Value(std::vector<Value> items) : Value(List(std::move(items))) {}
inline Value::Value(Map map) : Value(std::make_shared<const Map>(std::move(map))) {}
inline Value Value::tuple(List items) {
    items.form = List::Form::Tuple;
    return Value(std::move(items));
}
inline bool Value::is_tuple() const { return is_list() && as_list().is_tuple(); }

// Python equality: numbers (bool included) compare by value across int and float; strings (markup or
// not), lists, tuples and maps (order ignored) by contents, a list never equal to a tuple; objects by
// identity; none only with none; undefined with undefined. Callers reject strict undefined operands
// first where Jinja2 would fail.
bool equals(const Value& a, const Value& b);

// Python's `a == b` where it fails: as equals(), but a strict undefined value reached while comparing
// (the operands, or items compared inside lists and maps) fails with its message.
std::expected<bool, RenderFault> equals_checked(const Value& a, const Value& b);

// Python ordering for <, <=, >, >=: numbers (bool included), strings (code point order), lists with
// lists and tuples with tuples (lexicographic). nullopt when the kinds are not comparable; unordered
// for NaN.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b);

// Appends `text` in double quotes with JSON escapes (`"`, `\`, and U+0000..U+001F as \b \f \n \r \t
// or \u00xx lower case; everything else as is).
void append_quoted(std::string_view text, std::string& out);

// The decimal text of an integer.
std::string int_to_string(Int128 value);

// Appends a float as Python's repr does: shortest round-trip digits, decimal when
// 1e-4 <= |x| < 1e16 (with ".0" for integral values), else d.ddde+XX; inf, -inf, nan.
void append_float(double value, std::string& out);

// Anything beyond the plain kinds: namespaces, loop objects, cyclers, joiners, macros, functions.
class Object {
public:
    virtual ~Object() = default;

    // The name used in messages and by type_name(): "namespace", "loop", "macro", ...
    virtual std::string_view type_name() const = 0;

    // The attribute `name`, or nullopt when the object has none (the evaluator then produces the
    // strict undefined "'{type} object' has no attribute '{name}'").
    virtual std::optional<Value> attribute(std::string_view name) const;

    // Sets an attribute (`{% set ns.x = 1 %}`); false when the object does not allow it.
    virtual bool set_attribute(std::string_view name, Value value);

    virtual bool callable() const { return false; }
    // Calls the object; only reached when callable() is true.
    virtual std::expected<Value, RenderFault> call(Context& context, Args& args);

    // The printed form; the default is "<{type_name} object>".
    virtual void print_to(std::string& out) const;
};

// A namespace() object: attributes that `set ns.x = value` may change.
class Namespace final : public Object {
public:
    explicit Namespace(Map initial = {}) : attributes_(std::move(initial)) {}
    std::string_view type_name() const override { return "namespace"; }
    std::optional<Value> attribute(std::string_view name) const override;
    bool set_attribute(std::string_view name, Value value) override;
    void print_to(std::string& out) const override;  // <Namespace {"a": 1}>
    const Map& attributes() const { return attributes_; }
    void clear() { attributes_ = Map(); }

private:
    Map attributes_;
};

}  // namespace mervel::jinja
