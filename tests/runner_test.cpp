// Granules run away from the calling process, without HDF5: every result comes back in order
// however many granules there are, and a granule whose process dies costs only itself.

#include "runner/child.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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
