#pragma once
// Opening a granule for writing, which only a regular file that already is an HDF5 file ever
// is, and closing it, which is when its changes are written. Both report what went wrong.

#include "commit_driver.hpp"
#include "h5_handle.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace calattr {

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

// Where the work on a granule stands; a crash is reported in these words.
enum class Stage : char { opening = 'o', annotating = 'a', writing = 'w', done = 'd' };

// Told how far the work on a granule has got, by whoever runs it away from its own process,
// so that a crash can be reported truly: the stage reached, and what the granule looked like
// before anything could be written to it (to tell a crash apart from a change).
class GranuleNotes {
public:
    virtual void stage(Stage reached) = 0;
    virtual void fingerprint(const Fingerprint& before) = 0;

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

}  // namespace calattr
