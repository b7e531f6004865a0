// The help screens, version flag and usage-error text of our command lines, as one CLI11 formatter.
#include "cli/support/help.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace mervel::cli {
namespace {

// The -h text points to --help and the --help text points to -h; make_help shows the --help text
// in place of the -h text only on the long screen.
constexpr std::string_view kHelpShort = "Print help (see more with '--help')";
constexpr std::string_view kHelpLong = "Print help (see a summary with '-h')";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kTryHelp = "For more information, try '--help'.";

// Shared by make_usage and the failure message, so help screens and usage errors print the same
// "Usage: " block, ended by one line feed.
std::string usage_block(std::string_view usage) {
    std::string block = "Usage: ";
    block.append(usage).push_back('\n');
    return block;
}

// The left column of the help screen: "<ENVELOPE>", "[JSON_PATH]", "  -k, --key <PEM_FILE>",
// "      --template <PATH>".
std::string help_name(const CLI::Option* option) {
    if (option->get_positional()) {
        return option->get_required() ? "<" + option->get_name() + ">" : "[" + option->get_name() + "]";
    }
    // Four spaces take the place of a missing "-k, " so long-only names line up with options that
    // have a short name.
    std::string name = option->get_snames().empty() ? "    " : "";
    std::string_view separator;
    for (const std::string& short_name : option->get_snames()) {
        name.append(separator).append("-").append(short_name);
        separator = ", ";
    }
    for (const std::string& long_name : option->get_lnames()) {
        name.append(separator).append("--").append(long_name);
        separator = ", ";
    }
    // Only options that take a value get " <TYPE>"; flags have a type size of 0 and show their
    // names alone.
    if (!option->get_type_name().empty() && option->get_type_size() != 0) {
        name += " <" + option->get_type_name() + ">";
    }
    return name;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

class HelpFormatter final : public CLI::Formatter {
public:
    // The views are copied into owned strings, so the layout's text only has to live until this
    // constructor returns.
    explicit HelpFormatter(const HelpLayout& layout) : usage_(layout.usage), long_about_more_(layout.long_about_more) {}

    std::string make_usage(const CLI::App*, std::string) const override { return usage_block(usage_); }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
        // The --help flag is registered as CLI11's help-all flag, which formats in
        // AppFormatMode::All; -h formats in the normal mode.
        const bool long_help = mode == CLI::AppFormatMode::All;
        Entries commands;
        Entries positionals;
        Entries options;
        const auto add_options = [&](const CLI::App* from) {
            for (const CLI::Option* option : from->get_options()) {
                // The help, help-all and version flags are skipped here and added once, at the end
                // of Options, after every other option.
                if (option == from->get_help_ptr() || option == from->get_help_all_ptr() ||
                    option == from->get_version_ptr()) {
                    continue;
                }
                (option->get_positional() ? positionals : options)
                    .emplace_back(help_name(option), option->get_description());
            }
        };
        add_options(app);
        // Option groups are nameless subcommands; named ones are the commands.
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (sub->get_name().empty()) add_options(sub);
            else commands.emplace_back(sub->get_name(), sub->get_description());
        }
        if (const CLI::Option* help = app->get_help_ptr()) {
            const CLI::Option* help_all = app->get_help_all_ptr();
            std::string names = help_name(help);
            // -h and --help share one entry, "-h, --help"; its description is the text of
            // whichever flag was asked for.
            if (help_all != nullptr) names += ", --" + help_all->get_lnames().front();
            const CLI::Option* shown = long_help && help_all != nullptr ? help_all : help;
            options.emplace_back(names, shown->get_description());
        }
        if (const CLI::Option* version = app->get_version_ptr()) {
            options.emplace_back(help_name(version), version->get_description());
        }

        // The widest name across all three sections sets one alignment column, so descriptions
        // line up from section to section.
        std::size_t width = 0;
        for (const Entries* list : {&commands, &positionals, &options}) {
            for (const auto& [name, _] : *list) width = std::max(width, name.size());
        }

        std::ostringstream help;
        help << app->get_description();
        // Only the top-level app gets the long paragraph; the "." ends its description before the
        // blank line.
        if (long_help && app->get_parent() == nullptr) help << ".\n\n" << long_about_more_;
        help << "\n\n" << make_usage(app, "");
        const auto section = [&](std::string_view title, const Entries& entries) {
            if (entries.empty()) return;
            help << "\n" << title << ":\n";
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& [name, description] = entries[i];
                if (long_help) {
                    if (i > 0) help << "\n";
                    help << "  " << name << "\n          " << description << "\n";
                } else {
                    // Pads to two spaces past the widest name: with a widest name of 21
                    // characters, "[JSON_PATH]" (11) gets 12 spaces.
                    help << "  " << name << std::string(width - name.size() + 2, ' ') << description << "\n";
                }
            }
        };
        section("Commands", commands);
        section("Arguments", positionals);
        section("Options", options);
        return help.str();
    }

private:
    std::string usage_;
    std::string long_about_more_;
};

}  // namespace

void apply_help_layout(CLI::App& app, const HelpLayout& layout) {
    app.formatter(std::make_shared<HelpFormatter>(layout));
    // The usage block is built once and captured by value, so every usage error repeats the help
    // screens' usage and then the hint.
    app.failure_message([usage = usage_block(layout.usage)](const CLI::App*, const CLI::Error& error) {
        std::string text = "error: ";
        text.append(error.what()).append("\n\n").append(usage).append("\n").append(kTryHelp).append("\n");
        return text;
    });
    // -h has no long name and --help has no short one; they are registered as separate flags so
    // each can choose its own screen mode.
    app.set_help_flag("-h", std::string(kHelpShort));
    app.set_help_all_flag("--help", std::string(kHelpLong));
    std::string version_line(layout.name);
    version_line.append(" ").append(layout.version);
    // Both -V and --version print "{name} {version}".
    app.set_version_flag("-V,--version", version_line, std::string(kVersionHelp));
}

}  // namespace mervel::cli
