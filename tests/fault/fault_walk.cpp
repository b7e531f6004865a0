// The fault-injection walk: runs each operation once to count its allocations (C++ and OpenSSL),
// then again once for each N in 1..count (or a sample of them) with allocation N failing, each run
// in a fresh child process. OpenSSL's one-time set-up (crypto::prepare_openssl) is made in the child
// before the count starts, as the front ends make it when they start; the setup operation walks it
// on its own. A run passes when it ends in success with the reference result, or (when the failure
// struck) in a clean out-of-memory error of its front end; the child must exit normally (no crash,
// no abort, no sanitizer or leak report) with no file descriptor left open, and the command line's
// output directory must hold the old or the new envelope, whole, and nothing else.
//
//   mervel_fault_walk --examples DIR [--work DIR] [--ops build,render,verify,cli] [--sample K]
//                     [--seed S] [--only N]
//
// Operations: build   the Python module's work of build_envelope with key_path (signed envelope)
//             render  the Python module's work of render_template (template, vars file, variables)
//             verify  an envelope verification (the signed envelope against the key, as mervel-inspect)
//             cli     the mervel command line: JSON_PATH -k KEY -o DIR over an existing envelope
//             setup   OpenSSL's one-time set-up (not in the default list: its findings are OpenSSL's)
// --sample K walks K values of N spread over the range (with a random offset in each stretch; the
// seed is printed), the whole range without it. --only N runs one N of each operation and shows the
// child's output.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/support/terminate.hpp"
#include "crypto/public_key.hpp"
#include "crypto/secret.hpp"
#include "crypto/setup.hpp"
#include "inspect/verify.hpp"
#include "io/files.hpp"
#include "python/src/work.hpp"
#include "tests/fault/allocator.hpp"

// The sanitizers' stack printer, when the walk is built with them.
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();

namespace {

namespace fs = std::filesystem;

// std::terminate in a child (an exception leaving a noexcept function, a destructor, or main): the
// stack where it was called, which is where the exception was thrown, then abort.
[[noreturn]] void terminate_with_stack() {
    static const char line[] = "fault walk: std::terminate called from:\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    }
    std::abort();
}

// What a run in a child reports back, in a fixed-size record written to a pipe.
enum class Result : int { Success = 0, OutOfMemory = 1, WrongResult = 2, OtherError = 3 };

struct Record {
    Result result = Result::OtherError;
    bool fired = false;
    int descriptors_left = 0;  // open file descriptors after the run less those before it
    std::uint64_t count = 0;
    char detail[512] = {};
};

// What the operations read, made before any run so that only the operation's own allocations are
// counted: a child takes its own copy before the counter is armed, and the operation moves from it.
struct Inputs {
    fs::path work;
    fs::path manifest;
    std::string manifest_text;  // the description as the Python module is given it
    fs::path key;
    fs::path template_path;
    fs::path vars_file;
    std::optional<std::string> variables_json;
    fs::path envelope;  // signed, for verify
    fs::path output;    // the command line's output directory
    std::vector<std::string> cli_arguments;
    std::string old_envelope;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void spill(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// An operation run in a child; `reference` is the successful result of the counting run (empty
// there), to which a successful run's result must be equal. The operation stops the counter
// (mervel::fault::disarm) as soon as its work is done: what it does with the outcome is not counted.
struct Operation {
    std::string name;
    std::function<Result(Inputs&, std::string& result, std::string& detail)> run;
};

// A failure other than running out of memory, its text kept (not counted).
Result other_error(std::string& detail, std::string_view text) {
    (void)mervel::fault::disarm();
    detail = text;
    return Result::OtherError;
}

Result from_failure(const mervel::python::Failure& failure, std::string& detail) {
    if (failure.kind == mervel::python::Failure::Kind::NoMemory) return Result::OutOfMemory;
    return other_error(detail, failure.message);
}

// The catch of the module's without_gil: bad_alloc is MemoryError, anything else an internal error.
template <typename Work>
Result guarded(Work work, std::string& detail) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return Result::OutOfMemory;
    } catch (const std::exception& error) {
        (void)mervel::fault::disarm();
        return other_error(detail, std::string("exception: ") + error.what());
    }
}

Result build_operation(Inputs& in, std::string& result, std::string& detail) {
    return guarded(
        [&] {
            auto bytes = mervel::python::build_envelope_bytes(in.manifest_text, std::nullopt, in.key);
            if (!bytes) return from_failure(bytes.error(), detail);
            (void)mervel::fault::disarm();
            result.assign(bytes->begin(), bytes->end());
            return Result::Success;
        },
        detail);
}

Result render_operation(Inputs& in, std::string& result, std::string& detail) {
    return guarded(
        [&] {
            auto text = mervel::python::render_template_text(in.template_path, in.variables_json, in.vars_file);
            if (!text) return from_failure(text.error(), detail);
            (void)mervel::fault::disarm();
            result = std::move(*text);
            return Result::Success;
        },
        detail);
}

Result verify_operation(Inputs& in, std::string& result, std::string& detail) {
    return guarded(
        [&] {
            auto envelope = mervel::read_file(in.envelope);
            if (!envelope) return other_error(detail, envelope.error());
            auto pem = mervel::crypto::read_secret_file(in.key);
            if (!pem) return other_error(detail, pem.error());
            auto key = mervel::crypto::PublicKey::from_pem(pem->text());
            if (!key) return other_error(detail, key.error().to_string());
            std::vector<mervel::crypto::PublicKey> keys;
            keys.push_back(std::move(*key));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(envelope->data());
            const auto report = mervel::inspect::verify(std::span(bytes, envelope->size()), keys);
            const auto lines = report.lines();
            (void)mervel::fault::disarm();
            for (const auto& line : lines) result += line + "\n";
            return Result::Success;
        },
        detail);
}

// OpenSSL's one-time set-up, as the front ends make it when they start.
Result setup_operation(Inputs&, std::string& result, std::string&) {
    const bool prepared = mervel::crypto::prepare_openssl();
    (void)mervel::fault::disarm();
    if (!prepared) return Result::OutOfMemory;
    result = "prepared";
    return Result::Success;
}

// The command line's standard error goes to this file in the child.
fs::path stderr_file(const Inputs& in) { return in.work / "cli-stderr.txt"; }

Result cli_operation(Inputs& in, std::string& result, std::string& detail) {
    const int code = mervel::cli::run(std::move(in.cli_arguments));
    (void)mervel::fault::disarm();
    const std::string error = slurp(stderr_file(in));
    if (code == 0) {
        result = slurp(in.output / "manifest.cbor");
        return Result::Success;
    }
    if (code == 1 && error.ends_with("error: out of memory\n")) return Result::OutOfMemory;
    return other_error(detail, "exit " + std::to_string(code) + ": " + error);
}

// The number of open file descriptors of this process (read with the counter disarmed).
int open_descriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

struct Child {
    Record record;
    std::string result;
    int status = 0;
    bool reported = false;
};

// Runs `operation` in a child with allocation `fail_at` failing (0: none, counting only).
Child run_child(const Operation& operation, const Inputs& in, std::uint64_t fail_at, bool show_output) {
    int channel[2];
    if (::pipe(channel) != 0) std::abort();
    std::fflush(nullptr);  // or the child writes what this process had buffered once more
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        std::set_terminate(terminate_with_stack);
        ::close(channel[0]);
        if (!show_output) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
        if (operation.name == "cli") {
            mervel::cli::end_out_of_memory_terminations();  // as the command's main does
            const int error_fd = ::open(stderr_file(in).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(error_fd, STDERR_FILENO);
            ::close(error_fd);
        }
        bool ok = false;
        {
            // Everything the run made is released before exit, where the leak check runs.
            std::string result;
            std::string detail;
            Inputs own = in;
            // OpenSSL's one-time set-up is made where the front ends make it, when they start (the
            // setup operation walks it).
            if (operation.name != "setup" && !mervel::crypto::prepare_openssl()) std::abort();
            const int descriptors = open_descriptors();
            mervel::fault::arm(fail_at);
            Record record;
            record.result = operation.run(own, result, detail);
            record.count = mervel::fault::disarm();
            record.fired = mervel::fault::fired();
            record.descriptors_left = open_descriptors() - descriptors;
            std::snprintf(record.detail, sizeof record.detail, "%s", detail.c_str());
            // The record, then the result's length and bytes.
            const std::uint64_t size = result.size();
            ok = ::write(channel[1], &record, sizeof record) == static_cast<ssize_t>(sizeof record) &&
                 ::write(channel[1], &size, sizeof size) == static_cast<ssize_t>(sizeof size) &&
                 mervel::write_all(channel[1], result) == 0;
            ::close(channel[1]);
        }
        std::exit(ok ? 0 : 9);  // exit(), not _exit(): the leak check runs at exit
    }
    ::close(channel[1]);
    Child child;
    std::uint64_t size = 0;
    std::string data;
    if (::read(channel[0], &child.record, sizeof child.record) == static_cast<ssize_t>(sizeof child.record) &&
        ::read(channel[0], &size, sizeof size) == static_cast<ssize_t>(sizeof size)) {
        data.resize(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(channel[0], data.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        child.reported = got == size;
        child.result = std::move(data);
    }
    ::close(channel[0]);
    while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

// The command line's output directory as each run must find it: only manifest.cbor, holding the old
// envelope.
void reset_output(const Inputs& in) {
    fs::remove_all(in.output);
    fs::create_directories(in.output);
    spill(in.output / "manifest.cbor", in.old_envelope);
}

// Problems with the output directory after a command-line run, empty when none.
std::string check_output(const Inputs& in, Result result, const std::string& reference) {
    std::string problems;
    for (const auto& entry : fs::directory_iterator(in.output)) {
        if (entry.path().filename() != "manifest.cbor") problems += " left " + entry.path().filename().string() + ";";
    }
    const std::string content = slurp(in.output / "manifest.cbor");
    if (result == Result::Success && content != reference) problems += " the output is not the new envelope;";
    if (result != Result::Success && content != in.old_envelope && content != reference)
        problems += " the output is neither the old nor the new envelope;";
    return problems;
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// One run's problems (empty when it passed).
std::string judge(const Operation& operation, const Inputs& in, const Child& child, const std::string& reference,
                  std::uint64_t fail_at) {
    std::string problems;
    if (operation.name == "cli" && !child.reported && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1 &&
        slurp(stderr_file(in)).ends_with("error: out of memory\n")) {
        // Ended by the command's terminate handler: running out of memory inside a library's
        // noexcept function (no leak check: the process ends there).
        return check_output(in, Result::OutOfMemory, reference);
    }
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
        problems += " child " + describe_status(child.status) + ";";
    if (!child.reported) return problems + " no report;";
    const Record& r = child.record;
    switch (r.result) {
        case Result::Success:
            if (child.result != reference) {
                problems += " succeeded with a different result";
                // The text results (render, verify) are shown where they part.
                if (operation.name == "render" || operation.name == "verify") {
                    std::size_t at = 0;
                    while (at < child.result.size() && at < reference.size() && child.result[at] == reference[at]) ++at;
                    const std::size_t from = reference.rfind('\n', at) == std::string::npos ? 0 : reference.rfind('\n', at) + 1;
                    problems += ": \"" + child.result.substr(from, 160) + "\" where \"" + reference.substr(from, 160) + "\"";
                }
                problems += ";";
            }
            break;
        case Result::OutOfMemory:
            if (!r.fired) problems += " out of memory without a failed allocation;";
            break;
        case Result::WrongResult:
        case Result::OtherError:
            problems += std::string(" failed") + (r.fired ? " after the injected failure" : "") + ": " + r.detail + ";";
            break;
    }
    if (fail_at != 0 && fail_at <= r.count && !r.fired) problems += " the allocation to fail was not met;";
    if (r.descriptors_left != 0) problems += " " + std::to_string(r.descriptors_left) + " file descriptor(s) left open;";
    if (operation.name == "cli") problems += check_output(in, r.result, reference);
    return problems;
}

std::vector<std::uint64_t> choose(std::uint64_t total, std::uint64_t sample, std::uint64_t seed) {
    std::vector<std::uint64_t> values;
    if (sample == 0 || sample >= total) {
        for (std::uint64_t n = 1; n <= total; ++n) values.push_back(n);
        return values;
    }
    std::mt19937_64 random(seed);
    // The first and last allocations always, the rest one in each of sample-2 equal stretches.
    values.push_back(1);
    const std::uint64_t stretches = sample - 2;
    for (std::uint64_t i = 0; i < stretches; ++i) {
        const std::uint64_t low = 2 + i * (total - 2) / stretches;
        const std::uint64_t high = std::max(low, 2 + (i + 1) * (total - 2) / stretches - 1);
        values.push_back(low + random() % (high - low + 1));
    }
    values.push_back(total);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

int usage() {
    std::fprintf(stderr,
                 "usage: mervel_fault_walk --examples DIR [--work DIR] [--ops build,render,verify,cli] "
                 "[--sample K] [--seed S] [--only N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!mervel::fault::install()) {
        std::fprintf(stderr, "OpenSSL allocated before the counting allocator was installed\n");
        return 2;
    }
    fs::path examples;
    fs::path work;
    std::string ops = "build,render,verify,cli";
    std::uint64_t sample = 0;
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::optional<std::uint64_t> only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--examples") examples = value;
        else if (arg == "--work") work = value;
        else if (arg == "--ops") ops = value;
        else if (arg == "--sample") sample = std::strtoull(value, nullptr, 10);
        else if (arg == "--seed") seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--only") only = std::strtoull(value, nullptr, 10);
        else return usage();
    }
    if (examples.empty()) return usage();
    if (work.empty()) work = fs::temp_directory_path() / ("mervel-fault-walk-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);

    Inputs in;
    in.work = fs::absolute(work);
    in.manifest = fs::absolute(examples / "single-image" / "manifest.json");
    in.key = fs::absolute(examples / "keys" / "example-p256.pem");
    in.template_path = fs::absolute(examples / "app.json.j2");
    in.vars_file = fs::absolute(examples / "app.vars.json");
    in.envelope = in.work / "signed.cbor";
    in.output = in.work / "out";
    in.old_envelope = "an older envelope, to be replaced whole or kept whole";
    in.manifest_text = slurp(in.manifest);
    in.variables_json = R"({"sequence_number": 5})";
    in.cli_arguments = {"mervel", in.manifest.native(), "-k", in.key.native(), "-o", in.output.native()};

    const std::vector<Operation> all = {
        {"build", build_operation}, {"render", render_operation}, {"verify", verify_operation}, {"cli", cli_operation},
        {"setup", setup_operation}};

    // The signed envelope that verify reads: the result of build, made in a child of its own so that
    // this process never initialises OpenSSL (every child starts from nothing).
    if (("," + ops + ",").find(",verify,") != std::string::npos) {
        const Child made = run_child(all[0], in, 0, false);
        if (!made.reported || made.record.result != Result::Success) {
            std::fprintf(stderr, "the signed envelope could not be made: %s\n", made.record.detail);
            return 1;
        }
        spill(in.envelope, made.result);
    }

    std::printf("fault walk: seed %llu%s\n", static_cast<unsigned long long>(seed),
                sample ? (" sample " + std::to_string(sample)).c_str() : " full");
    int findings = 0;
    for (const Operation& operation : all) {
        if (("," + ops + ",").find("," + operation.name + ",") == std::string::npos) continue;
        const auto started = std::chrono::steady_clock::now();
        if (operation.name == "cli") reset_output(in);
        const Child counted = run_child(operation, in, 0, false);
        std::string problems = judge(operation, in, counted, counted.result, 0);
        if (!counted.reported || counted.record.result != Result::Success || !problems.empty()) {
            std::printf("%s: the run without failures fails:%s %s\n", operation.name.c_str(), problems.c_str(),
                        counted.record.detail);
            ++findings;
            continue;
        }
        const std::string reference = counted.result;
        const std::uint64_t total = counted.record.count;
        const auto values = only ? std::vector<std::uint64_t>{*only} : choose(total, sample, seed);
        std::uint64_t oom = 0;
        std::uint64_t succeeded = 0;
        std::uint64_t terminated = 0;  // out of memory, ended by the command's terminate handler
        for (const std::uint64_t n : values) {
            if (operation.name == "cli") reset_output(in);
            const Child child = run_child(operation, in, n, only.has_value());
            if (only && operation.name == "cli") std::printf("%s", slurp(stderr_file(in)).c_str());
            problems = judge(operation, in, child, reference, n);
            if (child.record.result == Result::OutOfMemory) ++oom;
            if (!child.reported && problems.empty()) ++terminated;
            if (child.record.result == Result::Success) ++succeeded;
            if (!problems.empty()) {
                std::printf("%s N=%llu:%s\n", operation.name.c_str(), static_cast<unsigned long long>(n),
                            problems.c_str());
                std::fflush(stdout);
                ++findings;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%s: N in 1..%llu, %zu runs (%llu out of memory, %llu of them through the terminate handler, "
                    "%llu succeeded), %.1f s\n",
                    operation.name.c_str(), static_cast<unsigned long long>(total), values.size(),
                    static_cast<unsigned long long>(oom + terminated), static_cast<unsigned long long>(terminated),
                    static_cast<unsigned long long>(succeeded), seconds);
        std::fflush(stdout);
    }
    fs::remove_all(work);
    std::printf("fault walk: %d finding%s\n", findings, findings == 1 ? "" : "s");
    return findings == 0 ? 0 : 1;
}
