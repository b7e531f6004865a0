// Tests of the template engine's built-ins where Python's jinja2 cannot serve as the oracle (the
// differential test in tests/python covers the rest): the range() cap, size limits, the
// deterministic lipsum, argument checking of filters, and where we differ from jinja2 on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/environment.hpp"
#include "template/template.hpp"

namespace jinja = mervel::jinja;

namespace {

// The rendered text, or "error: " and the engine's message.
std::string render(const std::string& source, const jinja::Limits& limits = {}) {
    const auto compiled = jinja::compile(source, "template");
    if (!compiled) return "error: " + compiled.error().to_string();
    const auto rendered = jinja::render(*compiled, {}, limits);
    if (!rendered) return "error: " + rendered.error().to_string();
    return *rendered;
}

struct Case {
    std::string source;
    std::string expected;
};

void expect_all(const std::vector<Case>& cases, const jinja::Limits& limits = {}) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(render(c.source, limits), c.expected);
    }
}

TEST(RangeGlobal, BuildsAtMostOneHundredThousandItems) {
    expect_all({
        {"{{ range(100000)|length }}", "100000"},
        {"{{ range(0, 200000, 2)|length }}", "100000"},
        {"{{ range(100000, -100000, -2)|last }}", "-99998"},
        {"{{ range(100001)|length }}", "error: template:1: range() too large: 100001 items, at most 100000"},
        {"{{ range(-1, 200000, 2)|length }}", "error: template:1: range() too large: 100001 items, at most 100000"},
        {"{{ range(0, 18446744073709551615)|length }}",
         "error: template:1: range() too large: 18446744073709551615 items, at most 100000"},
        {"{{ range(1.5) }}", "error: template:1: 'float' object cannot be interpreted as an integer"},
        {"{{ range() }}", "error: template:1: range expected at least 1 argument, got 0"},
        {"{{ range(1, 2, 3, 4) }}", "error: template:1: range expected at most 3 arguments, got 4"},
    });
}

// Filters that grow their result from an argument ask the render's size limit first, so that a
// template cannot make the engine allocate without bound.
TEST(SizeLimits, GrowingFiltersRespectTheOutputLimit) {
    jinja::Limits small;
    small.max_output = 1000;
    expect_all(
        {
            {"{{ 'x'|center(900)|length }}", "900"},
            {"{{ 'x'|center(5000) }}", "error: template:1: result too large"},
            {"{{ 'a\\nb'|indent(5000) }}", "error: template:1: result too large"},
            {"{{ 'abcdefghij'|replace('', 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx') }}",
             "error: template:1: result too large"},
            {"{{ [1]|batch(5000, 0) }}", "error: template:1: result too large"},
            {"{{ '%5000s'|format('x') }}", "error: template:1: result too large"},
            {"{{ '%.5000d'|format(1) }}", "error: template:1: result too large"},
            {"{{ '%.1000000000x'|format(1) }}", "error: template:1: result too large"},
            {"{{ '%.900u|%.5000s'|format(-1, 'ab')|length }}", "904"},
            {"{{ lipsum(100) }}", "error: template:1: result too large"},
            {"{{ range(5000)|length }}", "error: template:1: result too large"},
            {"{{ [1]|tojson(5000) }}", "error: template:1: result too large"},
        },
        small);
}

TEST(Lipsum, IsDeterministicAndShapedLikeJinja2) {
    const std::string first = render("{{ lipsum() }}");
    EXPECT_EQ(render("{{ lipsum() }}"), first);
    EXPECT_EQ(first.rfind("<p>", 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 4), "</p>");

    // Three paragraphs of 8 words each, separated by a blank line, each starting with a capital
    // letter and ending with a full stop.
    const std::string plain = render("{{ lipsum(3, false, 8, 9) }}");
    std::vector<std::string> paragraphs;
    for (std::size_t start = 0;;) {
        const std::size_t end = plain.find("\n\n", start);
        paragraphs.push_back(plain.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    ASSERT_EQ(paragraphs.size(), 3u) << plain;
    for (const auto& paragraph : paragraphs) {
        SCOPED_TRACE(paragraph);
        EXPECT_TRUE(paragraph.front() >= 'A' && paragraph.front() <= 'Z');
        EXPECT_EQ(paragraph.back(), '.');
        EXPECT_EQ(std::count(paragraph.begin(), paragraph.end(), ' '), 7);
    }
    EXPECT_EQ(render("{{ lipsum(0) }}|{{ lipsum(2, min=5, max=5) }}"),
              "error: template:1: empty range for randrange() (5, 5)");
}

// Every filter declares its parameters, so surplus, unknown, doubled and missing arguments fail
// with the engine's argument messages.
TEST(FilterArguments, AreCheckedByName) {
    expect_all({
        {"{{ 'x'|upper(1) }}", "error: template:1: filter 'upper' takes at most 0 arguments (1 given)"},
        {"{{ 'x'|center(5, 6) }}", "error: template:1: filter 'center' takes at most 1 argument (2 given)"},
        {"{{ [1]|sort(foo=1) }}", "error: template:1: filter 'sort' got an unexpected keyword argument 'foo'"},
        {"{{ [1]|join(',', d='-') }}", "error: template:1: filter 'join' got multiple values for argument 'd'"},
        {"{{ 'x'|replace('a') }}", "error: template:1: filter 'replace' missing required argument 'new'"},
        {"{{ [1]|batch }}", "error: template:1: filter 'batch' missing required argument 'linecount'"},
        {"{{ 'abc'|truncate(length=2) }}", "error: template:1: expected length >= 3, got 2"},
        {"{{ 'x'.strip(1) }}", "error: template:1: strip arg must be None or str"},
        {"{{ 'a'.split('') }}", "error: template:1: empty separator"},
        {"{{ [1]|map }}", "error: template:1: map requires a filter argument"},
        {"{{ [1]|selectattr }}", "error: template:1: Missing parameter for attribute name"},
        {"{{ {'a': 1}|dictsort(by='size') }}", "error: template:1: You can only sort by either \"key\" or \"value\""},
        {"{{ 'x'|wordwrap(0) }}", "error: template:1: invalid width 0 (must be > 0)"},
        {"{{ cycler() }}", "error: template:1: at least one item has to be provided"},
        {"{{ [[1, 2]]|unique|list }}", "error: template:1: unhashable type: 'list'"},
        {"{{ {'a b': 1}|xmlattr }}", "error: template:1: Invalid character in attribute name: 'a b'"},
        {"{{ 'abc'|abs }}", "error: template:1: bad operand type for abs(): 'str'"},
    });
}

// Where the engine differs from jinja2 by design (the README lists these): value semantics for
// `sameas` on scalars; lists where Jinja2 has one-shot iterators (map, select, ...), range objects
// and dict views, so that they compare equal to lists, have a length and can be read twice.
TEST(DeliberateDifferences, FromJinja2) {
    expect_all({
        {"{{ 1.5 is sameas 1.5 }} {{ [1] is sameas [1] }}", "true false"},
        {"{{ {'b': 1, 'a': 2}.keys() }} {{ {'a': 1}.items() }} {{ {'a': 1}.keys() == ['a'] }}",
         "[\"b\", \"a\"] [[\"a\", 1]] true"},
        {"{% set m = [1, -2]|map('abs') %}{{ m == [1, 2] }} {{ m|length }} {{ m|join }}{{ m|join }}", "true 2 1212"},
        {"{{ range(2) == [0, 1] }} {{ [1, 2]|select('odd')|length }}", "true 1"},
    });
}

// A stateful global keeps its state per render, not across renders.
TEST(StatefulGlobals, StartAfreshInEveryRender) {
    const std::string source = "{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}"
                               "{% set j = joiner('+') %}{{ j() }}1{{ j() }}2";
    EXPECT_EQ(render(source), "aba1+2");
    EXPECT_EQ(render(source), "aba1+2");
}

TEST(BuiltinTables, AnswerOnlyTheirOwnNames) {
    EXPECT_NE(jinja::find_filter("truncate"), nullptr);
    EXPECT_EQ(jinja::find_filter("truncat"), nullptr);
    EXPECT_EQ(jinja::find_filter(""), nullptr);
    EXPECT_TRUE(jinja::find_filter("default")->accepts_undefined);
    EXPECT_TRUE(jinja::find_filter("items")->accepts_undefined);
    EXPECT_FALSE(jinja::find_filter("upper")->accepts_undefined);
    EXPECT_TRUE(jinja::find_test("defined")->accepts_undefined);
    EXPECT_TRUE(jinja::find_test("none")->accepts_undefined);
    EXPECT_FALSE(jinja::find_test("odd")->accepts_undefined);
    EXPECT_EQ(jinja::find_test("=~"), nullptr);
    EXPECT_NE(jinja::find_global("lipsum"), nullptr);
    EXPECT_EQ(jinja::find_global("zip"), nullptr);
    EXPECT_NE(jinja::find_method(jinja::Value::Kind::Map, "get"), nullptr);
    EXPECT_EQ(jinja::find_method(jinja::Value::Kind::String, "get"), nullptr);
    EXPECT_EQ(jinja::find_method(jinja::Value::Kind::List, "append"), nullptr);
}

}  // namespace

// upper, lower, title, truncate, join and format write a printed result straight into the output.
// Each case prints the filter expression directly and through a value (the item of a list), which
// must give the same text or the same failure; with a size limit, output already written counts
// only towards the output's limit, not towards the filter's own result.
TEST(PrintedFilters, WriteWhatPrintingTheirValueWrites) {
    const std::vector<std::string> expressions = {
        "'Straße ǅ abc'|upper", "'ÀB ΟΔΟΣ'|lower", "'<b>'|escape|upper", "(x if false)|upper", "missing|lower",
        "'x'|upper(1)", "'hello-world(x) éCOLE'|title", "'<i>a</i>'|escape|title", "'hello world foo bar'|truncate(9)",
        "'<a> b c d e f g h'|escape|truncate(9)", "'<a> b c d e f g'|escape|truncate(9, end='<&>'|safe)",
        "'short'|truncate(10)", "42|truncate(10)", "'abc'|truncate(1)", "(x if false)|truncate(5)",
        "'aé€𝄞aé€𝄞aé€𝄞'|truncate(6, true, '')", "[1, 'a', none, 2.5]|join('-')",
        "[{'a': 1}, {'a': 2}]|join(',', attribute='a')", "'abc'|join('|')", "[]|join(',')", "5|join",
        "'%s-%05d|%-4s|%x|%5.1f'|format('k', 7, 'ab', 255, 2.25)", "'%d'|format('x')", "'<%s>'|escape|format('&')",
        "'%(a)s %(b)r'|format(a=1, b='q')", "'%s %s'|format(1)", "'%c%%'|format(65)", "'%s'|format(missing)",
    };
    for (const auto& expression : expressions) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(render("{{ " + expression + " }}"), render("{{ [" + expression + "][0] }}"));
    }
    jinja::Limits small;
    small.max_output = 1000;
    const std::vector<std::string> limited = {
        "{{ 'x' * 990 }}{{ ['abcdef', 'ghijkl']|join }}", "{{ ['a' * 600, 'b' * 600]|join }}",
        "{{ 'x' * 990 }}{{ '%15s'|format('y') }}", "{{ 'x' * 500 }}{{ '%600s'|format('y') }}",
        "{{ 'x' * 995 }}{{ 'abcdefghij'|upper }}",
    };
    for (const auto& source : limited) {
        SCOPED_TRACE(source);
        std::string through_value = source;
        const auto open = through_value.rfind("{{ ");
        through_value.replace(open, 3, "{{ [");
        through_value.replace(through_value.rfind(" }}"), 3, "][0] }}");
        const std::string direct = render(source, small);
        EXPECT_EQ(direct, render(through_value, small));
        EXPECT_NE(direct.rfind("error: ", 0), std::string::npos) << "each case fails on a limit";
    }
    EXPECT_EQ(render("{{ 'x' * 990 }}{{ ['ab', 'cd']|join }}", small).size(), 994u);
}
