#pragma once
// The all-or-nothing commit of a granule's held writes, the recovery of one that was
// interrupted, and the undo of one that failed. Free of HDF5: everything goes through FileIo.

#include "commit/file_io.hpp"
#include "commit/overlay.hpp"
#include "commit/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace calattr::commit {

// What became of the granule: the one answer of a commit, of a recovery and of a look for a
// record, read by the driver and the layers above it.
enum class Outcome {
    as_before,  // byte for byte as before
    updated,    // holds the update
    pending,    // holds a complete record: the next read-write open completes the update
};

struct Result {
    Outcome outcome = Outcome::as_before;
    std::string problem;  // empty when everything went as planned
};

// A range the library read while no lock kept other writers out, and the checksum of what it
// read there.
struct ReadCheck {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Turns the held writes into the update to make, reading the bytes they replace. Bytes in
// [readable_end, min(old_size, new_eof)) that no write covers become zeros: the library cut
// the file there (a truncation) before it grew again. 0 or an errno value.
int plan_update(FileIo& io, Overlay& held, std::uint64_t old_size, std::uint64_t new_eof,
                std::uint64_t readable_end, Update& update);

// Sets the update's binding (rule 11 of atomic_commit.cpp) from the granule as it is before
// the update: what commit() records. 0 or an errno value.
int bind(FileIo& io, Update& update);

// Commits the update. With `reads` (no lock held), first checks that every range the library
// read still holds what it read, and refuses otherwise.
Result commit(FileIo& io, const Update& update, const std::vector<ReadCheck>* reads = nullptr);

// Completes an update whose record an earlier run left at the end of the granule, after
// checking that the record belongs to the granule as it is now. `updated` when it did;
// `as_before` when there was none, or with a problem when one was ignored as not the
// granule's; `pending`, always with a problem, when the granule could not be read or the
// record could not be applied: it stays, and the granule must not be used without it.
Result recover(FileIo& io);

// What recover() would find, without writing anything: `pending` where it would complete an
// update; `as_before` with a problem where it would ignore a record or could not look. For a
// look at a granule that must not change.
Result probe_record(FileIo& io);

}  // namespace calattr::commit
