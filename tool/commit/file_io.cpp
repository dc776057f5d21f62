#include "commit/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calattr::commit {

namespace {

// GNU's strerror_r returns the text, which may not be in the buffer; the XSI one fills the
// buffer. Either way nothing is shared between threads, as strerror's buffer would be.
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* error_text(int failed, const char* buffer)
{
    return failed == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string error_message(int err)
{
    char buffer[128] = "";
    return error_text(strerror_r(err, buffer, sizeof buffer), buffer);
}

std::string errno_text(int err) { return "errno = " + std::to_string(err) + ", error message = '" + error_message(err) + "'"; }

int SystemCalls::open(const char* path, int flags) { return ::open(path, flags); }
int SystemCalls::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SystemCalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SystemCalls::flock(int fd, int operation) { return ::flock(fd, operation); }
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
    static SystemCalls real;
    return real;
}

int read_exactly(FileIo& io, std::uint64_t offset, void* buf, std::size_t size)
{
    std::size_t got = 0;
    if (const int err = io.read(offset, buf, size, got)) return err;
    return got == size ? 0 : EIO;  // the file is shorter than it claims
}

int PosixFileIo::read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = calls_.pread(fd_, static_cast<char*>(buf) + got, size - got,
                                       static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int PosixFileIo::write(std::uint64_t offset, const void* buf, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = calls_.pwrite(fd_, static_cast<const char*>(buf) + done, size - done,
                                        static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int PosixFileIo::sync(bool size_changed)
{
    // fdatasync leaves out only timestamps when the size is unchanged; that is the cheap case.
    const int r = size_changed ? calls_.fsync(fd_) : calls_.fdatasync(fd_);
    return r == 0 ? 0 : errno;
}

int PosixFileIo::truncate(std::uint64_t size)
{
    while (calls_.ftruncate(fd_, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int PosixFileIo::size(std::uint64_t& out)
{
    struct stat st;
    if (calls_.fstat(fd_, &st) != 0) return errno;
    out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

}  // namespace calattr::commit
