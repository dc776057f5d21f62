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
    // Holds an update half written and ends with a record that does not belong to it (rule 7
    // of atomic_commit.cpp): nothing may read or write it, and only a copy restores it.
    half_written,
};

struct Result {
    Outcome outcome = Outcome::as_before;
    // Empty when everything went as planned. A commit says only what failed: the words for
    // the granule's fate are its caller's (report.cpp's fate()).
    std::string problem;
    // The granule's own bytes are as before, and yet a complete record of the update may end
    // it, which the next run completes: after a power loss (as_before: the cut that took it
    // away is not durable), or now (pending: it could not be cut off).
    bool record_left = false;
};

// Notes that the library read the `size` bytes `bytes` at `offset` of the granule, as the
// granule holds them: a range of `reads`, which the update is computed from (rule 11), merged
// with one it continues and left out when one already noted holds it.
void note_read(std::vector<ReadCheck>& reads, std::uint64_t offset, const unsigned char* bytes, std::size_t size);

// What plan_update() works out for commit(), from one read of the granule's superblock and of
// the bytes the update replaces: the update as its record holds it, bound to what the library
// read (rule 11), and how the commit writes it.
struct Plan {
    Update update;
    // Rule 10: the granule's superblock carries a mark the library honours, and the update
    // holds it whole, as its first change written with the new blocks, which the commit marks.
    bool marked = false;
};

// Turns the held writes into the update to make, reading the bytes they replace, and bound to
// `reads`, what the library read of the granule (rule 11). Bytes in
// [readable_end, min(old_size, new_eof)) that no write covers become zeros: the library cut
// the file there (a truncation) before it grew again. 0 or an errno value.
int plan_update(FileIo& io, Overlay& held, std::uint64_t old_size, std::uint64_t new_eof,
                std::uint64_t readable_end, const std::vector<ReadCheck>& reads, Plan& plan);

// Commits the planned update. With `reads` (no lock held), first checks that every range the
// library read still holds what it read, and refuses otherwise.
Result commit(FileIo& io, const Plan& plan, const std::vector<ReadCheck>* reads = nullptr);

// Completes an update whose record an earlier run left at the end of the granule, after
// checking that the record belongs to the granule as it is now. `updated` when it did;
// `as_before` when there was none, or with a problem when one was ignored as not the
// granule's; `pending`, always with a problem, when the granule could not be read or the
// record could not be applied: it stays, and the granule must not be used without it;
// `half_written`, with a problem, when the record is not applied and the granule holds its
// update half written: nothing is written, the record stays.
Result recover(FileIo& io);

// What recover() would find, without writing anything: `pending` where it would complete an
// update; `half_written` where it would refuse the granule; `as_before` with a problem where
// it would ignore a record or could not look. For a look at a granule that must not change.
Result probe_record(FileIo& io);

}  // namespace calattr::commit
