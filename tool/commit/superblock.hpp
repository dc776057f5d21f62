#pragma once
// Just enough of the HDF5 superblock to know where a granule's allocated space ends: an update
// record is trusted only when it lies past that end, before and after the update.

#include "commit/file_io.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace calattr::commit {

// Enough bytes for every superblock version with 8-byte addresses and lengths.
constexpr std::size_t superblock_max_size = 256;

struct Superblock {
    std::uint64_t at = 0;    // where its signature is: 0, 512, 1024, 2048, ...
    std::size_t size = 0;    // its length in bytes
    std::uint64_t eoa = 0;   // end of allocation, as a file offset (user block included)
};

// Where the library finds the signature: the first of 0, 512, 1024, 2048, ... that holds it.
std::optional<std::uint64_t> find_signature(FileIo& io, std::uint64_t file_size, int& err);

// Parses the superblock whose first `n` bytes are `p`, found at file offset `at`, and reads its
// end of allocation the way the library does. Nothing when the version or field sizes are not
// ones the library writes, or the end of allocation lies outside 64 bits.
std::optional<Superblock> parse_superblock(const unsigned char* p, std::size_t n, std::uint64_t at);

// The bytes of the superblock as the file holds them now, for parsing.
struct SuperblockBytes {
    std::uint64_t at = 0;                         // where its signature is
    unsigned char bytes[superblock_max_size] = {};
    std::size_t got = 0;                          // how many of them the file has
    std::optional<Superblock> parse() const { return parse_superblock(bytes, got, at); }
};

// Reads them from where the library finds the signature; nothing when there is none or the
// read failed (`err` says which).
std::optional<SuperblockBytes> read_superblock(FileIo& io, std::uint64_t file_size, int& err);

}  // namespace calattr::commit
