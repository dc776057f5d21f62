#pragma once
// A granule left with a pending update: the state a run leaves when it is killed in the middle
// of its commit, with a complete record that only the next run applies.

#include "annotation.hpp"
#include "commit_in_memory.hpp"
#include "mem_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace pending_granule {

using calattr::commit::Bytes;
using memfile::load;

// The tool's update of the granule at `path` (a 250 m one unless `table` says otherwise),
// committed to a copy of it in memory that crashes where `crash` says; the bytes it left.
inline Bytes interrupted(const std::string& path, const calattr::GranuleTable& table,
                         const std::function<void(memfile::MemFile&, const Bytes& before)>& crash)
{
    const Bytes before = load(path);
    memfile::MemFile granule(before);
    crash(granule, before);
    bool crashed = false;
    try {
        memory_granule::commit_in_memory(path, granule, memory_granule::annotating(path, table));
    } catch (const memfile::Crash&) {
        crashed = true;
    }
    EXPECT_TRUE(crashed);
    return granule.bytes;
}

// Killed after its first in-place write past the superblock: the record, the new blocks and
// the superblock (marked, where it can be) are written, and one run of object headers; the
// others are not. The update is half written.
inline Bytes pending(const std::string& path, const calattr::GranuleTable& table = calattr::granule_250m)
{
    auto in_place = std::make_shared<int>(0);  // writes into the old granule past its superblock
    return interrupted(path, table, [in_place](memfile::MemFile& granule, const Bytes& before) {
        const std::uint64_t size = before.size();
        granule.crash_before_write = [in_place, size](std::uint64_t offset, std::size_t) {
            return offset > 0 && offset < size && ++*in_place == 2;
        };
    });
}

// Killed once its record is durable, before anything else is written: nothing of the update
// is in the granule.
inline Bytes recorded(const std::string& path, const calattr::GranuleTable& table = calattr::granule_250m)
{
    return interrupted(path, table, [](memfile::MemFile& granule, const Bytes&) { granule.crash_at_change = 3; });
}

}  // namespace pending_granule
