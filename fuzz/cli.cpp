// Fuzz target: the `--var` value parser and the whole command line on argument vectors.
//
// Input: the arguments, separated by NUL bytes (the program name is put in front). Every argument
// that is valid UTF-8 also goes through `parse_var` on its own.
// The command line runs in a private directory made at start-up that holds a manifest, a template,
// a variables file and a key, and only with arguments that cannot write or reach anything else: an
// input with an argument containing '/' or naming the output option is skipped. Its standard output
// and error (file descriptors 1 and 2) go to /dev/null while it runs, so that libFuzzer's own
// reports still reach the terminal.
// Properties:
//  - parse_var splits at the first '=' and infers the value by the documented rules, checked
//    against an independent reading (strtod, a hand-written integer reading), or reports the exact
//    message when there is no '=';
//  - run returns 0, 1 or 2, and the same again for the same arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "cli/command.hpp"
#include "template/template.hpp"

namespace mervel::fuzz {
namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) length = 1, code = c;
        else if (c >= 0xc2 && c <= 0xdf) length = 2, code = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) length = 3, code = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) length = 4, code = c & 0x07;
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
            return false;
        }
        i += length;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rule 2: an optional sign and one or more digits, within the signed 64-bit range.
std::optional<json::Value> as_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > (unsigned __int128)1 << 64) magnitude = (unsigned __int128)1 << 64;  // saturate
    }
    const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    if (!negative) return json::Value(static_cast<std::uint64_t>(magnitude));
    return json::Value(static_cast<std::int64_t>(-static_cast<std::int64_t>(magnitude - 1) - 1));
}

// Rule 3: sign, digits with an optional point (a digit on at least one side), optional exponent.
bool is_float_literal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

json::Value expected_value(std::string_view text) {
    if (text == "true") return json::Value(true);
    if (text == "false") return json::Value(false);
    if (auto integer = as_integer(text)) return *integer;
    if (is_float_literal(text)) {
        const std::string copy(text);
        const double value = std::strtod(copy.c_str(), nullptr);  // correctly rounded; ERANGE is fine
        if (std::isfinite(value)) return json::Value(value);
    }
    return json::Value(text);
}

void check_parse_var(std::string_view text) {
    const auto parsed = templates::parse_var(text);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        FUZZ_CHECK(!parsed && parsed.error() == "invalid KEY=VALUE: no `=` found in `" + std::string(text) + "`",
                   parsed ? "accepted" : parsed.error());
        return;
    }
    FUZZ_CHECK(parsed.has_value(), parsed.error());
    FUZZ_CHECK(parsed->first == text.substr(0, equals), "name " + parsed->first);
    const std::string_view value_text = text.substr(equals + 1);
    const json::Value expected = expected_value(value_text);
    FUZZ_CHECK(parsed->second == expected &&
                   (!expected.is_float() || std::signbit(expected.as_float()) == std::signbit(parsed->second.as_float())),
               "value of `" + std::string(value_text) + "` inferred differently");
}

// The private directory the command line runs in, and the descriptors to go back to.
struct Sandbox {
    int directory = -1;
    int home = -1;
    int null = -1;
    int saved_out = -1;
    int saved_err = -1;
};

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    FUZZ_CHECK(out.good(), "cannot write " + path.string());
}

const Sandbox& sandbox() {
    static const Sandbox box = [] {
        char pattern[] = "/tmp/mervel-fuzz-cli-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern) != nullptr, "mkdtemp");
        const std::filesystem::path dir = pattern;
        write_file(dir / "m.json",
                   R"({"version": 1, "sequence-number": 2, "suit-common": {"suit-components": [["00"]],)"
                   R"( "suit-shared-sequence": [{"suit-directive-fetch": 1}]}})");
        write_file(dir / "t.j2",
                   "{\"version\": {{ v }}, \"sequence-number\": {{ n | default(1) }}, \"suit-common\": "
                   "{\"suit-components\": [[\"{{ id }}\"]], \"suit-shared-sequence\": []}}\n");
        write_file(dir / "vars.json", R"({"v": 1, "id": "0a", "n": 5})");
        write_file(dir / "k.pem", test_key_pem);
        write_file(dir / "bad.json", "{\"version\": 1,");
        Sandbox made;
        made.directory = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        made.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        made.null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        made.saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        made.saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        FUZZ_CHECK(made.directory >= 0 && made.home >= 0 && made.null >= 0 && made.saved_out >= 0 && made.saved_err >= 0,
                   "sandbox descriptors");
        return made;
    }();
    return box;
}

// True for an argument that may name the output directory (-o, --output, -o in a cluster).
bool may_write(std::string_view argument) {
    if (argument.starts_with("--")) return argument.starts_with("--o");
    return argument.starts_with("-") && argument.find('o') != std::string_view::npos;
}

int run_quietly(const std::vector<std::string>& arguments) {
    const Sandbox& box = sandbox();
    FUZZ_CHECK(::fchdir(box.directory) == 0 && ::dup2(box.null, STDOUT_FILENO) >= 0 && ::dup2(box.null, STDERR_FILENO) >= 0,
               "entering the sandbox");
    const int code = cli::run(arguments);
    const bool back = ::dup2(box.saved_out, STDOUT_FILENO) >= 0 && ::dup2(box.saved_err, STDERR_FILENO) >= 0 &&
                      ::fchdir(box.home) == 0;
    FUZZ_CHECK(back, "leaving the sandbox");
    return code;
}

}  // namespace
}  // namespace mervel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mervel;
    const std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string> arguments{"mervel"};
    bool safe = true;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view argument = input.substr(start, end - start);
        if (fuzz::valid_utf8(argument)) fuzz::check_parse_var(argument);
        if (argument.find('/') != std::string_view::npos || fuzz::may_write(argument)) safe = false;
        arguments.emplace_back(argument);
        start = end + 1;
    }
    if (size == 0) arguments.pop_back();  // no input: no arguments at all
    if (!safe) return 0;

    const int code = fuzz::run_quietly(arguments);
    FUZZ_CHECK(code == 0 || code == 1 || code == 2, "exit code " + std::to_string(code));
    FUZZ_CHECK(fuzz::run_quietly(arguments) == code, "a second run gives another exit code");
    return 0;
}
