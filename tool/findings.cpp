// Findings, their pointers, lines and JSON, and the near-miss search for member names.
#include "tool/findings.hpp"

#include <algorithm>
#include <cctype>

namespace mervel::tool {

// An enumerator value outside the three cases leaves the switch and is named "error".
const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Note: return "note";
    }
    return "error";
}

// Each character is escaped on its own, so the order of the two replacements does not matter. For
// example, base "/x" and name "a/b~" give "/x/a~1b~0", and an empty base gives "/a~1b~0".
std::string pointer_to(std::string_view base, std::string_view name) {
    std::string pointer(base);
    pointer += '/';
    for (char c : name) {
        if (c == '~') pointer += "~0";
        else if (c == '/') pointer += "~1";
        else pointer += c;
    }
    return pointer;
}

// An element index needs no escaping: base "/sequence/install" and index 2 give
// "/sequence/install/2".
std::string pointer_to(std::string_view base, std::size_t index) {
    std::string pointer(base);
    pointer += '/';
    pointer += std::to_string(index);
    return pointer;
}

std::size_t count(const Findings& findings, Severity severity) {
    return static_cast<std::size_t>(
        std::count_if(findings.begin(), findings.end(), [&](const Finding& f) { return f.severity == severity; }));
}

bool has_errors(const Findings& findings) { return count(findings, Severity::Error) != 0; }

// An empty pointer stands for the whole document and is shown as "(document)" rather than as an
// empty field between the colons.
std::string line_of(const Finding& finding) {
    std::string line = severity_name(finding.severity);
    line += ": ";
    line += finding.pointer.empty() ? "(document)" : finding.pointer;
    line += ": ";
    line += finding.message;
    line += " [";
    line += finding.code;
    line += "]";
    return line;
}

json::Value to_json(const Finding& finding) {
    return json::Object{{"severity", severity_name(finding.severity)},
                        {"code", finding.code},
                        {"pointer", finding.pointer},
                        {"message", finding.message}};
}

json::Value to_json(const Findings& findings) {
    json::Array list;
    list.reserve(findings.size());
    for (const Finding& finding : findings) list.push_back(to_json(finding));
    return list;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Each char is cast to unsigned char before std::tolower, because a negative char value passed
    // to tolower is undefined behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name without the prefixes a description's names share ("suit-", "suit-condition-", ...), lower case.
std::string core_of(std::string_view name) {
    std::string text = lower(name);
    // The longer prefixes come before "suit-", so the first one that matches strips the most.
    // "suit-condition-image-match" becomes "image-match", not "condition-image-match". A name that
    // is only a prefix, such as "suit-", is kept whole.
    for (std::string_view prefix : {"suit-condition-", "suit-directive-", "suit-command-", "suit-", "condition-", "directive-"}) {
        if (text.starts_with(prefix) && text.size() > prefix.size()) return text.substr(prefix.size());
    }
    return text;
}

// This is Levenshtein distance kept in one row. Before row[j] is overwritten, `diagonal` holds the
// previous row's value at j-1. For example, "kitten" and "sitting" give 3.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string did_you_mean(std::string_view name, const std::vector<std::string_view>& candidates) {
    const std::string wanted = core_of(name);
    std::string best;
    std::size_t best_score = static_cast<std::size_t>(-1);
    std::size_t best_distance = static_cast<std::size_t>(-1);
    for (std::string_view candidate : candidates) {
        // The candidate spelled exactly like `name` is skipped, so a correct name never suggests
        // itself.
        if (candidate == name) continue;
        const std::string other = core_of(candidate);
        // The smaller of two distances is used: one between the cores and one between the
        // lowercased full names. A missing or extra "suit-" prefix therefore costs nothing.
        const std::size_t plain = std::min(distance(wanted, other), distance(lower(name), lower(candidate)));
        std::size_t score = plain;
        // A name cut short or run on ("payload-install", "sequences") is close too; of two names equally
        // close, the one fewer edits away wins ("greater-equals": "greater-equal", not "greater").
        const auto& [shorter, longer] = wanted.size() < other.size() ? std::pair(wanted, other) : std::pair(other, wanted);
        // If the shorter core has at least 5 characters and starts the longer one, the pair scores
        // at most 1. This way "payload-install" still finds "payload-installation", which is 5
        // edits away.
        if (shorter.size() >= 5 && longer.starts_with(shorter)) score = std::min<std::size_t>(score, 1);
        // The allowed score grows with the shorter core: cores of 9 and 12 characters allow max(2,
        // 9/3) = 3.
        const std::size_t limit = std::max<std::size_t>(2, std::min(wanted.size(), other.size()) / 3);
        // The comparison is strict, so on a full tie of score and plain distance the earlier
        // candidate is kept.
        if (score <= limit && (score < best_score || (score == best_score && plain < best_distance))) {
            best = candidate;
            best_score = score;
            best_distance = plain;
        }
    }
    return best;
}

}  // namespace mervel::tool
