#pragma once
// Opening a granule for writing, which only a regular file that already is an HDF5 file ever
// is, and closing it, which is when its changes are written. Both report what went wrong.

#include "commit_driver.hpp"
#include "h5_handle.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace calattr {

enum class GranuleResult {
    annotated,      // every row of its table carries its coefficients
    not_annotated,  // something failed; reported
    other_kind,     // not annotated, and it holds the other table's datasets instead
};

// What a run can see of a file's bytes without reading them: same identity, size and times
// means nothing was written to it (every write moves the change time forward).
struct Fingerprint {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Fingerprint& o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};

// The fingerprint of the file `path` leads to; nothing when it cannot be read.
std::optional<Fingerprint> fingerprint(const char* path);

// What a commit that was stopped part way left of the granule `path` leads to, which looked
// like `before` until then: unchanged (the same fingerprint), holding an update record that
// the next run completes (pending), or nothing when that cannot be known. Writes nothing.
std::optional<commit::Outcome> left_by_stopped_commit(const char* path, const Fingerprint& before);

// Where the work on a granule stands; a crash is reported in these words. `committing`: the
// library has closed the granule, and its commit runs beside the work on the next granule.
enum class Stage : char { opening = 'o', annotating = 'a', writing = 'w', committing = 'c', done = 'd' };

class GranuleNotes;

// The rest of the work on a granule the library has closed: its commit, and the lines that
// say what became of it. It makes no call into the library. `notes` hears how far it got;
// it returns the granule's result.
using Settle = std::function<GranuleResult(GranuleNotes& notes)>;

// Told how far the work on a granule has got, by whoever runs it away from its own process,
// so that a crash can be reported truly: the stage reached, and what the granule looked like
// before anything could be written to it (to tell a crash apart from a change).
class GranuleNotes {
public:
    virtual void stage(Stage reached) = 0;
    virtual void fingerprint(const Fingerprint& before) = 0;
    // Runs `settle` here and now and returns its result, unless whoever runs the granules runs
    // it beside its work on the next granule: the result is then theirs to take from `settle`,
    // and what this returns stands for nothing.
    virtual GranuleResult settle(Settle settle) { return settle(*this); }

protected:
    ~GranuleNotes() = default;
};

// For work done where no one needs to hear how far it got.
GranuleNotes& unheard();

// The format bounds the tool writes a granule with, whichever HDF5 this is: those of HDF5
// 1.10, so that every object comes out in the oldest format the granule allows. The first is
// set on the file access list, the second on the granule once it is open. False when the
// library refused (it has printed why).
bool set_format_bounds_before_open(hid_t fapl);
bool set_format_bounds_after_open(hid_t file);

// Opens an existing granule read-write through `commit`, which must outlive the handle.
// Anything that is not a regular HDF5 file is refused before the library sees it. On failure
// reports why and returns an invalid handle. Tells `notes` each stage as it begins.
FileHandle open_granule(const char* path, GranuleCommit& commit, GranuleNotes& notes);

// Opens an existing granule read-only through `commit`, under a shared lock: nothing is ever
// written to it. Refuses and reports as open_granule does. An update an interrupted run left
// is not completed but reported, and the granule is then not opened: what it holds is not
// what the next run will find.
FileHandle open_granule_to_read(const char* path, GranuleCommit& commit, GranuleNotes& notes);

// Closes the granule, then settles it through `commit`: the library's changes are committed
// when `keep`, and discarded otherwise (nothing is written). `refused`, when not empty, is why
// the granule was not annotated: it is reported now, ended by what became of the granule.
// False (reported likewise) when the library could not close it or the changes could not be
// written. Tells `notes` each stage as it begins.
bool close_granule(FileHandle& file, GranuleCommit& commit, const char* path, GranuleNotes& notes,
                   bool keep, const std::string& refused = std::string());

// close_granule in its two steps: the library's close, true when it succeeded; then the
// commit (or the discard), with no call into the library, and what is reported of it.
bool close_library(FileHandle& file, GranuleNotes& notes);
bool settle_granule(GranuleCommit& commit, bool closed, const char* path, GranuleNotes& notes, bool keep,
                    const std::string& refused = std::string());

}  // namespace calattr
