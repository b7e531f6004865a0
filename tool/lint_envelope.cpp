// Lint on an envelope: the order check, what its description cannot hold, and lint on that
// description.
#include "tool/canonical.hpp"
#include "tool/decompile.hpp"
#include "tool/lint.hpp"
#include "tool/severable.hpp"

namespace mervel::tool {

std::expected<Findings, std::string> lint_envelope(std::span<const std::uint8_t> bytes) {
    auto decompiled = decompile(bytes);
    if (!decompiled) return std::unexpected(decompiled.error());
    Findings findings = order_findings(bytes);
    for (const SeveredMember& member : severed_members(bytes)) {
        if (member.matches) continue;
        findings.push_back(Finding{Severity::Error, "severed-digest", "",
                                   "envelope member " + std::to_string(member.key) + " (" + member.name +
                                       ") does not match the digest the manifest holds for it: a device refuses it; "
                                       "build the envelope again"});
    }
    for (Finding& finding : decompiled->lost)
        if (finding.code != "other-bytes") findings.push_back(std::move(finding));
    for (Finding& finding : lint(decompiled->description)) {
        // In an envelope the shorthand of one value stands for a try-each of one alternative.
        if (finding.code == "version-shorthand-single") {
            finding = Finding{Severity::Error, "try-each-alternatives", finding.pointer,
                              "a try-each of one alternative (the version shorthand of mervel with one value), which "
                              "the SUIT CDDL does not allow: build it again with mervel-tool build"};
        }
        findings.push_back(std::move(finding));
    }
    return findings;
}

}  // namespace mervel::tool
