#pragma once
// What the commit driver and the code around it say of a commit through report.cpp, without
// the rest of the reporter: the words of the commit's causes (commit::Cause), the engine's and
// the driver's, as the tool's lines and the driver's entry in the library's error report of
// an open whose recovery failed say them; and the line of an internal error of the driver's
// phases. Defined with the tool's other words, in report.cpp.

#include "commit/atomic_commit.hpp"

#include <string>

namespace calattr {

// "unable to write the update record, errno = 28, error message = 'No space left on device'":
// what failed, nothing of the granule's fate; empty for no cause.
std::string cause_words(const commit::Cause& cause);

// The end of the line about a granule that GranuleCommit::finish() or discard() settled with
// `result`: its cause, then what became of the granule (fate()), `recovered` when the open
// completed an update an interrupted run left. Empty when nothing failed.
std::string settled_words(const commit::Result& result, bool recovered);

// A step of a commit from phase `from` to phase `to`, which the tool's bookkeeping does not
// allow, on standard error before the process stops.
void internal_error(int from, int to);

}  // namespace calattr
