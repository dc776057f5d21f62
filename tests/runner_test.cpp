// Granules run away from the calling process, without HDF5: every result comes back in order
// however many granules there are, and a granule whose process dies costs only itself. Then the
// built tool's child process end to end: the library crashing on a granule, no child to be
// had, a failed close of the pipe from it, and the tool killed by its caller.

#include "runner/child.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fixture::Kind;
using pair_fixture::Case;
using pair_fixture::expect_refused;
using pair_fixture::Hostile;
using pair_fixture::patch;
using pair_fixture::source_name_offset;

namespace {

using calattr::GranuleResult;

// A stand-in granule: the last letter of its name says how it ends (A annotated, N not
// annotated, K the other kind, X its process killed). It records the process that ran it.
calattr::GranuleDone stand_in(const char* path, const calattr::Reporter&, calattr::GranuleNotes& notes)
{
    notes.stage(calattr::Stage::opening);
    const char how = path[std::strlen(path) - 1];
    if (how == 'X') raise(SIGKILL);
    std::ofstream(path) << getpid();
    return {how == 'A' ? GranuleResult::annotated : how == 'K' ? GranuleResult::other_kind : GranuleResult::not_annotated,
            calattr::Commit()};
}

calattr::Output output;
const calattr::Reporter lines(output, stderr);

int starts = 0;
void count_start() { ++starts; }

}  // namespace

TEST(GranuleProcess, EveryResultComesBackInOrderAndAKilledProcessCostsOnlyItsGranule)
{
    TempDir dir;
    // More granules than one child takes, two of them killed, one of those right after another.
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        const char how = (i == 40 || i == 41 || i == 77) ? 'X' : "ANK"[i % 3];
        paths.push_back(dir / ("granule" + std::to_string(i) + how));
    }
    std::vector<calattr::GranuleJob> jobs;
    for (const std::string& p : paths) jobs.push_back({p.c_str(), stand_in, nullptr});
    std::vector<GranuleResult> results(jobs.size(), GranuleResult::annotated);

    testing::internal::CaptureStderr();
    calattr::run_granules(jobs.data(), jobs.size(), results.data(), count_start, lines);
    const std::string err = testing::internal::GetCapturedStderr();

    std::string expected_err;
    for (size_t i = 0; i < paths.size(); ++i) {
        const char how = paths[i].back();
        const GranuleResult expected = how == 'A' ? GranuleResult::annotated
                                       : how == 'K' ? GranuleResult::other_kind
                                                    : GranuleResult::not_annotated;
        EXPECT_EQ(results[i], expected) << paths[i];
        if (how == 'X') {
            expected_err += "[ERROR] " + paths[i] +
                            ": the tool's process was killed by signal 9 (SIGKILL) while opening the granule; "
                            "granule left unchanged\n";
            continue;
        }
        // Run, and not by the caller's process.
        int pid = 0;
        std::ifstream(paths[i]) >> pid;
        EXPECT_NE(pid, 0) << paths[i];
        EXPECT_NE(pid, getpid()) << paths[i];
    }
    EXPECT_EQ(err, expected_err);
    EXPECT_EQ(starts, 0) << "started in the caller's process";
}

namespace {

calattr::GranuleDone throw_runtime_error(const char*, const calattr::Reporter&, calattr::GranuleNotes& notes)
{
    notes.stage(calattr::Stage::annotating);
    throw std::runtime_error("the coefficients ran out");
}

calattr::GranuleDone throw_bad_alloc(const char*, const calattr::Reporter&, calattr::GranuleNotes&)
{
    throw std::bad_alloc();
}

calattr::GranuleDone throw_unknown(const char*, const calattr::Reporter&, calattr::GranuleNotes&) { throw 7; }

// Hands back a commit that throws: run on a thread of its own when a granule follows, in line
// otherwise.
calattr::GranuleDone commit_throws(const char*, const calattr::Reporter&, calattr::GranuleNotes& notes)
{
    notes.stage(calattr::Stage::writing);
    return {GranuleResult::annotated, [](const calattr::Reporter&, calattr::GranuleNotes& commit_notes) -> GranuleResult {
                commit_notes.stage(calattr::Stage::done);
                throw std::runtime_error("the record could not be written");
            }};
}

}  // namespace

TEST(GranuleProcess, AnExceptionStopsOnlyItsGranule)
{
    struct Case {
        const char* name;
        calattr::GranuleDone (*job)(const char*, const calattr::Reporter&, calattr::GranuleNotes&);
        std::string stopped;  // the end of the line that reports the granule
    };
    const Case cases[] = {
        {"runtime_error", throw_runtime_error, "stopped: the coefficients ran out"},
        {"bad_alloc", throw_bad_alloc, (std::string("stopped: ") + std::bad_alloc().what()).c_str()},
        {"unknown", throw_unknown, "stopped by an unknown exception"},
        {"commit", commit_throws, "stopped: the record could not be written"},
    };
    for (const Case& c : cases) {
        // The throwing granule with a granule on each side, and last, where its commit (if it
        // hands one over) has no next granule to run beside.
        for (const bool last : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (last ? ", last" : ", between two"));
            TempDir dir;
            const std::string before = dir / "beforeA", thrower = dir / "thrower", after = dir / "afterA";
            std::vector<calattr::GranuleJob> jobs = {{before.c_str(), stand_in, nullptr}, {thrower.c_str(), c.job, nullptr}};
            if (!last) jobs.push_back({after.c_str(), stand_in, nullptr});
            std::vector<GranuleResult> results(jobs.size(), GranuleResult::annotated);

            testing::internal::CaptureStderr();
            calattr::run_granules(jobs.data(), jobs.size(), results.data(), count_start, lines);
            const std::string err = testing::internal::GetCapturedStderr();

            EXPECT_EQ(err, "[ERROR] " + thrower + ": " + c.stopped + "\n");
            EXPECT_EQ(results[0], GranuleResult::annotated);
            EXPECT_EQ(results[1], GranuleResult::not_annotated);
            if (!last) {
                EXPECT_EQ(results[2], GranuleResult::annotated);
            }
            // Each granule run in one child: the exception ended neither the child nor the run.
            int pid_before = 0, pid_after = 0;
            std::ifstream(before) >> pid_before;
            EXPECT_NE(pid_before, 0);
            EXPECT_NE(pid_before, getpid());
            if (!last) {
                std::ifstream(after) >> pid_after;
                EXPECT_EQ(pid_after, pid_before);
            }
        }
    }
}

namespace {

// ---- The library crashes on a granule: only that granule is lost ----------------------------

// The granule's process dies by SIGSEGV at one granule's `read`-th read, as it does when the
// library trips over a corrupted granule (see CorruptionThatCrashesTheLibrary): injected, so
// that the crash does not depend on how the library's memory happens to lie. The report must
// name that granule and the stage, and say it was left unchanged (which expect_refused holds
// to the byte); the other granule must still be done.
struct InjectedCrash {
    const char* label;
    bool in_fine;  // the 250 m granule's process, else the 1000 m one's
    int read;
    const char* stage;
    bool sigchld_ignored;  // exec keeps an ignored SIGCHLD, with which the kernel would reap
                           // the child unasked: the tool must still learn how its child ended
    friend void PrintTo(const InjectedCrash& c, std::ostream* os) { *os << c.label; }
};

// The line the tool prints about a granule whose process died by SIGSEGV `stage`.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reports the fault and ends the process with status 1.
const std::string crashed = "ended abnormally with exit status 1";
#else
const std::string crashed = "killed by signal 11 (SIGSEGV)";
#endif

std::string crash_line(const std::string& granule, const std::string& stage)
{
    return "[ERROR] " + granule + ": the tool's process was " + crashed + " " + stage + "; granule left unchanged\n";
}

// The tool under strace, failing `granule`'s `read`-th read with `fault`. LeakSanitizer
// cannot work under ptrace.
Case traced_fault(Hostile& h, const std::string& granule, int read, const std::string& fault)
{
    Case s{{h.fine, h.coarse}, {}, {}, granule == h.fine};
    s.through = {STRACE_BIN, "-f", "-o", "/dev/null", "-P", granule, "-e", "trace=pread64", "-e",
                 "inject=pread64:" + fault + ":when=" + std::to_string(read)};
    s.opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return s;
}

class LibraryCrash : public Hostile, public ::testing::WithParamInterface<InjectedCrash> {};

TEST_P(LibraryCrash, CostsOnlyItsGranule)
{
    const InjectedCrash& c = GetParam();
    const std::string granule = c.in_fine ? fine : coarse, other = c.in_fine ? coarse : fine;
    Case s = traced_fault(*this, granule, c.read, "signal=SEGV");
    if (c.sigchld_ignored) s.opts.ignored = {SIGCHLD};
    s.after = [&](const RunResult& o) {
        EXPECT_NE(o.err.find(crash_line(granule, c.stage)), std::string::npos) << crash_line(granule, c.stage)
                                                                                << "in:\n" << o.err;
        // The other granule is named only when its commit ran beside at the crash: a second
        // attempt then completes it, and a warning says so.
        std::vector<std::string> warned;
        const std::string rest = without_retry_warnings(o.err, crashed, &warned);
        EXPECT_EQ(rest.find(other), std::string::npos) << o.err;
        EXPECT_TRUE(warned.empty() || warned == std::vector<std::string>{other}) << o.err;
        if (c.in_fine) check::expect_1000m_annotated(coarse);
        else check::expect_250m_annotated(fine);
    };
    expect_refused(*this, s);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, LibraryCrash,
    ::testing::Values(InjectedCrash{"library_crash", true, 4, "while opening the granule", false},
                      InjectedCrash{"library_crash_in_second_granule", false, 4, "while opening the granule", false},
                      InjectedCrash{"library_crash_with_sigchld_ignored", true, 4, "while opening the granule", true},
                      // Its first read is the tool's own check for the signature, before the
                      // library has the granule: nothing can have been written to it.
                      InjectedCrash{"crash_before_library_opens", true, 1, "while opening the granule", false}),
    [](const auto& info) { return std::string(info.param.label); });

// The number of the first read in a log of `strace -P granule -e trace=pread64` that starts
// past the file's first bytes (the signature checks and the superblock) and covers byte `at`;
// 0 when none does.
int first_read_covering(const std::string& log, size_t at)
{
    std::istringstream lines(log);
    std::string line;
    int reads = 0;
    while (std::getline(lines, line)) {
        const size_t end = line.rfind(") = ");
        if (line.find(" pread64(") == std::string::npos || end == std::string::npos) continue;
        ++reads;
        const size_t offset_at = line.rfind(", ", end), length_at = line.rfind(", ", offset_at - 1);
        const size_t offset = std::stoul(line.substr(offset_at + 2, end - offset_at - 2));
        const size_t length = std::stoul(line.substr(length_at + 2, offset_at - length_at - 2));
        if (offset > 0 && offset <= at && at < offset + length) return reads;
    }
    return 0;
}

TEST_F(Hostile, CorruptionThatCrashesTheLibraryCostsOnlyItsGranule)
{
    // The high byte of the attribute message's dataspace size: HDF5 1.10.8 linked as a shared
    // library reads far past the message and dies in H5Aexists; linked in, the same over-read
    // may land in mapped memory and go unnoticed. So that the crash does not depend on where
    // the library's memory lies, the granule's process dies at the read that brings the
    // corrupted message in. The run must end with a status, not a signal, the other granule
    // must be done, and the crash must be reported truly.
    const size_t corrupted = source_name_offset(check::file_bytes(fine)) - 1;
    patch(fine, corrupted, {0x7f});
    const TempDir probe;
    const std::string probe_fine = probe / "FY3D_0250M.HDF", probe_coarse = probe / "FY3D_1000M.HDF";
    fs::copy_file(fine, probe_fine);
    fs::copy_file(coarse, probe_coarse);
    const std::string log = probe / "reads.log";
    RunOptions traced;  // LeakSanitizer cannot work under ptrace
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // Only its reads count: whether the library survives its over-read is what the run below
    // leaves to nothing.
    run(STRACE_BIN, {"-f", "-o", log, "-P", probe_fine, "-e", "trace=pread64", FY_CALATTR_BIN, probe_fine, probe_coarse},
        probe, traced);
    const int read = first_read_covering(check::file_bytes(log), corrupted);
    ASSERT_GT(read, 0) << check::file_bytes(log);

    Case s = traced_fault(*this, fine, read, "signal=SEGV");
    s.untouched = {fine};
    s.after = [&](const RunResult& o) {
        EXPECT_NE(o.err.find(crash_line(fine, "while opening the granule")), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find(coarse), std::string::npos) << o.err;
    };
    expect_refused(*this, s);
}

TEST_F(Hostile, WithoutAChildProcessTheGranulesAreDoneInTheToolsOwn)
{
    // Out of processes, or of descriptors for the pipe to the child: the run goes on in the
    // tool's own process, exact and silent as ever. Only the first call fails: the
    // sanitizers' own checks make pipes too. LeakSanitizer cannot work under ptrace.
    RunOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // The tool's pipe is its first pipe2 with O_CLOEXEC: a sanitizer build's checks make
    // pipes of their own before it.
    fixture::build(fine, {Kind::g250m});
    fixture::build(coarse, {Kind::g1000m});
    const std::string pipes = dir / "pipes";
    ASSERT_EQ(run(STRACE_BIN, {"-o", pipes, "-e", "trace=pipe2", FY_CALATTR_BIN, fine, coarse}, dir, traced).status, 0);
    int tools_pipe = 0;
    {
        std::istringstream log(check::file_bytes(pipes));
        int n = 0;
        for (std::string line; tools_pipe == 0 && std::getline(log, line);)
            if (line.rfind("pipe2(", 0) == 0 && (++n, line.find("O_CLOEXEC") != std::string::npos)) tools_pipe = n;
    }
    ASSERT_GT(tools_pipe, 0) << check::file_bytes(pipes);
    for (const std::string& fault :
         {std::string("clone:error=EAGAIN:when=1"), "pipe2:error=EMFILE:when=" + std::to_string(tools_pipe)}) {
        fixture::build(fine, {Kind::g250m});
        fixture::build(coarse, {Kind::g1000m});
        const std::string call = fault.substr(0, fault.find(':'));
        const RunResult o = run(STRACE_BIN, {"-f", "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + fault,
                                           FY_CALATTR_BIN, fine, coarse},
                              dir, traced);
        EXPECT_EQ(o.status, 0) << fault << "\n" << o.err;
        EXPECT_EQ(o.err, "") << fault;
        check::expect_250m_annotated(fine);
        check::expect_1000m_annotated(coarse);
    }
}

// The number of the tool's close() that closes its copy of the pipe's write end, from a log of
// `strace -f -e trace=close,pipe2`; 0 when the log does not show it. The tool is the first
// process in the log.
int close_of_pipe_write_end(const std::string& log)
{
    std::istringstream lines(log);
    std::string line, tool, pipe_end;
    int closes = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string pid, call;
        words >> pid >> call;
        if (tool.empty()) tool = pid;
        if (pid != tool) continue;
        if (pipe_end.empty() && call.rfind("pipe2([", 0) == 0) {
            pipe_end = line.substr(line.find(", ") + 2);
            pipe_end = pipe_end.substr(0, pipe_end.find(']'));
        } else if (call.rfind("close(", 0) == 0) {
            ++closes;
            if (!pipe_end.empty() && (call == "close(" + pipe_end + ")" || call == "close(" + pipe_end))
                return closes;
        }
    }
    return 0;
}

TEST_F(Hostile, AFailedCloseOfThePipeFromTheChildHangsNothing)
{
    // When the tool's close of its copy of the write end fails, the pipe never reaches its end
    // of file; the tool must read what its ended child told without waiting for it. The close
    // to fail is counted in a first, traced run. Under `timeout`, so that a hang fails this
    // test instead of stalling the suite. LeakSanitizer cannot work under ptrace.
    RunOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const std::string log = dir / "closes.log";
    ASSERT_EQ(run(STRACE_BIN, {"-f", "-o", log, "-e", "trace=close,pipe2", FY_CALATTR_BIN, fine, coarse}, dir, traced)
                  .status,
              0);
    const int nth = close_of_pipe_write_end(check::file_bytes(log));
    ASSERT_GT(nth, 0) << check::file_bytes(log);

    fixture::build(fine, {Kind::g250m});
    fixture::build(coarse, {Kind::g1000m});
    const RunResult o = run(TIMEOUT_BIN, {"-s", "KILL", "30", STRACE_BIN, "-f", "-o", "/dev/null", "-e", "trace=close", "-e",
                                        "inject=close:error=ENOSPC:when=" + std::to_string(nth), FY_CALATTR_BIN, fine,
                                        coarse},
                          dir, traced);
    EXPECT_EQ(o.status, 0) << "close number " << nth << "\n" << o.err;
    EXPECT_EQ(o.err, "");
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

// ---- A caller kills the tool itself (timeout, a batch system, Ctrl-C) ----------------------

// The state letter and the parent of a process, from /proc/<pid>/stat; false when there is no
// such process.
bool process_stat(pid_t pid, char& state, pid_t& parent)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream rest(text.substr(name_end + 1));
    return static_cast<bool>(rest >> state >> parent);
}

// No such process any more, or only its exit status is left.
bool gone(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return !process_stat(pid, state, parent) || state == 'Z' || state == 'X';
}

// A child of `parent` that runs `exe`; 0 when there is none.
pid_t child_running(pid_t parent, const fs::path& exe)
{
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        char state = 0;
        pid_t its_parent = 0;
        if (process_stat(pid, state, its_parent) && its_parent == parent &&
            fs::read_symlink(e.path() / "exe", ec) == exe)
            return pid;
    }
    return 0;
}

// The system call a process (its main thread) is blocked or held in; -1 when it runs or cannot
// be seen.
long system_call_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return in >> call ? call : -1;
}

// Whether some thread of the process is blocked or held in `call`.
bool some_thread_in(pid_t pid, long call)
{
    std::error_code ec;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "syscall");
        long now = -1;
        if (in >> now && now == call) return true;
    }
    return false;
}

// Standard error without the tracer's own remarks (about a tracee killed while it held it).
std::string without_tracer_lines(const std::string& err)
{
    std::istringstream lines(err);
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.rfind(std::string(STRACE_BIN) + ": ", 0) != 0) kept += line + "\n";
    return kept;
}

struct CallerKill {
    const char* label;
    int sig;
    // Where the run is held for a second when the tool is killed: "fsync", the child's first
    // flush of the 250 m granule, its update record written; "clone", the tool making its
    // child.
    const char* held_in;
    const char* told;  // the line the tool prints about the 250 m granule, after its name
    // The other line that is as true, where the signal may find the child one step further.
    const char* or_told = "";
    friend void PrintTo(const CallerKill& k, std::ostream* os) { *os << k.label; }
};

class KilledByItsCaller : public Hostile, public ::testing::WithParamInterface<CallerKill> {};

TEST_P(KilledByItsCaller, NoGranuleIsWrittenAfterTheToolEndsAndARetrySucceeds)
{
    const CallerKill& k = GetParam();
    const bool in_child = std::string(k.held_in) == "fsync";
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);

    // The tracer holds the run in that call; in the child, only in the 250 m granule's. Its
    // commit runs beside the 1000 m granule's work, which goes on meanwhile: the tool is
    // killed once that is over and only the 250 m granule's commit is left.
    std::vector<std::string> args = {"-f", "-o", "/dev/null"};
    if (in_child) args.insert(args.end(), {"-P", fine});
    args.insert(args.end(), {"-e", std::string("trace=") + k.held_in, "-e",
                             std::string("inject=") + k.held_in + ":delay_enter=1000000:when=1"});
    // Held in the making of its child, the tool receives the signal; the child it then makes
    // must not get ahead of the signal being passed on, however long the tool waits for the
    // processor: each process's first open is held for a second too, and the child's comes at
    // the latest when it opens the granule, before it writes anything.
    if (!in_child) args.insert(args.end(), {"-e", "trace=clone,openat", "-e", "inject=openat:delay_enter=1000000:when=1"});
    args.insert(args.end(), {FY_CALATTR_BIN, fine, coarse});
    RunOptions traced;  // LeakSanitizer cannot work under ptrace
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const pid_t tracer = start(STRACE_BIN, args, dir, traced);
    const fs::path tool_exe = fs::canonical(FY_CALATTR_BIN);
    pid_t tool = 0, held = 0;
    const bool reached = eventually([&] {
        if (tool == 0) tool = child_running(tracer, tool_exe);
        if (tool != 0 && held == 0) held = in_child ? child_running(tool, tool_exe) : tool;
        if (held == 0) return false;
        if (!in_child) return system_call_of(held) == SYS_clone;
        return some_thread_in(held, SYS_fsync) && system_call_of(held) == SYS_futex;
    });
    if (!reached) kill(tracer, SIGKILL);
    ASSERT_TRUE(reached) << finish(tracer, dir).err;

    ASSERT_EQ(kill(tool, k.sig), 0);
    ASSERT_TRUE(eventually([&] { return gone(tool); }));
    const bool child_gone = gone(held);
    const std::string fine_at_end = check::file_bytes(fine), coarse_at_end = check::file_bytes(coarse);
    // The tracer ends once everything it traced has ended, the child included.
    const RunResult o = finish(tracer, dir);
    EXPECT_TRUE(fine_at_end == check::file_bytes(fine)) << "the 250 m granule was written after the tool ended";
    EXPECT_TRUE(coarse_at_end == check::file_bytes(coarse)) << "the 1000 m granule was written after the tool ended";
    if (in_child) {
        check::expect_1000m_annotated(coarse);
    } else {
        EXPECT_TRUE(coarse_before == coarse_at_end) << "the 1000 m granule was started on";
        EXPECT_TRUE(fine_before == fine_at_end) << "the 250 m granule was started on";
    }
    // Its child gone with it, the caller's immediate retry cannot find a granule locked.
    if (k.sig != SIGKILL) { EXPECT_TRUE(child_gone) << "the tool ended before its child"; }
    EXPECT_EQ(o.status, -k.sig) << o.err;
    const std::string told = without_tracer_lines(o.err);
    if (!*k.or_told || told != "[ERROR] " + fine + ": " + k.or_told + "\n") {
        EXPECT_EQ(told, *k.told ? "[ERROR] " + fine + ": " + k.told + "\n" : std::string());
    }

    const RunResult retry = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.err, "");
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

#define KILLED_IN_COMMIT(sig, number) \
    "the tool's process was killed by signal " number " (" sig ") while writing the changes to the granule; " \
    "the next run completes the update"

INSTANTIATE_TEST_SUITE_P(
    Signals, KilledByItsCaller,
    ::testing::Values(CallerKill{"sigkill_in_commit", SIGKILL, "fsync", ""},
                      CallerKill{"sigterm_in_commit", SIGTERM, "fsync", KILLED_IN_COMMIT("SIGTERM", "15")},
                      CallerKill{"sighup_in_commit", SIGHUP, "fsync", KILLED_IN_COMMIT("SIGHUP", "1")},
                      CallerKill{"sigint_in_commit", SIGINT, "fsync", KILLED_IN_COMMIT("SIGINT", "2")},
                      // The signal is passed on once the child exists; a child the scheduler
                      // ran first may have begun opening the granule by then.
                      CallerKill{"sigterm_while_making_the_child", SIGTERM, "clone",
                                 "the tool's process was killed by signal 15 (SIGTERM) before opening the "
                                 "granule; granule left unchanged",
                                 "the tool's process was killed by signal 15 (SIGTERM) while opening the "
                                 "granule; granule left unchanged"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
