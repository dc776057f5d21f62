#pragma once
// The tool's own lines (on standard error, or on standard output for a check), the words that
// end a line about a granule, and the library's error report, with every file name made safe
// to print.

#include "commit/atomic_commit.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace calattr {

// `text` with control characters and backslashes escaped the way `ls -b` shows them (\n, \t,
// \033 ...), so that a file name can neither drive the terminal nor forge a line in a log.
std::string printable(const std::string& text);

// Where the tool's own lines go: standard error, unless a check asked for its findings on
// standard output. The library's error report stays on standard error.
void report_to(std::FILE* stream);
std::FILE* report_stream();

// "[ERROR] <granule>: <problem>" on the report stream, escaped, after whatever the library printed.
void report(const char* granule, const std::string& problem);

// "[CHECK] <granule>: <finding>": what a run would do that a check found.
void finding(const char* granule, const std::string& what);

// "[WARNING] <granule>: <problem>": something worth knowing that did not stop the work.
void warn(const char* granule, const std::string& problem);

// The order of the lines while a granule's commit runs on a thread of its own beside the
// library's work on the next granule: each granule's lines come whole and in the granules'
// order. From hold_lines() on, the lines of every thread but the one that said
// lines_go_first() are held; release_lines() prints what was held and lets lines go out at
// once again.
void hold_lines();
void lines_go_first();
void release_lines();
// Whether a line printed since hold_lines() waits to be printed.
bool lines_waiting();

// Standard output's fate. A lost line of a check is a finding the caller never reads, so a
// failed write there (a full disk under the audit file, a closed pipe) must fail the run.
// `flush_lines` flushes every stream, noting a failed write to standard output.
// `standard_output_error` flushes and gives the errno of the first failed write to standard
// output (-1 when the C library did not say), 0 when everything written so far got there.
// `output_lost` records such an errno from elsewhere (the child that annotated).
// `standard_output_written` flushes, and says on standard error when anything written to
// standard output by this process or recorded as lost did not get there.
void flush_lines();
int standard_output_error();
void output_lost(int err);
bool standard_output_written();

// The words that end a line about a granule: what became of it. `outcome` is what the run did
// to it, nothing when that cannot be known (its process stopped while the changes were being
// written). `recovered` when its open completed an update an interrupted run left: that one is
// in the granule whatever became of the run's own changes. For `half_written`, the words after
// the refusal of such a granule.
// `record_left` when the granule's own bytes are as before, and yet a record of the run's
// update may end it (commit::Result's record_left).
std::string fate(std::optional<commit::Outcome> outcome, bool recovered = false, bool record_left = false);

// Replaces the library's automatic error report by one of the same form whose messages are
// escaped: they quote file names, which may hold anything. This starts the library up.
void install_error_report();

}  // namespace calattr
