// Template values: conversion from JSON, truthiness, Python equality and ordering, printing, and the
// insertion-ordered map.
#include "jinja/value.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

namespace mervel::jinja {

// Evaluates `expr` once and, when it holds an error, returns that error from the enclosing
// function as std::unexpected; on success it falls through and the value is discarded, so it fits
// calls whose result is only checked.
#define JINJA_VALUE_CHECK(expr)                                            \
    do {                                                                   \
        auto check_result_ = (expr);                                       \
        if (!check_result_) return std::unexpected(check_result_.error()); \
    } while (false)

namespace {

// Depth of the deepest item seen so far. Scalars contribute 0, so a list of scalars ends at 0 + 1.
std::uint32_t deepest(const Value& v, std::uint32_t so_far) { return std::max(so_far, v.nesting()); }

}  // namespace

Value::Value(std::shared_ptr<const List> list) {
    // Zero means not yet measured. Every measured list gets at least 1 (an empty one too), so a
    // non-zero depth is the cached result and the items need not be walked again.
    if (list->nesting_ != 0) {  // already measured: a shared list does not change
        data_ = std::move(list);
        return;
    }
    std::uint32_t inner = 0;
    for (const auto& item : *list) inner = deepest(item, inner);
    // nesting_ is mutable, so a list held through a pointer to const can still record its depth
    // once.
    list->nesting_ = inner + 1;
    data_ = std::move(list);
}

Value::Value(std::shared_ptr<const Map> map) {
    if (map->nesting_ != 0) {
        data_ = std::move(map);
        return;
    }
    std::uint32_t inner = 0;
    // A map still backed by JSON has no converted entries to walk, so its inner depth counts as 0
    // and it records 1.
    if (!map->source_) {
        for (const auto& entry : map->entries_) inner = deepest(entry.second, inner);
    }
    map->nesting_ = inner + 1;
    data_ = std::move(map);
}

std::uint32_t Value::nesting() const {
    switch (kind()) {
    case Kind::List: return as_list().nesting_;
    case Kind::Map: return as_map().nesting_;
    default: return 0;
    }
}

Value Value::undefined(std::string message) {
    Value v;
    // The flag false marks a strict undefined. Printing, truth-testing, iterating and to_json then
    // fail with `message`.
    v.data_ = std::make_shared<const Undefined>(Undefined{std::move(message), false});
    return v;
}

Value Value::silent_undefined(std::string message) {
    Value v;
    v.data_ = std::make_shared<const Undefined>(Undefined{std::move(message), true});
    return v;
}

std::expected<Value, RenderFault> Value::integer(Int128 i) {
    // The range is the union of int64 and uint64, so every int that survives here converts to one
    // of JSON's two integer kinds in to_json().
    if (i < int_min || i > int_max) return fault("integer overflow");
    Value v;
    v.data_ = i;
    return v;
}

Value Value::from_json(const json::Value& value) {
    switch (value.kind()) {
    // JSON null becomes none, which a default-constructed Value already is.
    case json::Value::Kind::Null: return Value();
    case json::Value::Kind::Bool: return Value(value.as_bool());
    case json::Value::Kind::Unsigned: return Value(value.as_unsigned());
    case json::Value::Kind::Negative: return Value(value.as_negative());
    case json::Value::Kind::Float: return Value(value.as_float());
    case json::Value::Kind::String: {
        // A non-owning pointer (no control block): copying it costs no reference counting.
        Value v;
        v.data_ = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &value.as_string());
        return v;
    }
    // Arrays are converted eagerly, item by item, so their nesting is measured now. Objects below
    // are wrapped lazily and convert members only on lookup or iteration.
    case json::Value::Kind::Array: {
        List list;
        list.reserve(value.as_array().size());
        for (const auto& item : value.as_array()) list.push_back(from_json(item));
        return Value(std::move(list));
    }
    case json::Value::Kind::Object: return Value(std::make_shared<const Map>(Map::lazy(value.as_object())));
    }
    // Reached only for a kind outside the enumeration; it yields none.
    return Value();
}

// Only objects can be callable; every other kind answers false without looking further.
bool Value::is_callable() const { return is_object() && as_object().callable(); }

std::optional<double> Value::to_double() const {
    switch (kind()) {
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    // An int above 2^53 in magnitude rounds to the nearest double.
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return std::nullopt;
    }
}

std::expected<void, RenderFault> Value::require_defined() const {
    // A silent undefined passes; only the strict one carries a failure.
    if (is_strict_undefined()) return fault(as_undefined().message);
    return {};
}

std::expected<bool, RenderFault> Value::to_bool() const {
    switch (kind()) {
    case Kind::Undefined:
        // The silent undefined of `a if c` is simply false; the strict one fails with its message.
        if (!as_undefined().silent) return fault(as_undefined().message);
        return false;
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Map: return !as_map().empty();
    // Every object is true, whatever its attributes.
    case Kind::Object: return true;
    }
    return false;
}

std::string int_to_string(Int128 value) {
    // Fast paths: the whole non-negative uint64 range and the negative int64 range go through
    // std::to_string. Only values outside both fall to the digit loop.
    if (value >= 0 && value <= static_cast<Int128>(UINT64_MAX)) return std::to_string(static_cast<std::uint64_t>(value));
    if (value < 0 && value >= static_cast<Int128>(INT64_MIN)) return std::to_string(static_cast<std::int64_t>(value));
    // 48 bytes hold the 39 decimal digits of the largest 128-bit magnitude plus a sign.
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    bool negative = value < 0;
    // Work on the unsigned magnitude so that no value overflows.
    __extension__ unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
    // Digits are written backwards from the end of the buffer, least significant first. The
    // do-while makes zero print as "0".
    do {
        *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return std::string(p, end);
}

void append_float(double value, std::string& out) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // In the decimal range Python prints the shortest round-trip digits in positional form, which is
    // what to_chars writes in fixed form without a precision; ".0" is added to whole numbers.
    const double magnitude_of_value = std::fabs(value);
    // Zero is handled here too, so it prints "0.0" rather than taking the scientific path.
    if (magnitude_of_value == 0.0 || (magnitude_of_value >= 1e-4 && magnitude_of_value < 1e16)) {
        char fixed[64];
        const auto written = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
        out.append(fixed, written.ptr);
        // to_chars writes no point for whole numbers: 3.0 gives "3", printed "3.0", while 0.5
        // gives "0.5" unchanged.
        if (std::find(fixed, written.ptr, '.') == written.ptr) out += ".0";
        return;
    }
    // Otherwise the shortest round-trip digits in scientific form: "-d.ddde±XX".
    char buf[64];
    // Outside the positional range, to_chars gives the shortest round-trip digits as "d.ddde±XX".
    // The text is then taken apart into sign, digit string and exponent, and reassembled in
    // Python's layout.
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars accepts no leading '+', so it is skipped before parsing the exponent.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (negative) out += '-';
    // Exponents from -4 to 15 are laid out positionally. For example, digits "1" with exponent -4
    // become "0." + "000" + "1" = "0.0001".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // `point` is the number of digits before the decimal point. For example, digits "15"
            // with exponent 3 give point 4, so two zeros are padded: "1500.0".
            auto point = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= point) {
                out += digits;
                out.append(point - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, point);
                out += '.';
                out.append(digits, point, std::string::npos);
            }
        }
        return;
    }
    // Scientific form: one digit, the rest after a point, then a signed exponent of at least two
    // digits. For example, digits "15" with exponent -7 give "1.5e-07", and digits "1" with
    // exponent 16 give "1e+16".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

void append_quoted(std::string_view text, std::string& out) { json::write_string(text, out); }

namespace {

// `nested` is true inside lists and maps. There, strings are quoted, none prints as null and a
// silent undefined as null. At the top level, strings print raw, none prints as "none" and a
// silent undefined prints nothing.
std::expected<void, RenderFault> print_value(const Value& value, std::string& out, bool nested) {
    switch (value.kind()) {
    case Value::Kind::Undefined:
        // A strict undefined fails at any depth. What was already appended to `out` stays there.
        if (!value.as_undefined().silent) return fault(value.as_undefined().message);
        if (nested) out += "null";
        return {};
    case Value::Kind::None: out += nested ? "null" : "none"; return {};
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return {};
    case Value::Kind::Int: {
        const Int128 i = value.as_int();
        // Ints in the int64 range are written straight into `out`. Larger ones, up to 2^64-1, go
        // through int_to_string.
        if (i >= INT64_MIN && i <= INT64_MAX) {  // straight into the output, no temporary string
            char digits[24];
            const auto printed = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(i));
            out.append(digits, printed.ptr);
        } else {
            out += int_to_string(i);
        }
        return {};
    }
    case Value::Kind::Float: append_float(value.as_float(), out); return {};
    case Value::Kind::String:
        if (nested) append_quoted(value.as_string(), out);
        else out += value.as_string();
        return {};
    case Value::Kind::List: {
        out += '[';
        bool first = true;
        for (const auto& item : value.as_list()) {
            if (!first) out += ", ";
            first = false;
            // The first failing item stops the whole print and passes its fault up.
            if (auto ok = print_value(item, out, true); !ok) return ok;
        }
        out += ']';
        return {};
    }
    case Value::Kind::Map: {
        out += '{';
        bool first = true;
        // Iterating a map converts a JSON-backed map in full first (begin() materializes it).
        for (const auto& [key, item] : value.as_map()) {
            if (!first) out += ", ";
            first = false;
            append_quoted(key, out);
            out += ": ";
            if (auto ok = print_value(item, out, true); !ok) return ok;
        }
        out += '}';
        return {};
    }
    // Objects print their own form, the same nested or not.
    case Value::Kind::Object: value.as_object().print_to(out); return {};
    }
    return {};
}

}  // namespace

std::expected<void, RenderFault> Value::print_to(std::string& out) const { return print_value(*this, out, false); }

std::expected<std::string, RenderFault> Value::to_string() const {
    // A string returns its text directly, skipping the print path. Markup strings come out the
    // same way.
    if (is_string()) return as_string();
    std::string out;
    if (auto ok = print_to(out); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<std::shared_ptr<const List>, RenderFault> Value::iterate() const {
    switch (kind()) {
    // A list is shared, not copied: the loop sees the same immutable items.
    case Kind::List: return list_ptr();
    case Kind::Map: {
        List keys;
        keys.reserve(as_map().size());
        // Keys become string values in the map's iteration order.
        for (const auto& entry : as_map()) keys.emplace_back(entry.first);
        return std::make_shared<const List>(std::move(keys));
    }
    case Kind::String: {
        List chars;
        const std::string& s = as_string();
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 1;
            auto c = static_cast<unsigned char>(s[i]);
            // The length of a UTF-8 sequence comes from its lead byte. Continuation bytes and
            // other stray bytes count as one element each.
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            // Clamping keeps a sequence cut short at the end of the string from reading past it.
            n = std::min(n, s.size() - i);
            chars.emplace_back(s.substr(i, n));
            i += n;
        }
        return std::make_shared<const List>(std::move(chars));
    }
    case Kind::Undefined:
        if (!as_undefined().silent) return fault(as_undefined().message);
        // A silent undefined iterates as an empty list.
        return std::make_shared<const List>();
    default: return fault("'" + type_name() + "' object is not iterable");
    }
}

std::optional<std::size_t> Value::length() const {
    switch (kind()) {
    case Kind::String: {
        std::size_t n = 0;
        for (char c : as_string()) {
            // Counts every byte that is not a continuation byte (10xxxxxx), i.e. one per lead or
            // ASCII byte.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
        }
        return n;
    }
    case Kind::List: return as_list().size();
    case Kind::Map: return as_map().size();
    case Kind::Undefined:
        // A silent undefined has length 0; a strict one has no length.
        if (as_undefined().silent) return 0;
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::string Value::type_name() const {
    switch (kind()) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    // Markup strings report Jinja2's type name, so messages can tell them from plain strings.
    case Kind::String: return markup_ ? "Markup" : "str";
    case Kind::List:
        switch (as_list().form) {
        case List::Form::List: return "list";
        case List::Form::Tuple: return "tuple";
        case List::Form::Group: return "_GroupTuple";
        }
        return "list";
    case Kind::Map: return "dict";
    case Kind::Object: return std::string(as_object().type_name());
    }
    return "object";
}

std::expected<json::Value, RenderFault> Value::to_json() const {
    switch (kind()) {
    case Kind::Undefined:
        if (!as_undefined().silent) return fault(as_undefined().message);
        // Even a silent undefined is not serializable; only the message differs from the strict
        // case.
        return fault("Object of type Undefined is not JSON serializable");
    case Kind::None: return json::Value(nullptr);
    case Kind::Bool: return json::Value(as_bool());
    case Kind::Int: {
        Int128 i = as_int();
        // Negative ints fit int64 because int_min is -2^63. The others fit uint64 up to int_max =
        // 2^64-1.
        if (i < 0) return json::Value(static_cast<std::int64_t>(i));
        return json::Value(static_cast<std::uint64_t>(i));
    }
    case Kind::Float:
        if (!std::isfinite(as_float())) return fault("Out of range float values are not JSON compliant");
        return json::Value(as_float());
    case Kind::String: return json::Value(as_string());
    case Kind::List: {
        json::Array array;
        array.reserve(as_list().size());
        for (const auto& item : as_list()) {
            auto converted = item.to_json();
            if (!converted) return converted;
            array.push_back(std::move(*converted));
        }
        return json::Value(std::move(array));
    }
    case Kind::Map: {
        json::Object object;
        for (const auto& [key, item] : as_map()) {
            auto converted = item.to_json();
            if (!converted) return converted;
            // Keys come from the map, which holds each key once, so insert_or_assign only adds.
            object.insert_or_assign(key, std::move(*converted));
        }
        return json::Value(std::move(object));
    }
    case Kind::Object: break;
    }
    return fault("Object of type " + type_name() + " is not JSON serializable");
}

// ---- Map ----

namespace {
// Up to this many entries or members, find() scans linearly. Above it, it binary-searches members
// or uses the hash index.
constexpr std::size_t linear_limit = 12;

// Whether `name` is `key`: the length and the first byte before the whole comparison (a call), since
// the names of a small map often share a length (name, size, kind, tags) but rarely a first byte.
inline bool same_name(std::string_view name, std::string_view key) {
    return name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key;
}
}

void Map::convert_source() const {
    // source_ is cleared before the entries are filled, so from here on size() and materialize()
    // see a converted map. members_ is left as it is, so pointers find() returned earlier stay
    // valid.
    const json::Object* source = source_;
    source_ = nullptr;
    entries_.reserve(source->size());
    for (const auto& [key, item] : *source) entries_.emplace_back(key, Value::from_json(item));
}

const Value* Map::find(std::string_view key) const {
    if (source_) {
        // The member list is built once, on the first lookup. An empty source leaves it empty and
        // every lookup returns nullptr.
        if (members_.empty() && !source_->empty()) {
            members_.reserve(source_->size());
            for (const auto& [name, item] : *source_) members_.push_back(Member{name, &item, Value(), false});
        }
        auto reach = [&](const Member& m) -> const Value* {
            if (!m.converted) {
                // Members are reached through a const reference. Converting one in place is the
                // lazy step that makes the map look already converted.
                auto& slot = const_cast<Member&>(m);
                slot.value = Value::from_json(*m.source);
                slot.converted = true;
            }
            return &m.value;
        };
        if (members_.size() <= linear_limit) {
            for (const auto& m : members_) {
                if (same_name(m.key, key)) return reach(m);
            }
            return nullptr;
        }
        // Members are in name order (JSON objects are sorted): binary search.
        auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, std::string_view k) { return m.key < k; });
        // lower_bound gives the first member not below `key`. Only an exact match counts.
        if (it == members_.end() || it->key != key) return nullptr;
        return reach(*it);
    }
    if (entries_.size() <= linear_limit) {
        for (const auto& entry : entries_) {
            if (same_name(entry.first, key)) return &entry.second;
        }
        return nullptr;
    }
    // The index is rebuilt whenever its size differs from the entry count. set() and append_new()
    // clear it after appending, which forces that rebuild on the next large lookup.
    if (index_.size() != entries_.size()) {
        index_.clear();
        index_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            index_.emplace_back(std::hash<std::string_view>{}(entries_[i].first), static_cast<std::uint32_t>(i));
        }
        std::sort(index_.begin(), index_.end());
    }
    std::size_t h = std::hash<std::string_view>{}(key);
    // (h, 0) sorts before every pair with hash h, so the scan starts at the first entry with that
    // hash. It walks the collisions, comparing the actual keys.
    auto it = std::lower_bound(index_.begin(), index_.end(), std::pair<std::size_t, std::uint32_t>(h, 0));
    for (; it != index_.end() && it->first == h; ++it) {
        if (entries_[it->second].first == key) return &entries_[it->second].second;
    }
    return nullptr;
}

void Map::set(std::string key, Value value) {
    // After materializing, find() takes the converted path, so the pointer it returns points into
    // entries_, which is mutable.
    materialize();
    if (const Value* existing = find(key)) {
        *const_cast<Value*>(existing) = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    index_.clear();
}

// ---- equality and ordering ----

namespace {

bool is_numeric(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

// A bool compares as 0 or 1, so true == 1 and false < 0.5.
Int128 int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// Exact comparison of an integer with a float, as Python does.
std::partial_ordering compare_int_float(Int128 i, double d) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    // No int in range reaches 1e38. The bound also keeps the later cast of floor(d) within Int128.
    if (d >= 1e38) return std::partial_ordering::less;
    if (d <= -1e38) return std::partial_ordering::greater;
    double floor = std::floor(d);
    auto whole = static_cast<Int128>(floor);
    if (i < whole) return std::partial_ordering::less;
    if (i > whole) return std::partial_ordering::greater;
    // Equal integer parts: equal only if d is whole, otherwise i is below d. For example, i = 2
    // and d = 2.5 give less, and i = -3 and d = -2.5 also give less.
    return floor == d ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
    if (!a.is_float() && !b.is_float()) return int_of(a) <=> int_of(b);
    if (a.is_float() && b.is_float()) return a.as_float() <=> b.as_float();
    // compare_int_float takes the int first, so with the float on the left its answer is mirrored.
    if (a.is_float()) {
        auto r = compare_int_float(int_of(b), a.as_float());
        if (r == std::partial_ordering::less) return std::partial_ordering::greater;
        if (r == std::partial_ordering::greater) return std::partial_ordering::less;
        return r;
    }
    return compare_int_float(int_of(a), b.as_float());
}

}  // namespace

bool equals(const Value& a, const Value& b) {
    // Numbers are matched before kinds, so 1 == 1.0 == true across Bool, Int and Float.
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b) == std::partial_ordering::equivalent;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Value::Kind::Undefined:
    // Any two undefined values are equal, silent or not.
    case Value::Kind::None: return true;
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        // The same shared list is equal to itself without walking it.
        if (&x == &y) return true;
        if (x.is_tuple() != y.is_tuple() || x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equals(x[i], y[i])) return false;
        }
        return true;
    }
    case Value::Kind::Map: {
        const auto& x = a.as_map();
        const auto& y = b.as_map();
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        // Order is ignored: each key of `x` is looked up in `y`. Equal sizes with every key found
        // means the key sets match.
        for (const auto& [key, item] : x) {
            const Value* other = y.find(key);
            if (!other || !equals(item, *other)) return false;
        }
        return true;
    }
    // Objects are equal only when they are the same object.
    case Value::Kind::Object: return a.object_ptr() == b.object_ptr();
    default: return false;
    }
}

std::expected<bool, RenderFault> equals_checked(const Value& a, const Value& b) {
    JINJA_VALUE_CHECK(a.require_defined());
    JINJA_VALUE_CHECK(b.require_defined());
    if (a.is_list() && b.is_list()) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        if (&x == &y) return true;
        // A list never equals a tuple, even with the same items.
        if (x.is_tuple() != y.is_tuple()) return false;
        // Lists of different lengths are unequal at once; tuples compare their common items first.
        if (!x.is_tuple() && x.size() != y.size()) return false;
        // Tuples of different lengths still compare their common items, so a strict undefined
        // among them fails, and a differing item gives false before the lengths decide.
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            auto same = equals_checked(x[i], y[i]);
            // Returns either the fault or false.
            if (!same || !*same) return same;
        }
        return x.size() == y.size();
    }
    if (a.is_map() && b.is_map()) {
        const auto& x = a.as_map();
        const auto& y = b.as_map();
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        for (const auto& [key, item] : x) {
            const Value* other = y.find(key);
            if (!other) return false;
            auto same = equals_checked(item, *other);
            if (!same || !*same) return same;
        }
        return true;
    }
    // All other kinds are checked only at the top level, where both operands are already known to
    // be defined.
    return equals(a, b);
}

std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
    if (a.is_string() && b.is_string()) {
        // Compare as unsigned bytes, which for UTF-8 is code point order.
        const auto& x = a.as_string();
        const auto& y = b.as_string();
        auto n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) {
            auto cx = static_cast<unsigned char>(x[i]);
            auto cy = static_cast<unsigned char>(y[i]);
            // The first differing byte decides. When one string is a prefix of the other, the
            // shorter sorts first.
            if (cx != cy) return cx < cy ? std::partial_ordering::less : std::partial_ordering::greater;
        }
        return x.size() <=> y.size();
    }
    // A list orders only with a list and a tuple only with a tuple. Any mix yields nullopt.
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        auto n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (equals(x[i], y[i])) continue;
            // The first unequal pair decides, and it may itself be incomparable. For example, [1,
            // "a"] against [1, 2] reaches "a" against 2 and yields nullopt.
            return compare(x[i], y[i]);
        }
        return x.size() <=> y.size();
    }
    return std::nullopt;
}

// ---- objects ----

std::optional<Value> Object::attribute(std::string_view) const { return std::nullopt; }

bool Object::set_attribute(std::string_view, Value) { return false; }

std::expected<Value, RenderFault> Object::call(Context&, Args&) {
    // The default for objects that are not callable. The evaluator reaches call() only when
    // callable() is true.
    return fault("'" + std::string(type_name()) + "' object is not callable");
}

void Object::print_to(std::string& out) const {
    out += '<';
    out += type_name();
    out += " object>";
}

std::optional<Value> Namespace::attribute(std::string_view name) const {
    // The value is copied out of the map, so the caller does not hold a pointer into the
    // attributes that a later `set ns.x` could move.
    if (const Value* v = attributes_.find(name)) return *v;
    return std::nullopt;
}

bool Namespace::set_attribute(std::string_view name, Value value) {
    // set() replaces an existing attribute in place or appends a new one. Namespaces always accept
    // it.
    attributes_.set(std::string(name), std::move(value));
    return true;
}

void Namespace::print_to(std::string& out) const {
    // A namespace may hold itself (`set ns.me = ns`): inside a namespace being printed, nested
    // namespaces print without their attributes.
    static thread_local int printing = 0;
    // The counter is per thread, so printing on one thread does not shorten the output of another.
    if (printing > 0) {
        out += "<Namespace>";
        return;
    }
    ++printing;
    out += "<Namespace ";
    // The attributes are copied into a new Map to print as an ordinary map. A strict undefined
    // inside stops the print, and "..." marks the cut.
    auto ok = print_value(Value(std::make_shared<const Map>(attributes_)), out, false);
    if (!ok) out += "...";
    out += '>';
    // Decremented on every path, so a later print of the same namespace shows its attributes
    // again.
    --printing;
}

}  // namespace mervel::jinja
