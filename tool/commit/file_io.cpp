/*
 * Carries the FileIo calls to a descriptor through the table of system calls and turns their
 * outcome into 0 or an errno value. PosixFileIo's read() and write() loop over partial transfers,
 * so a read comes back short without an error only at the end of the file. read_exactly() works on
 * any FileIo and makes such a short read an error. No file position is shared between calls, since
 * each transfer names its own offset.
 */
#include "commit/file_io.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace calattr::commit {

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
        // The end of the file is no error here: `got` keeps what was read before it.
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
        // Nothing written and no error leaves errno without a meaning, and trying again could loop
        // forever.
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
