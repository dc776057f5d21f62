#pragma once
// Records as an earlier release wrote them: version 2, whose binding is a CRC-32 over fixed
// windows of the old granule (rule 11 of atomic_commit.cpp). The commit writes version 3 only;
// the tests of how the older records are read make them here, with the record format's own
// functions.

#include "commit/file_io.hpp"
#include "commit/record.hpp"

namespace earlier_record {

// Sets the update's binding as a version 2 record carried it, from the granule `io` as it is
// before the update, and makes it such a record. 0 or an errno value.
inline int bind(calattr::commit::FileIo& io, calattr::commit::Update& update)
{
    using namespace calattr::commit;
    int err = 0;
    const std::optional<Allocation> a = allocation_around(io, update, update.old_size, err);
    if (err != 0) return err;
    // Without a superblock, as the plan goes by the old size; no such record is applied.
    std::uint32_t crc = 0;
    std::uint64_t covered = 0;
    if ((err = version2_binding(io, update, a ? *a : Allocation{update.old_size, update.new_eof, 0}, crc, covered)) !=
        0)
        return err;
    update.version = 2;
    update.binding = crc;
    update.read_from.clear();
    return 0;
}

}  // namespace earlier_record
