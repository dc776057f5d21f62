#pragma once
// What the work on a granule tells whoever runs it away from its own process: how far it got,
// what the granule looked like before, its commit to run, and its result. Both sides of a
// child process's pipe speak these words, and nothing else of the tool.

#include <sys/types.h>

#include <functional>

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

}  // namespace calattr
