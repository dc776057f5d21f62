// Power loss and crashes during the commit of real granules: the commit's calls are recorded
// on a copy of the granule in memory, every state a power loss can leave is built from them
// (writes of the interrupted epoch lost, persisted or torn at 512-byte sectors, the cut
// persisted or not), and each state is read with the library's default driver, then completed
// by a rerun. A crash at each write, sync and truncation of the commit is rerun the same way.

#include "annotation.hpp"
#include "commit_words.hpp"
#include "commit_in_memory.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "mem_file.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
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

// The tool's update of the granule at `path`, committed to `io`, a copy of it in memory, and
// not to the file itself.
calattr::commit::Result commit_in_memory(const std::string& path, bool g250, memfile::MemFile& io)
{
    return memory_granule::commit_in_memory(
        path, io, memory_granule::annotating(path, g250 ? calattr::granule_250m : calattr::granule_1000m));
}

// Where the superblock's signature is: byte 0, or past a user block (512, 1024, 2048, ...).
std::size_t superblock_at(const Bytes& b)
{
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (std::size_t at = 0; at + 8 <= b.size(); at = at == 0 ? 512 : 2 * at)
        if (std::memcmp(b.data() + at, signature, 8) == 0) return at;
    return 0;
}

struct Case {
    const char* name;
    bool latest;
    fixture::Kind kind;
    hsize_t userblock = 0;
    size_t trailing = 0;  // bytes past the end of allocation
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerLoss : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLoss, OldFormatStatesStayReadableAndEveryStateRerunsToTheCleanGranule)
{
    TempDir temp;
    fixture::Granule shape;
    shape.latest_format = GetParam().latest;
    shape.kind = GetParam().kind;
    shape.userblock = GetParam().userblock;
    shape.trailing = GetParam().trailing;
    const bool g250 = shape.kind == fixture::Kind::g250m;
    const std::string pristine = temp / "pristine.h5", clean = temp / "clean.h5", state = temp / "state.h5";
    fixture::build(pristine, shape);
    const Bytes before = load(pristine);
    fs::copy_file(pristine, clean);

    // The tool's update of the granule, committed to a copy in memory that records each call.
    memfile::MemFile recorder(before);
    ASSERT_EQ(calattr::cause_words(commit_in_memory(clean, g250, recorder).cause), "");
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
        const std::size_t sb = superblock_at(s);
        if (s.size() > sb + 11 && s[sb + 8] == 3 && (s[sb + 11] & 1) != 0) {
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
        EXPECT_EQ(run(FY_CALATTR_BIN, {first, second}, temp).status, 0) << "state " << states;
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
                      Case{"Latest250m", true, fixture::Kind::g250m},
                      Case{"Old250mUserBlock512", false, fixture::Kind::g250m, 512},
                      Case{"Old1000mUserBlock4096", false, fixture::Kind::g1000m, 4096},
                      Case{"Old250mTrailing", false, fixture::Kind::g250m, 0, 2000},
                      Case{"Old1000mTrailing", false, fixture::Kind::g1000m, 0, 2000},
                      Case{"Latest1000mUserBlock512Trailing", true, fixture::Kind::g1000m, 512, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A crash at every write, sync and truncation, over the layouts the library writes ----

struct Layout {
    const char* name;
    bool latest;
    int existing_attrs;  // 40 with the newest formats: dense attribute storage
    hsize_t userblock;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class CrashMidCommit : public ::testing::TestWithParam<Layout> {};

TEST_P(CrashMidCommit, AtEveryWriteOfEitherGranuleTheRerunGivesTheCleanPairAndH5dumpReadsIt)
{
    TempDir temp;
    fixture::Granule shape;
    shape.latest_format = GetParam().latest;
    shape.existing_attrs = GetParam().existing_attrs;
    shape.userblock = GetParam().userblock;
    const fixture::Pair pristine = fixture::build_pair(temp.path.string(), shape, "pristine");
    const fixture::Pair clean{temp / "clean_250m.h5", temp / "clean_1000m.h5"};
    const fixture::Pair work{temp / "work_250m.h5", temp / "work_1000m.h5"};
    auto copy_pair = [&](const fixture::Pair& to) {
        store(to.g250, load(pristine.g250));
        store(to.g1000, load(pristine.g1000));
    };
    copy_pair(clean);
    ASSERT_EQ(run(FY_CALATTR_BIN, {clean.g250, clean.g1000}, temp).status, 0);
    const Bytes clean_250 = load(clean.g250), clean_1000 = load(clean.g1000);

    for (bool g250 : {true, false}) {
        const std::string& path = g250 ? work.g250 : work.g1000;
        // How many write-type calls a whole commit of this granule makes.
        copy_pair(work);
        memfile::MemFile whole(load(path));
        ASSERT_EQ(calattr::cause_words(commit_in_memory(path, g250, whole).cause), "");
        ASSERT_GE(whole.changes, 4);
        for (int n = 1; n <= whole.changes; ++n) {
            SCOPED_TRACE(std::string(g250 ? "250 m" : "1000 m") + " granule, crash at write-type call " +
                         std::to_string(n) + " of " + std::to_string(whole.changes));
            copy_pair(work);
            memfile::MemFile io(load(path));
            io.crash_at_change = n;
            EXPECT_THROW(commit_in_memory(path, g250, io), memfile::Crash);
            store(path, io.bytes);

            const RunResult rerun = run(FY_CALATTR_BIN, {work.g250, work.g1000}, temp);
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_TRUE(load(work.g250) == clean_250) << "the 250 m granule differs from a clean run's";
            EXPECT_TRUE(load(work.g1000) == clean_1000) << "the 1000 m granule differs from a clean run's";
            const RunResult dump = run(H5DUMP_BIN, {path}, temp);
            EXPECT_EQ(dump.status, 0) << dump.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CrashMidCommit,
    ::testing::Values(Layout{"Oldest", false, 0, 0}, Layout{"OldestUserBlock512", false, 0, 512},
                      Layout{"OldestUserBlock4096", false, 0, 4096}, Layout{"Newest", true, 0, 0},
                      Layout{"NewestUserBlock512", true, 0, 512}, Layout{"NewestUserBlock4096", true, 0, 4096},
                      Layout{"NewestDense", true, 40, 0}, Layout{"NewestDenseUserBlock512", true, 40, 512},
                      Layout{"NewestDenseUserBlock4096", true, 40, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
