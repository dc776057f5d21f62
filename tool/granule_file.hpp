#pragma once
// Opening a granule for writing, which only a regular file that already is an HDF5 file ever
// is, and closing it, which is when its changes are written. Both report what went wrong.

#include "commit_driver.hpp"
#include "granule_notes.hpp"
#include "h5_handle.hpp"
#include "report.hpp"
#include "system_calls.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace calattr {

// What an open stopped once a write of its may have reached the granule `path` leads to left
// of it: an update record that the next run completes (pending), one the next run refuses as
// half written (half_written), or nothing when that cannot be known. Writes nothing.
std::optional<commit::Outcome> left_by_stopped_commit(const char* path);

// Starts the library in the process that works on granules, tuned for them, with the tool's
// own error report (report.hpp).
void start_library();

// What a pair of granules given as `fine` and `coarse` is on disk: two files, or one file
// under one name or two. Two, when either cannot be looked at: its open says why.
enum class Pair { two_files, one_name, one_file };
Pair pair_on_disk(const char* fine, const char* coarse, SystemCalls& calls = system_calls());

// The format bounds the tool writes a granule with, whichever HDF5 this is: those of HDF5
// 1.10, so that every object comes out in the oldest format the granule allows. The first is
// set on the file access list, the second on the granule once it is open. False when the
// library refused (it has printed why).
bool set_format_bounds_before_open(hid_t fapl);
bool set_format_bounds_after_open(hid_t file);

// Opens an existing granule read-write through `commit`, which must outlive the handle.
// Anything that is not a regular HDF5 file is refused before the library sees it; a lock
// another process holds is waited for, as long as `commit` says (GranuleCommit::set_lock_wait). On failure reports why and returns
// an invalid handle, reported on `lines`. Tells `notes` each stage as it begins, and, through `commit`, the first
// write to the granule before it is made, the commit's too: `notes` outlive the commit.
FileHandle open_granule(const char* path, GranuleCommit& commit, GranuleNotes& notes, const Reporter& lines);

// Opens an existing granule read-only through `commit`, under a shared lock: nothing is ever
// written to it. Waits for a writer's lock, refuses and reports as open_granule does. An
// update an interrupted run left is not completed but reported, and the granule is then not
// opened: what it holds is not what the next run will find.
FileHandle open_granule_to_read(const char* path, GranuleCommit& commit, GranuleNotes& notes, const Reporter& lines);

// Closes the granule, then settles it through `commit`: the library's changes are committed
// when `keep`, and discarded otherwise (nothing is written). `refused`, when said, is why
// the granule was not annotated: it is reported now, ended by what became of the granule.
// False (reported likewise) when the library could not close it or the changes could not be
// written. Tells `notes` each stage as it begins.
bool close_granule(FileHandle& file, GranuleCommit& commit, const char* path, GranuleNotes& notes,
                   const Reporter& lines, bool keep, const Said& refused = Said());

// close_granule in its two steps: the library's close, true when it succeeded; then the
// commit (or the discard), with no call into the library, and what is reported of it.
bool close_library(FileHandle& file, GranuleNotes& notes);
bool settle_granule(GranuleCommit& commit, bool closed, const char* path, GranuleNotes& notes,
                    const Reporter& lines, bool keep, const Said& refused = Said());

}  // namespace calattr
