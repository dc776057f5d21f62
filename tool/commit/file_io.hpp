#pragma once
// The commit sees an open granule through FileIo, which tests also replace by a granule in
// memory that records what reached the disk. Its calls reach the granule's descriptor
// through the one table of system calls (system_calls.hpp).

#include "system_calls.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace calattr::commit {

// The commit's calls are the tool's, through the one table.
using calattr::SystemCalls;
using calattr::system_calls;
using calattr::error_message;
using calattr::errno_text;

using Bytes = std::vector<unsigned char>;

// Each call returns 0 or the errno value it failed with.
class FileIo {
public:
    virtual ~FileIo() = default;
    // Reads up to `size` bytes at `offset`; `got` says how many, fewer only at the end of file.
    virtual int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) = 0;
    // Writes all `size` bytes at `offset`.
    virtual int write(std::uint64_t offset, const void* buf, std::size_t size) = 0;
    // Makes every earlier write durable. `size_changed` says whether the file's size changed
    // since the last barrier: only then do its metadata need the full fsync.
    virtual int sync(bool size_changed) = 0;
    virtual int truncate(std::uint64_t size) = 0;
    virtual int size(std::uint64_t& out) = 0;
};

// Reads exactly `size` bytes; a file that ends earlier is an I/O error.
int read_exactly(FileIo& io, std::uint64_t offset, void* buf, std::size_t size);

// An open descriptor (not owned) through `calls`: retries EINTR and short transfers.
class PosixFileIo final : public FileIo {
public:
    explicit PosixFileIo(int fd, SystemCalls& calls = system_calls()) : fd_(fd), calls_(calls) {}
    int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) override;
    int write(std::uint64_t offset, const void* buf, std::size_t size) override;
    int sync(bool size_changed) override;
    int truncate(std::uint64_t size) override;
    int size(std::uint64_t& out) override;

private:
    int fd_;
    SystemCalls& calls_;
};

}  // namespace calattr::commit
