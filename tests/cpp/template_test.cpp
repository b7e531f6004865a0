// Tests of the template module: KEY=VALUE inference, the variable context, the order of render's
// checks, and the file helpers it relies on (quoted paths, system error texts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "io/files.hpp"
#include "template/template.hpp"

namespace fs = std::filesystem;
using mervel::json::Object;
using mervel::json::Value;
namespace templates = mervel::templates;

namespace {

// The JSON reader's own text for a faulty document (its positions are the reader's to test).
std::string reader_error(std::string_view text) {
    // A valid text yields "(valid JSON)", so a case that expects a reader error then fails with a
    // readable mismatch.
    const auto read = mervel::json::read(text);
    return read ? std::string("(valid JSON)") : read.error().to_string();
}

// A scratch directory removed after each test.
class TempDir : public ::testing::Test {
protected:
    // The process id and test name keep directories of parallel runs and tests apart; remove_all
    // first clears anything left by an earlier crashed run.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mervel_template_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the bytes as given, so invalid UTF-8 and CR LF reach the code under test
    // unchanged; the full path is returned.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
};

// ---- parse_var ---------------------------------------------------------------------------------

struct VarCase {
    std::string text;
    std::string name;
    Value value;
};

// The cases fix the rules: text splits at the first '=', nothing is trimmed, only lowercase true
// and false become booleans, sign plus decimal digits is an integer (leading zeros allowed) within
// the 64-bit signed range and a double beyond it, a number needs a digit on one side of the point,
// an underflow gives 0.0, and an overflow to infinity stays a string.
TEST(ParseVar, InfersBoolIntegerFloatOrString) {
    const std::vector<VarCase> cases = {
        {"count=007", "count", Value(7)},
        {"debug=true", "debug", Value(true)},
        {"debug=false", "debug", Value(false)},
        {"debug=True", "debug", Value("True")},
        {"debug=FALSE", "debug", Value("FALSE")},
        {"n=-0", "n", Value(0)},
        {"n=+5", "n", Value(5)},
        {"n=-12", "n", Value(-12)},
        {"n=+-5", "n", Value("+-5")},
        {"big=9223372036854775807", "big", Value(std::int64_t{9223372036854775807})},
        {"small=-9223372036854775808", "small", Value(std::int64_t{-9223372036854775807 - 1})},
        {"small=-9223372036854775809", "small", Value(-9223372036854775809.0)},
        {"big=9223372036854775808", "big", Value(9223372036854775808.0)},
        {"big=18446744073709551615", "big", Value(18446744073709551616.0)},
        {"ratio=1.50", "ratio", Value(1.5)},
        {"ratio=.5", "ratio", Value(0.5)},
        {"ratio=5.", "ratio", Value(5.0)},
        {"ratio=-.5e1", "ratio", Value(-5.0)},
        {"exp=1e3", "exp", Value(1000.0)},
        {"exp=1E+3", "exp", Value(1000.0)},
        {"exp=2e-3", "exp", Value(0.002)},
        {"tiny=1e-400", "tiny", Value(0.0)},
        {"huge=1e400", "huge", Value("1e400")},
        {"huge=-1e400", "huge", Value("-1e400")},
        {"word=nan", "word", Value("nan")},
        {"word=inf", "word", Value("inf")},
        {"word=-infinity", "word", Value("-infinity")},
        {"dot=.", "dot", Value(".")},
        {"exp=1e", "exp", Value("1e")},
        {"exp=e5", "exp", Value("e5")},
        {"sign=+", "sign", Value("+")},
        {"sign=-", "sign", Value("-")},
        {"empty=", "empty", Value("")},
        {"=5", "", Value(5)},
        {"=", "", Value("")},
        {"url=a=b", "url", Value("a=b")},
        {"hex=0x10", "hex", Value("0x10")},
        {"under=1_000", "under", Value("1_000")},
        {"pad= 5", "pad", Value(" 5")},
        {"pad=5 ", "pad", Value("5 ")},
        {"pad=true ", "pad", Value("true ")},
        {" key =x", " key ", Value("x")},
        {"text=h\xc3\xa9llo", "text", Value("h\xc3\xa9llo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = templates::parse_var(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->first, c.name);
        EXPECT_EQ(parsed->second, c.value);
    }
}

// "-0" must give the unsigned integer zero, not a signed zero or a floating -0.0.
TEST(ParseVar, NegativeZeroIsTheUnsignedIntegerZero) {
    const auto parsed = templates::parse_var("n=-0");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->second.is_unsigned());
    EXPECT_EQ(parsed->second.as_unsigned(), 0u);
}

// Any text without '=' fails, the empty one included, and ':' is not taken as a separator.
TEST(ParseVar, TextWithoutEqualsSignIsRejected) {
    for (const std::string text : {"novalue", "", "a:b"}) {
        const auto parsed = templates::parse_var(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), "invalid KEY=VALUE: no `=` found in `" + text + "`");
    }
}

// ---- build_context -----------------------------------------------------------------------------

using ContextTest = TempDir;

// The vars file is the base and overrides apply in list order, the later winning: b goes 2 → 3 →
// 4, c is added and nested is left unchanged.
TEST_F(ContextTest, FileIsTheBaseAndOverridesApplyInOrder) {
    const auto vars = write("vars.json", R"({"a": 1, "b": 2, "nested": {"x": [true, null]}})");
    const std::vector<templates::Override> overrides = {{"b", Value(3)}, {"c", Value("new")}, {"b", Value(4)}};
    const auto context = templates::build_context(vars, overrides);
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    const Object expected = {{"a", Value(1)},
                             {"b", Value(4)},
                             {"c", Value("new")},
                             {"nested", Value(Object{{"x", Value(mervel::json::Array{Value(true), Value()})}})}};
    EXPECT_EQ(*context, expected);
}

// With no file the overrides alone form the context, an empty name and a null value included.
TEST_F(ContextTest, NoFileAndNoOverridesGiveAnEmptyContext) {
    const auto context = templates::build_context(std::nullopt, {});
    ASSERT_TRUE(context.has_value());
    EXPECT_TRUE(context->empty());

    const std::vector<templates::Override> overrides = {{"", Value(5)}, {"x", Value()}};
    const auto only_overrides = templates::build_context(std::nullopt, overrides);
    ASSERT_TRUE(only_overrides.has_value());
    EXPECT_EQ(*only_overrides, (Object{{"", Value(5)}, {"x", Value()}}));
}

// Any non-object top level is refused with one text; reader faults carry the reader's own message;
// the odd file name checks that the path is shown through quote_path.
TEST_F(ContextTest, FileFaultsNameTheQuotedPath) {
    struct Case {
        std::string file;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"array.json", "[1, 2]", "top level must be a JSON object"},
        {"string.json", R"("text")", "top level must be a JSON object"},
        {"number.json", "42", "top level must be a JSON object"},
        {"null.json", "null", "top level must be a JSON object"},
        {"empty.json", "", reader_error("")},
        {"trailing.json", "{\"a\": 1}\n}", reader_error("{\"a\": 1}\n}")},
        {"comma.json", "{\"a\": 1,}", reader_error("{\"a\": 1,}")},
        {"we\"ird\\name\t.json", "{", reader_error("{")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = write(c.file, c.content);
        const auto context = templates::build_context(path, {});
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().kind(), templates::Error::Kind::VarsFile);
        EXPECT_EQ(context.error().to_string(), "invalid vars file: " + mervel::quote_path(path) + ": " + c.message);
    }
}

// Read failures give the system error text and number, or the UTF-8 text, with no path, unlike the
// vars-file faults above.
TEST_F(ContextTest, UnreadableFileIsAnIoErrorWithoutThePath) {
    const auto missing = templates::build_context(dir_ / "missing.json", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), templates::Error::Kind::Io);
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");

    const auto latin1 = templates::build_context(write("latin1.json", "{\"a\": \"caf\xe9\"}"), {});
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().to_string(), "I/O error: stream did not contain valid UTF-8");

    const auto directory = templates::build_context(dir_, {});
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory (os error 21)");
}

// ---- render ------------------------------------------------------------------------------------

using RenderTest = TempDir;

// The rendered text is returned as produced, with spacing kept and no reformatting, and a second
// render of the same file and context gives the same text.
TEST_F(RenderTest, ReturnsTheRenderedTextUnchanged) {
    const auto path = write("t.j2",
                            "{\n  \"name\": \"{{ name }}\",\n  \"ids\": [{% for c in items %}{{ c.id }}"
                            "{{ \", \" if not loop.last }}{% endfor %}]   \n}\n");
    // A context member the template never uses is no error.
    const Object context = {{"name", Value("fw")},
                            {"items", Value(mervel::json::Array{Value(Object{{"id", Value(1)}}),
                                                                Value(Object{{"id", Value(2)}})})},
                            {"unused", Value(true)}};
    const auto first = templates::render(path, context);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Spacing kept as rendered (not re-serialised); only the one final line break is dropped.
    EXPECT_EQ(*first, "{\n  \"name\": \"fw\",\n  \"ids\": [1, 2]   \n}");
    const auto second = templates::render(path, context);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

// Only one final "\n" or "\r\n" is dropped: "[1]\n\n" keeps one line break.
TEST_F(RenderTest, OnlyOneFinalLineBreakIsDropped) {
    const auto lf = templates::render(write("lf.j2", "[1]\n\n"), {});
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(*lf, "[1]\n");
    const auto crlf = templates::render(write("crlf.j2", "[1]\r\n"), {});
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(*crlf, "[1]");
}

// Rendered output must be valid JSON but need not be an object: "42" passes.
TEST_F(RenderTest, ValidJsonThatIsNotAnObjectPasses) {
    const auto rendered = templates::render(write("n.j2", "{{ 6 * 7 }}"), {});
    ASSERT_TRUE(rendered.has_value());
    EXPECT_EQ(*rendered, "42");
}

// Names sort by byte value, 'Z' (0x5A) before '_' (0x5F) before lowercase; device, used twice in
// two forms, and name, used twice, are each listed once, and the supplied given is not listed.
TEST_F(RenderTest, UndefinedNamesAreSortedByteWiseAndListedOnce) {
    const auto path = write("t.j2",
                            "{\"a\": \"{{ name }}\", \"b\": {{ device.id }}, \"c\": {{ device['x'] }}, "
                            "\"d\": {{ _z }}, \"e\": {{ Zed }}, \"f\": {{ name }}, \"g\": {{ given }}}");
    const auto rendered = templates::render(path, {{"given", Value(1)}});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().kind(), templates::Error::Kind::UndefinedVariables);
    EXPECT_EQ(rendered.error().names(), (std::vector<std::string>{"Zed", "_z", "device", "name"}));
    EXPECT_EQ(rendered.error().to_string(), "template references undefined variable(s): Zed, _z, device, name");
}

// Names bound by set and by a for loop count as defined.
TEST_F(RenderTest, AssignedNamesAndLoopVariablesAreNotReported) {
    const auto path = write("t.j2", "{% set x = 1 %}[{{ x }}{% for i in xs %}, {{ i }}{% endfor %}]");
    const auto rendered = templates::render(path, {{"xs", Value(mervel::json::Array{Value(2), Value(3)})}});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
    EXPECT_EQ(*rendered, "[1, 2, 3]");
}

// An "is defined" guard does not exempt a name, and a global function such as range is reported
// unless the context supplies it.
TEST_F(RenderTest, GuardedOptionalAndGlobalFunctionsAreStillUndeclared) {
    const auto guarded = templates::render(write("g.j2", "{% if extra is defined %}{{ extra }}{% else %}0{% endif %}"), {});
    ASSERT_FALSE(guarded.has_value());
    EXPECT_EQ(guarded.error().to_string(), "template references undefined variable(s): extra");

    const auto range_path = write("r.j2", "[{% for i in range(3) %}{{ i }},{% endfor %}9]");
    const auto global = templates::render(range_path, {});
    ASSERT_FALSE(global.has_value());
    EXPECT_EQ(global.error().to_string(), "template references undefined variable(s): range");

    // A context member of that name passes the check and is what the name then means: here a list,
    // which cannot be called.
    const Object shadowing = {{"range", Value(mervel::json::Array{Value(7), Value(8)})}};
    // With a context list named range, calling it fails at render time, while iterating it works.
    const auto supplied = templates::render(range_path, shadowing);
    ASSERT_FALSE(supplied.has_value());
    EXPECT_EQ(supplied.error().to_string(), "template render error: template:1: 'list' object is not callable");
    const auto iterated = templates::render(write("i.j2", "[{% for i in range %}{{ i }},{% endfor %}9]"), shadowing);
    ASSERT_TRUE(iterated.has_value()) << iterated.error().to_string();
    EXPECT_EQ(*iterated, "[7,8,9]");
}

// Values are inserted without JSON escaping, so the quotation marks close the string early and the
// reader's error is reported.
TEST_F(RenderTest, QuotationMarkInAValueMakesInvalidJson) {
    const auto path = write("t.j2", "{\"name\": \"{{ name }}\"}");
    const auto rendered = templates::render(path, {{"name", Value("say \"hi\"")}});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().kind(), templates::Error::Kind::InvalidJson);
    EXPECT_EQ(rendered.error().to_string(),
              "rendered template isn't valid JSON: " + reader_error(R"({"name": "say "hi""})"));
}

// Each row holds a fault of one step plus faults of every later step; the earliest step must win.
TEST_F(RenderTest, ChecksRunInOrder) {
    // Each row's content would fail at its own step and at every later step, so the kind reported
    // shows which step runs first.
    struct Case {
        std::string label;
        std::string file;     // empty: the template file does not exist
        std::string content;
        templates::Error::Kind kind;
    };
    const std::vector<Case> cases = {
        {"missing file", "", "", templates::Error::Kind::Io},
        {"invalid UTF-8 before syntax", "bad.j2", "{% if %}\xff{{ nope }}", templates::Error::Kind::Io},
        {"syntax before undefined", "syntax.j2", "{{ nope }}{% for x in %}", templates::Error::Kind::Render},
        {"undefined before render-time", "undef.j2", "{{ map.missing }}{{ nope }} not json",
         templates::Error::Kind::UndefinedVariables},
        {"render-time before JSON", "runtime.j2", "{{ map.missing }} not json", templates::Error::Kind::Render},
        {"invalid JSON last", "json.j2", "{{ map.present }} not json", templates::Error::Kind::InvalidJson},
    };
    // map exists, so map.missing passes the undefined-name check and fails only at render time,
    // whereas nope is undefined.
    const Object context = {{"map", Value(Object{{"present", Value(1)}})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty file name gives a path that is never written.
        const fs::path path = c.file.empty() ? dir_ / "absent.j2" : write(c.file, c.content);
        const auto rendered = templates::render(path, context);
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(rendered.error().kind(), c.kind) << rendered.error().to_string();
    }
}

TEST_F(RenderTest, ErrorTexts) {
    const auto missing = templates::render(dir_ / "absent.j2", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");

    const auto latin1 = templates::render(write("latin1.j2", "\"caf\xe9\""), {});
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().to_string(), "I/O error: stream did not contain valid UTF-8");

    // The engine's message, citing the template by the name "template".
    const auto syntax = templates::render(write("syntax.j2", "[1,\n{{ nope }}{% for x in %}]"), {});
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().to_string(),
              "template render error: template:2: Expected an expression, got 'end of statement block'");

    const auto runtime = templates::render(write("runtime.j2", "{{ map.missing }}"), {{"map", Value(Object{})}});
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().to_string(), "template render error: template:1: 'dict object' has no attribute 'missing'");

    const auto json = templates::render(write("json.j2", "[1,]"), {});
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().to_string(), "rendered template isn't valid JSON: " + reader_error("[1,]"));
}

// ---- Error display texts -----------------------------------------------------------------------

TEST(TemplateError, DisplayTexts) {
    EXPECT_EQ(templates::Error::io("Permission denied (os error 13)").to_string(),
              "I/O error: Permission denied (os error 13)");
    EXPECT_EQ(templates::Error::vars_file("\"v.json\": top level must be a JSON object").to_string(),
              "invalid vars file: \"v.json\": top level must be a JSON object");
    EXPECT_EQ(templates::Error::undefined_variables({"a"}).to_string(), "template references undefined variable(s): a");
    EXPECT_EQ(templates::Error::undefined_variables({"a", "b", "c"}).to_string(),
              "template references undefined variable(s): a, b, c");
    EXPECT_EQ(templates::Error::render("boom").to_string(), "template render error: boom");
    // The JSON error is given a message, a line and a column, shown as "at line L column C".
    EXPECT_EQ(templates::Error::invalid_json({"trailing characters", 3, 7}).to_string(),
              "rendered template isn't valid JSON: trailing characters at line 3 column 7");
    EXPECT_EQ(templates::Error::render("boom").kind(), templates::Error::Kind::Render);
}

// ---- files helpers -----------------------------------------------------------------------------

TEST(QuotePath, EscapesQuotesControlsAndInvalidBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/file.json", "\"plain/file.json\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
        {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
        {"bell\x07" "esc\x1b", "\"bell\\u{7}esc\\u{1b}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"c1\xc2\x85" "c1\xc2\x9f", "\"c1\\u{85}c1\\u{9f}\""},
        {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
        {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "\"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
        {"bad\xff\xfe", "\"bad\\xFF\\xFE\""},
        {"lone\xc3", "\"lone\\xC3\""},
        {"overlong\xc0\xaf", "\"overlong\\xC0\\xAF\""},
        {"surrogate\xed\xa0\x80", "\"surrogate\\xED\\xA0\\x80\""},
        {"", "\"\""},
    };
    for (const auto& [raw, quoted] : cases) {
        SCOPED_TRACE(quoted);
        EXPECT_EQ(mervel::quote_path(fs::path(raw)), quoted);
    }
}

using ReadTextFileTest = TempDir;

TEST_F(ReadTextFileTest, ReturnsContentOrSystemErrorText) {
    const auto ok = mervel::read_text_file(write("ok.txt", "h\xc3\xa9llo\n"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "h\xc3\xa9llo\n");

    // A path below a regular file gives "Not a directory"; a stray continuation byte and a
    // truncated sequence both give the UTF-8 text.
    const std::vector<std::pair<fs::path, std::string>> failures = {
        {dir_ / "missing.txt", "No such file or directory (os error 2)"},
        {dir_ / "missing" / "deeper.txt", "No such file or directory (os error 2)"},
        {write("file.txt", "x") / "below", "Not a directory (os error 20)"},
        {dir_, "Is a directory (os error 21)"},
        {write("invalid.txt", "ok\x80"), "stream did not contain valid UTF-8"},
        {write("truncated.txt", "\xe2\x82"), "stream did not contain valid UTF-8"},
    };
    for (const auto& [path, message] : failures) {
        SCOPED_TRACE(path.string());
        const auto read = mervel::read_text_file(path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), message);
    }
}

}  // namespace
