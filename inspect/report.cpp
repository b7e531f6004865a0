// The verification report's verdict and its lines of text.
#include "inspect/report.hpp"

namespace mervel::inspect {
namespace {

namespace text {
constexpr const char* no_block = "no authentication block";
constexpr const char* none_verified = "no authentication block verified";
std::string block(std::size_t index) { return "block " + std::to_string(index); }
}  // namespace text

// "{subject}: {outcome}" and ": {reason}" or " with key {n}".
std::string line(std::string subject, Outcome outcome, const std::string& reason, std::optional<std::size_t> key) {
    std::string out = std::move(subject) + ": " + outcome_name(outcome);
    if (!reason.empty()) out += ": " + reason;
    // The key index is stored counting from 0 and shown counting from 1, so key 0 reads "with key
    // 1".
    if (key) out += " with key " + std::to_string(*key + 1);
    return out;
}

}  // namespace

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Verified: return "verified";
        case Outcome::Failed: return "failed";
        case Outcome::Unverified: return "unverified";
    }
    // Only reached for a value outside the three enumerators; such a value is named "failed".
    return "failed";
}

bool Report::ok() const { return failure().empty(); }

std::string Report::failure() const {
    if (error) return *error;
    // The checks run in a fixed order: the read error, then the digest, then the blocks in their
    // order, then the two no-block cases.
    if (digest.outcome != Outcome::Verified) return "digest: " + digest.reason;
    bool verified = false;
    for (const BlockCheck& block : blocks) {
        // A failed block decides the result even when another block verified. For blocks
        // [Verified, Failed] this gives "block 2: {reason}".
        if (block.outcome == Outcome::Failed) return text::block(block.index) + ": " + block.reason;
        verified = verified || block.outcome == Outcome::Verified;
    }
    // This test comes after the loop, which does nothing on an empty list. An envelope with no
    // blocks therefore reaches "no authentication block" rather than "no authentication block
    // verified".
    if (blocks.empty()) return text::no_block;
    if (!verified) return text::none_verified;
    return {};
}

std::vector<std::string> Report::lines() const {
    // An envelope that could not be read gives this single line and no digest or block lines.
    if (error) return {line("envelope", Outcome::Failed, *error, std::nullopt)};
    std::vector<std::string> out;
    std::string subject = "digest";
    if (!digest.algorithm.empty()) subject += " (" + digest.algorithm + ")";
    out.push_back(line(subject, digest.outcome, digest.reason, std::nullopt));
    for (const BlockCheck& block : blocks) {
        // This builds, for example, "block 1 (COSE_Sign1, ES256)"; without an algorithm it is
        // "block 2 (COSE_Mac0)".
        subject = text::block(block.index) + " (" + block.structure;
        if (!block.algorithm.empty()) subject += ", " + block.algorithm;
        subject += ")";
        out.push_back(line(subject, block.outcome, block.reason, block.key));
    }
    return out;
}

}  // namespace mervel::inspect
