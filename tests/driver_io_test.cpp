// The commit driver and the opening of a granule with their system calls failed one at a time
// through the table they go through: real granules written by the library, the tool's own
// opening, annotation and closing, and what each failure leaves behind (the report line, the
// granule's bytes, its lock and the process's descriptors).

#include "annotation.hpp"
#include "tool_lines.hpp"
#include "commit_words.hpp"
#include "commit/file_io.hpp"
#include "commit/superblock.hpp"
#include "commit_driver.hpp"
#include "commit_in_memory.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "granule_file.hpp"
#include "h5_handle.hpp"
#include "mem_file.hpp"
#include "report.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using calattr::commit::SystemCalls;

// The real system calls, but for the ones told to fail: the nth call of that name (0: every
// one) fails with the errno value given; for a lock, only where it asks for `lock` (flock's
// operation, or the type of an OFD lock), when given. A failed close still closes, as
// Linux's does.
class FaultySystem final : public SystemCalls {
public:
    struct Fault {
        std::string call;
        int nth;
        int err;
        int lock = any_lock;
    };
    static constexpr int any_lock = -1;
    std::vector<Fault> faults;
    std::map<std::string, int> counts;
    std::vector<std::pair<off_t, std::size_t>> preads;  // every read asked for, in order

    int open(const char* path, int flags) override { return fails("open") ? -1 : SystemCalls::open(path, flags); }
    int stat(const char* path, struct stat* st) override { return fails("stat") ? -1 : SystemCalls::stat(path, st); }
    int fstat(int fd, struct stat* st) override { return fails("fstat") ? -1 : SystemCalls::fstat(fd, st); }
    int flock(int fd, int operation) override
    {
        return fails("flock", operation) ? -1 : SystemCalls::flock(fd, operation);
    }
    int ofd_setlk(int fd, struct ::flock* lock) override
    {
        return fails("ofd_setlk", lock->l_type) ? -1 : SystemCalls::ofd_setlk(fd, lock);
    }
    int close(int fd) override
    {
        const bool fail = fails("close");
        const int err = errno;
        const int r = SystemCalls::close(fd);
        if (!fail) return r;
        errno = err;
        return -1;
    }
    ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) override
    {
        preads.emplace_back(offset, size);
        return fails("pread") ? -1 : SystemCalls::pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) override
    {
        return fails("pwrite") ? -1 : SystemCalls::pwrite(fd, buf, size, offset);
    }
    int fsync(int fd) override { return fails("fsync") ? -1 : SystemCalls::fsync(fd); }
    int fdatasync(int fd) override { return fails("fdatasync") ? -1 : SystemCalls::fdatasync(fd); }
    int ftruncate(int fd, off_t size) override { return fails("ftruncate") ? -1 : SystemCalls::ftruncate(fd, size); }

private:
    bool fails(const std::string& call, int lock = any_lock)
    {
        const int n = ++counts[call];
        for (const Fault& f : faults)
            if (f.call == call && (f.nth == 0 || f.nth == n) && (f.lock == any_lock || f.lock == lock)) {
                errno = f.err;
                return true;
            }
        return false;
    }
};

// Descriptors this process has open.
int open_descriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

// Whether a writer could lock the granule now: no descriptor of the tool still holds it.
bool lock_is_free(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class DriverIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = fixture::build_pair(temp.path.string(), fixture::Granule(), "source").g250;
        pristine = check::file_bytes(source);
        // What the tool makes of the granule with every call succeeding.
        const std::string clean_path = copy("clean.h5");
        ASSERT_TRUE(annotate(clean_path, calattr::commit::system_calls()));
        clean = check::file_bytes(clean_path);
        ASSERT_NE(clean, pristine);
    }

    void TearDown() override { EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0); }

    std::string copy(const std::string& name)
    {
        const std::string to = temp / name;
        fs::remove(to);
        fs::copy_file(source, to);
        return to;
    }

    // Opens, annotates and closes the 250 m granule at `path` as a run does, every system call
    // of the opening and the commit going through `calls`; the tool's lines go to `lines`.
    bool annotate(const std::string& path, SystemCalls& calls, std::string* lines = nullptr)
    {
        std::FILE* out = std::tmpfile();
        calattr::Output output;
    const calattr::Reporter to_out(output, out);
        bool done = false;
        {
            calattr::GranuleCommit commit(calls, lock_bound);
            calattr::FileHandle file = calattr::open_granule(path.c_str(), commit, calattr::unheard(), to_out);
            if (file) {
                const bool annotated = calattr::annotate_granule_file(file.get(), path.c_str(), calattr::granule_250m, to_out).result == calattr::GranuleResult::annotated;
                done = calattr::close_granule(file, commit, path.c_str(), calattr::unheard(), to_out, true) && annotated;
            }
        }
                std::string text;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        std::fclose(out);
        if (lines != nullptr) *lines = text;
        return done;
    }

    // Opens the granule at `path` read-only and closes it again, as a check does, every
    // system call of the opening going through `calls`; the tool's lines go to `lines`.
    bool read(const std::string& path, SystemCalls& calls, std::string& lines)
    {
        std::FILE* out = std::tmpfile();
        calattr::Output output;
    const calattr::Reporter to_out(output, out);
        bool done = false;
        {
            calattr::GranuleCommit commit(calls, lock_bound);
            calattr::FileHandle file =
                calattr::open_granule_to_read(path.c_str(), commit, calattr::unheard(), to_out);
            if (file) done = calattr::close_granule(file, commit, path.c_str(), calattr::unheard(), to_out, false);
        }
                std::rewind(out);
        lines.clear();
        for (int c; (c = std::fgetc(out)) != EOF;) lines += static_cast<char>(c);
        std::fclose(out);
        return done;
    }

    TempDir temp;
    std::string source, pristine, clean;
    // How long an open waits for a lock held elsewhere: shorter than a run's, the same code.
    static constexpr std::chrono::milliseconds lock_bound{300};
};

// ---- open, stat, fstat, lock, close: each failure named, the granule as it was ----

struct CallFault {
    const char* what;
    std::vector<FaultySystem::Fault> faults;
    const char* line;  // the tool's whole report after "[ERROR] <granule>: "; empty: annotated
    bool reading = false;  // a check's open, read-only under a shared lock, instead of a run's
};

void PrintTo(const CallFault& c, std::ostream* os) { *os << c.what; }

class FailedCall : public DriverIoTest, public ::testing::WithParamInterface<CallFault> {};

TEST_P(FailedCall, IsReportedWithTheGranuleAndLeavesItUnchangedAndUnlocked)
{
    const CallFault& c = GetParam();
    const std::string work = copy("work.h5");
    FaultySystem calls;
    calls.faults = c.faults;
    const int descriptors = open_descriptors();
    std::string lines;
    H5E_BEGIN_TRY
    {
        EXPECT_EQ(c.reading ? read(work, calls, lines) : annotate(work, calls, &lines), *c.line == '\0') << lines;
    }
    H5E_END_TRY;
    EXPECT_EQ(lines, *c.line == '\0' ? std::string() : "[ERROR] " + work + ": " + c.line + "\n");
    // Annotated as a clean run leaves it, or as it was; a check writes nothing.
    EXPECT_TRUE(check::file_bytes(work) == (*c.line == '\0' && !c.reading ? clean : pristine));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(lock_is_free(work));
}

// In a run's order: the checks before the library sees the file (stat, open 1, fstat 1, its
// reads of the signature, close 1), then the driver's open (open 2, fstat 2, its lock: flock 1,
// asked again every 20 ms while it is held, then the shared request that tells who holds it;
// fstat 3 for recovery and fstat 4 for the size), and at the end the close of its descriptor
// (close 2).
#define EX (LOCK_EX | LOCK_NB)
#define SH (LOCK_SH | LOCK_NB)
INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCall,
    ::testing::Values(
        CallFault{"stat", {{"stat", 1, ENOENT}}, "cannot open the granule: No such file or directory; nothing written"},
        CallFault{"first open", {{"open", 1, EACCES}}, "cannot open the granule: Permission denied; granule left unchanged"},
        CallFault{"first fstat", {{"fstat", 1, EIO}}, "cannot open the granule: Input/output error; granule left unchanged"},
        CallFault{"read of the signature", {{"pread", 1, EIO}},
                  "cannot read the granule: Input/output error; granule left unchanged"},
        CallFault{"driver's open", {{"open", 2, EACCES}},
                  "cannot open the granule for writing: Permission denied; granule left unchanged"},
        CallFault{"driver's fstat", {{"fstat", 2, EIO}},
                  "cannot open the granule for writing: unable to fstat file, errno = 5, error message = "
                  "'Input/output error'; granule left unchanged"},
        // Refused, then granted to the driver's own descriptor, which keeps it.
        CallFault{"lock held elsewhere, let go while waited for", {{"flock", 1, EWOULDBLOCK}}, ""},
        CallFault{"POSIX lock held elsewhere, let go while waited for", {{"flock", 1, EIO}, {"ofd_setlk", 1, EAGAIN}}, ""},
        CallFault{"lock refused three times, then granted",
                  {{"flock", 1, EWOULDBLOCK}, {"flock", 2, EWOULDBLOCK}, {"flock", 3, EWOULDBLOCK}}, ""},
        CallFault{"POSIX lock refused three times, then granted",
                  {{"flock", 0, EIO}, {"ofd_setlk", 1, EACCES}, {"ofd_setlk", 2, EAGAIN}, {"ofd_setlk", 3, EAGAIN}}, ""},
        CallFault{"refused by flock, then by the POSIX lock, then granted",
                  {{"flock", 1, EWOULDBLOCK}, {"flock", 2, EIO}, {"ofd_setlk", 1, EAGAIN}}, ""},
        // Refused throughout: the shared request of the same kind tells who holds it.
        CallFault{"lock held elsewhere throughout", {{"flock", 0, EWOULDBLOCK}},
                  "cannot open the granule for writing: it is open for writing by another program or run "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"lock shared by readers throughout", {{"flock", 0, EWOULDBLOCK, EX}},
                  "cannot open the granule for writing: it is open for reading by another program "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"POSIX lock held elsewhere throughout", {{"flock", 0, EIO}, {"ofd_setlk", 0, EAGAIN}},
                  "cannot open the granule for writing: it is open for writing by another program or run "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"POSIX lock shared by readers throughout", {{"flock", 0, EIO}, {"ofd_setlk", 0, EAGAIN, F_WRLCK}},
                  "cannot open the granule for writing: it is open for reading by another program "
                  "(waited 300 ms); granule left unchanged"},
        // The readers' shared lock, once granted, goes with the descriptor even if letting it go fails.
        CallFault{"lock shared by readers throughout, and the shared one not let go",
                  {{"flock", 0, EWOULDBLOCK, EX}, {"flock", 0, EIO, LOCK_UN}},
                  "cannot open the granule for writing: it is open for reading by another program "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"lock held elsewhere throughout, and its holder cannot be told",
                  {{"flock", 0, EWOULDBLOCK, EX}, {"flock", 0, EIO, SH}},
                  "cannot open the granule for writing: its lock could not be examined: Input/output error "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"POSIX lock held elsewhere throughout, and its holder cannot be told",
                  {{"flock", 0, EIO}, {"ofd_setlk", 0, EAGAIN, F_WRLCK}, {"ofd_setlk", 0, ENOLCK, F_RDLCK}},
                  "cannot open the granule for writing: its lock could not be examined: No locks available "
                  "(waited 300 ms); granule left unchanged"},
        CallFault{"recovery's fstat", {{"fstat", 3, EIO}},
                  "cannot open the granule: unable to read the granule to look for an update an "
                  "interrupted run left, errno = 5, error message = 'Input/output error'; the next run "
                  "completes it"},
        CallFault{"fstat of the size", {{"fstat", 4, EIO}},
                  "cannot open the granule for writing: unable to fstat file, errno = 5, error message = "
                  "'Input/output error'; granule left unchanged"},
        // The update is durable before either descriptor closes: a failed close loses nothing.
        CallFault{"close of the checks' descriptor", {{"close", 1, EIO}}, ""},
        CallFault{"close of the driver's descriptor", {{"close", 2, EIO}}, ""}));

// A check's shared lock is refused only by a writer; it is waited for as a run's is.
INSTANTIATE_TEST_SUITE_P(
    ReadCalls, FailedCall,
    ::testing::Values(
        CallFault{"lock refused twice, then granted", {{"flock", 1, EWOULDBLOCK}, {"flock", 2, EWOULDBLOCK}}, "", true},
        CallFault{"POSIX lock refused twice, then granted",
                  {{"flock", 0, EIO}, {"ofd_setlk", 1, EAGAIN}, {"ofd_setlk", 2, EACCES}}, "", true},
        CallFault{"lock held by a writer throughout", {{"flock", 0, EWOULDBLOCK}},
                  "cannot open the granule for reading: it is open for writing by another program or run "
                  "(waited 300 ms); granule left unchanged", true},
        CallFault{"POSIX lock held by a writer throughout", {{"flock", 0, EIO}, {"ofd_setlk", 0, EAGAIN}},
                  "cannot open the granule for reading: it is open for writing by another program or run "
                  "(waited 300 ms); granule left unchanged", true}));

// Every open, stat, fstat, lock and close of a run failed in turn: the granule is either
// annotated as by a clean run or left as it was with one line naming it, and nothing of the
// run stays open or locked.
TEST_F(DriverIoTest, EveryOpeningCallFailedInTurnLeavesTheGranuleWholeAndReleased)
{
    FaultySystem counting;
    ASSERT_TRUE(annotate(copy("counted.h5"), counting));
    int failed_runs = 0;
    for (const auto& [call, count] : counting.counts) {
        if (call == "pread") continue;  // the library's reads: see driver_tests
        for (int nth = 1; nth <= count; ++nth) {
            const std::string work = copy("work.h5");
            FaultySystem calls;
            calls.faults = {{call, nth, EIO}};
            const int descriptors = open_descriptors();
            std::string lines;
            bool done = false;
            H5E_BEGIN_TRY { done = annotate(work, calls, &lines); }
            H5E_END_TRY;
            const std::string where = call + " " + std::to_string(nth) + ": " + lines;
            if (done) {
                EXPECT_EQ(lines, "") << where;
                EXPECT_TRUE(check::file_bytes(work) == clean) << where;
            } else {
                ++failed_runs;
                EXPECT_EQ(lines.rfind("[ERROR] " + work + ": ", 0), 0u) << where;
                EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << where;
                EXPECT_TRUE(check::file_bytes(work) == pristine) << where;
            }
            EXPECT_EQ(open_descriptors(), descriptors) << where;
            EXPECT_TRUE(lock_is_free(work)) << where;
        }
    }
    // stat, two opens and four fstats at least; a failed lock with EIO falls back to the POSIX
    // lock, which succeeds.
    EXPECT_GE(failed_runs, 7);
}

// ---- No lock to be had: the commit checks what the library read ----

TEST_F(DriverIoTest, WithoutAnyLockTheRunGoesOnAndCommitsOnlyWhatNoOneElseChanged)
{
    FaultySystem nolock;
    nolock.faults = {{"flock", 0, ENOLCK}, {"ofd_setlk", 0, ENOLCK}};
    const std::string passed = copy("passed.h5");
    std::string lines;
    EXPECT_TRUE(annotate(passed, nolock, &lines)) << lines;
    EXPECT_EQ(lines, "");
    EXPECT_TRUE(check::file_bytes(passed) == clean);
    EXPECT_GE(nolock.counts["ofd_setlk"], 1);
    check::expect_250m_annotated(passed);

    // Another writer changes a byte of the superblock, which the library read, while the
    // granule is open; the tool's changes must not be laid over it.
    const std::string changed = copy("changed.h5");
    std::string expected = pristine;
    expected[20] = static_cast<char>(expected[20] ^ 0x5a);
    FaultySystem calls;
    calls.faults = nolock.faults;
    const int descriptors = open_descriptors();
    std::FILE* out = std::tmpfile();
    calattr::Output output;
    const calattr::Reporter to_out(output, out);
    bool closed = true;
    {
        calattr::GranuleCommit commit(calls, calattr::lock_wait);
        calattr::FileHandle file = calattr::open_granule(changed.c_str(), commit, calattr::unheard(), to_out);
        ASSERT_TRUE(file);
        EXPECT_TRUE(calattr::annotate_granule_file(file.get(), changed.c_str(), calattr::granule_250m, to_out).result == calattr::GranuleResult::annotated);
        const int other = ::open(changed.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::pwrite(other, &expected[20], 1, 20), 1);
        ::close(other);
        closed = calattr::close_granule(file, commit, changed.c_str(), calattr::unheard(), to_out, true);
    }
        std::rewind(out);
    lines.clear();
    for (int c; (c = std::fgetc(out)) != EOF;) lines += static_cast<char>(c);
    std::fclose(out);
    EXPECT_FALSE(closed);
    EXPECT_EQ(lines, "[ERROR] " + changed +
                         ": the changes could not be written to the granule: another program changed "
                         "the granule while it was open; granule left unchanged\n");
    EXPECT_TRUE(check::file_bytes(changed) == expected);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// ---- One read of the superblock a commit ----

// The commit of a run, from the library's close to the last barrier, reads the superblock
// (256 bytes at its signature, as the commit reads it) once, in every superblock version and
// with a user block: the plan's read serves the mark (rule 10) and the binding (rule 11).
TEST_F(DriverIoTest, TheCommitOfARunReadsTheSuperblockOnce)
{
    struct Layout {
        const char* what;
        int superblock;
        hsize_t userblock;
    };
    for (const Layout& l : {Layout{"version 0", 0, 0}, Layout{"version 2", 2, 0}, Layout{"version 3", 3, 0},
                            Layout{"version 0, user block", 0, 512}, Layout{"version 3, user block", 3, 1024}}) {
        SCOPED_TRACE(l.what);
        fixture::Granule shape;
        shape.superblock = l.superblock;
        shape.userblock = l.userblock;
        const std::string work = fixture::build_pair(temp.path.string(), shape, "layout").g250;
        FaultySystem calls;
        std::size_t from = 0;
        {
            const calattr::Reporter& lines = test_lines::standard_error();
            calattr::GranuleCommit commit(calls, lock_bound);
            calattr::FileHandle file = calattr::open_granule(work.c_str(), commit, calattr::unheard(), lines);
            ASSERT_TRUE(file);
            EXPECT_TRUE(calattr::annotate_granule_file(file.get(), work.c_str(), calattr::granule_250m, lines).result ==
                        calattr::GranuleResult::annotated);
            const bool closed = calattr::close_library(file, calattr::unheard());
            from = calls.preads.size();
            EXPECT_TRUE(calattr::settle_granule(commit, closed, work.c_str(), calattr::unheard(), lines, true));
        }
        const auto reads = std::count_if(calls.preads.begin() + static_cast<std::ptrdiff_t>(from), calls.preads.end(),
                                         [&](const std::pair<off_t, std::size_t>& r) {
                                             return r.first == static_cast<off_t>(l.userblock) &&
                                                    r.second == calattr::commit::superblock_max_size;
                                         });
        EXPECT_EQ(reads, 1);
        check::expect_250m_annotated(work);
    }
}

// ---- A failed phase: its cause kept as a value, its line as ever ----

// Reads of the library's fail once the granule is open: the phase fails, nothing is committed,
// and the driver's first failed call is the cause the settling returns, while the line names
// only the library. A second settling finds the granule closed already.
TEST_F(DriverIoTest, AFailedReadOfTheLibrarysIsTheFailedPhasesCauseAndItsLineNamesTheLibrary)
{
    for (bool printed : {true, false}) {
        SCOPED_TRACE(printed ? "settled as a run does" : "finished");
        const std::string work = copy("work.h5");
        FaultySystem calls;
        std::FILE* out = std::tmpfile();
        calattr::Output output;
        const calattr::Reporter to_out(output, out);
        calattr::commit::Result result, again;
        std::size_t failed_read = 0;
        {
            calattr::GranuleCommit commit(calls, lock_bound);
            calattr::FileHandle file = calattr::open_granule(work.c_str(), commit, calattr::unheard(), to_out);
            ASSERT_TRUE(file);
            // The reads fail as the library looks for a dataset, then again, with another
            // errno, as it looks for another: the first failure is the cause.
            failed_read = calls.preads.size();
            for (const auto& [dataset, err] :
                 {std::pair{"EV_250_RefSB_b4", EIO}, std::pair{"EV_250_RefSB_b1", ENODATA}}) {
                const std::size_t before = calls.preads.size();
                calls.faults = {{"pread", 0, err}};
                H5E_BEGIN_TRY
                {
                    const calattr::DatasetHandle d(H5Dopen2(file.get(), dataset, H5P_DEFAULT));
                    EXPECT_FALSE(d) << dataset;
                }
                H5E_END_TRY;
                ASSERT_GT(calls.preads.size(), before) << dataset;
            }
            calls.faults.clear();
            if (printed) {
                EXPECT_FALSE(calattr::close_granule(file, commit, work.c_str(), calattr::unheard(), to_out, true));
                EXPECT_FALSE(calattr::settle_granule(commit, true, work.c_str(), calattr::unheard(), to_out, true));
            } else {
                const bool closed = calattr::close_library(file, calattr::unheard());
                result = commit.finish(closed);
                again = commit.finish(true);
            }
        }
        std::string lines;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) lines += static_cast<char>(c);
        std::fclose(out);
        EXPECT_TRUE(check::file_bytes(work) == pristine);
        if (printed) {
            const std::string head = "[ERROR] " + work + ": the changes could not be written to the granule: ";
            EXPECT_EQ(lines, head + "the library could not finish its changes; granule left unchanged\n" + head +
                                 "the granule was already closed\n");
            continue;
        }
        using Cause = calattr::commit::Cause;
        EXPECT_EQ(lines, "");
        EXPECT_EQ(result.outcome, calattr::commit::Outcome::as_before);
        EXPECT_TRUE(result.cause.what == Cause::What::library_unfinished);
        EXPECT_TRUE(result.cause.call == Cause::Call::read);
        EXPECT_EQ(result.cause.err, EIO);
        EXPECT_EQ(result.cause.offset, static_cast<std::uint64_t>(calls.preads[failed_read].first));
        EXPECT_TRUE(again.cause.what == Cause::What::already_closed);
    }
}

// ---- A commit that fails after the open completed an interrupted update ----

struct AfterRecovery {
    const char* what;
    std::vector<FaultySystem::Fault> faults;  // counted from the commit's own calls, the record's first
    const char* problem;  // what the commit says failed
    const char* fate;     // and what became of the granule
};

void PrintTo(const AfterRecovery& c, std::ostream* os) { *os << c.what; }

class FailedCommitAfterRecovery : public DriverIoTest, public ::testing::WithParamInterface<AfterRecovery> {};

// The open completes the update an interrupted run left (another change than the tool's: a
// note on the root group), then the tool's own commit fails and is undone: the granule holds
// the completed update, not as it was when the run began, and the line says so.
TEST_P(FailedCommitAfterRecovery, SaysTheInterruptedUpdateWasCompleted)
{
    const std::string work = copy("work.h5");
    {
        memfile::MemFile io(memfile::load(work));
        io.crash_at_change = 3;  // its record durable, nothing else written
        const auto note_history = [](hid_t file) {
            const hid_t space = H5Screate(H5S_SCALAR);
            const hid_t note = H5Acreate2(file, "history", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
            const int value = 7;
            EXPECT_GE(H5Awrite(note, H5T_NATIVE_INT, &value), 0);
            H5Aclose(note);
            H5Sclose(space);
        };
        EXPECT_THROW(memory_granule::commit_in_memory(work, io, note_history), memfile::Crash);
        memfile::store(work, io.bytes);
    }
    FaultySystem calls;
    std::FILE* out = std::tmpfile();
    calattr::Output output;
    const calattr::Reporter to_out(output, out);
    {
        calattr::GranuleCommit commit(calls, lock_bound);
        calattr::FileHandle file = calattr::open_granule(work.c_str(), commit, calattr::unheard(), to_out);
        ASSERT_TRUE(file);
        EXPECT_EQ(commit.recovery().outcome, calattr::commit::Outcome::updated);
        EXPECT_TRUE(calattr::annotate_granule_file(file.get(), work.c_str(), calattr::granule_250m, to_out).result ==
                    calattr::GranuleResult::annotated);
        for (FaultySystem::Fault f : GetParam().faults) {
            f.nth += calls.counts[f.call];
            calls.faults.push_back(f);
        }
        EXPECT_FALSE(calattr::close_granule(file, commit, work.c_str(), calattr::unheard(), to_out, true));
    }
        std::string lines;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) lines += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(lines, "[ERROR] " + work + ": the changes could not be written to the granule: " + GetParam().problem +
                         "; " + GetParam().fate + "\n");
    EXPECT_EQ(check::read_doubles(work, "/", "history"), std::vector<double>{7});
    for (const char* d : {"EV_250_RefSB_b1", "EV_250_RefSB_b4"}) EXPECT_TRUE(check::has_no_coeff_attrs(work, d)) << d;
}

#define COMPLETED "the update an interrupted run left was completed"
#define EIO_TEXT "errno = 5, error message = 'Input/output error'"

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedCommitAfterRecovery,
    ::testing::Values(AfterRecovery{"Record", {{"pwrite", 1, ENOSPC}},
                                    "unable to write the update record, errno = 28, error message = 'No space left "
                                    "on device'",
                                    COMPLETED},
                      AfterRecovery{"FirstChange", {{"pwrite", 2, EIO}},
                                    "unable to write the update, errno = 5, error message = 'Input/output error'",
                                    COMPLETED},
                      // The record's barrier fails, and so does its cut: this run's record stays.
                      AfterRecovery{"RecordBarrierAndItsCut", {{"fsync", 1, EIO}, {"ftruncate", 1, EIO}},
                                    "unable to write the update record, " EIO_TEXT,
                                    COMPLETED "; this run's update record remains, and the next run completes that "
                                              "update"},
                      // The record is cut off, but the cut is not made durable.
                      AfterRecovery{"RecordBarrierTwice", {{"fsync", 1, EIO}, {"fsync", 2, EIO}},
                                    "unable to write the update record, " EIO_TEXT,
                                    COMPLETED " (after a power loss the next run may complete the update)"},
                      // The first change fails, and so does the undo: the record stays.
                      AfterRecovery{"FirstChangeAndItsUndo", {{"pwrite", 2, EIO}, {"pwrite", 3, EIO}},
                                    "unable to write the update, " EIO_TEXT, "the next run completes the update"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- The library cuts the file and extends it again ----

TEST_F(DriverIoTest, BytesTheLibraryCutOffReadAndCommitAsZerosAfterTheFileGrowsAgain)
{
    const std::string work = copy("work.h5");
    const haddr_t size = fs::file_size(work);
    const haddr_t cut = size / 2, grown = size + 4096, tail_at = size + 100;
    const std::string tail = "written past the old end";
    calattr::GranuleCommit commit;
    const calattr::PlistHandle fapl = commit.fapl();
    ASSERT_TRUE(fapl);
    // The driver's own callbacks, as the library calls them: the end of allocation moves, and
    // the file follows it at each truncation, as sec2 would have cut and extended it.
    H5FD_t* file = H5FDopen(work.c_str(), H5F_ACC_RDWR, fapl.get(), haddr_t(1) << 40);
    ASSERT_NE(file, nullptr);
    ASSERT_GE(H5FDset_eoa(file, H5FD_MEM_SUPER, cut), 0);
    ASSERT_GE(H5FDtruncate(file, H5P_DEFAULT, false), 0);
    EXPECT_EQ(H5FDget_eof(file, H5FD_MEM_SUPER), cut);
    ASSERT_GE(H5FDset_eoa(file, H5FD_MEM_SUPER, grown), 0);
    ASSERT_GE(H5FDtruncate(file, H5P_DEFAULT, false), 0);
    EXPECT_EQ(H5FDget_eof(file, H5FD_MEM_SUPER), grown);
    ASSERT_GE(H5FDwrite(file, H5FD_MEM_DRAW, H5P_DEFAULT, tail_at, tail.size(), tail.data()), 0);

    std::string expected = pristine.substr(0, cut);
    expected.resize(tail_at, '\0');
    expected += tail;
    expected.resize(grown, '\0');
    std::string seen(grown, 'x');
    ASSERT_GE(H5FDread(file, H5FD_MEM_DRAW, H5P_DEFAULT, 0, grown, seen.data()), 0);
    EXPECT_TRUE(seen == expected) << "the library reads back what it would read from sec2's file";
    ASSERT_GE(H5FDclose(file), 0);

    const calattr::commit::Result result = commit.finish(true);
    EXPECT_EQ(calattr::cause_words(result.cause), "");
    EXPECT_EQ(result.outcome, calattr::commit::Outcome::updated);
    EXPECT_TRUE(check::file_bytes(work) == expected) << "the granule holds what sec2 would have left";
}

// ---- A GranuleCommit that is never finished ----

struct Unfinished {
    const char* what;
    bool library_closes_first;
};

void PrintTo(const Unfinished& u, std::ostream* os) { *os << u.what; }

class UnfinishedCommit : public DriverIoTest, public ::testing::WithParamInterface<Unfinished> {};

TEST_P(UnfinishedCommit, WritesNothingAndReleasesTheLockAndDescriptor)
{
    const std::string work = copy("work.h5");
    const int descriptors = open_descriptors();
    calattr::FileHandle file;
    {
        calattr::GranuleCommit commit(calattr::system_calls(), calattr::lock_wait);
        file = calattr::open_granule(work.c_str(), commit, calattr::unheard(), test_lines::standard_error());
        ASSERT_TRUE(file);
        ASSERT_TRUE(calattr::annotate_granule_file(file.get(), work.c_str(), calattr::granule_250m, test_lines::standard_error()).result == calattr::GranuleResult::annotated);
        EXPECT_FALSE(lock_is_free(work));
        if (GetParam().library_closes_first) {
            ASSERT_TRUE(file.reset());
        }
    }
    // Gone unfinished while the library still has the file: the library still reads the
    // descriptor, under the lock, and its close lets go of both without committing.
    if (!GetParam().library_closes_first) {
        EXPECT_FALSE(lock_is_free(work));
        EXPECT_TRUE(file.reset());
    }
    EXPECT_TRUE(check::file_bytes(work) == pristine);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(lock_is_free(work));
}

INSTANTIATE_TEST_SUITE_P(Orders, UnfinishedCommit,
                         ::testing::Values(Unfinished{"LibraryClosedFirst", true},
                                           Unfinished{"LibraryClosesAfterwards", false}));

}  // namespace
