// Granules run away from the calling process, without HDF5: every result comes back in order
// however many granules there are, and a granule whose process dies costs only itself.

#include "granule_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using calattr::GranuleResult;

// A stand-in granule: the last letter of its name says how it ends (A annotated, N not
// annotated, K the other kind, X its process killed). It records the process that ran it.
GranuleResult stand_in(const char* path, calattr::GranuleNotes& notes)
{
    notes.stage(calattr::Stage::opening);
    const char how = path[std::strlen(path) - 1];
    if (how == 'X') raise(SIGKILL);
    std::ofstream(path) << getpid();
    return how == 'A' ? GranuleResult::annotated : how == 'K' ? GranuleResult::other_kind : GranuleResult::not_annotated;
}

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
    for (const std::string& p : paths) jobs.push_back({p.c_str(), stand_in});
    std::vector<GranuleResult> results(jobs.size(), GranuleResult::annotated);

    testing::internal::CaptureStderr();
    calattr::run_granules(jobs.data(), jobs.size(), results.data(), count_start);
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
