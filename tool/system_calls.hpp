#pragma once
// Every system call made on a granule's file, by the commit, the driver and the checks before
// and after the library sees it, goes through one table (SystemCalls), so that tests can fail
// any of them without tracing the process.

#include <sys/types.h>

#include <cstddef>
#include <string>

struct flock;
struct stat;

namespace calattr {

// The flags of every open of a granule's file: for reading only unless `writable`, and
// without anything of the open that could block on a FIFO or take a terminal.
int granule_open_flags(bool writable);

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

}  // namespace calattr
