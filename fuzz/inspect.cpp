// Fuzz target: envelope verification and the diagnostic dump (`mervel-tool verify` and `dump`, `mervel.inspect`)
// on arbitrary bytes, read as `mervel-tool` reads a file (binary, or hex text). Properties:
//  - dump fails exactly when the bytes are not one CBOR data item, with the decoder's message or
//    the count of bytes that follow; its text ends in a line feed and holds no NUL;
//  - verify never fails: its report is ok exactly when it has no error, the digest is verified, no
//    block failed and one verified; a verified block names the one key given (index 0); every
//    failed or unverified check has a reason; there is one line per check;
//  - verifying twice gives the same lines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "inspect/diag.hpp"
#include "inspect/input.hpp"
#include "inspect/verify.hpp"
#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "crypto/public_key.hpp"

namespace mervel::fuzz {
namespace {

// The public half of the targets' test key, which signs the envelopes of the corpus.
const std::vector<crypto::PublicKey>& test_keys() {
    static const std::vector<crypto::PublicKey> keys = [] {
        auto key = crypto::PublicKey::from_pem(test_key_pem);
        FUZZ_CHECK(key.has_value(), key.error().to_string());
        return std::vector<crypto::PublicKey>{std::move(*key)};
    }();
    return keys;
}

void check_dump(std::span<const std::uint8_t> input) {
    // The dump keeps undefined and the other simple values (shown as `undefined`, `simple(N)`).
    const auto decoded = cbor::decode_first(input, cbor::DecodeOptions{.keep_simple = true});
    const auto text = inspect::dump(input);
    const bool one_item = decoded && decoded->consumed == input.size();
    FUZZ_CHECK(text.has_value() == one_item, text ? *text : text.error());
    if (!text) {
        const std::string expected = decoded ? std::to_string(input.size() - decoded->consumed) +
                                                   " bytes follow the CBOR data item"
                                             : "failed to decode CBOR: " + decoded.error().to_string();
        FUZZ_CHECK(text.error() == expected, text.error());
        return;
    }
    FUZZ_CHECK(!text->empty() && text->back() == '\n', *text);
    FUZZ_CHECK(text->find('\0') == std::string::npos, "a NUL in the text");
}

void check_verify(std::span<const std::uint8_t> input) {
    const auto report = inspect::verify(input, test_keys());
    const auto lines = report.lines();
    if (report.error) {
        FUZZ_CHECK(!report.error->empty() && lines.size() == 1 && report.blocks.empty(), *report.error);
        FUZZ_CHECK(!report.ok() && report.failure() == *report.error, report.failure());
        return;
    }
    FUZZ_CHECK(lines.size() == 1 + report.blocks.size(), "one line per check");
    FUZZ_CHECK((report.digest.outcome == inspect::Outcome::Verified) == report.digest.reason.empty(), report.digest.reason);
    bool verified = false;
    bool failed = false;
    for (const inspect::BlockCheck& block : report.blocks) {
        const bool is_verified = block.outcome == inspect::Outcome::Verified;
        FUZZ_CHECK(is_verified == block.reason.empty(), block.reason);
        FUZZ_CHECK(is_verified == (block.key == std::size_t{0}), "a verified block names the key");
        verified = verified || is_verified;
        failed = failed || block.outcome == inspect::Outcome::Failed;
    }
    const bool ok = report.digest_ok() && verified && !failed;
    FUZZ_CHECK(report.ok() == ok, report.failure());
    FUZZ_CHECK(report.failure().empty() == ok, report.failure());
    FUZZ_CHECK(inspect::verify(input, test_keys()).lines() == lines, "verify is not deterministic");
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = mervel::inspect::binary_or_hex(std::span<const std::uint8_t>(data, size));
    mervel::fuzz::check_dump(input);
    mervel::fuzz::check_verify(input);
    return 0;
}
