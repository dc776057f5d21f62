#pragma once
// The "open for writing" mark of a superblock. While a commit's in-place writes are under way,
// the superblock says the granule is open for writing, as the library's own superblock says
// while a writer has the file open: other HDF5 programs then refuse to open the granule
// instead of cutting off the update record as they close it. Only version 3 superblocks carry
// a mark the library acts on (HDF5 1.10 to 2.x); versions 0 to 2 store the flags, but every
// version of the library opens such a granule whatever they say.

#include "commit/file_io.hpp"

#include <cstddef>
#include <cstdint>

namespace calattr::commit {

// Bob Jenkins' lookup3 hash (hashlittle, initial value 0): the checksum the library stores at
// the end of version 2 and 3 superblocks, over the bytes before it.
std::uint32_t lookup3(const unsigned char* p, std::size_t n);

// The `n` bytes of superblock image `p` with the open-for-writing flag set and the checksum
// recomputed; empty when `p` is not a whole version 3 superblock.
Bytes marked_superblock(const unsigned char* p, std::size_t n);

}  // namespace calattr::commit
