// The command line's pure parts: output file names from source paths, and the command definition
// read into a Cli record (order and types of --var overrides, byte-exact paths, the "Cli" group).
#include "cli/command.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mervel::cli {
namespace {

struct NameCase {
    std::string source;
    std::string extension;
    std::string expected;
};

class OutputFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OutputFileName, FollowsTheStemRules) {
    const NameCase& c = GetParam();
    EXPECT_EQ(output_file_name(std::filesystem::path(c.source), c.extension), c.expected) << "source: " << c.source;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputFileName,
    ::testing::Values(
        // The last dot and what follows go; the extension is added unless the stem ends with it.
        NameCase{"m.json", "cbor", "m.cbor"}, NameCase{"app.json.j2", "cbor", "app.json.cbor"},
        NameCase{"app.json.j2", "json", "app.json"}, NameCase{"app.j2", "json", "app.json"},
        NameCase{"env.cbor.j2", "cbor", "env.cbor"}, NameCase{"a.b.c", "json", "a.b.json"},
        NameCase{"x.CBOR.j2", "cbor", "x.CBOR.cbor"}, NameCase{"noext", "cbor", "noext.cbor"},
        NameCase{"dir.d/noext", "cbor", "noext.cbor"},
        // A leading dot alone keeps the name whole; a final dot goes alone.
        NameCase{".hidden", "cbor", ".hidden.cbor"}, NameCase{"name.", "cbor", "name.cbor"},
        NameCase{"a..", "cbor", "a..cbor"}, NameCase{"..x", "json", "..json"},
        NameCase{"dir/.env.j2", "json", ".env.json"},
        // The final component is what path iteration sees: trailing separators and "." skipped.
        NameCase{"dir/file.json/", "cbor", "file.cbor"}, NameCase{"dir/a/.", "cbor", "a.cbor"},
        NameCase{"./m.json", "cbor", "m.cbor"},
        // No final component: a root, ".", or a path ending in "..".
        NameCase{"/", "cbor", "manifest.cbor"}, NameCase{"//", "json", "manifest.json"},
        NameCase{".", "cbor", "manifest.cbor"}, NameCase{"..", "cbor", "manifest.cbor"},
        NameCase{"dir/..", "json", "manifest.json"}, NameCase{"dir/../", "cbor", "manifest.cbor"},
        // A stem that is not UTF-8 gives "manifest"; an invalid extension is simply dropped.
        NameCase{"\xff.json", "cbor", "manifest.cbor"}, NameCase{"dir/a\xc3(.j2", "json", "manifest.json"},
        NameCase{"ok.\xff", "cbor", "ok.cbor"}, NameCase{"\xc3\xa9t\xc3\xa9.json", "cbor", "\xc3\xa9t\xc3\xa9.cbor"}));

// Parses `arguments` (without the program name) with a fresh command definition.
Cli parse(std::vector<std::string> arguments) {
    const auto app = Cli::command();
    std::reverse(arguments.begin(), arguments.end());
    app->parse(std::move(arguments));
    auto cli = Cli::from_parsed(*app);
    EXPECT_TRUE(cli.has_value()) << cli.error();
    return cli ? std::move(*cli) : Cli{};
}

TEST(CommandDefinition, ReadsEveryFieldWithVarsInCommandLineOrder) {
    const Cli cli = parse({"--template", "t.j2", "--var", "a=1", "--vars-file", "v.json", "--var", "b=x", "--var",
                           "a=2", "--render-only", "-k", "k.pem", "--output=out"});
    EXPECT_FALSE(cli.json_path);
    EXPECT_EQ(cli.template_path, std::filesystem::path("t.j2"));
    EXPECT_EQ(cli.vars_file, std::filesystem::path("v.json"));
    EXPECT_TRUE(cli.render_only);
    EXPECT_EQ(cli.key_path, std::filesystem::path("k.pem"));
    EXPECT_EQ(cli.output, std::filesystem::path("out"));
    const std::vector<templates::Override> expected = {
        {"a", json::Value(std::uint64_t{1})}, {"b", json::Value("x")}, {"a", json::Value(std::uint64_t{2})}};
    EXPECT_EQ(cli.vars, expected);
}

TEST(CommandDefinition, NothingGivenLeavesEveryFieldAbsent) {
    const Cli cli = parse({});
    EXPECT_FALSE(cli.json_path || cli.template_path || cli.vars_file || cli.key_path || cli.output);
    EXPECT_TRUE(cli.vars.empty());
    EXPECT_FALSE(cli.render_only);
}

TEST(CommandDefinition, PathsKeepTheirBytes) {
    const Cli cli = parse({"\xff\xfe.json", "-o", "out\x01\xc3"});
    EXPECT_EQ(cli.json_path->native(), "\xff\xfe.json");
    EXPECT_EQ(cli.output->native(), "out\x01\xc3");
}

TEST(CommandDefinition, ValuesAreNeverSplit) {
    // CLI11 splits "[a,b]" into several values for container options; none of ours is one.
    const Cli cli = parse({"--template", "[t,u]", "--var", "a=[1,2]", "--var", "b=x,y", "-o", "[x,y]"});
    EXPECT_EQ(cli.template_path->native(), "[t,u]");
    EXPECT_EQ(cli.output->native(), "[x,y]");
    const std::vector<templates::Override> expected = {{"a", json::Value("[1,2]")}, {"b", json::Value("x,y")}};
    EXPECT_EQ(cli.vars, expected);
}

TEST(CommandDefinition, PathsWithANulByteAreRefused) {
    // Only an in-process caller can pass one; the system would end the path at the NUL.
    const auto app = Cli::command();
    std::vector<std::string> arguments = {std::string("a\0b.j2", 6), "--template"};
    try {
        app->parse(std::move(arguments));
        FAIL() << "parsed";
    } catch (const CLI::ValidationError& error) {
        EXPECT_STREQ(error.what(),
                     "invalid value 'a\\u{0}b.j2' for '--template <PATH>': a path cannot contain a NUL byte");
    }
}

TEST(CommandDefinition, AllArgumentsBelongToTheUnconstrainedCliGroup) {
    const auto app = Cli::command();
    const CLI::App* group = app->get_option_group("Cli");
    std::vector<std::string> names;
    for (const CLI::Option* option : group->get_options()) names.push_back(option->get_name());
    EXPECT_EQ(names, (std::vector<std::string>{"JSON_PATH", "--template", "--var", "--vars-file", "--render-only",
                                               "--key", "--output"}));
    EXPECT_EQ(group->get_require_option_min(), 0u);
    EXPECT_EQ(group->get_require_option_max(), 0u);  // no upper bound
    for (const CLI::Option* option : group->get_options()) EXPECT_FALSE(option->get_required()) << option->get_name();
}

TEST(CommandDefinition, EachCallBuildsAFreshDefinition) {
    const auto first = Cli::command();
    std::vector<std::string> arguments = {"m.json"};
    first->parse(std::move(arguments));
    const auto second = Cli::command();
    EXPECT_EQ(first->get_option("JSON_PATH")->count(), 1u);
    EXPECT_EQ(second->get_option("JSON_PATH")->count(), 0u);
}

}  // namespace
}  // namespace mervel::cli
