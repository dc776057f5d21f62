#pragma once
// What the work on a granule tells whoever runs it away from its own process: how far it got,
// when a write may first have reached the granule, its result and the commit still to run.
// Both sides of a child process's pipe speak these words, and nothing else of the tool.

#include <functional>

namespace calattr {

class Reporter;

enum class GranuleResult {
    annotated,      // every row of its table carries its coefficients
    not_annotated,  // something failed; reported
    other_kind,     // not annotated, and it holds the other table's datasets instead
};

// Where the work on a granule stands; a crash is reported in these words. `committing`: the
// library has closed the granule, and its commit runs beside the work on the next granule.
enum class Stage : char { opening = 'o', annotating = 'a', writing = 'w', committing = 'c', done = 'd' };

// Told how far the work on a granule has got, by whoever runs it away from its own process,
// so that a crash can be reported truly: the stage reached, and whether anything can have been
// written to the granule (a granule no write reached is as it was).
class GranuleNotes {
public:
    virtual void stage(Stage reached) = 0;
    // Once per open for writing, just before its first write or truncation of the granule is
    // issued (completing an update an interrupted run left, or the commit). On the thread that
    // makes it, which is the commit's when that runs beside the next granule's work, after the
    // work that opened the granule has returned: notes given to an open outlive its commit.
    virtual void first_write() = 0;

protected:
    ~GranuleNotes() = default;
};

// For work done where no one needs to hear how far it got.
inline GranuleNotes& unheard()
{
    struct Unheard final : GranuleNotes {
        void stage(Stage) override {}
        void first_write() override {}
    };
    static Unheard nobody;
    return nobody;
}

// The rest of the work on a granule the library has closed: its commit, and the lines that
// say what became of it. It makes no call into the library. `notes` hears how far it got;
// it returns the granule's result.
using Commit = std::function<GranuleResult(const Reporter& lines, GranuleNotes& notes)>;

// What the work on a granule hands back: its result, unless a commit is still to run, which
// then gives the result. Whoever runs the granules runs the commit, at once or beside its work
// on the next granule.
struct GranuleDone {
    GranuleResult result = GranuleResult::not_annotated;
    Commit commit;  // empty when nothing is left to run
};

}  // namespace calattr
