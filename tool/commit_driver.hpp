#pragma once
// A file driver that makes each read-write open of a granule all-or-nothing: the library's
// writes are held in memory and reach the granule only through GranuleCommit::finish, after
// the library closed the file without a failure. See commit_driver.cpp for the driver and
// commit/atomic_commit.cpp for the protocol.

#include "commit/atomic_commit.hpp"
#include "h5_handle.hpp"
#include "lock_wait.hpp"
#include "system_calls.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace calattr {

// One open of one granule through the commit driver. It owns the descriptor, the lock on the
// granule and the library's held writes from H5Fopen until finish() (or its destruction), so
// that a granule's fate is known per file, by whoever opened it. Create it before the file's
// handle and finish it after the handle is closed.
class GranuleCommit {
public:
    // Every system call on the granule goes through `calls`, which must outlive this object
    // and the library's open of the file. The open waits up to `lock_bound` for a lock another
    // process holds on the granule, asking again every 20 ms on the descriptor it keeps, before
    // it gives up; not at all by default.
    explicit GranuleCommit(SystemCalls& calls = system_calls(),
                           std::chrono::milliseconds lock_bound = std::chrono::milliseconds(0));
    ~GranuleCommit();
    GranuleCommit(const GranuleCommit&) = delete;
    GranuleCommit& operator=(const GranuleCommit&) = delete;

    // A file access property list that opens a file through the driver on behalf of this
    // object, once. Invalid when the driver cannot be set up (the library has printed why).
    PlistHandle fapl();

    // Given before the open: `observer` hears, once, of the first write or truncation this
    // open makes on the granule's descriptor, just before it is issued: the completion of an
    // interrupted update at the open, or the commit (a read-only open makes none). Called on
    // the thread that makes it, the commit's included.
    void before_first_write(std::function<void()> observer);

    // What the open did before the library read anything: nothing (as_before, no cause), an
    // update an interrupted run left completed (updated), one that could not be (pending, and
    // the open failed), or a record that does not belong to the granule, ignored (as_before,
    // with the cause to report once). A read-only open completes nothing: pending there
    // means a record is there that the next read-write open completes.
    const commit::Result& recovery() const;

    // Commits what the library wrote, but only when `library_closed` (H5Fclose succeeded), the
    // driver was closed by it, and no read, write or truncation failed on the way. Says
    // exactly what became of the granule, and why, where anything failed: the first failed
    // call of the driver's (library_unfinished), or the commit's cause; the descriptor and the
    // lock are released. Later calls commit nothing (already_closed).
    commit::Result finish(bool library_closed);

    // Settles the granule as finish() does, but without anything the library wrote: nothing
    // is written to the granule and nothing flushed. For an open at which the tool made no
    // change of its own, so that the library's housekeeping at the close (free-space records,
    // superblock flags, bytes past the end of allocation) does not change the granule either.
    // An update the open completed stays.
    commit::Result discard(bool library_closed);

    // What the open found of another process's lock on the granule; after the open.
    const LockWait& lock() const;
    // The errno of the system's open of the file, when that failed; 0 otherwise.
    int open_error() const;

    // The system calls this open goes through, for the checks made before the library sees
    // the file.
    SystemCalls& calls() const;

    struct State;

private:
    commit::Result settle(bool library_closed, bool keep);

    // Shared with the driver's file while the library has it open, so that either may go
    // first; released by finish() or discard().
    std::shared_ptr<State> state_;
    SystemCalls& calls_;
    commit::Result recovery_;  // what recovery() says once the state is released
    LockWait lock_;            // and lock()
    int open_errno_ = 0;       // and open_error()
};

}  // namespace calattr
