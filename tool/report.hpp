#pragma once
// The tool's own lines on standard error, and the library's error report, with every file
// name made safe to print.

#include <string>

namespace calattr {

// `text` with control characters and backslashes escaped the way `ls -b` shows them (\n, \t,
// \033 ...), so that a file name can neither drive the terminal nor forge a line in a log.
std::string printable(const std::string& text);

// "[ERROR] <granule>: <problem>" on standard error, escaped, after whatever the library printed.
void report(const char* granule, const std::string& problem);

// "[WARNING] <granule>: <problem>": something worth knowing that did not stop the work.
void warn(const char* granule, const std::string& problem);

// Replaces the library's automatic error report by one of the same form whose messages are
// escaped: they quote file names, which may hold anything. This starts the library up.
void install_error_report();

}  // namespace calattr
