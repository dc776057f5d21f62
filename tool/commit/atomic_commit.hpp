#pragma once
// The all-or-nothing commit of a granule's held writes, the recovery of one that was
// interrupted, and the undo of one that failed. Free of HDF5: everything goes through FileIo.

#include "commit/file_io.hpp"
#include "commit/overlay.hpp"
#include "commit/record.hpp"

#include <cstdint>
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

// Why a commit, a recovery or a look for a record did not go as planned, or what it ignored,
// as a value in the engine's own terms; the driver's causes around the engine's are among them.
// The words are the caller's (the tool's are cause_words(), in report.cpp).
struct Cause {
    enum class What : unsigned char {
        none,  // everything went as planned
        // commit(), by the rule whose step failed; `err` where a call failed.
        unchecked,         // rule 8: the granule could not be read to check it for other writers
        changed,           // rule 8: another program changed the granule while it was open
        too_large,         // rule 9: the record would be longer than max_record_size
        record_unwritten,  // rules 1 and 2: the record, or its barrier
        update_unwritten,  // rules 3 and 4
        size_unset,        // rule 5: the cut to the new size
        // recover() and probe_record(), rule 7; `err` where a call failed.
        granule_unread,    // the granule, to look for a record
        record_unread,     // the record, or the granule to check it against
        record_unapplied,  // completing its update
        half_written,      // the granule is half written, and the record does not belong to it: `why`
        ignored,           // a record that does not belong to the granule, ignored: `why`
        // The driver's (commit_driver.cpp), around the engine's.
        replaced_unread,      // plan_update() could not read the bytes the update replaces: `err`
        no_memory_to_look,    // at the open, for a record an interrupted run left
        library_unfinished,   // the library did not finish its changes: `call` failed, if any
        no_memory_to_commit,  // the plan or the commit ran out of memory
        already_closed,       // settled before: there is no granule to speak of
    };
    // Rule 7: why a record does not belong to the granule as it is.
    enum class Why : unsigned char {
        none,
        no_superblock,     // no superblock before or after it
        cuts_off,          // it would cut off part of the updated granule
        blocks_over_used,  // it writes new blocks over space the granule uses
        neither_image,     // the byte at `offset` holds neither what it replaces nor what it writes
        binds_nothing,     // it leaves none of the granule's old bytes unchanged
        other_granule,     // the bytes it leaves unchanged differ: another granule's
        earlier_none,      // an earlier release's, and nothing of its update is in the granule
        earlier_whole,     // an earlier release's, and the granule holds its update whole
    };
    // library_unfinished: the driver's callback in which a call failed first, or in which the
    // driver refused what it was asked (a file that is not regular, a read outside the file);
    // none when only the library's close failed.
    enum class Call : unsigned char { none, open, read, write, truncate };

    What what = What::none;
    Why why = Why::none;
    Call call = Call::none;
    int err = 0;  // the errno value of the call that failed, 0 when no call failed
    // neither_image: the byte's offset; library_unfinished: the address of the failed read or
    // write, or the size of the refused truncation.
    std::uint64_t offset = 0;

    static Cause of(What what, int err = 0)
    {
        Cause c;
        c.what = what;
        c.err = err;
        return c;
    }
    explicit operator bool() const { return what != What::none; }
};

struct Result {
    Outcome outcome = Outcome::as_before;
    // None when everything went as planned. A commit says only what failed: the granule's fate
    // is its caller's to tell (report.cpp's fate()).
    Cause cause;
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
// `as_before` when there was none, or with a cause when one was ignored as not the
// granule's; `pending`, always with a cause, when the granule could not be read or the
// record could not be applied: it stays, and the granule must not be used without it;
// `half_written`, with a cause, when the record is not applied and the granule holds its
// update half written: nothing is written, the record stays.
Result recover(FileIo& io);

// What recover() would find, without writing anything: `pending` where it would complete an
// update, and with a cause where it could not look; `half_written` where it would refuse the
// granule; `as_before` with a cause where it would ignore a record. For a look at a granule
// that must not change.
Result probe_record(FileIo& io);

}  // namespace calattr::commit
