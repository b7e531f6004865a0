// The template engine core: renders checked against Python jinja2's answers (tests/jinja/
// engine_render_cases.json, written by make_engine_cases.py), exact error texts of the lexer, parser
// and evaluator, the undeclared-variable analysis, and the bounds that keep a template from
// hanging or exhausting memory.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/environment.hpp"
#include "json/reader.hpp"

namespace mervel::jinja {
namespace {

// Reads a JSON text for a test. On a parse fault it records a non-fatal gtest failure with the
// reader's message and returns an empty object, so the calling test goes on and fails at its own
// comparison with the case in view.
json::Value parse_json(const std::string& text) {
    auto value = json::read(text);
    if (!value) ADD_FAILURE() << "bad JSON in test: " << value.error().to_string();
    return value ? *value : json::Value(json::Object{});
}

// An empty text stands for no variables, so the case tables can write "" rather than "{}". Any
// other text must parse to a JSON object, because as_object is taken from the result directly.
json::Object context_of(const std::string& text) {
    if (text.empty()) return {};
    return parse_json(text).as_object();
}

// The rendered text, or "ERROR " + the error's display text.
std::string run(const std::string& source, const json::Object& context, const Limits& limits = {}) {
    // Compiling and rendering fail at separate stages: lexer and parser in compile, evaluator in
    // render. Both are folded into one string, so every table compares a single expected text
    // whatever stage the fault comes from. A template that renders when it should fail shows its
    // output in the mismatch.
    auto tmpl = compile(source);
    if (!tmpl) return "ERROR " + tmpl.error().to_string();
    auto out = render(*tmpl, context, limits);
    if (!out) return "ERROR " + out.error().to_string();
    return *out;
}

// The upper filter serves as a probe. When the built-in filter tables are not linked into this
// test binary it is not found, and cases that need them are skipped.
bool builtins_linked() { return find_filter("upper") != nullptr; }

// The path is anchored at MERVEL_SOURCE_DIR, a compile-time definition, so the file is found
// whatever the working directory. A file that can't be opened leaves the text empty, which the
// reader refuses, so parse_json records a failure.
json::Value load_cases() {
    std::ifstream in(std::string(MERVEL_SOURCE_DIR) + "/tests/jinja/engine_render_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str());
}

// Each case holds template, vars, output and a builtins flag, and the output must match exactly.
// Flagged cases are skipped only when the built-in tables are missing. Their count is printed, so
// a partly skipped run is visible.
TEST(JinjaEngine, RendersLikeJinja2) {
    auto cases = load_cases();
    const auto& render_cases = cases.find("render")->as_array();
    ASSERT_FALSE(render_cases.empty());
    std::size_t skipped = 0;
    for (const auto& c : render_cases) {
        if (c.find("builtins")->as_bool() && !builtins_linked()) {
            ++skipped;
            continue;
        }
        const auto& source = c.find("template")->as_string();
        EXPECT_EQ(run(source, c.find("vars")->as_object()), c.find("output")->as_string()) << source;
    }
    if (skipped) std::cout << "skipped " << skipped << " cases that need the built-in tables\n";
}

// Only the fact of failing is checked here, through the "ERROR template:" prefix that run and the
// error text produce together. Exact messages are pinned in the two tables below.
TEST(JinjaEngine, FailsWhereJinja2Fails) {
    auto cases = load_cases();
    const auto& error_cases = cases.find("errors")->as_array();
    ASSERT_FALSE(error_cases.empty());
    for (const auto& c : error_cases) {
        const auto& source = c.find("template")->as_string();
        auto result = run(source, c.find("vars")->as_object());
        EXPECT_TRUE(result.starts_with("ERROR template:")) << source << " gave " << result;
    }
}

// One row of a table test holds the template, the context as JSON text ("" for none) and the
// expected result. Some tables use expected for successful output too, and then write "ERROR "
// themselves in failing rows.
struct ErrorCase {
    std::string source;
    std::string context;
    std::string expected;
};

TEST(JinjaEngine, SyntaxErrorTexts) {
    const std::vector<ErrorCase> cases = {
        {"{{ x 1 }}", "", "template:1: expected token 'end of print statement', got 'integer'"},
        {"a\n\n{{ x y }}", "", "template:3: expected token 'end of print statement', got 'y'"},
        {"{{ x", "", "template:1: unexpected end of template, expected 'end of print statement'."},
        {"{% for x in y %}\n", "",
         "template:1: Unexpected end of template. Jinja was looking for the following tags: 'endfor' or 'else'. "
         "The innermost block that needs to be closed is 'for'."},
        {"{% if a %}\n{% for x in y %}{% endif %}", "",
         "template:2: Encountered unknown tag 'endif'. You probably made a nesting mistake. Jinja is expecting this "
         "tag, but currently looking for 'endfor' or 'else'. The innermost block that needs to be closed is 'for'."},
        {"{% foo %}", "", "template:1: Encountered unknown tag 'foo'."},
        {"{% endfor %}", "", "template:1: Encountered unknown tag 'endfor'."},
        {"{{ 1 @ 2 }}", "", "template:1: unexpected char '@' at 5"},
        {"{{ 'abc }}", "", "template:1: unexpected char \"'\" at 3"},
        {"{{ (1 ] }}", "", "template:1: unexpected ']', expected ')'"},
        {"{{ ) }}", "", "template:1: unexpected ')'"},
        {"{{ }}", "", "template:1: Expected an expression, got 'end of print statement'"},
        {"{{ 1 + }}", "", "template:1: unexpected 'end of print statement'"},
        {"{% set 1 = 2 %}", "", "template:1: can't assign to 'const'"},
        {"{% macro m(a=1, b) %}{% endmacro %}", "", "template:1: non-default argument follows default argument"},
        {"{# open", "", "template:1: missing end of comment tag"},
        {"{% raw %}x", "", "template:1: missing end of raw directive"},
        {"{{ f(a=1, 2) }}", "", "template:1: invalid syntax for function call expression"},
        {"{{ x is a is b }}", "", "template:1: You cannot chain multiple tests with is"},
        {"{{ 18446744073709551616 }}", "", "template:1: integer literal too large"},
        {"{% call m %}{% endcall %}", "", "template:1: expected call"},
        {"{{ x[1, :2] }}", "", "template:1: a slice must be the whole subscript"},
    };
    // run prefixes errors with "ERROR ", so the expected text gets the same prefix before
    // comparing.
    for (const auto& c : cases) EXPECT_EQ(run(c.source, context_of(c.context)), "ERROR " + c.expected) << c.source;
}

TEST(JinjaEngine, RenderErrorTexts) {
    const std::vector<ErrorCase> cases = {
        {"{{ x }}", "", "template:1: 'x' is undefined"},
        {"ok\n{{ d.missing }}", R"({"d": {}})", "template:2: 'dict object' has no attribute 'missing'"},
        {"{{ d['missing'] }}", R"({"d": {}})", "template:1: 'dict object' has no attribute 'missing'"},
        {"{{ xs[5] }}", R"({"xs": [1]})", "template:1: 'list object' has no element 5"},
        {"{{ x.y.z }}", "", "template:1: 'x' is undefined"},
        {"{{ none.x }}", "", "template:1: 'None' has no attribute 'x'"},
        {"{% for i in x %}{% endfor %}", "", "template:1: 'x' is undefined"},
        {"{% if x %}{% endif %}", "", "template:1: 'x' is undefined"},
        {"{% for x in 3 %}{% endfor %}", "", "template:1: 'int' object is not iterable"},
        {"{{ 1 / 0 }}", "", "template:1: division by zero"},
        {"{{ 1 // 0 }}", "", "template:1: integer division or modulo by zero"},
        {"{{ 1 % 0 }}", "", "template:1: integer modulo by zero"},
        {"{{ 1.5 // 0 }}", "", "template:1: float floor division by zero"},
        {"{{ 'a' - 1 }}", "", "template:1: unsupported operand type(s) for -: 'str' and 'int'"},
        {"{{ 'a' < 1 }}", "", "template:1: '<' not supported between instances of 'str' and 'int'"},
        {"{{ 1 in 2 }}", "", "template:1: argument of type 'int' is not iterable"},
        {"{{ 1() }}", "", "template:1: 'int' object is not callable"},
        {"{{ x ~ 'a' }}", "", "template:1: 'x' is undefined"},
        {"{{ (x if false).y }}", R"({"x": 1})",
         "template:1: the inline if-expression on line 1 evaluated to false and no else section was defined."},
        {"{% for i in [1] %}{{ loop.previtem }}{% endfor %}", "", "template:1: there is no previous item"},
        {"{% for i in [1] %}{{ loop.nextitem }}{% endfor %}", "", "template:1: there is no next item"},
        {"{% for i in [1] %}{{ loop([]) }}{% endfor %}", "",
         "template:1: Tried to call non recursive loop. Maybe you forgot the 'recursive' modifier."},
        {"{% macro m(a) %}\n{{ a }}{% endmacro %}{{ m() }}", "", "template:2: parameter 'a' was not provided"},
        {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "", "template:1: macro 'm' takes not more than 1 argument(s)"},
        {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "", "template:1: macro 'm' takes no keyword argument 'b'"},
        {"{% macro m(a) %}{% endmacro %}{{ m(1, a=1) }}", "", "template:1: macro 'm' got multiple values for argument 'a'"},
        {"{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}", "", "template:1: No caller defined"},
        {"{% set d = {} %}{% set d.a = 1 %}", "", "template:1: can't assign attribute on non-namespace object"},
        {"{% set a, b = [1] %}", "", "template:1: not enough values to unpack (expected 2, got 1)"},
        {"{% set a, b = [1, 2, 3] %}", "", "template:1: too many values to unpack (expected 2)"},
        {"{% set a, b = 1 %}", "", "template:1: cannot unpack non-iterable int object"},
        {"{{ {1: 2} }}", "", "template:1: dict keys must be strings, not 'int'"},
        {"{{ [1][::0] }}", "", "template:1: slice step cannot be zero"},
        {"{{ 'ab'['x'] }}", "", "template:1: 'str object' has no attribute 'x'"},
        {"{{ x|nosuchfilter }}", R"({"x": 1})", "template:1: No filter named 'nosuchfilter'."},
        {"{{ x is nosuchtest }}", R"({"x": 1})", "template:1: No test named 'nosuchtest'."},
        {"{% include 'other.j2' %}", "", "template:1: template 'other.j2' not found"},
        {"{% extends 'base.j2' %}", "", "template:1: template 'base.j2' not found"},
        {"{% import 'lib.j2' as lib %}", "", "template:1: template 'lib.j2' not found"},
        {"{% from 'lib.j2' import a, b as c %}", "", "template:1: template 'lib.j2' not found"},
        {"{{ '%d' % 'x' }}", "", "template:1: %d format: a real number is required, not str"},
        {"{{ '%s %s' % 1 }}", "", "template:1: not enough arguments for format string"},
        {"{{ '%.99999999f' % 1.5 }}", "", "template:1: result too large"},
        {"{{ '%99999999d' % 1 }}", "", "template:1: result too large"},
        {"{{ '%.99999999d' % 1 }}", "", "template:1: result too large"},
        {"{{ [x] }}", "", "template:1: 'x' is undefined"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source, context_of(c.context)), "ERROR " + c.expected) << c.source;
}

// Integers span the union of int64 and uint64, from -2^63 up to 2^64 - 1. A result outside that
// range is an error rather than wrapping or becoming a float. So 2 ** 63 fits as unsigned and 2 **
// 64 doesn't. -big fails because -(2^64 - 1) is below -2^63. small // -1 gives 2^63, which fits
// only because the range reaches past the signed maximum.
TEST(JinjaEngine, IntegersCoverTheWholeRangeAndOverflowIsAnError) {
    const std::vector<ErrorCase> cases = {
        {"{{ big }}", R"({"big": 18446744073709551615})", "18446744073709551615"},
        {"{{ small }}", R"({"small": -9223372036854775808})", "-9223372036854775808"},
        {"{{ big + 1 }}", R"({"big": 18446744073709551615})", "ERROR template:1: integer overflow"},
        {"{{ small - 1 }}", R"({"small": -9223372036854775808})", "ERROR template:1: integer overflow"},
        {"{{ -big }}", R"({"big": 18446744073709551615})", "ERROR template:1: integer overflow"},
        {"{{ big * big }}", R"({"big": 18446744073709551615})", "ERROR template:1: integer overflow"},
        {"{{ 2 ** 64 }}", "", "ERROR template:1: integer overflow"},
        {"{{ 2 ** 63 }}", "", "9223372036854775808"},
        {"{{ 3 ** 200 }}", "", "ERROR template:1: integer overflow"},
        {"{{ (-2) ** 63 }}", "", "-9223372036854775808"},
        {"{{ 0 ** 1000 }} {{ 1 ** 100000 }} {{ (-1) ** 1001 }}", "", "0 1 -1"},
        {"{{ small // -1 }}", R"({"small": -9223372036854775808})", "9223372036854775808"},
        {"{{ 10 ** 19 // 3 }}", "", "3333333333333333333"},
    };
    // Rows here carry the full expected text, with "ERROR " where a failure is due, so nothing is
    // added before comparing.
    for (const auto& c : cases) EXPECT_EQ(run(c.source, context_of(c.context)), c.expected) << c.source;
}

// One final line break (LF, CRLF or CR) is dropped from the output, and a second one is kept.
// Every CR or CRLF inside text becomes LF. So "a\r\n\r\n" keeps a single "\n", and both the empty
// template and a lone break render empty.
TEST(JinjaEngine, FinalLineBreakAndTextLineBreaks) {
    const std::vector<ErrorCase> cases = {
        {"a\n", "", "a"},
        {"a\r\n", "", "a"},
        {"a\r", "", "a"},
        {"a\n\n", "", "a\n"},
        {"a\r\n\r\n", "", "a\n"},
        {"a\rb\r\nc", "", "a\nb\nc"},
        {"{{ 'x' }}\n", "", "x"},
        {"", "", ""},
        {"\n", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source, context_of(c.context)), c.expected) << c.source;
}

// names is the exact result expected from undeclared_variables: sorted by bytes and free of
// duplicates. The last case reads a three times and expects it once.
struct AnalysisCase {
    std::string source;
    std::vector<std::string> names;
};

// A name is undeclared when it can be read before anything binds it in that scope. A later set
// doesn't count, set x = x + 1 reads x first, loop/with/filter bindings end with their block, and
// an if without else may leave y unbound. loop is bound only in a for body, caller in a macro or
// call block, super in a block, self at top level. Globals like range are reported.
TEST(JinjaEngine, UndeclaredVariables) {
    const std::vector<AnalysisCase> cases = {
        {"{{ name }} {{ device.id }} {{ device['x'] }}", {"device", "name"}},
        {"{% set x = 1 %}{{ x }}", {}},
        {"{{ x }}{% set x = 1 %}", {"x"}},
        {"{% set x = x + 1 %}", {"x"}},
        {"{% for i in items %}{{ i }}{{ loop.index }}{% endfor %}", {"items"}},
        {"{% for i in items %}{% endfor %}{{ i }}", {"i", "items"}},
        {"{% for i in items %}{% set y = 1 %}{{ y }}{% endfor %}{{ y }}", {"items", "y"}},
        {"{% for i in items if loop.index %}{% endfor %}", {"items", "loop"}},
        {"{% for i in items %}{% else %}{{ loop }}{{ i }}{% endfor %}", {"i", "items", "loop"}},
        {"{{ loop }}", {"loop"}},
        {"{% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}", {"d"}},
        {"{% with a = b %}{{ a }}{% endwith %}{{ a }}", {"a", "b"}},
        {"{% with a = 1, b = a %}{% endwith %}", {"a"}},
        {"{% macro m(p, q=r) %}{{ p }}{{ q }}{{ m(1) }}{{ later() }}{{ caller() }}{{ g }}{% endmacro %}"
         "{% macro later() %}{% endmacro %}",
         {"g", "r"}},
        {"{% macro m() %}{{ varargs }}{{ kwargs }}{{ self }}{% endmacro %}", {"kwargs", "self", "varargs"}},
        {"{{ self }}{% for i in x %}{{ self }}{% endfor %}", {"x"}},
        {"{% block b %}{{ super() }}{% endblock %}{{ super }}", {"super"}},
        {"{{ caller }}", {"caller"}},
        {"{% call(n) m(a) %}{{ n }}{{ caller }}{{ z }}{% endcall %}", {"a", "m", "z"}},
        {"{{ range(3) }}{{ dict() }}{{ namespace() }}{{ cycler() }}{{ joiner() }}{{ lipsum() }}",
         {"cycler", "dict", "joiner", "lipsum", "namespace", "range"}},
        {"{% if c %}{% set y = 1 %}{% endif %}{{ y }}", {"c", "y"}},
        {"{% if c %}{% set y = 1 %}{% else %}{% set y = 2 %}{% endif %}{{ y }}", {"c"}},
        {"{% if c %}{% set y = 1 %}{{ y }}{% endif %}", {"c"}},
        {"{% set ns = namespace() %}{% set ns.a = v %}{% set other.b = 1 %}", {"namespace", "other", "v"}},
        {"{% set t | f(arg) %}{{ inner }}{% endset %}{{ t }}", {"arg", "inner"}},
        {"{% filter f(a) %}{% set z = 1 %}{% endfilter %}{{ z }}", {"a", "z"}},
        {"{{ x|f(y, k=z) is t(w) }}{{ p(*q, **r) }}", {"p", "q", "r", "w", "x", "y", "z"}},
        {"{{ a if b else c }}{{ [d, {'k': e}] }}{{ f[g:h] }}", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"{% include inc %}{% import imp as lib %}{{ lib }}{% from fr import one, two as three %}{{ one }}{{ three }}",
         {"fr", "imp", "inc"}},
        {"{{ \xc3\xa9t\xc3\xa9 }}{{ Zeta }}{{ alpha }}", {"Zeta", "alpha", "\xc3\xa9t\xc3\xa9"}},
        {"{{ a }}{{ a }}{{ a.b }}", {"a"}},
    };
    // A compile failure stops the test with its message, since there is no template to analyse.
    // The whole vector is compared, order included.
    for (const auto& c : cases) {
        auto tmpl = compile(c.source);
        ASSERT_TRUE(tmpl) << c.source << ": " << tmpl.error().to_string();
        EXPECT_EQ(undeclared_variables(*tmpl), c.names) << c.source;
    }
}

// Each context supplies the same names the template assigns, with other values, so the output
// shows whether an inner assignment leaked. "12" means both supplied values survived.
TEST(JinjaEngine, ScopingFollowsJinja2) {
    const std::vector<ErrorCase> cases = {
        // a top-level set shadows the supplied value from then on
        {"{{ x }}{% set x = 2 %}{{ x }}", R"({"x": 1})", "12"},
        // loop bodies do not leak; the loop variable does not leak
        {"{% for x in [5] %}{% set y = x %}{% endfor %}{{ x }}{{ y }}", R"({"x": 1, "y": 2})", "12"},
        // with, block, filter and set blocks have their own scope
        {"{% with y = 3 %}{% set z = 4 %}{% endwith %}{{ y }}{{ z }}", R"({"y": 1, "z": 2})", "12"},
        {"{% block b %}{% set y = 3 %}{% endblock %}{{ y }}", R"({"y": 1})", "1"},
        {"{% set t %}{% set y = 3 %}{% endset %}{{ y }}", R"({"y": 1})", "1"},
        // macros see the caller-independent closure and their own parameters
        {"{% set g = 'G' %}{% macro m(g2) %}{{ g }}{{ g2 }}{% endmacro %}{{ m('p') }}", "", "Gp"},
        {"{% macro m() %}{{ v }}{% endmacro %}{% set v = 'late' %}{{ m() }}", "", "late"},
        // the supplied value wins over a global function of the same name
        {"{{ range }}", R"({"range": "mine"})", "mine"},
        // varargs and kwargs inside a macro are the macro's own
        {"{% macro m() %}{{ varargs }}{% endmacro %}{{ m(1) }}{{ varargs }}", R"({"varargs": "ctx"})", "[1]ctx"},
        // a macro defined in a loop body sees that iteration's variables (and, under the sanitizer
        // build, must not leak the scope it closes over)
        {"{% for i in [1, 2] %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}", "", "12"},
        // the call block's body sees the scope it is written in
        {"{% macro m() %}{{ caller() }}{% endmacro %}{% for i in [1, 2] %}{% call m() %}{{ i }}{% endcall %}{% endfor %}", "",
         "12"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source, context_of(c.context)), c.expected) << c.source;
}

TEST(JinjaEngine, BoundsStopRunawayTemplates) {
    // The bounds are shrunk so each trips quickly: 1000 bytes of output, 500 loop turns in all,
    // and 20 nested macro calls or recursive loop calls.
    Limits small;
    small.max_output = 1000;
    small.max_iterations = 500;
    small.max_depth = 20;
    // A single value is held to the output limit too, with each list element counted as 32 bytes.
    // 20 elements take 640 bytes and index fine, while 40 take 1280 and fail. Output adds up
    // across turns, so twelve turns of 90 characters (1080 bytes) pass the limit though each turn
    // alone is small.
    const std::vector<ErrorCase> cases = {
        {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "",
         "ERROR template:1: recursion too deep: more than 20 nested macro calls or recursive loops"},
        {"{% for n in t recursive %}{{ loop(t) }}{% endfor %}", R"({"t": [1]})",
         "ERROR template:1: recursion too deep: more than 20 nested macro calls or recursive loops"},
        {"{% for i in xs %}{% for j in xs %}{% endfor %}{% endfor %}", R"({"xs": [)" + std::string(99, '1').replace(0, 0, "") + "]}",
         ""},
        {"{{ 'x' * 1001 }}", "", "ERROR template:1: result too large"},
        {"{{ [1] * 100000 }}", "", "ERROR template:1: result too large"},
        {"{{ [1, 2] * 16 }}", "", "ERROR template:1: result too large"},  // 32 values of 32 bytes > 1000
        {"{{ ([1] * 20 + [2] * 20)[0] }}", "", "ERROR template:1: result too large"},
        {"{{ ([1] * 10 + [2] * 10)[19] }}", "", "2"},
        {"{% for i in xs %}{{ 'abcdefghij' * 9 }}{% endfor %}", R"({"xs": [1,2,3,4,5,6,7,8,9,10,11,12]})",
         "ERROR template:1: output exceeds the limit of 1000 bytes"},
        {"{% set s = 'x' * 1000 %}{{ s ~ s }}", "", "ERROR template:1: result too large"},
        // Empty sequences repeat at once, whatever the count (once a loop of that many turns).
        {"{{ ([] * 1000000000000000)|length }}|{{ ('' * 18446744073709551615)|length }}|{{ [] * -5 }}", "", "0|0|[]"},
        {"{{ 'ab' * 0 }}|{{ [1] * 0 }}|{{ 'ab' * -1 }}|{{ 2 * 'ab' }}", "", "|[]||abab"},
    };
    for (const auto& c : cases) {
        std::string context = c.context;
        // The nested-loop row is recognised by its opening text. It is run with a context of 30
        // items built here and checked against the loop-limit error.
        if (c.source.starts_with("{% for i in xs %}{% for j")) {
            // 30 x 30 = 900 inner iterations: over the budget of 500
            std::string items;
            for (int i = 0; i < 30; ++i) items += (i ? ",1" : "1");
            context = R"({"xs": [)" + items + "]}";
            EXPECT_EQ(run(c.source, context_of(context), small), "ERROR template:1: loop iteration limit of 500 exceeded");
            continue;
        }
        EXPECT_EQ(run(c.source, context_of(context), small), c.expected) << c.source;
    }
}

// The parser caps nesting at 256 levels, counting parentheses, block tags and unary minus alike.
// Each 300-deep input fails at compile time with the same message, while 100 parentheses parse and
// print 7.
TEST(JinjaEngine, DeepNestingIsAnErrorNotACrash) {
    const std::string too_deep = "{{ " + std::string(300, '(') + "1" + std::string(300, ')') + " }}";
    EXPECT_EQ(run(too_deep, {}), "ERROR template:1: too many nested expressions or blocks (limit 256)");
    std::string blocks;
    // The 300 if tags are never closed, yet the depth error is reported rather than the unexpected
    // end of template.
    for (int i = 0; i < 300; ++i) blocks += "{% if true %}";
    EXPECT_EQ(run(blocks, {}), "ERROR template:1: too many nested expressions or blocks (limit 256)");
    EXPECT_EQ(run("{{ " + std::string(300, '-') + "1 }}", {}),
              "ERROR template:1: too many nested expressions or blocks (limit 256)");
    EXPECT_EQ(run("{{ " + std::string(100, '(') + "7" + std::string(100, ')') + " }}", {}), "7");
    // Nesting that the parser accepts, multiplied by macro recursion, is bounded while rendering.
    std::string lists = "{% macro f(n) %}{{ " + std::string(200, '[') + "f(n + 1)" + std::string(200, ']') +
                        " }}{% endmacro %}{{ f(0) }}";
    // The macro nests only 200 brackets, within the parse cap, but every recursive call adds
    // another 200 levels while rendering. A render-time check stops it, with a message distinct
    // from the one for too many nested macro calls.
    EXPECT_EQ(run(lists, {}), "ERROR template:1: template nesting too deep while rendering");
}

// The list and dict cases wrap x once per turn over 2000 turns. They must fail with the data depth
// error once the nesting passes 1000 levels.
TEST(JinjaEngine, DeeplyNestedDataIsAnErrorNotACrash) {
    std::string items;
    for (int i = 0; i < 2000; ++i) items += (i ? ",0" : "0");
    auto context = context_of(R"({"xs": [)" + items + "]}");
    EXPECT_EQ(run("{% set x = [] %}{% for i in xs %}{% set x = [x] %}{% endfor %}{{ x }}", context),
              "ERROR template:1: data nested too deeply (more than 1000 levels)");
    EXPECT_EQ(run("{% set x = {} %}{% for i in xs %}{% set x = {'k': x} %}{% endfor %}{{ x }}", context),
              "ERROR template:1: data nested too deeply (more than 1000 levels)");
    // 900 levels are fine and print completely.
    auto shallow = run("{% set x = 0 %}{% for i in xs[:900] %}{% set x = [x] %}{% if loop.last %}{{ x }}{% endif %}{% endfor %}",
                       context);
    EXPECT_EQ(shallow, std::string(900, '[') + "0" + std::string(900, ']'));
}

// A namespace that holds itself, directly and inside a list, prints once in full. Each inner
// reference prints as a bare <Namespace> instead of recursing, and attributes print in the order
// they were set.
TEST(JinjaValue, NamespaceHoldingItselfPrints) {
    auto ns = std::make_shared<Namespace>();
    // self and ns share one Namespace, so storing self in it makes a cycle of shared pointers.
    Value self{std::shared_ptr<Object>(ns)};
    ns->set_attribute("a", Value(1));
    ns->set_attribute("me", self);
    ns->set_attribute("list", Value(List{self}));
    auto text = self.to_string();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "<Namespace {\"a\": 1, \"me\": <Namespace>, \"list\": [<Namespace>]}>");
    ns->set_attribute("me", Value());  // break the cycle so that the test does not leak
    ns->set_attribute("list", Value());
}

// Two renders of one compiled template with the same context must give the same text, so rendering
// leaves the template unchanged. Number kinds carry through arithmetic: the integer 1 times 2
// prints 2, and the float 2.5 times 2 prints 5.0.
TEST(JinjaEngine, TemplateIsReusableAndRendersIdentically) {
    auto tmpl = compile("{% for c in comps %}{{ c.name }}={{ c.size * 2 }};{% endfor %}");
    ASSERT_TRUE(tmpl);
    auto context = context_of(R"({"comps": [{"name": "a", "size": 1}, {"name": "b", "size": 2.5}]})");
    auto first = render(*tmpl, context);
    auto second = render(*tmpl, context);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "a=2;b=5.0;");
    EXPECT_EQ(first, second);
}

// append_float adds a double's text in the manner of Python's repr: the shortest digits that read
// back to the same double, ".0" on whole values, and exponent form from 1e16 up or below 1e-4,
// with at least two exponent digits. So 1e-4 prints as 0.0001 but 1e-5 as 1e-05, and infinities
// print as inf and -inf.
TEST(JinjaValue, FloatsPrintLikePythonRepr) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},        {0.5, "0.5"},     {1e16, "1e+16"},   {1.5e-7, "1.5e-07"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},    {1e-5, "1e-05"},  {123.0, "123.0"},  {-2.5, "-2.5"},      {9999999999999998.0, "9999999999999998.0"},
        {1e100, "1e+100"},   {-0.0, "-0.0"},   {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {HUGE_VAL, "inf"},   {-HUGE_VAL, "-inf"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        append_float(value, out);
        EXPECT_EQ(out, text);
    }
}

// Numbers compare by value across int, float and bool, so true equals 1, but never equal strings,
// and none is not false. Maps are equal with members in another order and numerically equal
// values. compare gives a partial ordering: lists element by element with the longer greater on a
// shared prefix, NaN unordered, and nullopt for kinds that can't be ordered, like str and int.
TEST(JinjaValue, EqualityAndOrderingFollowPython) {
    EXPECT_TRUE(equals(Value(1), Value(1.0)));
    EXPECT_TRUE(equals(Value(true), Value(1)));
    EXPECT_FALSE(equals(Value(1), Value("1")));
    EXPECT_FALSE(equals(Value(), Value(false)));
    // 2^53 + 1 is not equal to the double 2^53
    EXPECT_FALSE(equals(Value(std::uint64_t{9007199254740993}), Value(9007199254740992.0)));
    Map a, b;
    a.set("x", Value(1));
    a.set("y", Value(2));
    b.set("y", Value(2));
    b.set("x", Value(1.0));
    EXPECT_TRUE(equals(Value(a), Value(b)));
    EXPECT_EQ(compare(Value("a"), Value("b")), std::partial_ordering::less);
    EXPECT_EQ(compare(Value("\xc3\xa9"), Value("z")), std::partial_ordering::greater);  // code point order
    EXPECT_EQ(compare(Value(List{Value(1), Value(2)}), Value(List{Value(1)})), std::partial_ordering::greater);
    EXPECT_EQ(compare(Value(std::nan("")), Value(1)), std::partial_ordering::unordered);
    EXPECT_EQ(compare(Value("a"), Value(1)), std::nullopt);
}

// Setting a name already present replaces its value without adding an entry, so 200 distinct names
// leave size at 200. entries() keeps the order in which names were set.
TEST(JinjaValue, LargeMapsFindEveryKey) {
    Map m;
    for (int i = 0; i < 200; ++i) m.set("k" + std::to_string(i), Value(i));
    m.set("k7", Value("replaced"));
    ASSERT_EQ(m.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_NE(m.find("k" + std::to_string(i)), nullptr);
    EXPECT_EQ(m.find("k7")->as_string(), "replaced");
    EXPECT_EQ(m.find("k200"), nullptr);
    EXPECT_EQ(m.entries()[0].first, "k0");  // insertion order kept
}

}  // namespace
}  // namespace mervel::jinja
