#pragma once
// The granules of a run are annotated in a child process, so that a granule on which the HDF5
// library crashes costs only itself, and the truth about what the crash left is still told.

#include "granule_notes.hpp"

#include <cstddef>
#include <functional>

namespace calattr {

struct GranuleJob {
    const char* path;
    // The work on the granule at `path`, with whatever it needs (its table, the pass) bound in.
    // Tells `notes` how far it got, so that a crash can be reported truly.
    std::function<GranuleResult(const char* path, GranuleNotes& notes)> annotate;
};

// Runs each job's `annotate` on its path, in order, in a child process, and puts the
// outcomes in `results` (one per job). A job's commit, handed to GranuleNotes::settle, runs on
// a thread of its own while the next job is worked on; each job's lines still come whole and
// in order. When the child dies or exits abnormally, the granule it was working on is
// reported, naming it, what stopped the process and whether the granule was left unchanged;
// its result is not_annotated, and a new child takes the granules after it. An exception out
// of a job, or out of its commit, is reported as having stopped that granule, which is then
// not_annotated; the next one is still run. When a commit was running beside at that moment, each granule the
// child left unfinished is first run again in a new child of its own: the commit's granule is
// completed, and only a granule that brings its own child down is reported. Runs the rest in
// this process when no child can be made. `start` runs first in each process that annotates.
//
// A child never outlives this process. SIGTERM, SIGINT and SIGHUP (unless ignored) are passed
// on to the child; once it has ended and its granule is reported, this process dies of the
// same signal, leaving the remaining granules alone: a commit it cut short is reported as it
// left the granule (unchanged, or with a record the next run completes).
void run_granules(const GranuleJob* jobs, std::size_t count, GranuleResult* results, void (*start)());

}  // namespace calattr
