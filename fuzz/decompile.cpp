// Fuzz target: `mervel-tool decompile` and its compilation back, on a JSON description or on bytes.
// Properties:
//  - a description that mervel's reader accepts, compiled to its manifest and decompiled, gives a
//    description that is exact and compiles to the same bytes (the decompile -> compile round trip);
//  - on any other input, read as bytes (binary, or hex text), decompile either fails with a reason
//    or gives a description that mervel-tool's (extended) reader accepts, and whose `exact` flag is
//    true exactly when `mervel` compiles it back to the input's manifest bytes (a description of
//    what only mervel-tool can write, dependencies or text, is not for `mervel`);
//  - lint and the order check never fail on what decompile gives or reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "inspect/input.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "suit/encode.hpp"
#include "suit/parse.hpp"
#include "tool/build.hpp"
#include "tool/canonical.hpp"
#include "tool/decompile.hpp"
#include "tool/lint.hpp"

namespace mervel::fuzz {
namespace {

// The manifest bytes `mervel` writes for a description value, if its reader accepts it.
std::optional<Bytes> compiled(const json::Value& description) {
    auto manifest = parse_document(description);
    if (!manifest) return std::nullopt;
    auto encoded = try_encode_manifest(*manifest);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

void check_bytes(std::span<const std::uint8_t> input) {
    const auto decompiled = tool::decompile(input);
    (void)tool::order_findings(input);
    if (!decompiled) {
        FUZZ_CHECK(!decompiled.error().empty(), "a failure without a reason");
        return;
    }
    const auto extended = tool::encode_canonical(decompiled->description);
    FUZZ_CHECK(extended.has_value(), json::write_compact(decompiled->description));
    const auto again = compiled(decompiled->description);
    const auto wrapped = tool::wrapped_manifest(input);
    FUZZ_CHECK(wrapped.has_value(), "decompiled without a manifest");
    FUZZ_CHECK(decompiled->exact == (again.has_value() && *again == *wrapped),
               json::write_compact(decompiled->description));
    (void)tool::lint(decompiled->description);
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mervel;
    const std::span<const std::uint8_t> input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto description = json::read(text)) {
        if (auto manifest = fuzz::compiled(*description)) {
            const auto decompiled = tool::decompile(*manifest);
            FUZZ_CHECK(decompiled.has_value(), decompiled.error());
            FUZZ_CHECK(decompiled->exact, json::write_compact(decompiled->description));
            FUZZ_CHECK(fuzz::compiled(decompiled->description) == manifest, "other bytes after the round trip");
            (void)tool::lint(*description);
        }
        return 0;
    }
    fuzz::check_bytes(inspect::binary_or_hex(input));
    return 0;
}
