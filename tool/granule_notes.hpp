#pragma once
// What the work on a granule tells whoever runs it away from its own process: how far it got,
// when a write may first have reached the granule, its commit to run, and its result. Both
// sides of a child process's pipe speak these words, and nothing else of the tool.

#include <functional>

namespace calattr {

enum class GranuleResult {
    annotated,      // every row of its table carries its coefficients
    not_annotated,  // something failed; reported
    other_kind,     // not annotated, and it holds the other table's datasets instead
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
// so that a crash can be reported truly: the stage reached, and whether anything can have been
// written to the granule (a granule no write reached is as it was).
class GranuleNotes {
public:
    virtual void stage(Stage reached) = 0;
    // Once per open for writing, just before its first write or truncation of the granule is
    // issued (completing an update an interrupted run left, or the commit). On the thread that
    // makes it, which is the commit's when that runs
    // beside (see settle), after the work that opened the granule has returned: notes given to
    // an open outlive its commit.
    virtual void first_write() = 0;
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
