#pragma once
// The tool's open, work and commit of one granule as a run makes them (granule_file's open and
// close), with the granule's bytes in memory: a memfile::MemFile serves every read and takes
// every write, barrier and cut, so that a test records, fails or crashes the commit at any of
// them, and the file on the disk is never written.

#include "annotation.hpp"
#include "commit/file_io.hpp"
#include "commit_driver.hpp"
#include "granule_file.hpp"
#include "mem_file.hpp"
#include "tool_lines.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace memory_granule {

// The system calls with the granule's bytes those of `io`: the file is opened, examined and
// locked for real, but every read, write, barrier and cut of a descriptor opened through this
// table goes to `io`, and its fstat gives `io`'s size.
class InMemory final : public calattr::commit::SystemCalls {
public:
    explicit InMemory(memfile::MemFile& io) : io_(io) {}

    int open(const char* path, int flags) override
    {
        const int fd = SystemCalls::open(path, flags);
        if (fd >= 0) fds_.insert(fd);
        return fd;
    }
    int close(int fd) override
    {
        fds_.erase(fd);
        return SystemCalls::close(fd);
    }
    int fstat(int fd, struct stat* st) override
    {
        const int r = SystemCalls::fstat(fd, st);
        if (r != 0 || !ours(fd)) return r;
        std::uint64_t size = 0;
        if (failed(io_.size(size))) return -1;
        st->st_size = static_cast<off_t>(size);
        return 0;
    }
    ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) override
    {
        if (!ours(fd)) return SystemCalls::pread(fd, buf, size, offset);
        std::size_t got = 0;
        if (failed(io_.read(static_cast<std::uint64_t>(offset), buf, size, got))) return -1;
        return static_cast<ssize_t>(got);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) override
    {
        if (!ours(fd)) return SystemCalls::pwrite(fd, buf, size, offset);
        if (failed(io_.write(static_cast<std::uint64_t>(offset), buf, size))) return -1;
        return static_cast<ssize_t>(size);
    }
    int fsync(int fd) override { return ours(fd) ? result(io_.sync(true)) : SystemCalls::fsync(fd); }
    int fdatasync(int fd) override { return ours(fd) ? result(io_.sync(false)) : SystemCalls::fdatasync(fd); }
    int ftruncate(int fd, off_t size) override
    {
        return ours(fd) ? result(io_.truncate(static_cast<std::uint64_t>(size))) : SystemCalls::ftruncate(fd, size);
    }

private:
    bool ours(int fd) const { return fds_.count(fd) != 0; }
    // A call's errno value as the system call gives it: -1, with errno set.
    static bool failed(int err)
    {
        if (err != 0) errno = err;
        return err != 0;
    }
    static int result(int err) { return failed(err) ? -1 : 0; }

    memfile::MemFile& io_;
    std::set<int> fds_;
};

// Opens the granule at `path` as a run does (open_granule: the refusal of what is no granule,
// the wait for a lock, the close degree and the format bounds), lets `work` change it through
// the library, closes it and commits it, every byte of the granule read from `io` and every
// byte the commit writes written there; the lines go to standard error. What the commit says;
// memfile::Crash where `io` crashes.
inline calattr::commit::Result commit_in_memory(const std::string& path, memfile::MemFile& io,
                                                const std::function<void(hid_t file)>& work)
{
    InMemory calls(io);
    calattr::GranuleCommit commit(calls, calattr::lock_wait);
    calattr::FileHandle file =
        calattr::open_granule(path.c_str(), commit, calattr::unheard(), test_lines::standard_error());
    if (!file) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    work(file.get());
    const bool closed = calattr::close_library(file, calattr::unheard());
    return commit.finish(closed);
}

// A run's work on the granule at `path`: the coefficients of `table`, annotated.
inline std::function<void(hid_t file)> annotating(const std::string& path, const calattr::GranuleTable& table)
{
    return [path, &table](hid_t file) {
        EXPECT_TRUE(calattr::annotate_granule_file(file, path.c_str(), table, test_lines::standard_error()).result ==
                    calattr::GranuleResult::annotated);
    };
}

}  // namespace memory_granule
