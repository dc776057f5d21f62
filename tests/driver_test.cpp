// The commit driver, through the built fy-calattr and through the library calls it serves:
// files come out exactly as the default driver makes them, an interrupted commit is completed
// by the next run, a damaged, foreign or crafted record is never applied, a granule another
// program or run has open for writing is left alone whatever the library's locking setting,
// and a failure inside the library never leaves a mix. An I/O error at each read, and a
// second fault during an undo, are rows of the table in fault_sweep_test.cpp.

#include "annotation.hpp"
#include "tool_lines.hpp"
#include "commit_words.hpp"
#include "coeff_attrs.hpp"
#include "granule_file.hpp"
#include "commit/atomic_commit.hpp"
#include "commit/record.hpp"
#include "commit_driver.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"
#include "h5_handle.hpp"
#include "mem_file.hpp"
#include "pending_granule.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// What the tool printed, on either stream.
std::string printed(const RunResult& o) { return o.out + o.err; }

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

    // The built tool on a pair.
    RunResult run_tool(const GranulePair& pair, const RunOptions& opts = {}) const
    {
        return run(FY_CALATTR_BIN, {pair.g250, pair.g1000}, temp, opts);
    }

    // The built tool on a pair under strace with `strace_args`; LeakSanitizer cannot run
    // under ptrace.
    RunResult run_traced(const GranulePair& pair, std::vector<std::string> strace_args,
                       std::vector<std::string> env = {}) const
    {
        RunOptions opts;
        opts.env = std::move(env);
        opts.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        strace_args.insert(strace_args.end(), {FY_CALATTR_BIN, pair.g250, pair.g1000});
        return run(STRACE_BIN, strace_args, temp, opts);
    }

    // The built tool on a pair with tests/hold_calls.c preloaded, acting on `rules`.
    RunResult run_held(const GranulePair& pair, const std::vector<std::string>& rules) const
    {
        return run_tool(pair, with_held_calls(rules));
    }

    // Kills the 250 m granule's process at the granule's `pwrite`-th write: the first is its
    // commit record, the next ones the changes it describes (past the old end first, then in
    // place). The tool completes the granule in a new process, whose open applies the record;
    // that process is killed at the same write of the recovery, and the tool reports it: the
    // record is left for the next run.
    void interrupt_first_commit(const GranulePair& pair, int pwrite = 2) const
    {
        const auto size_before = fs::file_size(pair.g250);
        const std::string before = check::file_bytes(pair.g250);
        // The tool ends normally after reporting the killed granule's process.
        const RunResult o = run_traced(pair, {"-f", "-o", "/dev/null", "-P", pair.g250, "-e", "trace=pwrite64", "-e",
                                            "inject=pwrite64:signal=KILL:when=" + std::to_string(pwrite)});
        ASSERT_EQ(o.status, 2) << printed(o);
        const std::string output = printed(o);
        ASSERT_NE(output.find(pair.g250 + ": the tool's process was killed by signal 9 (SIGKILL) while opening "
                                          "the granule; the next run completes the update"),
                  std::string::npos)
            << output;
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
        const RunResult o = run_tool(pairs.clean);
        ASSERT_EQ(o.status, 0) << printed(o);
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
    calattr::GranuleCommit commit;
    const calattr::PlistHandle fapl = commit.fapl();
    ASSERT_TRUE(fapl);
    FileHandle f(H5Fopen(file.c_str(), H5F_ACC_RDWR, fapl.get()));
    ASSERT_TRUE(f);
    ASSERT_EQ(calattr::cause_words(commit.finish(f.reset()).cause), "");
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

    ASSERT_EQ(run_tool(tool).status, 0);
    {
        // The library's default driver with the format bounds the tool sets.
        const calattr::PlistHandle sec2(H5Pcreate(H5P_FILE_ACCESS));
        ASSERT_TRUE(sec2 && calattr::set_format_bounds_before_open(sec2.get()));
        FileHandle f250(H5Fopen(reference.g250.c_str(), H5F_ACC_RDWR, sec2.get()));
        ASSERT_TRUE(f250 && calattr::set_format_bounds_after_open(f250.get()));
        ASSERT_TRUE(calattr::annotate_granule_file(f250.get(), reference.g250.c_str(), calattr::granule_250m, test_lines::standard_error()).result == calattr::GranuleResult::annotated);
        ASSERT_TRUE(f250.reset());
        FileHandle f1000(H5Fopen(reference.g1000.c_str(), H5F_ACC_RDWR, sec2.get()));
        ASSERT_TRUE(f1000 && calattr::set_format_bounds_after_open(f1000.get()));
        ASSERT_TRUE(calattr::annotate_granule_file(f1000.get(), reference.g1000.c_str(), calattr::granule_1000m, test_lines::standard_error()).result == calattr::GranuleResult::annotated);
        ASSERT_TRUE(f1000.reset());
    }
    ASSERT_FALSE(same_bytes(tool.g1000, source.g1000));
    // Modification times follow the clock, whichever driver writes them.
    const bool blank_times = GetParam().shape.track_times;
    EXPECT_TRUE(same_bytes(tool.g250, reference.g250, blank_times));
    EXPECT_TRUE(same_bytes(tool.g1000, reference.g1000, blank_times));
    EXPECT_EQ(run(H5DUMP_BIN, {"-a", "/EV_1KM_RefSB/k2", tool.g1000}, temp).status, 0);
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
    calattr::GranuleCommit commit;
    const calattr::PlistHandle fapl = commit.fapl();
    ASSERT_TRUE(fapl);
    for (const auto& [file, access] : {std::pair<std::string, hid_t>{driver.g1000, fapl.get()},
                                       std::pair<std::string, hid_t>{reference.g1000, H5P_DEFAULT}}) {
        FileHandle f(H5Fopen(file.c_str(), H5F_ACC_RDWR, access));
        ASSERT_TRUE(f);
        edit_many_attributes(f.get());
        ASSERT_TRUE(f.reset());
    }
    EXPECT_EQ(calattr::cause_words(commit.finish(true).cause), "");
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

    calattr::GranuleCommit reader;
    calattr::PlistHandle fapl = reader.fapl();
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
    const RunResult dump = run(H5DUMP_BIN, {killed.g250}, temp);
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out.find("k0"), std::string::npos);

    // A read-write open through the driver finishes the commit, though it writes nothing.
    open_and_close_through_driver(killed.g250);
    EXPECT_TRUE(same_bytes(killed.g250, p.clean.g250));
}

TEST_F(DriverTest, RerunAfterAnInterruptedCommitCompletesThePair)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::latest, p));
    // Killed after the record and some of the changes: whichever they were, only the record
    // can finish the job.
    ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(p.work, 5));

    EXPECT_EQ(run_tool(p.work).status, 0);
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

// ---- Granules another program has open ----

enum class Holder {
    library_write,  // the library's own read-write open, with its file locking
    library_read,   // the library's read-only open
    flock,          // a bare flock
};

struct HolderCase {
    const char* name;
    Holder holder;
    bool pending_record;  // the granule carries an interrupted commit
    bool locking_off;     // the tool runs with HDF5_USE_FILE_LOCKING=FALSE
    const char* told;     // the tool's line about the granule, after its name
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HeldOpenGranule : public DriverTest, public ::testing::WithParamInterface<HolderCase> {};

// The tool says which kind of holder it is, as the file lock shows it, and leaves the granule
// alone whatever the library's locking setting.
TEST_P(HeldOpenGranule, IsRefusedAndLeftAlone)
{
    const HolderCase& c = GetParam();
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair& held = p.work;
    if (c.pending_record) {
        ASSERT_NO_FATAL_FAILURE(interrupt_first_commit(held));
    }
    const std::string before = check::file_bytes(held.g250);

    std::string while_held, after_run;
    RunResult o;
    std::chrono::steady_clock::duration took{};
    {
        // In a process of its own, as another program would hold it.
        std::optional<check::HeldOpen> holder;
        int fd = -1;
        if (c.holder == Holder::flock) {
            fd = open(held.g250.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        } else {
            holder.emplace(held.g250, c.holder == Holder::library_write ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
            ASSERT_TRUE(holder->opened());
        }
        RunOptions opts;
        if (c.locking_off) opts.env = {"HDF5_USE_FILE_LOCKING=FALSE"};
        while_held = check::file_bytes(held.g250);
        const auto start = std::chrono::steady_clock::now();
        o = run_tool(held, opts);
        took = std::chrono::steady_clock::now() - start;
        after_run = check::file_bytes(held.g250);
        if (fd >= 0) close(fd);
    }

    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("[ERROR] " + held.g250 + ": " + c.told + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(while_held == after_run) << "the run wrote to a granule open elsewhere";
    EXPECT_TRUE(before == check::file_bytes(held.g250)) << "the granule changed";
    EXPECT_TRUE(same_bytes(held.g1000, p.clean.g1000));
    // It waited for the holder to let go, as long as the line says; a minute would be a hang.
    EXPECT_GE(took, calattr::lock_wait);
    EXPECT_LT(took, std::chrono::minutes(1));
}

#define HELD_FOR_WRITING "cannot open the granule for writing: it is open for writing by another program or run (waited 5 s)"

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldOpenGranule,
    ::testing::Values(
        HolderCase{"Flock", Holder::flock, false, false, HELD_FOR_WRITING "; granule left unchanged"},
        HolderCase{"LibraryWrite", Holder::library_write, false, false, HELD_FOR_WRITING "; granule left unchanged"},
        HolderCase{"LibraryRead", Holder::library_read, false, false,
                   "cannot open the granule for writing: it is open for reading by another program (waited 5 s); granule "
                   "left unchanged"},
        HolderCase{"FlockOnPendingRecord", Holder::flock, true, false, HELD_FOR_WRITING "; granule left unchanged"},
        HolderCase{"LibraryWriteLockingOff", Holder::library_write, false, true, HELD_FOR_WRITING "; granule left unchanged"},
        HolderCase{"FlockOnPendingRecordLockingOff", Holder::flock, true, true, HELD_FOR_WRITING "; granule left unchanged"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A holder that lets go while the tool waits ----

struct LetGoCase {
    const char* name;
    const char* mode;  // the option of the run, or ""
    int lock;          // the holder's: LOCK_EX as a writer holds it, LOCK_SH as a reader
    bool locking_off;  // the tool runs with HDF5_USE_FILE_LOCKING=FALSE
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class LockLetGo : public DriverTest, public ::testing::WithParamInterface<LetGoCase> {};

// A run killed while its commit flushes leaves its process finishing that flush with the lock
// held: an immediate rerun waits it out, and so does a check. The holder lets go only once the
// tool has found the lock held twice and is looking a third time; a tool that went ahead at
// the first refusal would have been refused by then.
TEST_P(LockLetGo, TheRunWaitsForItAndGoesOn)
{
    const LetGoCase& c = GetParam();
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair& pair = p.work;
    const bool checking = std::string(c.mode) == "--check";
    if (checking) {
        ASSERT_EQ(run_tool(pair).status, 0);  // a check of a complete pair says nothing
    }
    const std::string waiting = path("waiting");
    RunOptions opts;
    opts.env = {"LD_PRELOAD=" HOLD_CALLS_LIB, "CALATTR_HOLD=mark,flock,3," + pair.g250 + "," + waiting,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (c.locking_off) opts.env.push_back("HDF5_USE_FILE_LOCKING=FALSE");
    std::vector<std::string> args = {pair.g250, pair.g1000};
    if (*c.mode != '\0') args.insert(args.begin(), c.mode);

    const int holder = open(pair.g250.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, c.lock | LOCK_NB), 0);
    const TempDir run_dir;
    const pid_t tool = start(FY_CALATTR_BIN, args, run_dir, opts);
    const bool waited = eventually([&] { return fs::exists(waiting); });
    close(holder);
    const RunResult o = finish(tool, run_dir);

    EXPECT_TRUE(waited) << "the tool never looked at the lock a third time";
    EXPECT_EQ(o.status, 0) << printed(o);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(same_bytes(pair.g250, p.clean.g250));
    EXPECT_TRUE(same_bytes(pair.g1000, p.clean.g1000));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LockLetGo,
    ::testing::Values(LetGoCase{"WriterThenRun", "", LOCK_EX, false},
                      LetGoCase{"WriterThenReplace", "--replace", LOCK_EX, false},
                      LetGoCase{"WriterThenCheck", "--check", LOCK_EX, false},
                      LetGoCase{"ReaderThenRun", "", LOCK_SH, false},
                      LetGoCase{"WriterThenRunLockingOff", "", LOCK_EX, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs started on one pair at once ----

struct AtOnceCase {
    const char* name;
    Format format;
    int existing_attrs;              // 40 with the newest formats: dense attribute storage
    bool annotated;                  // a clean run annotated the pair before: nothing is left to write
    std::vector<const char*> modes;  // each run's option, or ""
    int writers;                     // the runs that write each granule
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class RunsAtOnce : public DriverTest, public ::testing::WithParamInterface<AtOnceCase> {};

// Runs of the tool started on one pair at once, as a batch system that resubmits a job may
// start them, each in turn wait for the lock the others hold: none is refused, whichever gets
// a granule first writes it, and the others find it complete and leave it alone. The runs are
// held (tests/hold_calls.c) at their first lock call on the 250 m granule until all of them
// are there, then let go together; each marks a file of its own at its first write to a
// granule, which counts the runs that wrote it.
TEST_P(RunsAtOnce, WaitForEachOtherAndWriteEachGranuleOnce)
{
    const AtOnceCase& c = GetParam();
    const GranulePair source = make_pair_in(dir, shape_of(c.format, c.existing_attrs));
    const GranulePair clean = copy_pair(source, "clean");
    ASSERT_EQ(run_tool(clean).status, 0);
    const std::string clean_250m = check::file_bytes(clean.g250), clean_1000m = check::file_bytes(clean.g1000);
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string in = path("round" + std::to_string(round));
        fs::create_directory(in);
        const GranulePair pair{in + "/pair_250m.h5", in + "/pair_1000m.h5"};
        fs::copy_file(c.annotated ? clean.g250 : source.g250, pair.g250);
        fs::copy_file(c.annotated ? clean.g1000 : source.g1000, pair.g1000);
        const std::string go = in + "/go";
        const auto marker = [&](const char* what, size_t run) { return in + "/" + what + std::to_string(run); };
        std::vector<std::unique_ptr<TempDir>> run_dirs;
        std::vector<pid_t> runs;
        for (size_t i = 0; i < c.modes.size(); ++i) {
            RunOptions opts;
            opts.env = {"LD_PRELOAD=" HOLD_CALLS_LIB,
                        "CALATTR_HOLD=mark,flock,1," + pair.g250 + "," + marker("ready", i) + ";wait,flock,1," +
                            pair.g250 + "," + go + ";mark,write,1," + pair.g250 + "," + marker("wrote_250m_", i) +
                            ";mark,write,1," + pair.g1000 + "," + marker("wrote_1000m_", i),
                        "ASAN_OPTIONS=verify_asan_link_order=0"};
            std::vector<std::string> args = {pair.g250, pair.g1000};
            if (*c.modes[i] != '\0') args.insert(args.begin(), c.modes[i]);
            run_dirs.push_back(std::make_unique<TempDir>());
            runs.push_back(start(FY_CALATTR_BIN, args, *run_dirs.back(), opts));
        }
        const bool all_ready = eventually([&] {
            for (size_t i = 0; i < runs.size(); ++i)
                if (!fs::exists(marker("ready", i))) return false;
            return true;
        });
        std::ofstream(go).close();
        int wrote_250m = 0, wrote_1000m = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::string("run ") + std::to_string(i) + " " + c.modes[i]);
            const RunResult o = finish(runs[i], *run_dirs[i]);
            EXPECT_EQ(o.status, 0) << printed(o);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, "");
            wrote_250m += fs::exists(marker("wrote_250m_", i));
            wrote_1000m += fs::exists(marker("wrote_1000m_", i));
        }
        EXPECT_EQ(wrote_250m, c.writers);
        EXPECT_EQ(wrote_1000m, c.writers);
        EXPECT_TRUE(check::file_bytes(pair.g250) == clean_250m);
        EXPECT_TRUE(check::file_bytes(pair.g1000) == clean_1000m);
        ASSERT_TRUE(all_ready) << "not every run asked for the lock";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, RunsAtOnce,
    ::testing::Values(
        AtOnceCase{"Runs", Format::library_default, 0, false, {"", "", "", "", "", "", "", ""}, 1},
        AtOnceCase{"RunsNewestDense", Format::latest, 40, false, {"", "", "", "", "", "", "", ""}, 1},
        AtOnceCase{"RunsAndReplaces", Format::library_default, 0, false,
                   {"", "--replace", "", "--replace", "", "--replace", "", "--replace"}, 1},
        AtOnceCase{"RunsAndChecksOfAnAnnotatedPair", Format::library_default, 0, true,
                   {"", "--check", "", "--check", "", "--check", "", "--check"}, 0},
        AtOnceCase{"ChecksAndTwoRunsOfAnAnnotatedPairNewestDense", Format::latest, 40, true,
                   {"--check", "--check", "", "--check", "--check", "", "--check", "--check"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the driver refuses before reading or writing anything ----

TEST_F(DriverTest, RefusesCreatingTruncatingSwmrAndFilesThatAreNotRegular)
{
    const GranulePair source = make_pair_in(dir, shape_of(Format::latest));
    const std::string before = check::file_bytes(source.g250);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Attempt {
        const char* what;
        std::string file;
        unsigned flags;
        bool create;
    } attempts[] = {
        {"truncating create", source.g250, H5F_ACC_TRUNC, true},
        {"exclusive create", path("new.h5"), H5F_ACC_EXCL, true},
        {"SWMR write", source.g250, H5F_ACC_RDWR | H5F_ACC_SWMR_WRITE, false},
        {"a FIFO (never blocks)", fifo, H5F_ACC_RDWR, false},
        {"a directory", dir, H5F_ACC_RDWR, false},
    };
    for (const Attempt& a : attempts) {
        calattr::GranuleCommit commit;
        const calattr::PlistHandle fapl = commit.fapl();
        ASSERT_TRUE(fapl);
        H5E_BEGIN_TRY
        {
            FileHandle f(a.create ? H5Fcreate(a.file.c_str(), a.flags, H5P_DEFAULT, fapl.get())
                                  : H5Fopen(a.file.c_str(), a.flags, fapl.get()));
            EXPECT_FALSE(f) << a.what;
        }
        H5E_END_TRY;
        EXPECT_EQ(commit.finish(false).outcome, calattr::commit::Outcome::as_before) << a.what;
    }
    EXPECT_EQ(check::file_bytes(source.g250), before);
    EXPECT_FALSE(fs::exists(path("new.h5")));
}

// ---- Failures inside the library: nothing of the file is committed ----

TEST_F(DriverTest, AFailedCloseIsNeverFollowedByACommit)
{
    const GranulePair source = make_pair_in(dir, shape_of(Format::library_default));
    const GranulePair work = copy_pair(source, "work");
    calattr::GranuleCommit commit(calattr::system_calls(), calattr::lock_wait);
    FileHandle file = calattr::open_granule(work.g250.c_str(), commit, calattr::unheard(), test_lines::standard_error());
    ASSERT_TRUE(file);
    ASSERT_TRUE(calattr::annotate_granule_file(file.get(), work.g250.c_str(), calattr::granule_250m, test_lines::standard_error()).result == calattr::GranuleResult::annotated);
    {
        // A dataset left open: with H5F_CLOSE_SEMI the close fails and the file stays open.
        calattr::DatasetHandle left_open(H5Dopen2(file.get(), "EV_250_RefSB_b1", H5P_DEFAULT));
        ASSERT_TRUE(left_open);
        H5E_BEGIN_TRY { EXPECT_FALSE(calattr::close_granule(file, commit, work.g250.c_str(), calattr::unheard(), test_lines::standard_error(), true)); }
        H5E_END_TRY;
    }
    // The library still holds the file, with the changes; closing it now, or at exit, must
    // not reach the granule.
    hid_t still_open[4];
    const ssize_t n = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, 4, still_open);
    ASSERT_EQ(n, 1);
    EXPECT_GE(H5Fclose(still_open[0]), 0);
    EXPECT_TRUE(same_bytes(work.g250, source.g250));
}

// ---- Overlapping runs with the library's locking off ----

TEST_F(DriverTest, OverlappingRunsWithLockingOffNeverLoseAGranule)
{
    Pairs p;
    ASSERT_NO_FATAL_FAILURE(prepare(Format::library_default, p));
    const GranulePair& pair = p.work;
    // The slow run is stopped right after the first write of its first commit, holding the
    // 250 m granule with its update record written; its tracer's log, a FIFO, says when. The
    // fast run goes meanwhile, as a resubmitted job would, and only then the slow one goes on.
    const std::string fifo = path("slow.trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const TempDir slow_dir;
    RunOptions slow_opts;
    slow_opts.env = {"HDF5_USE_FILE_LOCKING=FALSE", "ASAN_OPTIONS=detect_leaks=0"};
    const pid_t slow = start(STRACE_BIN, {"-f", "-o", fifo, "-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=STOP:when=1",
                                      FY_CALATTR_BIN, pair.g250, pair.g1000},
                             slow_dir, slow_opts);
    std::ifstream trace(fifo);  // open once the tracer has opened its end
    std::string line, seen;
    // The process the tracer reports stopped; 0 at the end of the log.
    const auto next_stop = [&] {
        while (std::getline(trace, line)) {
            seen += line + "\n";
            if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return static_cast<pid_t>(std::stol(line));
        }
        return pid_t(0);
    };
    const pid_t stopped = next_stop();
    if (stopped == 0) kill(slow, SIGKILL);
    ASSERT_NE(stopped, 0) << seen << finish(slow, slow_dir).err;

    RunOptions fast_opts;
    fast_opts.env = {"HDF5_USE_FILE_LOCKING=FALSE"};
    const RunResult fast = run(FY_CALATTR_BIN, {pair.g250, pair.g1000}, temp, fast_opts);
    // The slow run goes on, past any later stop, to its end.
    for (pid_t held = stopped; held != 0; held = next_stop()) ASSERT_EQ(kill(held, SIGCONT), 0);
    const RunResult slow_run = finish(slow, slow_dir);

    EXPECT_EQ(slow_run.status, 0) << slow_run.err << seen;
    EXPECT_EQ(fast.status, 2) << fast.err;
    EXPECT_NE(fast.err.find("open for writing by another program or run (waited 5 s); granule left unchanged"),
              std::string::npos)
        << fast.err;
    EXPECT_TRUE(same_bytes(pair.g250, p.clean.g250));
    EXPECT_TRUE(same_bytes(pair.g1000, p.clean.g1000));
    EXPECT_EQ(run_tool(pair).status, 0);
    EXPECT_TRUE(same_bytes(pair.g250, p.clean.g250));
}

// ---- Trailers that are not this granule's update ----

struct TrailerCase {
    const char* name;
    // Adds bytes to the end of a pristine granule; returns what the tool must say about them.
    std::string (*craft)(const std::string& granule);
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

void append(const std::string& file, const calattr::commit::Bytes& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put_le(calattr::commit::Bytes& b, size_t at, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A record with valid checksums that cuts the granule to nothing: 64 bytes.
std::string empties_the_granule(const std::string& granule)
{
    calattr::commit::Update u;
    u.old_size = fs::file_size(granule);
    u.new_eof = 0;
    append(granule, calattr::commit::encode_record(u, u.old_size));
    return "ignored an update record that does not belong to the granule as it is";
}

// The same bytes, but inside the space the granule uses (its end of allocation moved past
// them), as if the last dataset happened to end in them: they are data.
std::string footer_shaped_data(const std::string& granule)
{
    const std::uint64_t size = fs::file_size(granule);
    calattr::commit::Update u;
    u.old_size = size;
    const calattr::commit::Bytes trailer = calattr::commit::encode_record(u, size);
    append(granule, trailer);
    std::fstream f(granule, std::ios::in | std::ios::out | std::ios::binary);
    calattr::commit::Bytes eoa(8);
    put_le(eoa, 0, size + trailer.size(), 8);
    f.seekp(40);  // a version 0 superblock with 8-byte addresses: base, free space, end
    f.write(reinterpret_cast<const char*>(eoa.data()), 8);
    return "";
}

// A footer claiming a record of 1 GiB, in a sparse file.
std::string claims_a_huge_record(const std::string& granule)
{
    const std::uint64_t size = fs::file_size(granule);
    const std::uint64_t end = std::uint64_t(1) << 30;
    fs::resize_file(granule, end - 32);
    calattr::commit::Bytes footer(32);
    const char magic[] = "FYCALEND";
    std::memcpy(footer.data(), magic, 8);
    put_le(footer, 8, size, 8);
    put_le(footer, 16, end - 32 - size, 8);
    put_le(footer, 28, calattr::commit::crc_of(footer.data(), 28), 4);
    append(granule, footer);
    return "";
}

class ForeignTrailer : public DriverTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(ForeignTrailer, IsNeverAppliedAndTheGranuleEndsAsTheDefaultDriverLeavesIt)
{
    const GranulePair source = make_pair_in(dir, shape_of(Format::library_default));
    const GranulePair tool = copy_pair(source, "tool");
    const std::string said = GetParam().craft(tool.g250);
    const std::string reference = path("reference.h5");
    fs::copy_file(source.g250, reference);  // crafted alike: a copy would fill a sparse file
    GetParam().craft(reference);
    {
        // The library's default driver with the format bounds the tool sets.
        const calattr::PlistHandle sec2(H5Pcreate(H5P_FILE_ACCESS));
        ASSERT_TRUE(sec2 && calattr::set_format_bounds_before_open(sec2.get()));
        FileHandle f(H5Fopen(reference.c_str(), H5F_ACC_RDWR, sec2.get()));
        ASSERT_TRUE(f && calattr::set_format_bounds_after_open(f.get()));
        ASSERT_TRUE(calattr::annotate_granule_file(f.get(), reference.c_str(), calattr::granule_250m, test_lines::standard_error()).result == calattr::GranuleResult::annotated);
        ASSERT_TRUE(f.reset());
    }
    RunResult o = run_tool(tool);
    const std::string output = printed(o);
    EXPECT_EQ(o.status, 0) << output;
    EXPECT_TRUE(same_bytes(tool.g250, reference));
    if (said.empty()) {
        EXPECT_EQ(output, "");
    } else {
        EXPECT_EQ(output, "[WARNING] " + tool.g250 + ": " + said + ": it would cut off part of the updated granule\n");
    }
    // Memory stays that of any run, whatever the footer claims.
    EXPECT_GT(o.peak_rss_kib, 0);
    EXPECT_LT(o.peak_rss_kib, 200 * 1024) << "kilobytes";
    // Reported once: the run took the trailer away, as the library truncates to its end of allocation.
    o = run_tool(tool);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(printed(o), "");
}

INSTANTIATE_TEST_SUITE_P(Trailers, ForeignTrailer,
                         ::testing::Values(TrailerCase{"EmptiesTheGranule", empties_the_granule},
                                           TrailerCase{"FooterShapedData", footer_shaped_data},
                                           TrailerCase{"HugeClaim", claims_a_huge_record}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A record of another granule ----

GranuleShape with_userblock(GranuleShape shape)
{
    shape.userblock = 1024;
    return shape;
}

// "VIR_Cal_Coeff" written after the reflective datasets with 8 KiB of raw data a band: the
// coefficients lie past the first 16 KiB, amid the raw data, and not at the end.
GranuleShape with_source_after_data(GranuleShape shape)
{
    shape.source_after_data = true;
    shape.rows = shape.cols = 64;
    return shape;
}

// Where the 1000 m granule `path` keeps the bytes of its "VIR_Cal_Coeff".
std::size_t coefficients_at(const std::string& path)
{
    const std::vector<unsigned char> stored = check::attr_bytes(path, "/", "VIR_Cal_Coeff");
    const std::string bytes = check::file_bytes(path);
    const size_t at = bytes.find(std::string(stored.begin(), stored.end()));
    EXPECT_NE(at, std::string::npos);
    return at;
}

// Two pairs of one layout, A and C, C with its coefficients doubled and annotated. A run on A
// is killed at the 1000 m granule's first fdatasync (its second flush), in every process, so that its record
// stays; the record is then written onto the end of C's 1000 m granule, as a restore with dd
// conv=notrunc or a botched copy would. The next run on C reports it once and leaves C's own
// coefficients.
TEST_F(DriverTest, ARecordOfAnotherGranuleOfTheSameLayoutIsReportedAndNeverApplied)
{
    const std::string binding_differs = "it was written for another granule: the bytes it leaves unchanged differ";
    struct Layout {
        const char* name;
        GranuleShape shape;
        // Whether every other check passes, the binding alone telling the granules apart: in a
        // dense attribute storage the coefficients' heap blocks are changed in place, and C's
        // own values there are neither what A's record replaces nor what it writes.
        bool only_the_binding_tells;
    };
    for (const Layout& layout : {Layout{"Oldest", shape_of(Format::library_default), true},
                                 Layout{"Newest", shape_of(Format::latest), true},
                                 Layout{"NewestDense", shape_of(Format::latest, 40), false},
                                 Layout{"OldestUserBlock", with_userblock(shape_of(Format::library_default)), true},
                                 Layout{"OldestSourceAfterData", with_source_after_data(shape_of(Format::library_default)), true},
                                 Layout{"NewestSourceAfterData", with_source_after_data(shape_of(Format::latest)), true}}) {
        SCOPED_TRACE(layout.name);
        const std::string in = path(layout.name);
        fs::create_directory(in);
        GranuleShape doubled = layout.shape;
        for (int i = 0; i < 57; ++i) {
            const double v = 2 * fixture::sample_real(i);
            unsigned char b[sizeof v];
            std::memcpy(b, &v, sizeof v);
            doubled.source.raw.insert(doubled.source.raw.end(), b, b + sizeof v);
        }
        const GranulePair a = fixture::build_pair(in, layout.shape, "a");
        const GranulePair c = fixture::build_pair(in, doubled, "c");
        ASSERT_EQ(run_tool(c).status, 0);
        const RunResult killed = run_held(a, {"kill,flush,2," + a.g1000 + "," + in + "/killed"});
        ASSERT_EQ(killed.status, 2) << printed(killed);

        const std::string left = check::file_bytes(a.g1000);
        ASSERT_GT(left.size(), 32u);
        std::uint64_t at = 0;
        for (int i = 0; i < 8; ++i)
            at |= std::uint64_t(static_cast<unsigned char>(left[left.size() - 32 + 8 + i])) << (8 * i);
        ASSERT_EQ(left.compare(at, 8, "FYCALREC"), 0) << "no record left";
        // One layout, one size: A's record lies where it would lie in C.
        ASSERT_EQ(at, fs::file_size(c.g1000));
        append(c.g1000, calattr::commit::Bytes(left.begin() + static_cast<std::ptrdiff_t>(at), left.end()));

        const RunResult o = run_tool(c);
        EXPECT_EQ(o.status, 0) << printed(o);
        const std::string said = printed(o);
        const std::string line = "[WARNING] " + c.g1000 +
                                 ": ignored an update record that does not belong to the granule as it is: ";
        EXPECT_EQ(said.compare(0, line.size(), line), 0) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        if (layout.only_the_binding_tells) {
            EXPECT_EQ(said, line + binding_differs + "\n");
        }
        check::expect_1000m_annotated(c.g1000);  // against C's own "VIR_Cal_Coeff"
        check::expect_250m_annotated(c.g250);
        // A run with nothing to write leaves the granule as it is, the record too: each such
        // run says it once more, and changes nothing.
        const std::string kept = check::file_bytes(c.g1000);
        const RunResult again = run_tool(c);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(printed(again), said);
        EXPECT_TRUE(check::file_bytes(c.g1000) == kept);
        EXPECT_NE(check::attr_bytes(c.g1000, "/", "VIR_Cal_Coeff"), check::attr_bytes(a.g250, "/", "VIR_Cal_Coeff"));
    }
}

// A run killed once its record of the 1000 m granule was durable, before anything else was
// written; then the granule's coefficients rewritten in place, as a tool that edits bytes
// would. The record was computed from the coefficients as they were: the next run reports it
// and annotates the granule with the coefficients it holds now.
TEST_F(DriverTest, AStaleRecordIsReportedAndTheGranuleGetsTheCoefficientsItHolds)
{
    struct Layout {
        const char* name;
        GranuleShape shape;
    };
    for (const Layout& layout : {Layout{"Oldest", shape_of(Format::library_default)},
                                 Layout{"OldestSourceAfterData", with_source_after_data(shape_of(Format::library_default))},
                                 Layout{"NewestSourceAfterData", with_source_after_data(shape_of(Format::latest))},
                                 Layout{"NewestDense", shape_of(Format::latest, 40)}}) {
        SCOPED_TRACE(layout.name);
        const std::string in = path(layout.name);
        fs::create_directory(in);
        const GranulePair a = fixture::build_pair(in, layout.shape, "a");
        const std::size_t at = coefficients_at(a.g1000);
        if (layout.shape.source_after_data) {
            EXPECT_GT(at, 16u * 1024) << "the coefficients lie in the first 16 KiB";
        }
        const std::uint64_t size = fs::file_size(a.g1000);
        const calattr::commit::Bytes state = pending_granule::recorded(a.g1000, calattr::granule_1000m);
        ASSERT_GT(state.size(), size);
        // Rewritten by another program through the library, which cuts off what lies past the
        // end of allocation as it closes the granule: the record, put back afterwards.
        memfile::store(a.g1000, state);
        {
            FileHandle f(H5Fopen(a.g1000.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
            ASSERT_TRUE(f);
            const hid_t attr = H5Aopen(f.get(), "VIR_Cal_Coeff", H5P_DEFAULT);
            ASSERT_GE(attr, 0);
            std::vector<double> doubled(57);
            for (int i = 0; i < 57; ++i) doubled[i] = 2 * fixture::sample_real(i);
            EXPECT_GE(H5Awrite(attr, H5T_NATIVE_DOUBLE, doubled.data()), 0);
            H5Aclose(attr);
            ASSERT_TRUE(f.reset());
        }
        ASSERT_EQ(fs::file_size(a.g1000), size) << "rewritten elsewhere than in place";
        EXPECT_EQ(coefficients_at(a.g1000), at);
        append(a.g1000, calattr::commit::Bytes(state.begin() + static_cast<std::ptrdiff_t>(size), state.end()));
        const std::vector<unsigned char> rewritten = check::attr_bytes(a.g1000, "/", "VIR_Cal_Coeff");

        const RunResult o = run_tool(a);
        EXPECT_EQ(o.status, 0) << printed(o);
        EXPECT_EQ(printed(o), "[WARNING] " + a.g1000 +
                                  ": ignored an update record that does not belong to the granule as it is: it was "
                                  "written for another granule: the bytes it leaves unchanged differ\n");
        EXPECT_EQ(check::attr_bytes(a.g1000, "/", "VIR_Cal_Coeff"), rewritten);
        check::expect_1000m_annotated(a.g1000);  // with the coefficients it holds now
        check::expect_250m_annotated(a.g250);
        const RunResult dump = run(H5DUMP_BIN, {"-A", a.g1000}, temp);
        EXPECT_EQ(dump.status, 0) << dump.err;
    }
}

// ---- Where nothing else may be written ----

TEST_F(DriverTest, WorksInAReadOnlyDirectoryAndLeavesNothingBehind)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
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
    fs::copy_file(FY_CALATTR_BIN, tool);
    for (const std::string& p : {granules.g250, granules.g1000}) ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

    const RunResult o = run(SETPRIV_BIN, {"--reuid=65534", "--regid=65534", "--clear-groups", tool, granules.g250,
                                    granules.g1000},
                          temp);
    EXPECT_EQ(o.status, 0) << printed(o);
    EXPECT_TRUE(same_bytes(granules.g250, clean.g250));
    EXPECT_TRUE(same_bytes(granules.g1000, clean.g1000));
    EXPECT_EQ(std::distance(fs::directory_iterator(ro), fs::directory_iterator()), 2);
    ASSERT_EQ(chmod(ro.c_str(), 0755), 0);
}

}  // namespace
