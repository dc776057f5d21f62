#pragma once
// A file driver that makes each read-write open of a granule all-or-nothing: the library's
// writes are held in memory and reach the granule only when it is closed, through a commit
// that a crash or a full disk cannot leave half done. See commit_driver.cpp for the design.

#include "h5_handle.hpp"

#include <string>

namespace calattr {

// A file access property list that opens files through the commit driver. Invalid when the
// driver cannot be registered or set (the library has printed why).
PlistHandle commit_driver_fapl();

// Why the commit of the last file closed through the driver failed, or empty when it did not;
// cleared by the call. Check it after every H5Fclose of such a file: the close itself succeeds
// either way.
std::string take_commit_failure();

}  // namespace calattr
