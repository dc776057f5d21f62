// The commit driver
// =================
// With the library's default (sec2) driver, closing a granule writes its metadata in several
// separate writes: object headers in place, new header blocks past the old end of the file,
// then the superblock. A process killed between two of them (OOM killer, preemption, Ctrl-C,
// power loss) leaves a granule whose datasets can no longer be opened, and a full disk can stop
// the sequence half way just as well. This driver behaves like sec2 in everything the library
// can observe, except that no write reaches the granule before the file is closed:
//
// * While the file is open every write is held in memory; reads see the held bytes laid over
//   the granule's own, and bytes past the end of the file read as zeros. Raw data is never read
//   or copied here, so the cost depends on the metadata written, not on the granule's size.
// * Closing commits the held writes in three steps, each made durable before the next:
//   1. A record of every change (offset and new bytes; for bytes that already exist, their
//      before-image too), the old size and the new end of file is written into the granule at
//      max(old size, new end of file), followed by a fixed-size footer at the very end of the
//      file: magic, record offset, record length, CRC-32 of the record, CRC-32 of the footer.
//   2. The changes are written: those past the old end of the file first (no reader looks past
//      the superblock's end of allocation), in-place overwrites last, in ascending order. The
//      superblock, at offset 0, so comes first: it makes the new blocks reachable while every
//      object header still holds its old, consistent contents.
//   3. The file is cut to its new end of file, which removes the record.
// * Killed before step 1 is durable, the granule holds its old contents, at most followed by
//   part of a record past its end of allocation, where no reader looks; the next commit cuts it
//   off. Killed later, the record is complete: the next read-write open through this driver
//   validates it (both checksums, every change inside the bytes before the record, the in-place
//   and past-the-end parts where they belong) and finishes the commit before the library reads
//   anything, under the file lock. A record that fails validation is ignored.
// * A failed write, fsync or truncate during the commit (ENOSPC, EIO) undoes what was applied:
//   before-images restored, the file cut back to its old size, record included. If even the
//   undo fails, the record stays and the next run completes the commit. Either way the failure
//   is handed to the caller through take_commit_failure(), not through the close callback:
//   HDF5 1.10 makes H5Fclose fail when the driver's close does, but keeps the file identifier
//   alive over the freed file, and the library crashes when it closes it again at exit.
//
// Why a trailer in the granule rather than a journal file beside it: nothing else is ever
// created, so there is no name to clash with, no link to follow and nothing that needs a
// writable directory (only the granule itself must be writable); recovery is one read of the
// footer at open; and the record can never be separated from, or applied to, another file.
// HDF5 opens files that are longer than their end of allocation, so the trailer is invisible.
//
// For the tool's users: if a run is interrupted (killed, power lost, disk full), run it again
// on the same pair; it completes or discards whatever the interrupted run left and carries on.
// A granule in a read-only directory is annotated like any other as long as the granule itself
// is writable, since nothing is created beside it. A granule another program has open for
// writing is refused and left as it is.
//
// Only the library's view is emulated: anything reading the descriptor returned by
// H5Fget_vfd_handle, or the file through another open, sees the granule without the held
// writes until the close. The library gets sec2's feature flags, free-list map, end-of-file
// and truncation rules and file locking, so files come out byte-identical to sec2's, with no
// driver information block in the superblock.

#include "commit_driver.hpp"

#include <hdf5.h>

// H5Pget_file_locking, which the open callback needs, came with 1.10.7.
#if !H5_VERSION_GE(1, 10, 7)
#error "the commit driver needs HDF5 1.10.7 or later"
#endif

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace calattr {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr haddr_t max_file_addr = (haddr_t(1) << (8 * sizeof(off_t) - 1)) - 1;

bool addr_overflow(haddr_t addr) { return addr == HADDR_UNDEF || (addr & ~max_file_addr) != 0; }

bool region_overflow(haddr_t addr, size_t size)
{
    return addr_overflow(addr) || (static_cast<haddr_t>(size) & ~max_file_addr) != 0 ||
           addr_overflow(addr + size);
}

// Pushes onto the library's error stack, so the message is printed with the rest of the
// failed call's trace.
void push_error(const char* func, hid_t minor, const std::string& message)
{
    H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
             message.c_str());
}

// Why the last commit failed, until taken. The close callback cannot fail instead: when it
// does, HDF5 1.10 keeps the file identifier alive over a freed file and crashes at exit.
std::string commit_failure;

std::string errno_text(int err)
{
    return "errno = " + std::to_string(err) + ", error message = '" + std::strerror(err) + "'";
}

// ---- Plain POSIX I/O that finishes what it starts ----

// Reads up to `size` bytes; fewer only at the end of the file. -1 (errno) on failure.
ssize_t read_at(int fd, void* buf, size_t size, haddr_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done,
                                static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool read_exactly(int fd, void* buf, size_t size, haddr_t offset)
{
    const ssize_t n = read_at(fd, buf, size, offset);
    if (n >= 0 && static_cast<size_t>(n) != size) errno = EIO;  // the file shrank under us
    return n >= 0 && static_cast<size_t>(n) == size;
}

bool write_at(int fd, const void* buf, size_t size, haddr_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, size - done,
                                 static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_file(int fd) { return fsync(fd) == 0; }

bool cut_file(int fd, haddr_t size)
{
    while (ftruncate(fd, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return false;
    return true;
}

// ---- The commit record ----
//
// Little-endian throughout.
//   header  "FYCALREC", u32 version, u32 change count, u64 old size, u64 new end of file
//   change  u64 offset, u64 length, u32 kind (0 past the old end, 1 in place), u32 zero,
//           the new bytes, then for kind 1 the bytes they replace
//   footer  "FYCALEND", u64 record offset, u64 record length, u32 CRC-32 of the record,
//           u32 CRC-32 of the footer's first 28 bytes

constexpr unsigned char record_magic[8] = {'F', 'Y', 'C', 'A', 'L', 'R', 'E', 'C'};
constexpr unsigned char footer_magic[8] = {'F', 'Y', 'C', 'A', 'L', 'E', 'N', 'D'};
constexpr std::uint32_t record_version = 1;
constexpr size_t header_size = 32;
constexpr size_t change_header_size = 24;
constexpr size_t footer_size = 32;
// A record this long cannot come from a metadata commit; a footer claiming one is not trusted.
constexpr std::uint64_t max_record_size = std::uint64_t(1) << 32;

enum ChangeKind : std::uint32_t { past_old_end = 0, in_place = 1 };

struct Change {
    haddr_t offset = 0;
    Bytes after;
    Bytes before;  // in-place changes only
};

struct Commit {
    haddr_t old_size = 0;
    haddr_t new_eof = 0;
    std::vector<Change> changes;  // past-the-end ones first, then the in-place ones
};

void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

std::uint64_t get64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

std::uint32_t checksum(const unsigned char* p, size_t n)
{
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), p, n));
}

// The record and its footer, as written at `record_offset`.
Bytes encode_trailer(const Commit& commit, haddr_t record_offset)
{
    size_t size = header_size;
    for (const Change& c : commit.changes)
        size += change_header_size + c.after.size() + c.before.size();
    Bytes out(size + footer_size);
    unsigned char* p = out.data();
    std::memcpy(p, record_magic, 8);
    put32(p + 8, record_version);
    put32(p + 12, static_cast<std::uint32_t>(commit.changes.size()));
    put64(p + 16, commit.old_size);
    put64(p + 24, commit.new_eof);
    p += header_size;
    for (const Change& c : commit.changes) {
        put64(p, c.offset);
        put64(p + 8, c.after.size());
        put32(p + 16, c.before.empty() ? past_old_end : in_place);
        put32(p + 20, 0);
        p += change_header_size;
        std::memcpy(p, c.after.data(), c.after.size());
        p += c.after.size();
        if (!c.before.empty()) std::memcpy(p, c.before.data(), c.before.size());
        p += c.before.size();
    }
    std::memcpy(p, footer_magic, 8);
    put64(p + 8, record_offset);
    put64(p + 16, size);
    put32(p + 24, checksum(out.data(), size));
    put32(p + 28, checksum(p, 28));
    return out;
}

// Parses a record found at `record_offset`, accepting it only when every change lies inside
// the bytes before the record and on its own side of the old end of the file.
bool decode_record(const Bytes& record, haddr_t record_offset, Commit& commit)
{
    const unsigned char* p = record.data();
    size_t left = record.size();
    if (left < header_size || std::memcmp(p, record_magic, 8) != 0 ||
        get32(p + 8) != record_version)
        return false;
    const std::uint32_t count = get32(p + 12);
    commit.old_size = get64(p + 16);
    commit.new_eof = get64(p + 24);
    if (commit.old_size > record_offset || commit.new_eof > record_offset) return false;
    p += header_size;
    left -= header_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (left < change_header_size) return false;
        const std::uint64_t offset = get64(p), length = get64(p + 8);
        const std::uint32_t kind = get32(p + 16);
        p += change_header_size;
        left -= change_header_size;
        if (length == 0 || offset > record_offset || length > record_offset - offset) return false;
        if (kind == in_place ? offset + length > commit.old_size
                             : kind != past_old_end || offset < commit.old_size)
            return false;
        const std::uint64_t stored = kind == in_place ? 2 * length : length;
        if (stored > left) return false;
        Change c;
        c.offset = offset;
        c.after.assign(p, p + length);
        if (kind == in_place) c.before.assign(p + length, p + 2 * length);
        p += stored;
        left -= static_cast<size_t>(stored);
        commit.changes.push_back(std::move(c));
    }
    return left == 0;
}

// Writes every change, past-the-end ones first, and makes them durable. False with errno set.
bool apply_changes(int fd, const Commit& commit)
{
    for (const Change& c : commit.changes)
        if (!write_at(fd, c.after.data(), c.after.size(), c.offset)) return false;
    return sync_file(fd);
}

// ---- The driver's per-file state ----

struct OpenFile {
    int fd = -1;
    std::string name;
    bool writable = false;
    bool locking = true;                 // the library will call lock before reading
    bool ignore_disabled_locks = false;  // as sec2: a file system without flock is no error
    bool recovered = false;
    dev_t device = 0;
    ino_t inode = 0;
    haddr_t eoa = 0;
    haddr_t eof = 0;       // the file's size as the library sees it
    haddr_t old_size = 0;  // the granule's own size
    // Granule bytes at or past this read as zeros: the library cut the file there (sec2 would
    // have truncated it) and may have extended it again.
    haddr_t readable_end = 0;
    std::map<haddr_t, Bytes> held;  // non-overlapping, non-adjacent runs of written bytes
};

struct CommitFile {
    H5FD_t pub;  // first: the library sees this struct as its H5FD_t
    OpenFile* state;
};
static_assert(std::is_standard_layout<CommitFile>::value,
              "the library's H5FD_t must sit at the start of the driver's file struct");

OpenFile& state_of(const H5FD_t* file) { return *reinterpret_cast<const CommitFile*>(file)->state; }

// Adds one write to the held runs, merging it with every run it overlaps or touches.
void hold(OpenFile& f, haddr_t addr, const unsigned char* data, size_t size)
{
    const haddr_t end = addr + size;
    auto first = f.held.upper_bound(addr);
    if (first != f.held.begin()) {
        auto prev = std::prev(first);
        if (prev->first + prev->second.size() >= addr) first = prev;
    }
    auto last = first;
    haddr_t start = addr, stop = end;
    for (; last != f.held.end() && last->first <= end; ++last) {
        start = std::min(start, last->first);
        stop = std::max(stop, last->first + last->second.size());
    }
    if (first != last && std::next(first) == last && first->first == start &&
        first->first + first->second.size() == stop) {
        std::memcpy(first->second.data() + (addr - start), data, size);  // a rewrite in place
        return;
    }
    Bytes merged(stop - start);
    for (auto it = first; it != last; ++it)
        std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
    std::memcpy(merged.data() + (addr - start), data, size);
    f.held.erase(first, last);
    f.held.emplace(start, std::move(merged));
}

// Forgets held bytes at or past `end`, as a truncation of the file there would.
void drop_held_from(OpenFile& f, haddr_t end)
{
    auto it = f.held.lower_bound(end);
    f.held.erase(it, f.held.end());
    if (!f.held.empty()) {
        auto& last = *f.held.rbegin();
        if (last.first + last.second.size() > end) last.second.resize(end - last.first);
    }
}

// The parts of [from, to) that no held run covers.
std::vector<std::pair<haddr_t, haddr_t>> unheld_gaps(const OpenFile& f, haddr_t from, haddr_t to)
{
    std::vector<std::pair<haddr_t, haddr_t>> gaps;
    haddr_t at = from;
    auto it = f.held.upper_bound(from);
    if (it != f.held.begin()) --it;
    for (; it != f.held.end() && at < to; ++it) {
        const haddr_t run_end = it->first + it->second.size();
        if (run_end <= at) continue;
        if (it->first > at) gaps.emplace_back(at, std::min(it->first, to));
        at = std::max(at, run_end);
    }
    if (at < to) gaps.emplace_back(at, to);
    return gaps;
}

// ---- Recovery of an interrupted commit ----

// Finds a complete, valid record at the end of the file. False when there is none.
bool find_record(int fd, haddr_t size, Commit& commit)
{
    if (size < footer_size) return false;
    unsigned char footer[footer_size];
    if (!read_exactly(fd, footer, footer_size, size - footer_size)) return false;
    if (std::memcmp(footer, footer_magic, 8) != 0 || get32(footer + 28) != checksum(footer, 28))
        return false;
    const std::uint64_t record_offset = get64(footer + 8), record_size = get64(footer + 16);
    if (record_size > max_record_size || record_offset > size - footer_size ||
        record_offset + record_size != size - footer_size)
        return false;
    Bytes record(static_cast<size_t>(record_size));
    if (!read_exactly(fd, record.data(), record.size(), record_offset)) return false;
    if (checksum(record.data(), record.size()) != get32(footer + 24)) return false;
    return decode_record(record, record_offset, commit);
}

// Completes a commit that an earlier run left with its record in place, so the library finds
// the granule as that run meant to leave it. False (reported) when the record could not be
// applied; it then stays for the next attempt.
bool recover(OpenFile& f)
{
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        push_error(__func__, H5E_BADFILE, "unable to fstat file, " + errno_text(errno));
        return false;
    }
    haddr_t size = static_cast<haddr_t>(st.st_size);
    Commit commit;
    if (find_record(f.fd, size, commit)) {
        if (!apply_changes(f.fd, commit) || !cut_file(f.fd, commit.new_eof) || !sync_file(f.fd)) {
            push_error(__func__, H5E_WRITEERROR,
                       "unable to complete the interrupted update of '" + f.name + "', " +
                           errno_text(errno) + "; it is completed by the next read-write open");
            return false;
        }
        size = commit.new_eof;
    }
    f.old_size = f.eof = f.readable_end = size;
    f.recovered = true;
    return true;
}

// True once any interrupted commit on a read-write file is complete (reported when it cannot be).
bool recovered(OpenFile& f, const char* func)
{
    if (!f.writable || f.recovered) return true;
    try {
        return recover(f);
    } catch (const std::bad_alloc&) {
        push_error(func, H5E_CANTALLOC, "not enough memory to read the update record");
        return false;
    }
}

// With file locking the lock callback, which the library calls before any read, recovers the
// file under the lock; without, the first access does.
bool ready(OpenFile& f, const char* func) { return f.locking || recovered(f, func); }

// sec2's check: the library never reaches past its end of allocation.
bool inside_allocation(const OpenFile& f, haddr_t addr, size_t size, const char* func)
{
    if (region_overflow(addr, size)) {
        push_error(func, H5E_OVERFLOW, "addr overflow, addr = " + std::to_string(addr));
        return false;
    }
    if (addr + size > f.eoa) {
        push_error(func, H5E_OVERFLOW,
                   "addr overflow, addr = " + std::to_string(addr) + ", size = " +
                       std::to_string(size) + ", eoa = " + std::to_string(f.eoa));
        return false;
    }
    return true;
}

// ---- The commit ----

// Turns the held writes into the changes to make. False (errno set) when the bytes to be
// replaced cannot be read.
bool plan_commit(OpenFile& f, Commit& commit, Bytes& cut_tail)
{
    commit.old_size = f.old_size;
    commit.new_eof = f.eof;
    // Bytes the library cut off and has not written again read as zeros, as after sec2's
    // ftruncate; the granule must end up the same.
    const haddr_t kept = std::min(f.old_size, f.eof);
    if (f.readable_end < kept) {
        for (const auto& gap : unheld_gaps(f, f.readable_end, kept)) {
            const Bytes zeros(gap.second - gap.first);
            hold(f, gap.first, zeros.data(), zeros.size());
        }
    }
    std::vector<Change> in_place_changes;
    for (const auto& run : f.held) {
        const haddr_t start = run.first, stop = run.first + run.second.size();
        if (start < f.old_size) {
            const haddr_t split = std::min(stop, f.old_size);
            Change c;
            c.offset = start;
            c.after.assign(run.second.begin(), run.second.begin() + (split - start));
            c.before.resize(c.after.size());
            if (!read_exactly(f.fd, c.before.data(), c.before.size(), start)) return false;
            if (c.before != c.after) in_place_changes.push_back(std::move(c));
        }
        if (stop > f.old_size) {
            const haddr_t split = std::max(start, f.old_size);
            Change c;
            c.offset = split;
            c.after.assign(run.second.begin() + (split - start), run.second.end());
            commit.changes.push_back(std::move(c));
        }
    }
    for (Change& c : in_place_changes) commit.changes.push_back(std::move(c));
    if (commit.new_eof < commit.old_size) {
        cut_tail.resize(commit.old_size - commit.new_eof);
        if (!read_exactly(f.fd, cut_tail.data(), cut_tail.size(), commit.new_eof)) return false;
    }
    return true;
}

// Puts the granule back as it was before the commit began. False when that could not be done
// either; a record still in place then lets the next run complete the commit instead.
bool undo_commit(int fd, const Commit& commit, const Bytes& cut_tail, bool record_removed)
{
    for (const Change& c : commit.changes)
        if (!c.before.empty() && !write_at(fd, c.before.data(), c.before.size(), c.offset))
            return false;
    if (record_removed && !cut_tail.empty() &&
        !write_at(fd, cut_tail.data(), cut_tail.size(), commit.new_eof))
        return false;
    return sync_file(fd) && cut_file(fd, commit.old_size) && sync_file(fd);
}

bool commit_held_writes(OpenFile& f)
{
    Commit commit;
    Bytes cut_tail;
    if (!plan_commit(f, commit, cut_tail)) {
        commit_failure = "unable to read the bytes the update replaces, " + errno_text(errno) +
                         "; file left unchanged";
        return false;
    }
    if (commit.changes.empty() && commit.new_eof == commit.old_size) return true;

    const haddr_t record_offset = std::max(commit.old_size, commit.new_eof);
    const Bytes trailer = encode_trailer(commit, record_offset);
    if (!write_at(f.fd, trailer.data(), trailer.size(), record_offset) || !sync_file(f.fd)) {
        const int err = errno;
        // A partial record lies past the end of allocation and is harmless; cut it off anyway.
        cut_file(f.fd, commit.old_size);
        commit_failure = "unable to write the update record, " + errno_text(err) + "; file left unchanged";
        return false;
    }

    const char* failed_step = nullptr;
    bool record_removed = false;
    if (!apply_changes(f.fd, commit)) {
        failed_step = "unable to write the update";
    } else if (!cut_file(f.fd, commit.new_eof)) {
        failed_step = "unable to set the file's new size";
    } else {
        record_removed = true;
        if (!sync_file(f.fd)) failed_step = "unable to make the file's new size durable";
    }
    if (failed_step == nullptr) return true;

    const std::string why = std::string(failed_step) + ", " + errno_text(errno);
    if (undo_commit(f.fd, commit, cut_tail, record_removed))
        commit_failure = why + "; file left unchanged";
    else if (!record_removed)
        commit_failure = why + "; the update is completed by the next read-write open of the file";
    else
        commit_failure = why + "; the file holds the update but it may not be durable";
    return false;
}

// ---- The callbacks ----

int environment_says_ignore_disabled_locks()
{
    const char* env = std::getenv("HDF5_USE_FILE_LOCKING");
    if (env == nullptr) return -1;
    if (std::strcmp(env, "BEST_EFFORT") == 0) return 1;
    if (std::strcmp(env, "TRUE") == 0 || std::strcmp(env, "1") == 0) return 0;
    return -1;
}

int environment_says_use_locks()
{
    const char* env = std::getenv("HDF5_USE_FILE_LOCKING");
    if (env == nullptr) return -1;
    if (std::strcmp(env, "FALSE") == 0 || std::strcmp(env, "0") == 0) return 0;
    if (std::strcmp(env, "TRUE") == 0 || std::strcmp(env, "1") == 0 ||
        std::strcmp(env, "BEST_EFFORT") == 0)
        return 1;
    return -1;
}

H5FD_t* cd_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr)
{
    if (name == nullptr || *name == '\0') {
        push_error(__func__, H5E_BADVALUE, "invalid file name");
        return nullptr;
    }
    if (maxaddr == 0 || addr_overflow(maxaddr)) {
        push_error(__func__, H5E_BADRANGE, "bogus maxaddr");
        return nullptr;
    }
    hbool_t use_locks = true, ignore_disabled = false;
    if (H5Pget_file_locking(fapl == H5P_DEFAULT ? H5P_FILE_ACCESS_DEFAULT : fapl, &use_locks,
                            &ignore_disabled) < 0) {
        push_error(__func__, H5E_CANTGET, "unable to get the file locking flags");
        return nullptr;
    }
    const int env_use = environment_says_use_locks();
    const int env_ignore = environment_says_ignore_disabled_locks();

    int o_flags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_TRUNC) o_flags |= O_TRUNC;
    if (flags & H5F_ACC_CREAT) o_flags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) o_flags |= O_EXCL;
    o_flags |= O_CLOEXEC;
    const int fd = open(name, o_flags, 0666);
    if (fd < 0) {
        push_error(__func__, H5E_CANTOPENFILE,
                   std::string("unable to open file: name = '") + name + "', " + errno_text(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        push_error(__func__, H5E_BADFILE, "unable to fstat file, " + errno_text(errno));
        close(fd);
        return nullptr;
    }
    CommitFile* file = nullptr;
    try {
        auto state = new OpenFile;
        state->fd = fd;
        state->name = name;
        state->writable = (flags & H5F_ACC_RDWR) != 0;
        state->locking = env_use >= 0 ? env_use == 1 : use_locks != 0;
        state->ignore_disabled_locks = env_ignore >= 0 ? env_ignore == 1 : ignore_disabled != 0;
        state->device = st.st_dev;
        state->inode = st.st_ino;
        state->old_size = state->eof = state->readable_end = static_cast<haddr_t>(st.st_size);
        file = new (std::nothrow) CommitFile{};
        if (file == nullptr) {
            delete state;
            throw std::bad_alloc();
        }
        file->state = state;
    } catch (const std::bad_alloc&) {
        push_error(__func__, H5E_CANTALLOC, "unable to allocate file struct");
        close(fd);
        return nullptr;
    }
    return &file->pub;
}

herr_t cd_close(H5FD_t* file)
{
    auto cf = reinterpret_cast<CommitFile*>(file);
    OpenFile* f = cf->state;
    if (f->writable) {
        try {
            commit_held_writes(*f);
        } catch (const std::bad_alloc&) {
            commit_failure = "not enough memory to commit the update; file left unchanged";
        }
    }
    // Everything is durable or undone by now; closing the descriptor cannot lose anything.
    close(f->fd);
    delete f;
    delete cf;
    return 0;
}

int cd_cmp(const H5FD_t* f1, const H5FD_t* f2)
{
    const OpenFile& a = state_of(f1);
    const OpenFile& b = state_of(f2);
    if (a.device != b.device) return a.device < b.device ? -1 : 1;
    if (a.inode != b.inode) return a.inode < b.inode ? -1 : 1;
    return 0;
}

herr_t cd_query(const H5FD_t*, unsigned long* flags)
{
    // sec2's flags exactly: they steer how the library allocates file space.
    if (flags != nullptr)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
                 H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
                 H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_SUPPORTS_SWMR_IO |
                 H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

haddr_t cd_get_eoa(const H5FD_t* file, H5FD_mem_t) { return state_of(file).eoa; }

herr_t cd_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr)
{
    state_of(file).eoa = addr;
    return 0;
}

haddr_t cd_get_eof(const H5FD_t* file, H5FD_mem_t)
{
    OpenFile& f = state_of(file);
    return ready(f, __func__) ? f.eof : HADDR_UNDEF;
}

herr_t cd_get_handle(H5FD_t* file, hid_t, void** handle)
{
    if (handle == nullptr) {
        push_error(__func__, H5E_BADVALUE, "file handle not valid");
        return -1;
    }
    *handle = &state_of(file).fd;
    return 0;
}

herr_t cd_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf)
{
    OpenFile& f = state_of(file);
    if (!inside_allocation(f, addr, size, __func__)) return -1;
    if (!ready(f, __func__)) return -1;
    auto out = static_cast<unsigned char*>(buf);
    size_t from_file = addr < f.readable_end ? std::min<haddr_t>(size, f.readable_end - addr) : 0;
    const ssize_t got = from_file > 0 ? read_at(f.fd, out, from_file, addr) : 0;
    if (got < 0) {
        push_error(__func__, H5E_READERROR,
                   "file read failed: addr = " + std::to_string(addr) + ", " + errno_text(errno));
        return -1;
    }
    std::memset(out + got, 0, size - static_cast<size_t>(got));

    const haddr_t end = addr + size;
    auto it = f.held.upper_bound(addr);
    if (it != f.held.begin()) --it;
    for (; it != f.held.end() && it->first < end; ++it) {
        const haddr_t start = std::max(it->first, addr);
        const haddr_t stop = std::min<haddr_t>(it->first + it->second.size(), end);
        if (start < stop)
            std::memcpy(out + (start - addr), it->second.data() + (start - it->first), stop - start);
    }
    return 0;
}

herr_t cd_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf)
{
    OpenFile& f = state_of(file);
    if (!f.writable) {
        push_error(__func__, H5E_WRITEERROR, "file not open for writing");
        return -1;
    }
    if (!inside_allocation(f, addr, size, __func__)) return -1;
    if (size == 0) return 0;
    if (!ready(f, __func__)) return -1;
    try {
        hold(f, addr, static_cast<const unsigned char*>(buf), size);
    } catch (const std::bad_alloc&) {
        push_error(__func__, H5E_CANTALLOC, "not enough memory to hold the write");
        return -1;
    }
    f.eof = std::max<haddr_t>(f.eof, addr + size);
    return 0;
}

herr_t cd_truncate(H5FD_t* file, hid_t, hbool_t)
{
    // sec2's rule: the file's size follows the end of allocation whenever they differ.
    OpenFile& f = state_of(file);
    if (f.eoa == f.eof) return 0;
    if (!f.writable) {
        push_error(__func__, H5E_SEEKERROR, "unable to extend file properly, file not open for writing");
        return -1;
    }
    if (f.eoa < f.eof) {
        drop_held_from(f, f.eoa);
        f.readable_end = std::min(f.readable_end, f.eoa);
    }
    f.eof = f.eoa;
    return 0;
}

herr_t cd_lock(H5FD_t* file, hbool_t rw)
{
    OpenFile& f = state_of(file);
    if (flock(f.fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (!(f.ignore_disabled_locks && errno == ENOSYS)) {
            push_error(__func__, H5E_CANTLOCKFILE, "unable to lock file, " + errno_text(errno));
            return -1;
        }
        errno = 0;
    }
    // Here rather than at the first read: the lock keeps another writer out while it runs.
    return rw && !recovered(f, __func__) ? -1 : 0;
}

herr_t cd_unlock(H5FD_t* file)
{
    OpenFile& f = state_of(file);
    if (flock(f.fd, LOCK_UN) != 0) {
        if (!(f.ignore_disabled_locks && errno == ENOSYS)) {
            push_error(__func__, H5E_CANTUNLOCKFILE, "unable to unlock file, " + errno_text(errno));
            return -1;
        }
        errno = 0;
    }
    return 0;
}

hid_t driver_id = H5I_INVALID_HID;

herr_t cd_terminate()
{
    driver_id = H5I_INVALID_HID;
    return 0;
}

H5FD_class_t make_class()
{
    H5FD_class_t c{};
    // ---- The class layout of this HDF5 version ----
    // 1.10 has the original layout. 1.14 and 2.x number theirs (H5FD_CLASS_VERSION 1) and
    // identify a driver by a value of its own as well as by name. Their other new callbacks
    // stay empty, which the library handles exactly as sec2's: vector and selection I/O are
    // split into single reads and writes, and a control request fails only when its caller
    // asks for that.
#if defined(H5FD_CLASS_VERSION)
#if H5FD_CLASS_VERSION != 0x01
#error "this HDF5 has a file driver class layout the commit driver does not know"
#endif
    // Values below H5_VFD_RESERVED belong to the library's own drivers.
    constexpr H5FD_class_value_t commit_driver_value = 0x4643;  // "FC"
    static_assert(commit_driver_value >= H5_VFD_RESERVED && commit_driver_value <= H5_VFD_MAX,
                  "the driver's value lies in the range the library leaves to other drivers");
    c.version = H5FD_CLASS_VERSION;
    c.value = commit_driver_value;
#endif
    // ---- end of the class layout ----
    c.name = "fy_commit";
    c.maxaddr = max_file_addr;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.terminate = cd_terminate;
    c.open = cd_open;
    c.close = cd_close;
    c.cmp = cd_cmp;
    c.query = cd_query;
    c.get_eoa = cd_get_eoa;
    c.set_eoa = cd_set_eoa;
    c.get_eof = cd_get_eof;
    c.get_handle = cd_get_handle;
    c.read = cd_read;
    c.write = cd_write;
    c.truncate = cd_truncate;
    c.lock = cd_lock;
    c.unlock = cd_unlock;
    // sec2's map: metadata and raw data go to separate free lists.
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), std::begin(c.fl_map));
    return c;
}

const H5FD_class_t commit_class = make_class();

hid_t registered_driver()
{
    // The library forgets registered drivers when it shuts down and starts again.
    if (driver_id >= 0 && H5Iis_valid(driver_id) > 0) return driver_id;
    driver_id = H5FDregister(&commit_class);
    return driver_id;
}

}  // namespace

std::string take_commit_failure() { return std::exchange(commit_failure, std::string()); }

PlistHandle commit_driver_fapl()
{
    const hid_t driver = registered_driver();
    if (driver < 0) return PlistHandle();
    PlistHandle fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || H5Pset_driver(fapl.get(), driver, nullptr) < 0) return PlistHandle();
    return fapl;
}

}  // namespace calattr
