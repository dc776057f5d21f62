#pragma once
// The tool's lines for tests that call its code directly: on standard error, as a run's.

#include "annotation.hpp"
#include "report.hpp"

namespace test_lines {

inline const calattr::Reporter& standard_error()
{
    static calattr::Output out;
    static const calattr::Reporter lines(out, stderr);
    return lines;
}

// Annotates the granule at `path` as a run does when no granule follows: its commit at once.
inline calattr::GranuleResult annotate_now(const char* path, const calattr::GranuleTable& table,
                                           calattr::Pass pass = calattr::Pass::write)
{
    const calattr::Reporter& lines = standard_error();
    const calattr::GranuleDone done = calattr::annotate_granule(path, table, lines, calattr::unheard(), pass);
    return done.commit ? done.commit(lines, calattr::unheard()) : done.result;
}

}  // namespace test_lines
