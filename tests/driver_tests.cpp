// The commit driver, through the built fy-calattr and through the library calls it serves:
// files come out exactly as the default driver makes them, an interrupted commit is completed
// by the next run, a damaged record is ignored, and a granule another program has open for
// writing is left alone.

#include "annotation.hpp"
#include "coeff_attrs.hpp"
#include "commit_driver.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "temp_dir.hpp"
#include "h5_handle.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using calattr::FileHandle;
using GranulePair = fixture::Pair;
using GranuleShape = fixture::Granule;

enum class Format {
    library_default,  // what most granules in the wild have: version 0 superblock
    latest,           // version 3 superblock, version 2 object headers
};

void PrintTo(Format f, std::ostream* os) { *os << (f == Format::latest ? "Latest" : "Old"); }

GranuleShape shape_of(Format format, int existing_attrs = 0, bool track_times = false)
{
    GranuleShape shape;
    shape.latest_format = format == Format::latest;
    shape.existing_attrs = existing_attrs;
    shape.track_times = track_times;
    return shape;
}

std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Blanks the time in every version 1 modification-time message ("12 00 08 00 <flags> 00 00 00
// 01 00 00 00" then four bytes of seconds) of an old-format file.
std::string without_times(std::string bytes)
{
    static const unsigned char head[12] = {0x12, 0, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (size_t i = 0; i + 16 <= bytes.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < 12 && match; ++k)
            match = k == 4 || static_cast<unsigned char>(bytes[i + k]) == head[k];
        if (match) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(i + 12), 4, '\0');
    }
    return bytes;
}

// Byte-for-byte equality of two files, reported by the first difference rather than a dump;
// with `blank_times`, modification times do not count.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b,
                                      bool blank_times = false)
{
    std::string x = check::file_bytes(a), y = check::file_bytes(b);
    if (blank_times) {
        x = without_times(x);
        y = without_times(y);
    }
    if (x == y) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    return ::testing::AssertionFailure()
           << a << " (" << x.size() << " bytes) and " << b << " (" << y.size()
           << " bytes) differ first at byte " << (diff.first - x.begin());
}

// Exit status of a shell command; 128 + signal number when a signal ended it.
int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    return code;
}

class DriverTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Every identifier the tests and the annotation code opened is closed again.
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    GranulePair copy_pair(const GranulePair& from, const std::string& stem) const
    {
        GranulePair to{path(stem + "_250m.h5"), path(stem + "_1000m.h5")};
        fs::copy_file(from.g250, to.g250);
        fs::copy_file(from.g1000, to.g1000);
        return to;
    }

    // The built tool on a pair; its output goes to `output` when given.
    int run_tool(const GranulePair& pair, std::string* output = nullptr,
                 const std::string& prefix = "") const
    {
        const std::string log = path("tool.log");
        const int status = run(prefix + quoted(FY_CALATTR) + " " + quoted(pair.g250) + " " +
                               quoted(pair.g1000) + " >" + quoted(log) + " 2>&1");
        if (output != nullptr) *output = check::file_bytes(log);
        return status;
    }

    // Kills the tool at the 250 m granule's `pwrite`-th write: the first is its commit record,
    // the next ones the changes it describes (past the old end first, then in place).
    void interrupt_first_commit(const GranulePair& pair, int pwrite = 2) const
    {
        const auto size_before = fs::file_size(pair.g250);
        const std::string before = check::file_bytes(pair.g250);
        ASSERT_EQ(run_tool(pair, nullptr,
                           quoted(STRACE) + " -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=KILL:when=" +
                               std::to_string(pwrite) + " "),
                  128 + SIGKILL);
        // The record is behind the granule's old end.
        const std::string after = check::file_bytes(pair.g250);
        ASSERT_GT(after.size(), size_before);
        // Killed before the first change, the granule is as it was.
        if (pwrite == 2) {
            ASSERT_TRUE(after.compare(0, before.size(), before) == 0);
        }
    }

    // A fresh pair, a copy of it annotated by a clean run, and a copy to work on.
    struct Pairs {
        GranulePair source, clean, work;
    };
    void prepare(Format format, Pairs& pairs) const
    {
        pairs.source = fixture::build_pair(dir, shape_of(format), "source");
        pairs.clean = copy_pair(pairs.source, "clean");
        ASSERT_EQ(run_tool(pairs.clean), 0);
        pairs.work = copy_pair(pairs.source, "work");
    }

    TempDir temp;
    std::string dir = temp.path.string();
};

GranulePair make_pair_in(const std::string& dir, const GranuleShape& shape)
{
    return fixture::build_pair(dir, shape, "source");
}

// Opens read-write through the commit driver and closes again without writing anything.
void open_and_close_through_driver(const std::string& file)
{
    const calattr::PlistHandle fapl = calattr::commit_driver_fapl();
    ASSERT_TRUE(fapl);
    FileHandle f(H5Fopen(file.c_str(), H5F_ACC_RDWR, fapl.get()));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.reset());
    ASSERT_EQ(calattr::take_commit_failure(), "");
}

// ---- Byte-for-byte the default driver's files ----

struct IdentityCase {
    const char* name;
    GranuleShape shape;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class SameBytesAsDefaultDriver : public DriverTest,
                                 public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(SameBytesAsDefaultDriver, WhenAnnotating)
{
    const GranulePair source = make_pair_in(dir, GetParam().shape);
    const GranulePair tool = copy_pair(source, "tool");
    const GranulePair reference = copy_pair(source, "reference");

    ASSERT_EQ(run_tool(tool), 0);
    {
        // The library's default driver with the format bounds the tool sets.
        const calattr::PlistHandle sec2(H5Pcreate(H5P_FILE_ACCESS));
        ASSERT_TRUE(sec2 && calattr::set_format_bounds_before_open(sec2.get()));
        FileHandle f250(H5Fopen(reference.g250.c_str(), H5F_ACC_RDWR, sec2.get()));
        ASSERT_TRUE(f250 && calattr::set_format_bounds_after_open(f250.get()));
        ASSERT_TRUE(calattr::annotate_250m_file(f250.get(), reference.g250.c_str()));
        ASSERT_TRUE(f250.reset());
        FileHandle f1000(H5Fopen(reference.g1000.c_str(), H5F_ACC_RDWR, sec2.get()));
        ASSERT_TRUE(f1000 && calattr::set_format_bounds_after_open(f1000.get()));
        ASSERT_TRUE(calattr::annotate_1000m_file(f1000.get(), reference.g1000.c_str()));
        ASSERT_TRUE(f1000.reset());
    }
    ASSERT_FALSE(same_bytes(tool.g1000, source.g1000));
    // Modification times follow the clock, whichever driver writes them.
    const bool blank_times = GetParam().shape.track_times;
    EXPECT_TRUE(same_bytes(tool.g250, reference.g250, blank_times));
    EXPECT_TRUE(same_bytes(tool.g1000, reference.g1000, blank_times));
    EXPECT_EQ(run(quoted(H5DUMP) + " -a /EV_1KM_RefSB/k2 " + quoted(tool.g1000) + " >/dev/null"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Granules, SameBytesAsDefaultDriver,
    ::testing::Values(IdentityCase{"OldFormat", shape_of(Format::library_default)},
                      IdentityCase{"LatestFormat", shape_of(Format::latest)},
                      IdentityCase{"OldFormatFullHeaders", shape_of(Format::library_default, 40)},
                      IdentityCase{"LatestFormatDenseAttributes", shape_of(Format::latest, 40)},
                      IdentityCase{"OldFormatTrackedTimes", shape_of(Format::library_default, 0, true)}),
    [](const auto& info) { return std::string(info.param.name); });

// Many attributes of many sizes, a third of them deleted and the freed space reused: any
// difference in how space is allocated or freed shows in the bytes.
void edit_many_attributes(hid_t file)
{
    const char* datasets[2] = {"EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB"};
    calattr::DatasetHandle dsets[2] = {calattr::DatasetHandle(H5Dopen2(file, datasets[0], H5P_DEFAULT)),
                                       calattr::DatasetHandle(H5Dopen2(file, datasets[1], H5P_DEFAULT))};
    ASSERT_TRUE(dsets[0] && dsets[1]);
    auto create = [&](const std::string& name, int i, hsize_t n) {
        std::vector<double> values(n, 0.5 * i);
        calattr::DataspaceHandle space(H5Screate_simple(1, &n, nullptr));
        ASSERT_TRUE(space);
        calattr::AttributeHandle attr(H5Acreate2(dsets[i % 2].get(), name.c_str(), H5T_IEEE_F64LE,
                                                 space.get(), H5P_DEFAULT, H5P_DEFAULT));
        ASSERT_TRUE(attr);
        ASSERT_GE(H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, values.data()), 0);
    };
    for (int i = 0; i < 150; ++i) create("a" + std::to_string(i), i, static_cast<hsize_t>(i * 13 % 200 + 1));
    for (int i = 0; i < 150; i += 3)
        ASSERT_GE(H5Adelete(dsets[i % 2].get(), ("a" + std::to_string(i)).c_str()), 0);
    for (int i = 0; i < 60; ++i) create("b" + std::to_string(i), i, static_cast<hsize_t>(i * 29 % 300 + 1));
}

class LargeEditSameBytes : public DriverTest, public ::testing::WithParamInterface<Format> {};

TEST_P(LargeEditSameBytes, AsDefaultDriver)
{
    const GranulePair source = make_pair_in(dir, shape_of(GetParam()));
    const GranulePair driver = copy_pair(source, "driver");
    const GranulePair reference = copy_pair(source, "reference");
    const calattr::PlistHandle fapl = calattr::commit_driver_fapl();
    ASSERT_TRUE(fapl);
    for (const auto& [file, access] : {std::pair<std::string, hid_t>{driver.g1000, fapl.get()},
                                       std::pair<std::string, hid_t>{reference.g1000, H5P_DEFAULT}}) {
        FileHandle f(H5Fopen(file.c_str(), H5F_ACC_RDWR, access));
        ASSERT_TRUE(f);
        edit_many_attributes(f.get());
        ASSERT_TRUE(f.reset());
    }
    EXPECT_EQ(calattr::take_commit_failure(), "");
    ASSERT_GT(fs::file_size(driver.g1000), fs::file_size(source.g1000) + 100000);
    EXPECT_TRUE(same_bytes(driver.g1000, reference.g1000));
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeEditSameBytes,
                         ::testing::Values(Format::library_default, Format::latest),
                         ::testing::PrintToStringParamName());

// ---- Opens that must not touch the granule ----

TEST_F(DriverTest, ReadOnlyAndProbingOpensReadTheGranuleAsItIs)
{
    const GranulePair source = make_pair_in(dir, shape_of(Format::latest));
    const std::string before = path("before.h5");
    fs::copy_file(source.g1000, before);
    // A read-write open closed at once: the library marks a latest-format superblock as open
    // for writing and clears the mark again, which must net out to nothing written.
    open_and_close_through_driver(source.g1000);
    EXPECT_TRUE(same_bytes(source.g1000, before));

    calattr::PlistHandle fapl = calattr::commit_driver_fapl();
    ASSERT_TRUE(fapl);

    std::vector<std::uint16_t> through_driver(15 * 10 * 16), through_default(15 * 10 * 16);
    using Read = std::pair<hid_t, std::vector<std::uint16_t>*>;
    for (auto [access, values] : {Read{fapl.get(), &through_driver}, Read{H5P_DEFAULT, &through_default}}) {
        FileHandle f(H5Fopen(source.g1000.c_str(), H5F_ACC_RDONLY, access));
        ASSERT_TRUE(f);
        calattr::DatasetHandle d(H5Dopen2(f.get(), "EV_1KM_RefSB", H5P_DEFAULT));
        ASSERT_TRUE(d);
        ASSERT_GE(H5Dread(d.get(), H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values->data()), 0);
    }
    EXPECT_EQ(through_driver, through_default);
    EXPECT_TRUE(same_bytes(source.g1000, before));

    // The library forgets registered drivers when it shuts down; a later fapl still works.
    fapl.reset();
    ASSERT_GE(H5close(), 0);
    open_and_close_through_driver(source.g1000);
    EXPECT_TRUE(same_bytes(source.g1000, before));
}

// ---- Interrupted commits ----

TEST_F(DriverTest, InterruptedCommitIsInvisibleUntilTheNextOpenCompletesIt)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair& killed = p.work;
    ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(killed));

    // Readers see the old granule: no coefficients yet, every dataset readable.
    const std::string dump = path("dump.txt");
    ASSERT_EQ(run(quoted(H5DUMP) + " " + quoted(killed.g250) + " >" + quoted(dump)), 0);
    EXPECT_EQ(check::file_bytes(dump).find("k0"), std::string::npos);

    // A read-write open through the driver finishes the commit, though it writes nothing.
    open_and_close_through_driver(killed.g250);
    EXPECT_TRUE(same_bytes(killed.g250, p.clean.g250));
}

TEST_F(DriverTest, RerunAfterAnInterruptedCommitCompletesThePair)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::latest, p));
    // Killed half way through the in-place writes: only the record can finish the job.
    ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(p.work, 5));

    EXPECT_EQ(run_tool(p.work), 0);
    EXPECT_TRUE(same_bytes(p.work.g250, p.clean.g250));
    EXPECT_TRUE(same_bytes(p.work.g1000, p.clean.g1000));
}

struct DamageCase {
    const char* name;
    // Byte to flip, counted back from the end of the file; 0 cuts the last byte off instead.
    std::uintmax_t from_end;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedRecord : public DriverTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedRecord, IsIgnoredAndRemoved)
{
    const GranulePair source = make_pair_in(dir, shape_of(Format::library_default));
    const GranulePair killed = copy_pair(source, "killed");
    ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(killed));
    const auto size = fs::file_size(killed.g250);
    if (GetParam().from_end == 0) {
        fs::resize_file(killed.g250, size - 1);
    } else {
        std::fstream f(killed.g250, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(size - GetParam().from_end);
        f.seekg(at);
        const char c = static_cast<char>(f.get() ^ 0x20);
        f.seekp(at);
        f.put(c);
        ASSERT_TRUE(f.good());
    }
    open_and_close_through_driver(killed.g250);
    EXPECT_TRUE(same_bytes(killed.g250, source.g250));
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecord,
                         ::testing::Values(DamageCase{"RecordBody", 100}, DamageCase{"FooterMagic", 32},
                                           DamageCase{"RecordChecksum", 8},
                                           DamageCase{"FooterChecksum", 2}, DamageCase{"CutShort", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Granules another program has open for writing ----

struct HolderCase {
    const char* name;
    bool flock_only;        // a bare flock rather than the library's own read-write open
    bool pending_record;    // the granule carries an interrupted commit
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HeldOpenGranule : public DriverTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldOpenGranule, IsRefusedAndLeftAlone)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair& held = p.work;
    if (GetParam().pending_record) {
        ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(held));
    }

    int fd = -1;
    FileHandle holder;
    if (GetParam().flock_only) {
        fd = open(held.g250.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    } else {
        holder = FileHandle(H5Fopen(held.g250.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
        ASSERT_TRUE(holder);
    }
    // Taken after the holder's open: the library marks the superblock of a file it opens for
    // writing.
    const std::string before = path("before.h5"), after = path("after.h5");
    fs::copy_file(held.g250, before);
    std::string output;
    const int status = run_tool(held, &output);
    fs::copy_file(held.g250, after);
    if (fd >= 0) close(fd);
    ASSERT_TRUE(holder.reset());

    EXPECT_EQ(status, 2);
    EXPECT_NE(output.find("open for writing by another program"), std::string::npos) << output;
    EXPECT_TRUE(same_bytes(after, before));
    EXPECT_TRUE(same_bytes(held.g1000, p.clean.g1000));
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldOpenGranule,
                         ::testing::Values(HolderCase{"Flock", true, false},
                                           HolderCase{"LibraryOpen", false, false},
                                           HolderCase{"FlockOnPendingRecord", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Where nothing else may be written ----

TEST_F(DriverTest, WorksInAReadOnlyDirectoryAndLeavesNothingBehind)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair &source = p.source, &clean = p.clean;

    // An unprivileged user who may write the granules but not their directory.
    const std::string ro = path("readonly");
    fs::create_directory(ro);
    const GranulePair granules{ro + "/a_250m.h5", ro + "/b_1000m.h5"};
    fs::copy_file(source.g250, granules.g250);
    fs::copy_file(source.g1000, granules.g1000);
    const std::string tool = path("fy-calattr");
    fs::copy_file(FY_CALATTR, tool);
    for (const std::string& p : {granules.g250, granules.g1000}) ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

    const int status = run(quoted(SETPRIV) + " --reuid=65534 --regid=65534 --clear-groups " +
                           quoted(tool) + " " + quoted(granules.g250) + " " + quoted(granules.g1000));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(same_bytes(granules.g250, clean.g250));
    EXPECT_TRUE(same_bytes(granules.g1000, clean.g1000));
    EXPECT_EQ(std::distance(fs::directory_iterator(ro), fs::directory_iterator()), 2);
    ASSERT_EQ(chmod(ro.c_str(), 0755), 0);
}

}  // namespace
