// Help screens, version and usage errors shared by our command lines (`mervel`, `mervel-tool`):
// the CLI11 flags -h, --help and -V/--version, and one layout for every screen.
//
//   -h      "{about}\n\nUsage: {usage}\n" then sections "Commands", "Arguments", "Options", one
//           line per entry, descriptions aligned after the widest name;
//   --help  the same, the description ended with "." and followed by the long about (top level
//           only), each description on its own line indented by ten spaces, entries apart;
//   errors  "error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n".
// Positionals show as "<NAME>" when required, "[NAME]" when not; options as "-k, --key <VALUE>",
// long-only ones indented to line up. Options of an app's option groups are listed with its own.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace mervel::cli {

struct HelpLayout {
    std::string_view name;             // the program: the version line is "{name} {version}"
    std::string_view version;
    std::string_view usage;            // the lines after "Usage: " (later lines indented to line up)
    std::string_view long_about_more;  // the paragraph --help adds after the description
};

// Sets `app`'s formatter, failure message and the help and version flags to the layout above.
void apply_help_layout(CLI::App& app, const HelpLayout& layout);

}  // namespace mervel::cli
