#include "granule_file.hpp"

#include "commit/superblock.hpp"
#include "commit_driver.hpp"
#include "commit_words.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace calattr {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    SystemCalls& calls;
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) calls.close(fd);
    }
};

// Why `path` must not be opened for writing, as the line that refuses it, or nothing when it
// is a regular file that holds an HDF5 signature where the format allows one: at byte 0, 512,
// 1024, 2048, ... The library would otherwise write a superblock into an empty file, or into a
// device over what it holds. Nothing here can block or take a terminal, and only the fstat
// of that very descriptor decides.
Said refusal(const char* path, SystemCalls& calls)
{
    const std::string unchanged = fate(commit::Outcome::as_before);
    struct stat st;
    if (calls.stat(path, &st) != 0) return said(Line::not_looked_at, error_message(errno));
    if (!S_ISREG(st.st_mode)) return said(Line::not_a_file, kind_of_file(st.st_mode));
    const Descriptor file{calls, calls.open(path, granule_open_flags(false))};
    if (file.fd < 0 || calls.fstat(file.fd, &st) != 0)
        return said(Line::not_opened, error_message(errno), unchanged);
    if (!S_ISREG(st.st_mode)) return said(Line::not_a_file, kind_of_file(st.st_mode));
    if (st.st_size == 0) return said(Line::empty_file, unchanged);
    commit::PosixFileIo io(file.fd, calls);
    int err = 0;
    if (commit::find_signature(io, static_cast<std::uint64_t>(st.st_size), err)) return Said();
    if (err != 0) return said(Line::not_read, error_message(err), unchanged);
    return said(Line::not_hdf5, unchanged);
}

// What the library's error stack says about the failed open: its innermost message.
herr_t note_error(unsigned n, const H5E_error2_t* e, void* innermost)
{
    // Only the innermost error is the cause: the library reports any failure of the driver's
    // lock call as a lock failure, also when completing an interrupted update failed in it.
    if (n == 0) *static_cast<std::string*>(innermost) = e->desc != nullptr ? e->desc : "";
    return 0;
}

// Why the library's open of the granule failed: who holds the lock it gave up waiting for;
// the system's reason where the system's open of the file failed; otherwise the innermost
// error the library gives (reading the file, completing an interrupted update), whole.
std::string open_failure(const GranuleCommit& commit)
{
    const LockWait& lock = commit.lock();
    if (lock.refused()) return lock_words(lock);
    if (commit.open_error() != 0) return error_message(commit.open_error());
    std::string innermost;
    const hid_t stack = H5Eget_current_stack();
    if (stack >= 0) {
        H5Ewalk2(stack, H5E_WALK_UPWARD, note_error, &innermost);
        H5Eclose_stack(stack);
    }
    return innermost.empty() ? library_gave_no_reason() : innermost;
}

}  // namespace

// HDF5 2.0 raised the library's default low bound to the 1.8 formats and no longer raises it
// to the formats of the granule's superblock on opening, as 1.10 and 1.14 do; left alone, it
// would write the coefficients of an old granule in formats its older readers may not know.
// The high bound stays the library's latest, as in every version: it only lets objects that
// are already in a newer format stay in it.
bool set_format_bounds_before_open(hid_t fapl)
{
    return H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) >= 0;
}

bool set_format_bounds_after_open(hid_t file)
{
    H5F_info2_t info;
    if (H5Fget_info2(file, &info) < 0) return false;
    const H5F_libver_t low = info.super.version >= 3   ? H5F_LIBVER_V110
                             : info.super.version == 2 ? H5F_LIBVER_V18
                                                       : H5F_LIBVER_EARLIEST;
    return H5Fset_libver_bounds(file, low, H5F_LIBVER_LATEST) >= 0;
}

void start_library()
{
    // The library must never close, and so commit, a granule at exit, after the tool has
    // reported on it: every granule is settled before its process ends. Its clean-up at exit
    // would otherwise only free memory that the exit frees anyway, at about a tenth of a run.
    H5dont_atexit();
    // Every open of a file makes the library a new metadata cache, about half a MiB that it
    // clears byte by byte. A freed cache is larger than the library keeps on its free list of
    // such objects (64 KiB a list, 1 MiB in all), so it goes back to the system; with room for
    // one, the first granule's cache is kept when it closes and the second granule's open takes
    // it over: pages the process already has, instead of some 130 new ones for the kernel to
    // fault in one by one, which costs more than anything else in an open where page faults
    // are dear (a virtual machine). The other lists keep the library's own limits.
    constexpr int all_regular = 2 << 20, regular_list = 1 << 20;  // the metadata cache's list
    constexpr int all_arrays = 4 << 20, array_list = 256 << 10, all_blocks = 16 << 20, block_list = 1 << 20;
    H5set_free_list_limits(all_regular, regular_list, all_arrays, array_list, all_blocks, block_list);
    install_error_report();
}

Pair pair_on_disk(const char* fine, const char* coarse, SystemCalls& calls)
{
    if (std::strcmp(fine, coarse) == 0) return Pair::one_name;
    struct stat a, b;
    if (calls.stat(fine, &a) == 0 && calls.stat(coarse, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return Pair::one_file;
    return Pair::two_files;
}

std::optional<commit::Outcome> left_by_stopped_commit(const char* path)
{
    // The record tells: rule 1 of the commit keeps every byte the granule uses as it was
    // until the record is complete, and the record goes only once the update is whole.
    SystemCalls& calls = system_calls();
    const Descriptor file{calls, calls.open(path, granule_open_flags(false))};
    struct stat st;
    if (file.fd < 0 || calls.fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
        commit::PosixFileIo io(file.fd, calls);
        const commit::Result found = commit::probe_record(io);
        // A look that failed tells nothing.
        if ((found.outcome == commit::Outcome::pending && !found.cause) ||
            found.outcome == commit::Outcome::half_written)
            return found.outcome;
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

namespace {

// The steps every open of a granule begins with: refuses what is not a regular HDF5 file,
// lets the driver's open wait as `commit` says for a lock held elsewhere, and gives the
// commit driver's file access list. Invalid, and reported, on failure.
PlistHandle access_list(const char* path, GranuleCommit& commit, GranuleNotes& notes, const Reporter& lines)
{
    notes.stage(Stage::opening);
    if (const Said refused = refusal(path, commit.calls())) {
        lines.say(path, refused);
        return PlistHandle();
    }
    PlistHandle fapl = commit.fapl();
    if (!fapl) lines.say(path, Line::no_driver, fate(commit::Outcome::as_before));
    return fapl;
}

}  // namespace

FileHandle open_granule(const char* path, GranuleCommit& commit, GranuleNotes& notes, const Reporter& lines)
{
    // Through the commit driver: the granule changes all at once after the close, or not at
    // all. Closing with an object still open must fail rather than put the commit off to some
    // later moment where no one would see whether it worked.
    const PlistHandle fapl = access_list(path, commit, notes, lines);
    if (!fapl) return FileHandle();
    if (H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_SEMI) < 0 || !set_format_bounds_before_open(fapl.get())) {
        lines.say(path, Line::no_driver, fate(commit::Outcome::as_before));
        return FileHandle();
    }
    // Until this open writes, the granule is as it was, whatever stops the work on it.
    commit.before_first_write([&notes] { notes.first_write(); });
    FileHandle file(H5Fopen(path, H5F_ACC_RDWR, fapl.get()));
    const commit::Result& opened = commit.recovery();
    if (opened.outcome == commit::Outcome::pending) {
        lines.say(path, Line::record_to_complete, cause_words(opened.cause));
        return FileHandle();
    }
    if (opened.outcome == commit::Outcome::half_written) {
        lines.say(path, Line::record_half_written, cause_words(opened.cause), fate(opened.outcome));
        return FileHandle();
    }
    if (opened.cause) lines.say(path, Line::record_warning, cause_words(opened.cause));
    if (!file) {
        // Nothing of the library's reached the granule; the update an interrupted run left,
        // which the open completes first, did.
        lines.say(path, Line::not_opened_for_writing, open_failure(commit),
                  fate(commit::Outcome::as_before, opened.outcome == commit::Outcome::updated));
        return file;
    }
    if (!set_format_bounds_after_open(file.get())) {
        close_granule(file, commit, path, notes, lines, false, said(Line::format_bounds));
        return FileHandle();
    }
    notes.stage(Stage::annotating);
    return file;
}

FileHandle open_granule_to_read(const char* path, GranuleCommit& commit, GranuleNotes& notes, const Reporter& lines)
{
    // Through the commit driver rather than the library's own: its shared lock is taken
    // whatever HDF5_USE_FILE_LOCKING says, and conflicts with the exclusive one a run holds
    // until its update is on disk, so a granule is never read half updated; and it tells
    // whether an update record is waiting.
    const PlistHandle fapl = access_list(path, commit, notes, lines);
    if (!fapl) return FileHandle();
    FileHandle file(H5Fopen(path, H5F_ACC_RDONLY, fapl.get()));
    const commit::Result& opened = commit.recovery();
    if (opened.outcome == commit::Outcome::pending) {
        // Found, or the granule may hold one: the look failed.
        if (opened.cause)
            lines.say(path, Line::not_opened_for_reading, cause_words(opened.cause), fate(commit::Outcome::as_before));
        else
            lines.say(path, Line::record_found);
        return FileHandle();
    }
    if (opened.outcome == commit::Outcome::half_written) {
        lines.say(path, Line::record_half_written, cause_words(opened.cause), fate(opened.outcome));
        return FileHandle();
    }
    if (opened.cause) lines.say(path, Line::record_warning, cause_words(opened.cause));
    if (!file) lines.say(path, Line::not_opened_for_reading, open_failure(commit), fate(commit::Outcome::as_before));
    else notes.stage(Stage::annotating);
    return file;
}

bool close_granule(FileHandle& file, GranuleCommit& commit, const char* path, GranuleNotes& notes,
                   const Reporter& lines, bool keep, const Said& refused)
{
    const bool closed = close_library(file, notes);
    return settle_granule(commit, closed, path, notes, lines, keep, refused);
}

bool close_library(FileHandle& file, GranuleNotes& notes)
{
    notes.stage(Stage::writing);
    return file.reset();
}

bool settle_granule(GranuleCommit& commit, bool closed, const char* path, GranuleNotes& notes,
                    const Reporter& lines, bool keep, const Said& refused)
{
    const commit::Result result = keep ? commit.finish(closed) : commit.discard(closed);
    notes.stage(Stage::done);
    if (refused)
        lines.say(path, refused, fate(result.outcome, commit.recovery().outcome == commit::Outcome::updated));
    if (!result.cause) return true;
    // The commit and the driver say what failed; the line ends with what became of the granule.
    lines.say(path, Line::changes_not_written,
              settled_words(result, commit.recovery().outcome == commit::Outcome::updated));
    return false;
}

}  // namespace calattr
