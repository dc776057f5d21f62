#pragma once
// A granule left with a pending update: the state a run leaves when it is killed in the middle
// of its commit, with a complete record that only the next run applies.

#include "annotation.hpp"
#include "commit_driver.hpp"
#include "granule_file.hpp"
#include "mem_file.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>

namespace pending_granule {

using calattr::commit::Bytes;
using memfile::load;

// The tool's update of a 250 m granule, killed after its first in-place write past the
// superblock: the record, the new blocks and the superblock (marked, where it can be) are
// written, and one run of object headers; the others are not.
inline Bytes pending(const std::string& path)
{
    const Bytes before = load(path);
    memfile::MemFile granule(before);
    int in_place = 0;  // writes into the old granule past its superblock
    granule.crash_before_write = [&](std::uint64_t offset, std::size_t) {
        return offset > 0 && offset < before.size() && ++in_place == 2;
    };
    calattr::GranuleCommit commit;
    const calattr::PlistHandle fapl = commit.fapl();
    EXPECT_TRUE(fapl && calattr::set_format_bounds_before_open(fapl.get()));
    calattr::FileHandle file(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.get()));
    EXPECT_TRUE(file && calattr::set_format_bounds_after_open(file.get()));
    EXPECT_TRUE(calattr::annotate_granule_file(file.get(), path.c_str(), calattr::granule_250m).result == calattr::GranuleResult::annotated);
    const bool closed = file.reset();
    bool crashed = false;
    try {
        commit.finish(closed, &granule);
    } catch (const memfile::Crash&) {
        crashed = true;
    }
    EXPECT_TRUE(crashed);
    return granule.bytes;
}

}  // namespace pending_granule
