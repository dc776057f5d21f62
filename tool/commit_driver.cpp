// The commit driver
// =================
// With the library's default (sec2) driver, closing a granule writes its metadata in several
// separate writes: object headers in place, new header blocks past the old end of the file,
// then the superblock. A process killed between two of them (OOM killer, preemption, Ctrl-C,
// power loss) leaves a granule whose datasets can no longer be opened, and a full disk can
// stop the sequence half way just as well. This driver behaves like sec2 in everything the
// library can observe, except that no write reaches the granule while it is open. How the
// held writes then reach the granule all at once, and how an interrupted run's are completed,
// is the commit protocol, described once, rule by rule, in commit/atomic_commit.cpp. The
// driver's own part:
//
// * It holds every write in memory (commit/overlay); reads see the held bytes laid over the
//   granule's own, and bytes past the end of the file read as zeros. Raw data is never read
//   or copied here, so the cost depends on the metadata written, not on the granule's size.
// * Its close callback never writes and never fails: the held writes stay with the
//   GranuleCommit that opened the file, which hands them to the protocol only when H5Fclose
//   succeeded and no read, write or truncation failed on the way. A file that saw any failure
//   stays failed and commits nothing.
// * Opening refuses what the driver cannot honour (creating, truncating, SWMR, anything but a
//   regular file) before anything is read or written; takes an exclusive lock on the granule
//   whatever HDF5_USE_FILE_LOCKING says (flock, or an OFD fcntl lock where flock is missing),
//   held until the commit is over, asking again on its own descriptor while another process
//   holds one, up to the GranuleCommit's bound; then has the protocol recover the granule
//   before the library reads anything. It notes the checksum of every range the library
//   reads of the granule: what the update is computed from, which the record is bound to
//   (rule 11), and, where no lock can be had, what the protocol checks no one else wrote
//   (rule 8).
//
// Why a trailer in the granule rather than a journal file beside it: nothing else is ever
// created, so there is no name to clash with, no link to follow and nothing that needs a
// writable directory; and the record can never be separated from, or applied to, another
// file. HDF5 opens files that are longer than their end of allocation, so the trailer is
// invisible, and a granule that ends within its allocation holds none to look for.
//
// Only the library's view is emulated: anything reading the descriptor returned by
// H5Fget_vfd_handle, or the file through another open, sees the granule without the held
// writes until the commit. The library gets sec2's feature flags (SWMR left out), free-list
// map, end-of-file and truncation rules, so files come out byte-identical to sec2's, with no
// driver information block in the superblock.

#include "commit_driver.hpp"

#include "commit/file_io.hpp"
#include "commit_words.hpp"

#include <hdf5.h>

// H5Pget_file_locking, which the open callback needs, came with 1.10.7.
#if !H5_VERSION_GE(1, 10, 7)
#error "the commit driver needs HDF5 1.10.7 or later"
#endif

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

namespace calattr {

struct GranuleCommit::State {
    // Where one open of a granule stands. Failed is sticky: once any read, write or truncation
    // failed, or the open was given up, nothing of it is ever committed, whatever happens to
    // it later.
    enum class Phase {
        unused,          // no open yet
        open,            // the library has the file
        library_closed,  // the library closed it without a failure: the held writes are whole
        committed,       // finish() wrote them, or discard() settled the granule without them
        failed,
    };

    explicit State(SystemCalls& c) : calls(c) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last owner lets go of the descriptor, and with it of the lock: the GranuleCommit,
    // or the library's file when the library closes it after the GranuleCommit is gone.
    ~State()
    {
        if (fd >= 0) calls.close(fd);
    }

    // The only place the phase changes, each change checked against the legal ones; also in
    // a release build, as a wrong one could commit what must not be.
    void move_to(Phase to)
    {
        // A failed file stays failed: the library may still close it, and its owner settle it.
        const bool legal = phase == Phase::failed ? to == Phase::failed || to == Phase::library_closed
                           : to == Phase::open           ? phase == Phase::unused
                           : to == Phase::library_closed ? phase == Phase::open
                           : to == Phase::committed      ? phase == Phase::library_closed
                           : to == Phase::failed         ? phase != Phase::committed
                                                         : false;
        if (!legal) {
            internal_error(static_cast<int>(phase), static_cast<int>(to));
            std::abort();
        }
        if (phase != Phase::failed) phase = to;
    }

    SystemCalls& calls;
    Phase phase = Phase::unused;
    int fd = -1;
    // Facts of the open, not phases.
    bool writable = false;
    bool locked = false;  // no other writer can reach the granule
    std::chrono::milliseconds lock_bound{0};  // how long the open waits for another's lock
    LockWait lock;
    int open_errno = 0;  // why the system's open of the file failed, when it did
    std::uint64_t eoa = 0;
    std::uint64_t eof = 0;       // the file's size as the library sees it
    std::uint64_t old_size = 0;  // the granule's own size
    // Granule bytes at or past this read as zeros: the library cut the file there (sec2 would
    // have truncated it) and may have extended it again.
    std::uint64_t readable_end = 0;
    dev_t device = 0;
    ino_t inode = 0;
    commit::Overlay held;
    // Every range the library read from the granule itself, as it read it: what the update is
    // computed from (atomic_commit's rule 11) and, without a lock, what the commit checks no
    // one else wrote (rule 8).
    std::vector<commit::ReadCheck> reads;
    commit::Result recovery;
    // Why the phase failed, when a call of the driver's failed (the first such call).
    commit::Cause failure;
    // Hears of the first write or truncation of the granule; empty once it has, or when no one
    // listens.
    std::function<void()> first_write;
};

namespace {

using State = GranuleCommit::State;
using Phase = State::Phase;
using commit::errno_text;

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

// What the file access property list carries to the open callback. The library copies it
// with memcpy, so it holds a plain pointer: the GranuleCommit's state, which the open then
// shares.
struct DriverInfo {
    std::shared_ptr<State>* state;
};

struct CommitFile {
    H5FD_t pub;  // first: the library sees this struct as its H5FD_t
    std::shared_ptr<State> state;
};
static_assert(std::is_standard_layout<CommitFile>::value,
              "the library's H5FD_t must sit at the start of the driver's file struct");

State& state_of(const H5FD_t* file) { return *reinterpret_cast<const CommitFile*>(file)->state; }

// A failed phase's cause: a failure in the driver's `call`, with the errno value of the system
// call that failed there (none when the library asked for what the driver refuses) and the
// address it was at.
commit::Cause failed_in(commit::Cause::Call call, int err = 0, std::uint64_t at = 0)
{
    commit::Cause c = commit::Cause::of(commit::Cause::What::library_unfinished, err);
    c.call = call;
    c.offset = at;
    return c;
}

// Fails the call and marks the file so that nothing of it is committed; the first failure is
// the phase's cause.
herr_t poison(State& s, const commit::Cause& failed, const char* func, hid_t minor, const std::string& message)
{
    s.move_to(Phase::failed);
    if (!s.failure) s.failure = failed;
    push_error(func, minor, message);
    return -1;
}

// The granule's descriptor as the protocol writes it, at the open's recovery or at the commit.
// The open's observer hears of the first write or truncation before it is issued, so that
// whoever sees the process stopped after it knows the granule may have changed.
class ObservedGranule final : public commit::FileIo {
public:
    explicit ObservedGranule(State& s) : s_(s), io_(s.fd, s.calls) {}
    int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) override
    {
        return io_.read(offset, buf, size, got);
    }
    int write(std::uint64_t offset, const void* buf, std::size_t size) override
    {
        tell();
        return io_.write(offset, buf, size);
    }
    int sync(bool size_changed) override { return io_.sync(size_changed); }
    int truncate(std::uint64_t size) override
    {
        tell();
        return io_.truncate(size);
    }
    int size(std::uint64_t& out) override { return io_.size(out); }

private:
    void tell()
    {
        if (!s_.first_write) return;
        const std::function<void()> observer = std::move(s_.first_write);
        s_.first_write = nullptr;
        observer();
    }

    State& s_;
    commit::PosixFileIo io_;
};

// sec2's check: the library never reaches past its end of allocation.
bool inside_allocation(const State& s, haddr_t addr, size_t size, const char* func)
{
    if (region_overflow(addr, size) || addr + size > s.eoa) {
        push_error(func, H5E_OVERFLOW,
                   "addr overflow, addr = " + std::to_string(addr) + ", size = " +
                       std::to_string(size) + ", eoa = " + std::to_string(s.eoa));
        return false;
    }
    return true;
}

enum class LockKind { flock, ofd };

// Asks once, without blocking, for the lock of `kind` on `fd`: 0 when granted, EWOULDBLOCK
// when someone else holds a conflicting one, or the errno value of another failure.
int ask_lock(SystemCalls& calls, int fd, LockKind kind, bool exclusive)
{
    if (kind == LockKind::flock) {
        if (calls.flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
        return errno;
    }
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (calls.ofd_setlk(fd, &fl) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
}

// One attempt at the lock an open holds on the granule's descriptor `fd` for as long as the
// granule is open: exclusive for a writer, shared for a reader; flock, or an OFD fcntl lock
// where flock is missing. 0 when held, ENOLCK when the file system offers none, EWOULDBLOCK
// when someone else holds one, and `refused_by` then says which kind refused.
int try_lock(SystemCalls& calls, int fd, bool exclusive, LockKind& refused_by)
{
    const int err = ask_lock(calls, fd, LockKind::flock, exclusive);
    if (err == 0 || err == EWOULDBLOCK) {
        refused_by = LockKind::flock;
        return err;
    }
    // Some network file systems have only POSIX locks; the open-file-description kind
    // belongs to this descriptor, like flock's, and conflicts with flock on Linux's NFS.
    refused_by = LockKind::ofd;
    const int posix = ask_lock(calls, fd, LockKind::ofd, exclusive);
    return posix == 0 || posix == EWOULDBLOCK ? posix : ENOLCK;
}

// Who holds the lock of `kind` that refused an exclusive request on `fd`: a shared request of
// the same kind on the same descriptor is granted beside readers and refused by a writer. One
// granted goes again at once; should letting it go fail, the descriptor's close, as the open
// fails, lets go of it.
LockWait::Holder holder_of(SystemCalls& calls, int fd, LockKind kind, int& why)
{
    const int err = ask_lock(calls, fd, kind, false);
    if (err == EWOULDBLOCK) return LockWait::Holder::writer;
    if (err != 0) {
        why = err;
        return LockWait::Holder::unknown;
    }
    if (kind == LockKind::flock) {
        calls.flock(fd, LOCK_UN);
    } else {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        calls.ofd_setlk(fd, &fl);
    }
    return LockWait::Holder::readers;
}

// Takes the open's lock on its descriptor, asking again every 20 ms while another process
// holds one, for up to the state's bound: a run killed while its commit flushes the granule
// leaves its process finishing that flush with the lock, and the next open waits it out. The
// lock is asked for on the descriptor the open keeps, so that once granted it is never let
// go before the commit is over. Says in `s.lock` how long it waited and, when it gives up,
// who holds the lock. Returns as try_lock does.
int lock_granule(State& s)
{
    using clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds poll{20};
    const clock::time_point start = clock::now();
    LockKind refused_by = LockKind::flock;
    bool asked_again = false;
    int lock = 0;
    while ((lock = try_lock(s.calls, s.fd, s.writable, refused_by)) == EWOULDBLOCK) {
        const clock::duration spent = clock::now() - start;
        if (spent >= s.lock_bound) {
            s.lock.waited = s.lock_bound;
            // A shared request is refused by a writer only.
            s.lock.holder = s.writable ? holder_of(s.calls, s.fd, refused_by, s.lock.err) : LockWait::Holder::writer;
            return lock;
        }
        asked_again = true;
        std::this_thread::sleep_for(std::min<clock::duration>(poll, s.lock_bound - spent));
    }
    if (asked_again) s.lock.waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    return lock;
}

// Opens and checks the file itself; nothing is read or written before every check passed.
herr_t open_checked(State& s, const char* name, unsigned flags, const char* func)
{
    s.writable = (flags & H5F_ACC_RDWR) != 0;
    using Call = commit::Cause::Call;
    s.fd = s.calls.open(name, granule_open_flags(s.writable));
    if (s.fd < 0) {
        s.open_errno = errno;
        return poison(s, failed_in(Call::open, s.open_errno), func, H5E_CANTOPENFILE,
                      std::string("unable to open file: name = '") + name + "', " + errno_text(s.open_errno));
    }
    struct stat st;
    if (s.calls.fstat(s.fd, &st) != 0) {
        const int err = errno;
        return poison(s, failed_in(Call::open, err), func, H5E_BADFILE, "unable to fstat file, " + errno_text(err));
    }
    if (!S_ISREG(st.st_mode))
        return poison(s, failed_in(Call::open), func, H5E_BADFILE,
                      std::string("not a regular file: name = '") + name + "'");
    s.device = st.st_dev;
    s.inode = st.st_ino;
    const int lock = lock_granule(s);
    if (lock != 0 && lock != ENOLCK)
        return poison(s, failed_in(Call::open, lock), func, H5E_CANTLOCKFILE,
                      "unable to lock file, " + errno_text(lock));
    s.locked = lock == 0;
    // A writer completes an update an interrupted run left before the library reads
    // anything. A reader cannot, and sees the granule without it; it is told whether one is
    // there. Under the shared lock no run of the tool is half way through writing one.
    try {
        ObservedGranule io(s);
        s.recovery = s.writable ? commit::recover(io) : commit::probe_record(io);
    } catch (const std::bad_alloc&) {
        s.recovery = {commit::Outcome::pending, commit::Cause::of(commit::Cause::What::no_memory_to_look)};
    }
    // A record the writer could not complete stays, and the library must not read the granule
    // without it.
    if ((s.writable && s.recovery.outcome == commit::Outcome::pending) ||
        s.recovery.outcome == commit::Outcome::half_written)
        return poison(s, failed_in(Call::open, s.recovery.cause.err), func, H5E_WRITEERROR,
                      cause_words(s.recovery.cause));
    std::uint64_t size = 0;
    if (const int err = commit::PosixFileIo(s.fd, s.calls).size(size))
        return poison(s, failed_in(Call::open, err), func, H5E_BADFILE, "unable to fstat file, " + errno_text(err));
    s.old_size = s.eof = s.readable_end = size;
    return 0;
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
    if (flags & (H5F_ACC_TRUNC | H5F_ACC_CREAT | H5F_ACC_EXCL | H5F_ACC_SWMR_WRITE | H5F_ACC_SWMR_READ)) {
        push_error(__func__, H5E_UNSUPPORTED, "this driver only opens existing files, without SWMR");
        return nullptr;
    }
    const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl));
    const std::shared_ptr<State> owner = info != nullptr && info->state != nullptr ? *info->state : nullptr;
    if (owner == nullptr || owner->phase != Phase::unused) {
        push_error(__func__, H5E_BADVALUE, "each open needs a GranuleCommit of its own");
        return nullptr;
    }
    State& s = *owner;
    if (open_checked(s, name, flags, __func__) < 0) return nullptr;
    auto file = new (std::nothrow) CommitFile{};
    if (file == nullptr) {
        poison(s, failed_in(commit::Cause::Call::open, ENOMEM), __func__, H5E_CANTALLOC,
               "unable to allocate file struct");
        return nullptr;
    }
    file->state = owner;
    s.move_to(Phase::open);
    return &file->pub;
}

herr_t cd_close(H5FD_t* file)
{
    // Never writes and never fails: whether anything is committed is finish()'s decision.
    auto cf = reinterpret_cast<CommitFile*>(file);
    State& s = *cf->state;
    s.move_to(Phase::library_closed);
    // A reader has nothing to commit: its lock goes now.
    if (!s.writable && s.fd >= 0) {
        s.calls.close(s.fd);
        s.fd = -1;
    }
    delete cf;  // the GranuleCommit, if it is gone, leaves the state and the descriptor with it
    return 0;
}

int cd_cmp(const H5FD_t* f1, const H5FD_t* f2)
{
    const State& a = state_of(f1);
    const State& b = state_of(f2);
    if (a.device != b.device) return a.device < b.device ? -1 : 1;
    if (a.inode != b.inode) return a.inode < b.inode ? -1 : 1;
    return 0;
}

herr_t cd_query(const H5FD_t*, unsigned long* flags)
{
    // sec2's flags but SWMR: they steer how the library allocates file space.
    if (flags != nullptr)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
                 H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
                 H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

haddr_t cd_get_eoa(const H5FD_t* file, H5FD_mem_t) { return state_of(file).eoa; }

herr_t cd_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr)
{
    state_of(file).eoa = addr;
    return 0;
}

haddr_t cd_get_eof(const H5FD_t* file, H5FD_mem_t) { return state_of(file).eof; }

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
    State& s = state_of(file);
    using Call = commit::Cause::Call;
    if (!inside_allocation(s, addr, size, __func__))
        return poison(s, failed_in(Call::read, 0, addr), __func__, H5E_OVERFLOW, "read outside the file");
    auto out = static_cast<unsigned char*>(buf);
    const size_t from_file = addr < s.readable_end ? std::min<haddr_t>(size, s.readable_end - addr) : 0;
    size_t got = 0;
    commit::PosixFileIo io(s.fd, s.calls);
    if (const int err = from_file > 0 ? io.read(addr, out, from_file, got) : 0)
        return poison(s, failed_in(Call::read, err, addr), __func__, H5E_READERROR,
                      "file read failed: addr = " + std::to_string(addr) + ", " + errno_text(err));
    // Before the held writes are laid over them: the granule's own bytes (atomic_commit's rules
    // 8 and 11).
    try {
        commit::note_read(s.reads, addr, out, got);
    } catch (const std::bad_alloc&) {
        return poison(s, failed_in(Call::read, ENOMEM, addr), __func__, H5E_CANTALLOC,
                      "not enough memory to note the read");
    }
    std::memset(out + got, 0, size - got);
    s.held.read_into(addr, out, size);
    return 0;
}

herr_t cd_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf)
{
    State& s = state_of(file);
    using Call = commit::Cause::Call;
    if (!s.writable)
        return poison(s, failed_in(Call::write, 0, addr), __func__, H5E_WRITEERROR, "file not open for writing");
    if (!inside_allocation(s, addr, size, __func__))
        return poison(s, failed_in(Call::write, 0, addr), __func__, H5E_OVERFLOW, "write outside the file");
    try {
        s.held.hold(addr, static_cast<const unsigned char*>(buf), size);
    } catch (const std::bad_alloc&) {
        return poison(s, failed_in(Call::write, ENOMEM, addr), __func__, H5E_CANTALLOC,
                      "not enough memory to hold the write");
    }
    if (size > 0) s.eof = std::max<haddr_t>(s.eof, addr + size);
    return 0;
}

herr_t cd_truncate(H5FD_t* file, hid_t, hbool_t)
{
    // sec2's rule: the file's size follows the end of allocation whenever they differ.
    State& s = state_of(file);
    if (s.eoa == s.eof) return 0;
    if (!s.writable)
        return poison(s, failed_in(commit::Cause::Call::truncate, 0, s.eoa), __func__, H5E_SEEKERROR,
                      "unable to extend file properly, file not open for writing");
    if (s.eoa < s.eof) {
        s.held.drop_from(s.eoa);
        s.readable_end = std::min(s.readable_end, s.eoa);
    }
    s.eof = s.eoa;
    return 0;
}

// The lock taken at the open covers the whole open, whatever the library's locking setting.
herr_t cd_lock(H5FD_t*, hbool_t) { return 0; }
herr_t cd_unlock(H5FD_t*) { return 0; }

hid_t driver_id = H5I_INVALID_HID;

herr_t cd_terminate()
{
    driver_id = H5I_INVALID_HID;
    return 0;
}

// The driver class as this library version lays it out.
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
    c.fapl_size = sizeof(DriverInfo);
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

GranuleCommit::GranuleCommit(SystemCalls& calls, std::chrono::milliseconds lock_bound)
    : state_(std::make_shared<State>(calls)), calls_(calls)
{
    state_->lock_bound = lock_bound;
}

GranuleCommit::~GranuleCommit()
{
    // Unfinished: nothing is committed, even if the library still has the file open; the
    // descriptor and the lock go with whichever of the two lets go of the state last.
    if (state_) state_->move_to(Phase::failed);
}

PlistHandle GranuleCommit::fapl()
{
    const hid_t driver = registered_driver();
    if (driver < 0) return PlistHandle();
    PlistHandle fapl(H5Pcreate(H5P_FILE_ACCESS));
    const DriverInfo info{&state_};
    if (!fapl || H5Pset_driver(fapl.get(), driver, &info) < 0) return PlistHandle();
    return fapl;
}

void GranuleCommit::before_first_write(std::function<void()> observer)
{
    if (state_) state_->first_write = std::move(observer);
}

SystemCalls& GranuleCommit::calls() const { return calls_; }

const LockWait& GranuleCommit::lock() const { return state_ ? state_->lock : lock_; }

int GranuleCommit::open_error() const { return state_ ? state_->open_errno : open_errno_; }

const commit::Result& GranuleCommit::recovery() const { return state_ ? state_->recovery : recovery_; }

commit::Result GranuleCommit::finish(bool library_closed) { return settle(library_closed, true); }

commit::Result GranuleCommit::discard(bool library_closed) { return settle(library_closed, false); }

commit::Result GranuleCommit::settle(bool library_closed, bool keep)
{
    using What = commit::Cause::What;
    if (!state_) return {commit::Outcome::as_before, commit::Cause::of(What::already_closed)};
    // This object's part in the granule ends here, whatever becomes of it: the descriptor, the
    // lock and the held writes go as soon as the library has let go of the file too.
    const std::shared_ptr<State> owned = std::move(state_);
    State& s = *owned;
    recovery_ = s.recovery;
    lock_ = s.lock;
    open_errno_ = s.open_errno;
    commit::Result result;
    if (!library_closed && s.phase != Phase::failed) s.move_to(Phase::failed);
    if (!s.writable || s.fd < 0) {
        if (s.phase == Phase::library_closed) s.move_to(Phase::committed);
        return result;
    }
    // Whatever fails from here on leaves the granule's fate to the caller to tell, from the
    // outcome and from what the open did before (recovery()).
    if (s.phase != Phase::library_closed) {
        s.move_to(Phase::failed);
        result.cause = s.failure ? s.failure : commit::Cause::of(What::library_unfinished);
        return result;
    }
    if (keep) {
        ObservedGranule io(s);
        try {
            commit::Plan plan;
            if (const int err = commit::plan_update(io, s.held, s.old_size, s.eof, s.readable_end, s.reads, plan))
                result.cause = commit::Cause::of(What::replaced_unread, err);
            else
                result = commit::commit(io, plan, s.locked ? nullptr : &s.reads);
        } catch (const std::bad_alloc&) {
            result = {commit::Outcome::as_before, commit::Cause::of(What::no_memory_to_commit)};
        }
    }
    s.move_to(result.cause ? Phase::failed : Phase::committed);
    return result;
}

}  // namespace calattr
