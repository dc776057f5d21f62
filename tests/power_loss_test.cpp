// Power loss during the commit of real granules: the commit's calls are recorded on a copy of
// the granule in memory, every state a power loss can leave is built from them (writes of the
// interrupted epoch lost, persisted or torn at 512-byte sectors, the cut persisted or not),
// and each state is read with the library's default driver, then completed by a rerun.

#include "annotation.hpp"
#include "commit_driver.hpp"
#include "granule_file.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "mem_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

// The library leaks a little when it fails to open a damaged newest-format file, which some
// power-loss states are until the rerun; the leak is the library's, not the tool's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

namespace {

namespace fs = std::filesystem;
using calattr::commit::Bytes;
using memfile::load;
using memfile::store;

struct Case {
    const char* name;
    bool latest;
    fixture::Kind kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerLoss : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLoss, OldFormatStatesStayReadableAndEveryStateRerunsToTheCleanGranule)
{
    TempDir temp;
    fixture::Granule shape;
    shape.latest_format = GetParam().latest;
    shape.kind = GetParam().kind;
    const bool g250 = shape.kind == fixture::Kind::g250m;
    const std::string pristine = temp / "pristine.h5", clean = temp / "clean.h5", state = temp / "state.h5";
    fixture::build(pristine, shape);
    const Bytes before = load(pristine);
    fs::copy_file(pristine, clean);

    // The tool's update of the granule, committed to a copy in memory that records each call.
    memfile::MemFile recorder(before);
    {
        calattr::GranuleCommit commit;
        const calattr::PlistHandle fapl = commit.fapl();
        ASSERT_TRUE(fapl && calattr::set_format_bounds_before_open(fapl.get()));
        calattr::FileHandle file(H5Fopen(clean.c_str(), H5F_ACC_RDWR, fapl.get()));
        ASSERT_TRUE(file && calattr::set_format_bounds_after_open(file.get()));
        ASSERT_TRUE(g250 ? calattr::annotate_250m_file(file.get(), clean.c_str())
                         : calattr::annotate_1000m_file(file.get(), clean.c_str()));
        const bool closed = file.reset();
        const auto result = commit.finish(closed, &recorder);
        ASSERT_EQ(result.problem, "");
    }
    ASSERT_EQ(load(clean), before);  // everything went to the recorder
    store(clean, recorder.bytes);
    const Bytes after = recorder.bytes;
    // A version 3 superblock is marked while the update is under way and unmarked durably
    // before the cut: one barrier more.
    EXPECT_EQ(recorder.syncs, GetParam().latest ? 4 : 3);

    std::map<std::string, std::vector<unsigned char>> data;
    for (const std::string& d : fixture::dataset_names(shape.kind)) data[d] = check::dataset_bytes(pristine, d);

    // The other granule of the pair, annotated already: the rerun leaves it as it is.
    const std::string partner = temp / "partner.h5";
    fixture::Granule other = shape;
    other.kind = g250 ? fixture::Kind::g1000m : fixture::Kind::g250m;
    fixture::build(partner, other);

    H5E_auto2_t saved_func;
    void* saved_data;
    H5Eget_auto2(H5E_DEFAULT, &saved_func, &saved_data);
    int states = 0, unreadable = 0, marked = 0;
    memfile::crash_states(before, recorder.log, 48, [&](const Bytes& s) {
        ++states;
        store(state, s);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        bool readable = true;
        for (const auto& [name, bytes] : data) {
            const std::vector<unsigned char> now = check::dataset_bytes(state, name);
            if (now.empty()) {
                readable = false;
            } else {
                EXPECT_EQ(now, bytes) << name << ", state " << states;
            }
        }
        H5Eset_auto2(H5E_DEFAULT, saved_func, saved_data);
        unreadable += !readable;
        // Marked as open for writing: another program's read-write open is refused, so it
        // cannot cut the record off, and the state stays as it is.
        if (s.size() > 11 && s[8] == 3 && (s[11] & 1) != 0) {
            ++marked;
            EXPECT_FALSE(readable) << "state " << states;
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
            const hid_t f = H5Fopen(state.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
            H5Eset_auto2(H5E_DEFAULT, saved_func, saved_data);
            EXPECT_LT(f, 0) << "state " << states;
            if (f >= 0) H5Fclose(f);
            EXPECT_TRUE(load(state) == s) << "state " << states;
        }
        if (!GetParam().latest) {
            EXPECT_TRUE(readable) << "state " << states;
        }

        const std::string first = g250 ? state : partner, second = g250 ? partner : state;
        const std::string command = std::string("'") + FY_CALATTR + "' '" + first + "' '" + second + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "state " << states;
        EXPECT_TRUE(load(state) == after) << "rerun of state " << states << " differs from a clean run";
    });
    EXPECT_GT(states, 10);
    EXPECT_EQ(marked > 0, GetParam().latest);
    std::printf("%s: %d power-loss states, %d of them unreadable to the default driver before a rerun, "
                "%d marked as open for writing\n",
                GetParam().name, states, unreadable, marked);
}

INSTANTIATE_TEST_SUITE_P(
    Granules, PowerLoss,
    ::testing::Values(Case{"Old250m", false, fixture::Kind::g250m}, Case{"Old1000m", false, fixture::Kind::g1000m},
                      Case{"Latest250m", true, fixture::Kind::g250m}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
