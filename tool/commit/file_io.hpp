#pragma once
// Every system call made on a granule, by the commit, the driver and the checks before the
// library sees a file, goes through one table (SystemCalls), so that tests can fail any of
// them without tracing the process. The commit itself sees an open granule through FileIo,
// which tests also replace by a granule in memory that records what reached the disk.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct flock;
struct stat;

namespace calattr::commit {

using Bytes = std::vector<unsigned char>;

// "Input/output error": the system's words for the errno value `err`, as strerror gives them,
// but safe on any thread.
std::string error_message(int err);

// "errno = 5, error message = 'Input/output error'": how the driver and the commit name a
// failed system call, in the words of the library's own drivers.
std::string errno_text(int err);

// The system calls themselves, with their own results and errno. Each default is the real
// call; a test overrides the ones it fails. Stateless, so one table serves every thread.
class SystemCalls {
public:
    virtual ~SystemCalls() = default;
    virtual int open(const char* path, int flags);
    virtual int stat(const char* path, struct stat* st);
    virtual int fstat(int fd, struct stat* st);
    virtual int flock(int fd, int operation);
    // fcntl(fd, F_OFD_SETLK, lock): a POSIX lock that belongs to the descriptor, like flock's.
    virtual int ofd_setlk(int fd, struct ::flock* lock);
    virtual int close(int fd);
    virtual ssize_t pread(int fd, void* buf, std::size_t size, off_t offset);
    virtual ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset);
    virtual int fsync(int fd);
    virtual int fdatasync(int fd);
    virtual int ftruncate(int fd, off_t size);
};

// The real calls.
SystemCalls& system_calls();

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
