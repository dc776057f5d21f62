// The 250 m granule's commit runs beside the library's work on the 1000 m granule. A preloaded
// library (hold_calls.c) stops the run at a chosen flush, read or write of a chosen granule, so
// that each case puts one granule's commit in a barrier while the other granule is being worked
// on, for certain and without timing anything; then the test kills the child, ends the tool as
// a caller does, or lets a call fail. Whatever happens to one granule, the other is not lost,
// each granule is reported truly, and a rerun completes both.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::Kind;

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The system call the process's main thread is blocked in; -1 when it runs.
long main_thread_call(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return in >> call ? call : -1;
}

enum class Which { fine, coarse };

// At the n-th `call` ("flush", "read", "write") on the granule: `action` ("hold", "fail",
// "crash", "wait", "mark") with `marker`, as tests/hold_calls.c says.
struct Rule {
    const char* action;
    const char* call;
    int n;
    Which granule;
    const char* marker;
};

enum class End {
    by_itself,        // the run goes on to its end
    child_killed,     // SIGKILL of the child, as the OOM killer does, once every marker is there
    child_killed_once_1000m_done,  // the same, once the child's main thread waits for the
                                   // commit beside too: the 1000 m granule is done
    tool_terminated,  // SIGTERM to the tool, as a caller's timeout does, once every marker is there
};

// What the run says of a granule, after its name; empty: nothing.
struct OverlapCase {
    const char* label;
    std::vector<Rule> rules;
    End end;
    std::vector<const char*> markers;  // awaited before the end is brought about
    int status;                        // the tool's; minus a signal that ended it
    const char* fine_told;
    const char* coarse_told;
    bool fine_annotated, coarse_annotated;  // right after the run; otherwise as before it
    // A granule whose first attempt died with the child and which a second attempt finished
    // is warned of, saying how the first ended; empty: no warning.
    const char* fine_warned = "";
    const char* coarse_warned = "";
    friend void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.label; }
};

#define CRASHED "killed by signal 11 (SIGSEGV)"
#define KILLED(how, stage) "the tool's process was " how " " stage
#define IN_COMMIT "while writing the changes to the granule"
#define OPENING "while opening the granule"
#define PENDING "; the next run completes the update"
#define UNCHANGED "; granule left unchanged"
#define COMPLETED "; a second attempt completed the granule"
#define CHILD_KILLED "killed by signal 9 (SIGKILL)"

class Overlap : public ::testing::TestWithParam<OverlapCase> {
public:
    TempDir dir;
    std::string fine = dir / "FY3D_0250M.HDF";
    std::string coarse = dir / "FY3D_1000M.HDF";

    void SetUp() override
    {
        fixture::Granule shape;
        shape.kind = Kind::g250m;
        fixture::build(fine, shape);
        shape.kind = Kind::g1000m;
        fixture::build(coarse, shape);
    }

    RunOptions preloaded(const std::vector<Rule>& rules) const
    {
        std::vector<std::string> held_calls;
        for (const Rule& r : rules)
            held_calls.push_back(std::string(r.action) + "," + r.call + "," + std::to_string(r.n) + "," +
                                 (r.granule == Which::fine ? fine : coarse) + "," + dir / r.marker);
        return with_held_calls(held_calls);
    }
};

TEST_P(Overlap, NeitherGranuleIsLostAndEachIsReportedTruly)
{
    const OverlapCase& c = GetParam();
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);

    const pid_t tool = start(FY_CALATTR_BIN, {fine, coarse}, dir, preloaded(c.rules));
    if (c.end != End::by_itself) {
        pid_t child = 0;
        const bool reached = eventually([&] {
            if (child == 0) child = child_of(tool);
            for (const char* m : c.markers)
                if (!exists(dir / m)) return false;
            return child != 0 &&
                   (c.end != End::child_killed_once_1000m_done || main_thread_call(child) == SYS_futex);
        });
        if (!reached) kill(tool, SIGKILL);
        ASSERT_TRUE(reached) << finish(tool, dir).err;
        const bool terminated = c.end == End::tool_terminated;
        ASSERT_EQ(kill(terminated ? tool : child, terminated ? SIGTERM : SIGKILL), 0);
    }
    const RunResult o = finish(tool, dir);
    EXPECT_EQ(o.status, c.status) << o.err;
    std::string told;
    if (*c.fine_warned) told += "[WARNING] " + fine + ": " + c.fine_warned + "\n";
    if (*c.fine_told) told += "[ERROR] " + fine + ": " + c.fine_told + "\n";
    if (*c.coarse_warned) told += "[WARNING] " + coarse + ": " + c.coarse_warned + "\n";
    if (*c.coarse_told) told += "[ERROR] " + coarse + ": " + c.coarse_told + "\n";
    EXPECT_EQ(o.err, told);
    if (c.fine_annotated) check::expect_250m_annotated(fine);
    else EXPECT_TRUE(check::file_bytes(fine) == fine_before || std::string(c.fine_told).find(PENDING) != std::string::npos)
        << "the 250 m granule changed";
    if (c.coarse_annotated) check::expect_1000m_annotated(coarse);
    else EXPECT_TRUE(check::file_bytes(coarse) == coarse_before || std::string(c.coarse_told).find(PENDING) != std::string::npos)
        << "the 1000 m granule changed";

    const RunResult retry = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.err, "");
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

// Flushes of a granule's commit: 1 after the record (fsync), 2 after the new blocks and the
// superblock, 3 after the other in-place writes. Read 4 of a granule is the library's, while
// opening it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Overlap,
    ::testing::Values(
        // A library crash on the 1000 m granule while the 250 m granule's commit is held in a
        // barrier: the run completes the 250 m granule in a new process, and the 1000 m
        // granule, tried again on its own, crashes again and is reported.
        OverlapCase{"crash_on_1000m_while_250m_in_barrier_1",
                    {{"hold", "flush", 1, Which::fine, "held"}, {"crash", "read", 4, Which::coarse, "held"}},
                    End::by_itself, {}, 2, "", KILLED(CRASHED, OPENING) UNCHANGED, true, false,
                    KILLED(CRASHED, IN_COMMIT) COMPLETED},
        OverlapCase{"crash_on_1000m_while_250m_in_barrier_3",
                    {{"hold", "flush", 3, Which::fine, "held"}, {"crash", "read", 4, Which::coarse, "held"}},
                    End::by_itself, {}, 2, "", KILLED(CRASHED, OPENING) UNCHANGED, true, false,
                    KILLED(CRASHED, IN_COMMIT) COMPLETED},
        // The 1000 m granule is annotated while the 250 m granule's first barrier still waits:
        // the commits overlap. Killing the child then costs neither granule.
        OverlapCase{"child_killed_with_250m_in_barrier_1_after_1000m_done",
                    {{"hold", "flush", 1, Which::fine, "fine_held"}, {"mark", "flush", 3, Which::coarse, "coarse_flushing"}},
                    End::child_killed_once_1000m_done, {"fine_held", "coarse_flushing"}, 0, "", "", true, true,
                    KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED},
        // SIGKILL of the child while each granule is in the middle of something: neither is
        // to blame, and each is done again in a process of its own.
        OverlapCase{"child_killed_250m_in_barrier_2_1000m_opening",
                    {{"hold", "flush", 2, Which::fine, "fine_held"}, {"hold", "read", 4, Which::coarse, "coarse_held"}},
                    End::child_killed, {"fine_held", "coarse_held"}, 0, "", "", true, true,
                    KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED, KILLED(CHILD_KILLED, OPENING) COMPLETED},
        OverlapCase{"child_killed_both_in_barrier_1",
                    {{"hold", "flush", 1, Which::fine, "fine_held"}, {"hold", "flush", 1, Which::coarse, "coarse_held"}},
                    End::child_killed, {"fine_held", "coarse_held"}, 0, "", "", true, true,
                    KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED, KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED},
        OverlapCase{"child_killed_250m_in_barrier_3_1000m_in_barrier_2",
                    {{"hold", "flush", 3, Which::fine, "fine_held"}, {"hold", "flush", 2, Which::coarse, "coarse_held"}},
                    End::child_killed, {"fine_held", "coarse_held"}, 0, "", "", true, true,
                    KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED, KILLED(CHILD_KILLED, IN_COMMIT) COMPLETED},
        // The caller ends the tool: nothing new is started, each granule is told as it is.
        OverlapCase{"terminated_both_in_barriers",
                    {{"hold", "flush", 2, Which::fine, "fine_held"}, {"hold", "flush", 1, Which::coarse, "coarse_held"}},
                    End::tool_terminated, {"fine_held", "coarse_held"}, -SIGTERM,
                    KILLED("killed by signal 15 (SIGTERM)", IN_COMMIT) PENDING,
                    KILLED("killed by signal 15 (SIGTERM)", IN_COMMIT) PENDING, false, false},
        OverlapCase{"terminated_250m_in_barrier_1000m_opening",
                    {{"hold", "flush", 1, Which::fine, "fine_held"}, {"hold", "read", 4, Which::coarse, "coarse_held"}},
                    End::tool_terminated, {"fine_held", "coarse_held"}, -SIGTERM,
                    KILLED("killed by signal 15 (SIGTERM)", IN_COMMIT) PENDING,
                    KILLED("killed by signal 15 (SIGTERM)", OPENING) UNCHANGED, false, false},
        // An I/O error in one granule's barrier while the other granule is worked on costs only
        // that granule, and its line comes first when it is the 250 m granule's.
        OverlapCase{"eio_in_250m_barrier_1_while_1000m_opening",
                    {{"fail", "flush", 1, Which::fine, "failed"}, {"wait", "read", 4, Which::coarse, "failed"}},
                    End::by_itself, {}, 2,
                    "the changes could not be written to the granule: unable to write the update record, "
                    "errno = 5, error message = 'Input/output error'; granule left unchanged",
                    "", false, true},
        OverlapCase{"eio_in_1000m_barrier_1_while_250m_in_barrier_1",
                    {{"wait", "flush", 1, Which::fine, "failed"}, {"fail", "flush", 1, Which::coarse, "failed"}},
                    End::by_itself, {}, 2, "",
                    "the changes could not be written to the granule: unable to write the update record, "
                    "errno = 5, error message = 'Input/output error'; granule left unchanged",
                    true, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
