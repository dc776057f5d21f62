#pragma once
// What the open of a granule found of a lock another process holds on it: how long it asked
// again, and who holds the lock when it gave up. A value, from the commit driver's lock call
// to the line that refuses the granule.

#include <chrono>

namespace calattr {

// How long an open waits for a lock another process holds on the granule before it refuses
// it. A run killed while its commit flushes the granule leaves its process finishing that
// flush, with the lock, for milliseconds (tens on cluster storage): an immediate rerun waits
// it out rather than being refused. The commit driver's open does the waiting, on the
// descriptor it keeps (GranuleCommit's constructor takes the bound).
inline constexpr std::chrono::milliseconds lock_wait{5000};

struct LockWait {
    enum class Holder {
        none,     // the open got the lock, or the file system offers none
        writer,   // refused: another open holds it exclusively
        readers,  // refused: others share it, and an exclusive lock waits for them
        unknown,  // refused, and who holds it could not be examined: see `err`
    };
    Holder holder = Holder::none;
    // Zero when the lock was free at the first asking (or when the open gave up at once); the
    // bound when it gave up.
    std::chrono::milliseconds waited{0};
    int err = 0;  // for `unknown`: the errno of the request that asked who holds it
    bool refused() const { return holder != Holder::none; }
};

}  // namespace calattr
