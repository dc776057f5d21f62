/*
 * Forwards the table's calls unchanged to the system and turns errno values into text. A caller
 * reaches the calls through the one object system_calls() returns, and an override replaces a call
 * without the caller knowing.
 */
#include "system_calls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace calattr {

int granule_open_flags(bool writable) { return (writable ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC; }

namespace {

// GNU's strerror_r returns the text, which may not be in the buffer; the XSI one fills the
// buffer. Either way nothing is shared between threads, as strerror's buffer would be.
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }
// The XSI strerror_r returns 0 on success; on any other result the buffer is not relied on.
[[maybe_unused]] const char* error_text(int failed, const char* buffer)
{
    return failed == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string error_message(int err)
{
    char buffer[128] = "";
    // The return type of strerror_r picks the overload: a char pointer or an int. The buffer is
    // copied into the string before it goes out of scope.
    return error_text(strerror_r(err, buffer, sizeof buffer), buffer);
}

std::string errno_text(int err) { return "errno = " + std::to_string(err) + ", error message = '" + error_message(err) + "'"; }

int SystemCalls::open(const char* path, int flags) { return ::open(path, flags); }
int SystemCalls::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SystemCalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SystemCalls::flock(int fd, int operation) { return ::flock(fd, operation); }
// F_OFD_SETLK does not wait: a conflicting lock makes it fail at once.
int SystemCalls::ofd_setlk(int fd, struct ::flock* lock) { return ::fcntl(fd, F_OFD_SETLK, lock); }
int SystemCalls::close(int fd) { return ::close(fd); }
ssize_t SystemCalls::pread(int fd, void* buf, std::size_t size, off_t offset) { return ::pread(fd, buf, size, offset); }
ssize_t SystemCalls::pwrite(int fd, const void* buf, std::size_t size, off_t offset)
{
    return ::pwrite(fd, buf, size, offset);
}
int SystemCalls::fsync(int fd) { return ::fsync(fd); }
int SystemCalls::fdatasync(int fd) { return ::fdatasync(fd); }
int SystemCalls::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }

SystemCalls& system_calls()
{
    // Made on the first call; the language makes that initialization happen once even when threads
    // race.
    static SystemCalls real;
    return real;
}

}  // namespace calattr
