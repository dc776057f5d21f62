#pragma once
// The update record: what a commit appends to the granule before it changes anything, so that
// a later run can finish the update. Format, encoding, decoding and its limits.
//
// Little-endian throughout.
//   header  "FYCALREC", u32 version (3), u32 change count, u64 old size, u64 new end of file,
//           u32 range count, u32 zero
//   change  u64 offset, u64 length, u32 kind, u32 zero, the new bytes, then for the in-place
//           kinds the bytes they replace
//   range   u64 offset, u64 length, u32 CRC-32 of the bytes the library read there, u32 zero:
//           the binding to the granule (rule 11 of atomic_commit.cpp), after the changes
//   footer  "FYCALEND", u64 record offset, u64 record length, u32 CRC-32 of the record,
//           u32 CRC-32 of the footer's first 28 bytes
// Earlier releases wrote version 2, whose header holds a u32 binding (a CRC-32 over fixed
// windows of the old granule) where version 3 holds the range count, and no ranges; and
// version 1, whose header ends after the new end of file, without a binding. Both are still
// read.

#include "commit/file_io.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace calattr::commit {

enum class ChangeKind : std::uint32_t {
    past_old_end = 0,     // past the old file's end: bytes no reader of the old granule looks at
    in_place = 1,         // object headers and other bytes the old granule uses
    // Inside the old file, but written together with the new blocks: the superblock, and new
    // blocks over bytes the old file held past its end of allocation (no reader looks at
    // those either, but the undo puts them back).
    with_new_blocks = 2,
};

// A change names its bytes; the storage belongs to whoever built the update.
struct Change {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    ChangeKind kind = ChangeKind::past_old_end;
    const unsigned char* after = nullptr;
    const unsigned char* before = nullptr;  // the in-place kinds only
};

// A range of the old granule the library read while it had the granule open, and the CRC-32
// of the bytes it read there, as the granule held them.
struct ReadCheck {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The version a commit writes; 1 and 2 are those of earlier releases.
constexpr std::uint32_t record_version = 3;

struct Update {
    std::uint64_t old_size = 0;
    std::uint64_t new_eof = 0;
    std::vector<Change> changes;  // in the order they are written
    Bytes storage;                // backs before-images or, once decoded, the whole record
    // The record's version: what a commit writes, or what a found record was written as.
    std::uint32_t version = record_version;
    // Rule 11 of atomic_commit.cpp, version 3: every range of the old granule the update was
    // computed from (what the library read), with the checksum of what it read there.
    std::vector<ReadCheck> read_from;
    // Version 2's binding: the checksum of the bytes of the old granule the update leaves
    // alone, in fixed windows. Version 1 has none.
    std::optional<std::uint32_t> binding;
};

constexpr std::size_t footer_size = 32;
// Both when writing and when reading: a metadata update of a granule is a few kilobytes, so
// a longer record is refused rather than written, and a footer claiming one is not believed.
constexpr std::uint64_t max_record_size = std::uint64_t(16) << 20;

// The CRC-32 (zlib's) of `n` bytes, continuing `crc`, the CRC-32 of whatever came before
// them: the record's checksums, and those of what the library read without a lock.
std::uint32_t crc_of(const unsigned char* p, std::size_t n, std::uint32_t crc = 0);

// The CRC-32 of two pieces one after the other, from `first`'s and `second`'s, the second
// `second_size` bytes long.
std::uint32_t crc_combined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

// The record and its footer as written at `record_offset`, in the update's version; empty
// when the record would be longer than max_record_size.
Bytes encode_record(const Update& update, std::uint64_t record_offset);

// Parses a record that lies at `record_offset`: every change inside the bytes before the
// record and on its own side of the old size. Takes `record` as the update's storage.
std::optional<Update> decode_record(Bytes record, std::uint64_t record_offset);

struct FoundRecord {
    std::uint64_t offset = 0;  // where the record starts; the file ends with its footer
    Update update;
};

// A record with both checksums right at the end of a file of `file_size` bytes; nothing when
// there is none or it cannot be read (`err` then holds the errno value).
std::optional<FoundRecord> find_record(FileIo& io, std::uint64_t file_size, int& err);

// The granule's superblock as an update's before- and after-images say it was and will be:
// the one `io` holds now in a file of `size` bytes, with the images laid over it. Nothing
// when either does not parse, or when it could not be read (`err` then holds the errno value).
struct Allocation {
    std::uint64_t old_eoa = 0, new_eoa = 0;
    std::uint64_t superblock = 0;  // where it starts: past the user block, if any
};
std::optional<Allocation> allocation_around(FileIo& io, const Update& update, std::uint64_t size, int& err);

// Version 2's binding of `u` (rule 11 of atomic_commit.cpp): the CRC-32 of the bytes of the
// old granule that no change covers in fixed windows of the old allocation `a` says, read
// from `io`, and how many bytes it covers. 0 or an errno value.
int version2_binding(FileIo& io, const Update& u, const Allocation& a, std::uint32_t& crc, std::uint64_t& covered);

}  // namespace calattr::commit
