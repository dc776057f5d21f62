#pragma once
// The granules of a run are worked on in a child process, so that a granule on which the HDF5
// library crashes costs only itself, and the truth about what the crash left is still told.
// Nothing here knows HDF5 or what a granule holds: a job in, a result and a commit out.

#include "granule_notes.hpp"
#include "report.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace calattr {

struct GranuleJob {
    const char* path;
    // The work on the granule at `path`, with whatever it needs (its table, the mode) bound in.
    // Tells `notes` how far it got, so that a crash can be reported truly, and reports on `lines`.
    std::function<GranuleDone(const char* path, const Reporter& lines, GranuleNotes& notes)> work;
    // What a process that stopped once a write of the work may have reached the granule left of
    // it, as the words that end the line about it (report.hpp's fate()): asked only then. Empty
    // for work that never writes.
    std::function<std::string(const char* path)> left_after_write;
};

// Runs each job's `work` on its path, in order, in a child process, and puts the results in
// `results` (one per job). A job's commit runs on a thread of its own while the next job is
// worked on (commit_beside.hpp); each job's lines still come whole and in order. When the
// child dies or exits abnormally, the granule it was working on is reported, naming it, what
// stopped the process and what that left of the granule; its result is not_annotated, and a
// new child takes the granules after it. An exception out of a job, or out of its commit, is
// reported as having stopped that granule, which is then not_annotated; the next one is still
// run. When a commit was running beside at that moment, each granule the child left unfinished
// is first run again in a new child of its own: the commit's granule is completed, and only a
// granule that brings its own child down is reported. Runs the rest in this process when no
// child can be made. `start` runs first in each process that works on granules.
//
// A child never outlives this process. SIGTERM, SIGINT and SIGHUP (unless ignored) are passed
// on to the child (caller_signals.hpp); once it has ended and its granule is reported, this
// process dies of the same signal, leaving the remaining granules alone.
void run_granules(const GranuleJob* jobs, std::size_t count, GranuleResult* results, void (*start)(),
                  const Reporter& lines);

}  // namespace calattr
