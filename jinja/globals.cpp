// The global functions: range, dict, namespace, lipsum, cycler and joiner. A template reaches them
// only when the context does not supply a value of the same name.
#include <algorithm>
#include <array>
#include <memory>

#include "jinja/builtin_support.hpp"
#include "jinja/builtins.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja {
namespace {

using Result = std::expected<Value, RenderFault>;

// range() builds its whole list, so it refuses more than this many items.
constexpr Int128 max_range = 100'000;

Result g_range(Context& context, Args& args) {
    std::vector<Value> numbers = args.rest(0);
    JINJA_CHECK(args.finish());
    if (numbers.empty()) return fault("range expected at least 1 argument, got 0");
    if (numbers.size() > 3) return fault("range expected at most 3 arguments, got " + std::to_string(numbers.size()));
    std::array<Int128, 3> values{0, 0, 1};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        JINJA_TRY(n, detail::integer_argument(numbers[i]));
        // With one argument it is the stop, leaving start at 0 and step at 1. With two or three
        // arguments they fill start, stop and step in order.
        values[numbers.size() == 1 ? 1 : i] = n;
    }
    const auto [start, stop, step] = values;
    if (step == 0) return fault("range() arg 3 must not be zero");
    Int128 count = 0;
    // This is a ceiling division. For example, range(0, 10, 3) gives (10-0+3-1)/3 = 4 items: 0, 3,
    // 6 and 9.
    if (step > 0 && start < stop) count = (stop - start + step - 1) / step;
    // For example, range(10, 0, -3) gives (10-0+3-1)/3 = 4 items: 10, 7, 4 and 1. Ranges that run
    // the wrong way keep a count of 0 and give an empty list.
    if (step < 0 && start > stop) count = (start - stop - step - 1) / -step;
    if (count > max_range) {
        return fault("range() too large: " + int_to_string(count) + " items, at most " + int_to_string(max_range));
    }
    // The count is at most max_range here, so the cast to size_t is exact before the context
    // checks it.
    JINJA_CHECK(context.check_size(static_cast<std::size_t>(count)));
    List out;
    out.reserve(static_cast<std::size_t>(count));
    for (Int128 i = 0; i < count; ++i) out.emplace_back(Value(static_cast<std::int64_t>(start + i * step)));
    return Value(std::move(out));
}

// The members given to dict() and namespace(): an optional map or list of pairs, then keywords.
std::expected<Map, RenderFault> members(Args& args, std::string_view callee) {
    // Only one positional argument is allowed. Keywords are collected separately and applied after
    // it.
    std::vector<Value> positional = args.rest(0);
    std::vector<std::pair<std::string, Value>> named = args.rest_keywords();
    JINJA_CHECK(args.finish());
    if (positional.size() > 1) {
        return fault(std::string(callee) + " expected at most 1 argument, got " + std::to_string(positional.size()));
    }
    Map map;
    if (!positional.empty()) {
        const Value& seed = positional[0];
        // A map seed copies its entries. Anything else must be a sequence of two-element sequences
        // with string keys, such as [["a", 1], ["b", 2]].
        if (seed.is_map()) {
            for (const auto& [key, value] : seed.as_map()) map.set(key, value);
        } else {
            JINJA_TRY(items, detail::elements(seed));
            for (const auto& item : *items) {
                JINJA_TRY(parts, detail::elements(item));
                if (parts->size() != 2) {
                    return fault(std::string(callee) + " sequence element has length " + std::to_string(parts->size()) +
                                 "; 2 is required");
                }
                if (!(*parts)[0].is_string()) return fault(std::string(callee) + " keys must be strings");
                map.set((*parts)[0].as_string(), (*parts)[1]);
            }
        }
    }
    // Keywords are set after the seed's entries, so for a shared key the keyword's set comes last.
    for (auto& [key, value] : named) map.set(key, std::move(value));
    return map;
}

Result g_dict(Context&, Args& args) {
    JINJA_TRY(map, members(args, "dict()"));
    return Value(std::move(map));
}

Result g_namespace(Context&, Args& args) {
    JINJA_TRY(map, members(args, "namespace()"));
    // Holds the same members as dict(), wrapped in a Namespace object instead of a plain map.
    return Value(std::shared_ptr<Object>(std::make_shared<Namespace>(std::move(map))));
}

// ---- lipsum -----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 64> lorem_words = {
    "lorem",    "ipsum",     "dolor",   "sit",      "amet",    "consectetur", "adipiscing", "elit",
    "sed",      "do",        "eiusmod", "tempor",   "incidunt", "labore",     "dolore",     "magna",
    "aliqua",   "enim",      "minim",   "veniam",   "quis",    "nostrud",     "exercitation", "ullamco",
    "laboris",  "nisi",      "aliquip", "commodo",  "consequat", "duis",      "aute",       "irure",
    "in",       "reprehenderit", "voluptate", "velit", "esse",  "cillum",     "fugiat",     "nulla",
    "pariatur", "excepteur", "sint",    "occaecat", "cupidatat", "non",       "proident",   "sunt",
    "culpa",    "qui",       "officia", "deserunt", "mollit",  "anim",        "id",         "est",
    "laborum",  "ut",        "et",      "ad",       "ex",      "ea",          "nunc",       "vitae",
};

// A fixed-seed generator (splitmix64), so that lipsum gives the same text on every call.
class Random {
public:
    // Each call advances the state by a fixed increment and then mixes it, so the sequence depends
    // only on how many calls have been made.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A number in [low, high); high > low.
    Int128 between(Int128 low, Int128 high) { return low + static_cast<Int128>(next() % static_cast<std::uint64_t>(high - low)); }

private:
    // Every Random starts from this same state, and g_lipsum makes a fresh one on each call.
    std::uint64_t state_ = 0x6D657276656C;
};

// Paragraphs of min..max-1 words with commas and full stops sprinkled in, each sentence
// capitalised, each paragraph ending with a full stop; as <p> elements when `html`.
Result g_lipsum(Context& context, Args& args) {
    const Value n_arg = args.get(0, "n", Value(5));
    const Value html_arg = args.get(1, "html", Value(true));
    const Value min_arg = args.get(2, "min", Value(20));
    const Value max_arg = args.get(3, "max", Value(100));
    JINJA_CHECK(args.finish());
    JINJA_TRY(n, detail::integer_argument(n_arg));
    JINJA_TRY(html, html_arg.to_bool());
    JINJA_TRY(min, detail::integer_argument(min_arg));
    JINJA_TRY(max, detail::integer_argument(max_arg));
    // This is checked only when paragraphs will be made. An n of zero or less gives empty output
    // whatever min and max are.
    if (n > 0 && max <= min) {
        return fault("empty range for randrange() (" + int_to_string(min) + ", " + int_to_string(max) + ")");
    }
    if (n > 0) {
        // This is a rough upper bound on output bytes: n paragraphs, each of up to max words, at
        // 16 bytes a word. Each factor is capped at 2^30. The defaults give 5 × 100 × 16 = 8000.
        const Int128 estimate = std::min<Int128>(n, Int128{1} << 30) * std::clamp<Int128>(max, 0, Int128{1} << 30) * 16;
        JINJA_CHECK(context.check_size(static_cast<std::size_t>(estimate)));
    }
    Random random;
    std::vector<std::string> paragraphs;
    for (Int128 p = 0; p < n; ++p) {
        bool capitalize = true;
        Int128 last_comma = 0;
        Int128 last_fullstop = 0;
        std::string_view last;
        std::string paragraph;
        // The word count lies in [min, max). A count of zero or less leaves the paragraph empty,
        // and it ends as ".".
        const Int128 words = random.between(min, max);
        for (Int128 index = 0; index < words; ++index) {
            std::string_view pick;
            // The word is drawn again until it differs from the previous one, so no word repeats
            // twice in a row.
            do {
                pick = lorem_words[random.next() % lorem_words.size()];
            } while (pick == last);
            last = pick;
            std::string word = capitalize ? text::capitalize(pick) : std::string(pick);
            capitalize = false;
            // A comma follows once more than 3 to 7 words have passed since the last one. Each
            // comma moves last_fullstop on by 2, which delays the next full stop.
            if (index - random.between(3, 8) > last_comma) {
                last_comma = index;
                last_fullstop += 2;
                word += ',';
            }
            // A full stop follows once the index passes last_fullstop by more than 10 to 19. It
            // resets both markers and capitalises the next word.
            if (index - random.between(10, 20) > last_fullstop) {
                last_comma = last_fullstop = index;
                word += '.';
                capitalize = true;
            }
            if (!paragraph.empty()) paragraph += ' ';
            paragraph += word;
        }
        // A trailing comma becomes a full stop, and any other ending without a full stop gets one.
        if (!paragraph.empty() && paragraph.back() == ',') paragraph.back() = '.';
        else if (paragraph.empty() || paragraph.back() != '.') paragraph += '.';
        paragraphs.push_back(std::move(paragraph));
    }
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (html) {
            if (i > 0) out += '\n';
            // The HTML form escapes each paragraph and separates the <p> elements by one newline,
            // while plain text separates paragraphs by a blank line.
            out += "<p>" + detail::escape_html(paragraphs[i]) + "</p>";
        } else {
            if (i > 0) out += "\n\n";
            out += paragraphs[i];
        }
    }
    // The HTML form is markup, as in Jinja2.
    return html ? Value::markup(std::move(out)) : Value(std::move(out));
}

// ---- cycler and joiner ------------------------------------------------------------------------

// cycler(a, b, ...): `next()` returns the current item and advances, `current` is the item that
// `next()` returns next, `reset()` goes back to the first, `items` lists them.
class Cycler final : public Object, public std::enable_shared_from_this<Cycler> {
public:
    explicit Cycler(List items) : items_(std::move(items)) {}
    std::string_view type_name() const override { return "Cycler"; }

    std::optional<Value> attribute(std::string_view name) const override {
        // Reading current does not advance the cycler. position_ is always a valid index because
        // g_cycler refuses an empty list.
        if (name == "current") return items_[position_];
        if (name == "items") return Value(items_);
        if (name == "next" || name == "__next__") return method(next, "next");
        if (name == "reset") return method(reset, "reset");
        return std::nullopt;
    }

private:
    Value method(detail::NativeFunction::Fn fn, std::string name) const {
        // shared_from_this needs the Cycler to be owned by a shared_ptr, as g_cycler ensures. The
        // method value holds that pointer, which keeps the cycler alive.
        auto self = std::const_pointer_cast<Cycler>(shared_from_this());
        return Value(std::shared_ptr<Object>(std::make_shared<detail::NativeFunction>(fn, std::move(self), std::move(name))));
    }

    static Result next(Context&, Object& owner, Args& args) {
        JINJA_CHECK(args.finish());
        auto& cycler = static_cast<Cycler&>(owner);
        Value current = cycler.items_[cycler.position_];
        // The position wraps around. For example, with 3 items the sequence runs 0, 1, 2, 0.
        cycler.position_ = (cycler.position_ + 1) % cycler.items_.size();
        return current;
    }

    static Result reset(Context&, Object& owner, Args& args) {
        JINJA_CHECK(args.finish());
        static_cast<Cycler&>(owner).position_ = 0;
        // reset returns a none value.
        return Value();
    }

    List items_;
    std::size_t position_ = 0;
};

Result g_cycler(Context&, Args& args) {
    List items = args.rest(0);
    JINJA_CHECK(args.finish());
    // An empty list is refused, so the indexing and modulo in current and next always have an item
    // to use.
    if (items.empty()) return fault("at least one item has to be provided");
    return Value(std::shared_ptr<Object>(std::make_shared<Cycler>(std::move(items))));
}

// joiner(sep=", "): returns "" on its first call and the separator on every later one.
class Joiner final : public Object {
public:
    explicit Joiner(std::string separator) : separator_(std::move(separator)) {}
    std::string_view type_name() const override { return "Joiner"; }
    bool callable() const override { return true; }
    std::expected<Value, RenderFault> call(Context&, Args& args) override {
        args.set_callee("function", "joiner");
        JINJA_CHECK(args.finish());
        // used_ belongs to each joiner object, so every joiner() call starts a new sequence that
        // begins with "".
        if (!used_) {
            used_ = true;
            return Value("");
        }
        return Value(separator_);
    }

private:
    std::string separator_;
    bool used_ = false;
};

Result g_joiner(Context&, Args& args) {
    const Value separator_arg = args.get(0, "sep", Value(", "));
    JINJA_CHECK(args.finish());
    // The separator is converted to a string once, when the joiner is created.
    JINJA_TRY(separator, separator_arg.to_string());
    return Value(std::shared_ptr<Object>(std::make_shared<Joiner>(std::move(separator))));
}

struct NamedGlobal {
    std::string_view name;
    GlobalFn fn;
};

constexpr std::array globals = {
    NamedGlobal{"cycler", g_cycler},   NamedGlobal{"dict", g_dict},   NamedGlobal{"joiner", g_joiner},
    NamedGlobal{"lipsum", g_lipsum},   NamedGlobal{"namespace", g_namespace}, NamedGlobal{"range", g_range},
};

// Checks at compile time that the entries stay sorted by name, so an entry added out of order
// fails the build.
static_assert(std::is_sorted(globals.begin(), globals.end(), [](const NamedGlobal& a, const NamedGlobal& b) { return a.name < b.name; }));

}  // namespace

// Scans the entries linearly and returns nullptr for an unknown name.
GlobalFn find_global(std::string_view name) {
    for (const auto& entry : globals) {
        if (entry.name == name) return entry.fn;
    }
    return nullptr;
}

}  // namespace mervel::jinja
