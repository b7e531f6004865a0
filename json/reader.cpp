// The strict JSON reader (RFC 8259): one pass over the text, building the Value tree in place, or
// the compact tree of a Document (json/document.hpp) in its arena. Both trees come from the one
// Reader template, so that their faults and positions cannot differ.
//
// Recursion follows the nesting of arrays and objects and stops at max_depth, so the C stack use
// is bounded whatever the input. Plain runs inside strings are found eight bytes at a time; bytes
// from 0x80 up are checked as UTF-8 (RFC 3629 §4) in the same pass; integers are accumulated
// directly and only floats go through std::from_chars. A fault records its kind and its byte
// offset; the line and column are worked out from the offset once, when the error is built.
#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace mervel::json {
namespace {

enum class Fault : std::uint8_t {
    EofList,
    EofObject,
    EofString,
    EofValue,
    ExpectedColon,
    ExpectedCommaOrBracket,
    ExpectedCommaOrBrace,
    ExpectedIdent,
    ExpectedValue,
    ExpectedQuote,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidCodePoint,
    ControlCharacter,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimit,
};

// The one table of fault descriptions, indexed by Fault.
constexpr std::string_view fault_descriptions[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
static_assert(std::size(fault_descriptions) == static_cast<std::size_t>(Fault::RecursionLimit) + 1);

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte in [p, end) that a string cannot take over as it is: `"`, `\`, a control
// character (below 0x20) or a byte from 0x80 up; `end` when there is none.
inline const char* find_special(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t high = 0x8080808080808080u;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A byte's high bit is set where the byte is zero after the xor, below 0x20, or from
            // 0x80 up. Borrows only run towards later bytes, so the lowest flag is a true one.
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            const std::uint64_t flags = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                         (word - ones * 0x20) | word) &
                                        high;
            if (flags != 0) return p + (std::countr_zero(flags) >> 3);
            p += 8;
        }
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return end;
}

constexpr int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

struct NoState {};

}  // namespace

// The compact tree's side of the Reader: the arena, the stacks of elements and members of the open
// arrays and objects, the scratch text of a string with escapes, and the table of interned names.
struct DocumentBuilder {
    // `intern_names`: one copy of each distinct member name (large texts, where names repeat by the
    // thousand); otherwise each member's name is copied, which costs less than the lookup.
    DocumentBuilder(std::size_t first_block, bool intern_names) : document(first_block), intern_names_(intern_names) {
        items.reserve(32);
        members.reserve(32);
    }

    Document document;
    std::vector<Node> items;
    std::vector<Member> members;
    std::string scratch;

    Node string(std::string_view text) {
        Node node;
        node.head_ = Node::tag(Node::Kind::String, text.size());
        if (!text.empty()) {
            auto* copy = static_cast<char*>(document.arena_.allocate(text.size()));
            std::memcpy(copy, text.data(), text.size());
            node.payload_.text = copy;
        }
        return node;
    }

    void add_member(const std::size_t* name, const Node& value) { members.push_back(Member(name, value)); }

    Node finish_array(std::size_t mark) {
        const std::size_t count = items.size() - mark;
        Node node;
        node.head_ = Node::tag(Node::Kind::Array, count);
        if (count != 0) {
            auto* block = static_cast<Node*>(document.arena_.allocate(count * sizeof(Node)));
            std::memcpy(static_cast<void*>(block), items.data() + mark, count * sizeof(Node));
            node.payload_.items = block;
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(mark), items.end());
        return node;
    }

    Node finish_object(std::size_t mark) {
        const std::size_t count = restore_order(mark);
        Node node;
        node.head_ = Node::tag(Node::Kind::Object, count);
        if (count != 0) {
            auto* block = static_cast<Member*>(document.arena_.allocate(count * sizeof(Member)));
            std::memcpy(static_cast<void*>(block), members.data() + mark, count * sizeof(Member));
            node.payload_.members = block;
        }
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(mark), members.end());
        return node;
    }

    Document finish(const Node& root) {
        document.root_ = root;
        return std::move(document);
    }

    // The name's record in the arena: its length, then its bytes (one record for all equal names
    // when they are interned).
    const std::size_t* intern(std::string_view name) {
        if (!intern_names_) return record(name);
        if (used_ * 2 >= slots_.size()) grow();
        const std::uint64_t hash = hash_of(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.name == nullptr) {
                slot = Slot{hash, record(name)};
                ++used_;
                return slot.name;
            }
            if (slot.hash == hash && *slot.name == name.size() &&
                std::memcmp(slot.name + 1, name.data(), name.size()) == 0) {
                return slot.name;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        const std::size_t* name = nullptr;
    };
    bool intern_names_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;

    const std::size_t* record(std::string_view name) {
        auto* copy = static_cast<std::size_t*>(document.arena_.allocate(sizeof(std::size_t) + name.size()));
        *copy = name.size();
        if (!name.empty()) std::memcpy(copy + 1, name.data(), name.size());
        return copy;
    }

    static std::uint64_t hash_of(std::string_view text) {
        constexpr std::uint64_t multiplier = 0xff51afd7ed558ccdu;
        std::uint64_t hash = 0x9e3779b97f4a7c15u ^ text.size();
        const char* p = text.data();
        std::size_t left = text.size();
        for (; left >= 8; p += 8, left -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            hash = (hash ^ word) * multiplier;
            hash ^= hash >> 32;
        }
        if (left != 0) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, left);
            hash = (hash ^ word) * multiplier;
            hash ^= hash >> 32;
        }
        return hash ^ (hash >> 29);
    }

    void grow() {
        std::vector<Slot> larger(slots_.empty() ? 64 : slots_.size() * 2);
        const std::size_t mask = larger.size() - 1;
        for (const Slot& slot : slots_) {
            if (slot.name == nullptr) continue;
            std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
            while (larger[i].name != nullptr) i = (i + 1) & mask;
            larger[i] = slot;
        }
        slots_ = std::move(larger);
    }

    // Sorts the members from `mark` by name, keeping the last of equal names (the one read last);
    // returns how many are left.
    std::size_t restore_order(std::size_t mark) {
        Member* const first = members.data() + mark;
        Member* const last = members.data() + members.size();
        const auto less = [](const Member& a, const Member& b) { return a.name() < b.name(); };
        // Members usually arrive in name order already.
        if (std::adjacent_find(first, last, [&](const Member& a, const Member& b) { return !less(a, b); }) == last) {
            return static_cast<std::size_t>(last - first);
        }
        if (last - first <= 16) {
            // Insertion sort: stable, and no buffer to allocate for the few members of a usual object.
            for (Member* it = first + 1; it != last; ++it) {
                if (!less(*it, *(it - 1))) continue;
                const Member moving = *it;
                Member* hole = it;
                do {
                    *hole = *(hole - 1);
                    --hole;
                } while (hole != first && less(moving, *(hole - 1)));
                *hole = moving;
            }
        } else {
            // Sorted by (name, position), which keeps equal names in arrival order like a stable sort.
            std::vector<std::size_t> order(static_cast<std::size_t>(last - first));
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const auto name_a = first[a].name();
                const auto name_b = first[b].name();
                return name_a < name_b || (name_a == name_b && a < b);
            });
            std::vector<Member> sorted;
            sorted.reserve(order.size());
            for (std::size_t i : order) sorted.push_back(first[i]);
            std::copy(sorted.begin(), sorted.end(), first);
        }
        // Of equal names the last wins: keep each run's final member.
        Member* out = first;
        for (Member* it = first; it != last;) {
            Member* next = it + 1;
            while (next != last && next->name() == it->name()) ++next;
            *out++ = *(next - 1);
            it = next;
        }
        return static_cast<std::size_t>(out - first);
    }
};

namespace {

// Out: Value (the tree built in place) or Node (the compact tree, built through DocumentBuilder).
template <class Out>
class Reader {
    static constexpr bool compact = std::is_same_v<Out, Node>;
    using State = std::conditional_t<compact, DocumentBuilder, NoState>;

public:
    explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
    Reader(std::string_view text, DocumentBuilder&& builder)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), state_(std::move(builder)) {}

    State& state() { return state_; }

    std::expected<Out, ParseError> read_document() {
        Out value;
        if (!parse_value(value)) return std::unexpected(error());
        skip_whitespace();
        if (p_ != end_) {
            fail(Fault::TrailingCharacters, p_);
            return std::unexpected(error());
        }
        return value;
    }

private:
    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::size_t depth_ = 0;
    Fault fault_ = Fault::EofValue;
    const char* fault_at_ = nullptr;
    [[no_unique_address]] State state_;

    bool fail(Fault fault, const char* at) {
        fault_ = fault;
        fault_at_ = at;
        return false;
    }

    ParseError error() const {
        ParseError e;
        e.description = std::string(fault_descriptions[static_cast<std::size_t>(fault_)]);
        const std::string_view before(begin_, static_cast<std::size_t>(fault_at_ - begin_));
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        e.line = line;
        e.column = before.size() - line_start + 1;
        return e;
    }

    void skip_whitespace() {
        // Every byte that may end the run (a token's first byte) is above the space: one test, and
        // compact text never goes further.
        if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skip_whitespace_run();
    }

    // Indented text: a line break, then a run of spaces, taken eight at a time.
    void skip_whitespace_run() {
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c > ' ' || !is_whitespace(c)) return;
            ++p_;
            if constexpr (std::endian::native == std::endian::little) {
                while (end_ - p_ >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, p_, 8);
                    const std::uint64_t other = word ^ 0x2020202020202020u;  // zero bytes: the spaces
                    if (other != 0) {
                        p_ += std::countr_zero(other) >> 3;
                        break;
                    }
                    p_ += 8;
                }
            }
        }
    }

    bool parse_value(Out& out) {
        skip_whitespace();
        if (p_ == end_) return fail(Fault::EofValue, p_);
        switch (*p_) {
            case '"':
                if constexpr (compact) {
                    std::string_view text;
                    if (!scan_string(text)) return false;
                    out = state_.string(text);
                    return true;
                } else {
                    out = Value(std::string());
                    return parse_string(out.as_string());
                }
            case '[':
                return parse_array(out);
            case '{':
                return parse_object(out);
            case 't':
                return parse_literal("true", Out(true), out);
            case 'f':
                return parse_literal("false", Out(false), out);
            case 'n':
                return parse_literal("null", Out(), out);
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return parse_number(out);
            default:
                return fail(Fault::ExpectedValue, p_);
        }
    }

    bool parse_literal(std::string_view word, Out value, Out& out) {
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (p_ + i == end_) return fail(Fault::EofValue, end_);
            if (p_[i] != word[i]) return fail(Fault::ExpectedIdent, p_ + i);
        }
        p_ += word.size();
        out = std::move(value);
        return true;
    }

    bool enter(const char* opening) {
        if (depth_ == max_depth) return fail(Fault::RecursionLimit, opening);
        ++depth_;
        ++p_;
        return true;
    }

    bool parse_array(Value& out) {
        if (!enter(p_)) return false;
        out = Value(Array());
        Array& array = out.as_array();
        skip_whitespace();
        if (p_ == end_) return fail(Fault::EofList, p_);
        if (*p_ != ']') {
            for (;;) {
                if (!parse_value(array.emplace_back())) return false;
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofList, p_);
                const char c = *p_;
                if (c == ']') break;
                if (c != ',') return fail(Fault::ExpectedCommaOrBracket, p_);
                ++p_;
                skip_whitespace();
                if (p_ != end_ && *p_ == ']') return fail(Fault::TrailingComma, p_);
            }
        }
        ++p_;
        --depth_;
        return true;
    }

    bool parse_object(Value& out) {
        if (!enter(p_)) return false;
        out = Value(Object());
        Object& object = out.as_object();
        skip_whitespace();
        if (p_ == end_) return fail(Fault::EofObject, p_);
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"') return fail(Fault::ExpectedQuote, p_);
                std::string name;
                if (!parse_string(name)) return false;
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                if (*p_ != ':') return fail(Fault::ExpectedColon, p_);
                ++p_;
                // Sorted (a later duplicate replacing an earlier one) once the object is complete.
                if (!parse_value(object.append_unordered(std::move(name)))) return false;
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                const char c = *p_;
                if (c == '}') break;
                if (c != ',') return fail(Fault::ExpectedCommaOrBrace, p_);
                ++p_;
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                if (*p_ == '}') return fail(Fault::TrailingComma, p_);
            }
            object.restore_order();
        }
        ++p_;
        --depth_;
        return true;
    }

    // The compact tree: elements and members wait on the state's stacks until their array or
    // object is complete, then move to an exact-sized block of the arena.
    bool parse_array(Node& out) {
        if (!enter(p_)) return false;
        skip_whitespace();
        if (p_ == end_) return fail(Fault::EofList, p_);
        const std::size_t mark = state_.items.size();
        if (*p_ != ']') {
            for (;;) {
                Node element;
                if (!parse_value(element)) return false;
                state_.items.push_back(element);
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofList, p_);
                const char c = *p_;
                if (c == ']') break;
                if (c != ',') return fail(Fault::ExpectedCommaOrBracket, p_);
                ++p_;
                skip_whitespace();
                if (p_ != end_ && *p_ == ']') return fail(Fault::TrailingComma, p_);
            }
        }
        out = state_.finish_array(mark);
        ++p_;
        --depth_;
        return true;
    }

    bool parse_object(Node& out) {
        if (!enter(p_)) return false;
        skip_whitespace();
        if (p_ == end_) return fail(Fault::EofObject, p_);
        const std::size_t mark = state_.members.size();
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"') return fail(Fault::ExpectedQuote, p_);
                std::string_view name;
                if (!scan_string(name)) return false;
                const std::size_t* interned = state_.intern(name);
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                if (*p_ != ':') return fail(Fault::ExpectedColon, p_);
                ++p_;
                Node value;
                if (!parse_value(value)) return false;
                state_.add_member(interned, value);
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                const char c = *p_;
                if (c == '}') break;
                if (c != ',') return fail(Fault::ExpectedCommaOrBrace, p_);
                ++p_;
                skip_whitespace();
                if (p_ == end_) return fail(Fault::EofObject, p_);
                if (*p_ == '}') return fail(Fault::TrailingComma, p_);
            }
        }
        // Sorted (a later duplicate replacing an earlier one) now that the object is complete.
        out = state_.finish_object(mark);
        ++p_;
        --depth_;
        return true;
    }

    // p_ is at the opening quotation mark; appends the decoded content to `out`.
    bool parse_string(std::string& out) {
        ++p_;
        return string_tail(p_, out);
    }

    // p_ is at the opening quotation mark; `out` views the decoded content: the text itself when
    // it has no escape, else the state's scratch string (valid until the next string).
    bool scan_string(std::string_view& out)
        requires compact
    {
        ++p_;
        const char* start = p_;
        for (;;) {
            p_ = find_special(p_, end_);
            if (p_ == end_) return fail(Fault::EofString, end_);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c >= 0x80) {
                if (!skip_utf8()) return false;
            } else if (c == '\\') {
                std::string& scratch = state_.scratch;
                scratch.assign(start, p_);
                if (!parse_escape(scratch) || !string_tail(p_, scratch)) return false;
                out = scratch;
                return true;
            } else {
                return fail(Fault::ControlCharacter, p_);
            }
        }
    }

    // The rest of a string from p_ (inside it), `run` being the start of the bytes not yet
    // appended to `out`.
    bool string_tail(const char* run, std::string& out) {
        for (;;) {
            p_ = find_special(p_, end_);
            if (p_ == end_) return fail(Fault::EofString, end_);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c >= 0x80) {
                if (!skip_utf8()) return false;
            } else if (c == '\\') {
                out.append(run, p_);
                if (!parse_escape(out)) return false;
                run = p_;
            } else {
                return fail(Fault::ControlCharacter, p_);
            }
        }
    }

    // p_ is at a byte from 0x80 up; steps over every well-formed multi-byte sequence from there.
    bool skip_utf8() {
        while (p_ != end_) {
            const auto lead = static_cast<unsigned char>(*p_);
            if (lead < 0x80) return true;
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            std::size_t length;
            if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3;
                if (lead == 0xE0) low = 0xA0;       // no overlong forms
                else if (lead == 0xED) high = 0x9F;  // no surrogates
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4;
                if (lead == 0xF0) low = 0x90;        // no overlong forms
                else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
            } else {
                return fail(Fault::InvalidCodePoint, p_);
            }
            for (std::size_t i = 1; i < length; ++i) {
                if (p_ + i == end_) return fail(Fault::EofString, end_);
                const auto c = static_cast<unsigned char>(p_[i]);
                if (c < low || c > high) return fail(Fault::InvalidCodePoint, p_);
                low = 0x80;
                high = 0xBF;
            }
            p_ += length;
        }
        return true;
    }

    // p_ is at a backslash inside a string.
    bool parse_escape(std::string& out) {
        const char* escape = p_;
        ++p_;
        if (p_ == end_) return fail(Fault::EofString, end_);
        char decoded;
        switch (*p_) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': return parse_unicode_escape(escape, out);
            default: return fail(Fault::InvalidEscape, p_);
        }
        out.push_back(decoded);
        ++p_;
        return true;
    }

    // p_ is at the `u` of the escape starting at `escape`; a UTF-16 surrogate pair is two escapes
    // (RFC 8259 §7).
    bool parse_unicode_escape(const char* escape, std::string& out) {
        ++p_;
        std::uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Fault::InvalidCodePoint, escape);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ == end_ || (p_ + 1 == end_ && *p_ == '\\')) return fail(Fault::EofString, end_);
            if (p_[0] != '\\' || p_[1] != 'u') return fail(Fault::LoneLeadingSurrogate, escape);
            p_ += 2;
            std::uint32_t low;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(Fault::LoneLeadingSurrogate, escape);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        return true;
    }

    bool parse_hex4(std::uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail(Fault::EofString, end_);
            const int digit = hex_digit_value(static_cast<unsigned char>(*p_));
            if (digit < 0) {
                return fail(*p_ == '"' ? Fault::UnexpectedEndOfHexEscape : Fault::InvalidEscape, p_);
            }
            cp = (cp << 4) | static_cast<std::uint32_t>(digit);
            ++p_;
        }
        return true;
    }

    // p_ is at `-` or a digit (RFC 8259 §6).
    bool parse_number(Out& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) {
            ++p_;
            if (p_ == end_) return fail(Fault::EofValue, p_);
        }
        std::uint64_t magnitude = 0;
        bool fits = true;  // the integer part fits 64 bits unsigned
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) return fail(Fault::InvalidNumber, p_);
        } else if (is_digit(static_cast<unsigned char>(*p_))) {
            const char* digits = p_;
            while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) {
                const auto digit = static_cast<unsigned>(*p_ - '0');
                if (p_ - digits < 19) {
                    magnitude = magnitude * 10 + digit;  // 19 digits never overflow
                } else if (fits && (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                                    __builtin_add_overflow(magnitude, digit, &magnitude))) {
                    fits = false;
                }
                ++p_;
            }
        } else {
            return fail(Fault::InvalidNumber, p_);
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (!skip_digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!skip_digits()) return false;
        }
        if (!is_float && fits) {
            if (!negative || magnitude == 0) {
                out = Out(magnitude);
                return true;
            }
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of -9223372036854775808
            if (magnitude <= min_magnitude) {
                out = Out(static_cast<std::int64_t>(0 - magnitude));
                return true;
            }
        }
        return parse_float(start, out);
    }

    // At least one digit must come; steps over all of them.
    bool skip_digits() {
        if (p_ == end_) return fail(Fault::EofValue, p_);
        if (!is_digit(static_cast<unsigned char>(*p_))) return fail(Fault::InvalidNumber, p_);
        do ++p_;
        while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_)));
        return true;
    }

    // [start, p_) is a well-formed number; read it as the nearest double.
    bool parse_float(const char* start, Out& out) {
        double value = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            if (overflows(start)) return fail(Fault::NumberOutOfRange, start);
            value = *start == '-' ? -0.0 : 0.0;  // too small for a subnormal: rounds to zero
        } else if (ec != std::errc() || ptr != p_) {
            return fail(Fault::InvalidNumber, start);  // cannot happen on a well-formed number
        }
        out = Out(value);
        return true;
    }

    // Whether the out-of-range number [start, p_) is too large (not too small): the decimal
    // exponent of its first non-zero digit is positive.
    bool overflows(const char* start) const {
        const char* p = start;
        if (*p == '-') ++p;
        std::int64_t scale = 0;  // position of the first non-zero digit relative to the point
        bool seen_nonzero = false;
        bool after_point = false;
        for (; p != p_ && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                after_point = true;
            } else if (!seen_nonzero) {
                if (*p != '0') {
                    seen_nonzero = true;
                    if (!after_point) scale = 1;
                } else if (after_point) {
                    --scale;
                }
            } else if (!after_point) {
                ++scale;
            }
        }
        std::int64_t exponent = 0;
        bool exponent_negative = false;
        if (p != p_) {
            ++p;
            if (*p == '+' || *p == '-') exponent_negative = *p++ == '-';
            for (; p != p_; ++p) {
                exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), std::int64_t{1} << 40);
            }
        }
        return scale + (exponent_negative ? -exponent : exponent) > 0;
    }
};

}  // namespace

std::string ParseError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> read(std::string_view text) {
    return Reader<Value>(text).read_document();
}

std::expected<Document, ParseError> read_document(std::string_view text) {
    // The first block holds the whole tree of a usual description (about 1.3 times its text).
    const std::size_t first_block = std::min<std::size_t>(text.size() + text.size() / 2 + 256, std::size_t{1} << 20);
    Reader<Node> reader(text, DocumentBuilder(first_block, text.size() >= (std::size_t{64} << 10)));
    auto root = reader.read_document();
    if (!root) return std::unexpected(std::move(root.error()));
    return reader.state().finish(*root);
}

}  // namespace mervel::json
