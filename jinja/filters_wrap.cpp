// The wordwrap filter: a port of Python's textwrap as Jinja's wordwrap calls it.
#include <algorithm>

#include "jinja/filters.hpp"
#include "jinja/text.hpp"

namespace mervel::jinja::filters {

namespace {

// Python's textwrap, as Jinja's wordwrap calls it (no tab expansion, whitespace kept).
class Wrapper {
public:
    // The width is measured in code points, because wrap works on u32string.
    Wrapper(std::size_t width, bool break_long_words, bool break_on_hyphens)
        : width_(width), break_long_words_(break_long_words), break_on_hyphens_(break_on_hyphens) {}

    // Fills each line greedily with whole chunks up to width_. The chunks are reversed so the next
    // one is at back() and can be taken off with pop_back.
    std::vector<std::u32string> wrap(const std::u32string& line) const {
        std::vector<std::u32string> chunks = split_chunks(line);
        std::reverse(chunks.begin(), chunks.end());
        std::vector<std::u32string> lines;
        while (!chunks.empty()) {
            std::vector<std::u32string> current;
            std::size_t current_length = 0;
            // Leading whitespace is dropped on every line except the first, so only the first line
            // keeps its indent.
            if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
            while (!chunks.empty()) {
                const std::size_t n = chunks.back().size();
                // A chunk that would push the line past width_ ends the line. A line of exactly
                // width_ still fits.
                if (current_length + n > width_) break;
                current.push_back(std::move(chunks.back()));
                chunks.pop_back();
                current_length += n;
            }
            // A next chunk longer than width_ goes to handle_long_word. The length is counted
            // again because that call may append a piece to current.
            if (!chunks.empty() && chunks.back().size() > width_) {
                handle_long_word(chunks, current, current_length);
                current_length = 0;
                for (const auto& c : current) current_length += c.size();
            }
            // Trailing whitespace is dropped. One pop is enough because split_chunks merges each
            // whitespace run into a single chunk.
            if (!current.empty() && is_blank(current.back())) {
                current_length -= current.back().size();
                current.pop_back();
            }
            // A line left empty is not emitted. For example, "   " gives no lines at all: its one
            // blank chunk is taken and then removed as trailing.
            if (!current.empty()) {
                std::u32string joined;
                for (const auto& c : current) joined += c;
                lines.push_back(std::move(joined));
            }
        }
        return lines;
    }

private:
    // Only these six ASCII characters separate chunks, while is_blank relies on text::is_space.
    static bool ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C; }
    static bool word_char(char32_t c) { return c == '_' || text::is_alnum(c); }
    // A letter is a word character that is not an ASCII digit, so '_' counts as a letter.
    static bool letter(char32_t c) { return word_char(c) && !(c >= '0' && c <= '9'); }
    static bool word_punct(char32_t c) {
        return word_char(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
    }
    static bool is_blank(const std::u32string& chunk) {
        return std::all_of(chunk.begin(), chunk.end(), [](char32_t c) { return text::is_space(c); });
    }

    // textwrap's wordsep_re: whitespace runs, em-dashes between words, and words split after the
    // hyphens of hyphenated words.
    std::vector<std::u32string> split_chunks(const std::u32string& s) const {
        std::vector<std::u32string> chunks;
        const std::size_t n = s.size();
        std::size_t i = 0;
        while (i < n) {
            std::size_t end = i;
            // A whitespace run becomes one chunk. Without hyphen breaking, every non-space run is
            // also a single chunk.
            if (ascii_space(s[i])) {
                while (end < n && ascii_space(s[end])) ++end;
            } else if (!break_on_hyphens_) {
                while (end < n && !ascii_space(s[end])) ++end;
            } else if (i > 0 && word_punct(s[i - 1]) && s[i] == '-' && i + 1 < n && s[i + 1] == '-' &&
                       em_dash_end(s, i) < n && word_char(s[em_dash_end(s, i)])) {
                // An em-dash is two or more hyphens after a word or punctuation character and
                // before a word character, and it becomes a chunk of its own. For example, "a--b"
                // gives "a", "--" and "b".
                end = em_dash_end(s, i);
            } else {
                end = word_end(s, i);
            }
            chunks.push_back(s.substr(i, end - i));
            i = end;
        }
        return chunks;
    }

    // Returns the index just past the run of hyphens at i, or i itself when s[i] is not a hyphen.
    static std::size_t em_dash_end(const std::u32string& s, std::size_t i) {
        while (i < s.size() && s[i] == '-') ++i;
        return i;
    }

    // The end of the shortest non-space run from `start` that ends after the hyphen of a
    // hyphenated word (two letters, or letter-hyphen-letter, before it; a letter and a letter or
    // hyphen-letter after it), before whitespace or the end, or before an em-dash.
    static std::size_t word_end(const std::u32string& s, std::size_t start) {
        // For example, in "well-known", at p=4 the two letters "ll" come before the hyphen and
        // "kn" after it, so the result is 5. That gives the chunk "well-", and the next call
        // yields "known".
        const std::size_t n = s.size();
        const auto letter_at = [&](std::size_t i) { return i < n && letter(s[i]); };
        const auto is = [&](std::size_t i, char32_t c) { return i < n && s[i] == c; };
        for (std::size_t p = start + 1; p <= n; ++p) {
            if (is(p, '-')) {
                const bool behind = (p >= 2 && letter(s[p - 2]) && letter(s[p - 1])) ||
                                    (p >= 3 && letter(s[p - 3]) && s[p - 2] == '-' && letter(s[p - 1]));
                const bool ahead = letter_at(p + 1) && (letter_at(p + 2) || (is(p + 2, '-') && letter_at(p + 3)));
                // The hyphen stays with the first part of the word.
                if (behind && ahead) return p + 1;
            }
            if (p == n || ascii_space(s[p])) return p;
            // The chunk stops before an em-dash, so that split_chunks makes the dash a chunk of
            // its own.
            if (word_punct(s[p - 1]) && is(p, '-') && is(p + 1, '-')) {
                const std::size_t after = em_dash_end(s, p);
                if (after < n && word_char(s[after])) return p;
            }
        }
        return n;
    }

    void handle_long_word(std::vector<std::u32string>& chunks, std::vector<std::u32string>& current,
                          std::size_t current_length) const {
        // current_length never exceeds width_ here, because chunks are added only while they fit.
        // For example, with width 5, an empty line and the chunk "abcdefgh", space_left is 5 and
        // "abcde" goes on the line while "fgh" waits.
        const std::size_t space_left = width_ < 1 ? 1 : width_ - current_length;
        if (break_long_words_) {
            std::size_t end = space_left;
            std::u32string& chunk = chunks.back();
            if (break_on_hyphens_ && chunk.size() > space_left) {
                // The break comes after the last hyphen that fits, but only if some non-hyphen
                // comes before it. For example, with width 5, "a-bcdefgh" finds the hyphen at 1,
                // so "a-" goes on the line and "bcdefgh" remains.
                const std::size_t hyphen = chunk.rfind(U'-', space_left == 0 ? 0 : space_left - 1);
                if (hyphen != std::u32string::npos && hyphen > 0 && hyphen < space_left &&
                    std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(hyphen),
                                [](char32_t c) { return c != '-'; })) {
                    end = hyphen + 1;
                }
            }
            current.push_back(chunk.substr(0, end));
            chunk.erase(0, end);
        } else if (current.empty()) {
            current.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
    }

    std::size_t width_;
    bool break_long_words_;
    bool break_on_hyphens_;
};

}  // namespace

Result f_wordwrap(Context& context, const Value& input, Args& args) {
    // The defaults are width 79, breaking of long words and hyphens on, and no wrapstring, which
    // means "\n".
    const Value width_arg = args.get(0, "width", Value(79));
    const Value break_long_arg = args.get(1, "break_long_words", Value(true));
    const Value wrapstring_arg = args.get(2, "wrapstring", Value());
    const Value hyphens_arg = args.get(3, "break_on_hyphens", Value(true));
    JINJA_CHECK(args.finish());
    // Jinja2 splits its input into lines: the silent undefined of `a if c` fails here.
    if (input.is_undefined()) return fault(input.as_undefined().message);
    JINJA_TRY(s, input.to_string());
    JINJA_TRY(width, count_argument(width_arg));
    JINJA_TRY(break_long, truth(break_long_arg));
    JINJA_TRY(hyphens, truth(hyphens_arg));
    std::string wrapstring = "\n";
    if (!wrapstring_arg.is_none()) {
        JINJA_TRY(given, wrapstring_arg.to_string());
        wrapstring = std::move(given);
    }
    // The width is checked after every argument has been converted, so conversion faults are
    // reported first.
    if (width <= 0) return fault("invalid width " + std::to_string(width) + " (must be > 0)");
    const Wrapper wrapper(static_cast<std::size_t>(width), break_long, hyphens);
    std::string out;
    bool first_line = true;
    // Each input line is wrapped on its own, and lines and pieces are joined by wrapstring. For
    // example, "a\n\nb" gives "a", wrapstring, wrapstring, "b", because the empty line wraps to
    // nothing.
    for (const auto& line : text::split_lines(s)) {
        if (!first_line) out += wrapstring;
        first_line = false;
        bool first_piece = true;
        // Decoding into code points makes the width count characters, not bytes.
        for (const auto& piece : wrapper.wrap(text::decode(line))) {
            if (!first_piece) out += wrapstring;
            first_piece = false;
            out += text::encode(piece);
        }
        // The size check runs after each input line, so the output is bounded as it grows.
        JINJA_CHECK(context.check_size(out.size()));
    }
    return Value(std::move(out));
}

}  // namespace mervel::jinja::filters
