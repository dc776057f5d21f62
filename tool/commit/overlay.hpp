#pragma once
// The writes the library made to an open granule, held in memory until the commit.

#include "commit/file_io.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace calattr::commit {

class Overlay {
public:
    using Runs = std::map<std::uint64_t, Bytes>;  // non-overlapping, non-adjacent

    // Adds a write, merged with every run it overlaps or touches. Strong guarantee: when
    // memory runs out the held writes are exactly as they were.
    void hold(std::uint64_t addr, const unsigned char* data, std::size_t size);
    // Lays the held bytes of [addr, addr + size) over `buf`.
    void read_into(std::uint64_t addr, unsigned char* buf, std::size_t size) const;
    // Forgets held bytes at or past `end`, as cutting the file there would.
    void drop_from(std::uint64_t end);
    // The parts of [from, to) that no run covers.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps(std::uint64_t from,
                                                             std::uint64_t to) const;
    const Runs& runs() const { return runs_; }

private:
    Runs runs_;
};

}  // namespace calattr::commit
