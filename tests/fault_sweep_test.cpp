// Faults at every call a run makes on a granule, end to end, as one table: each mode (a run, a
// replacing run, a check) on each layout, with a kill, an I/O error or a full disk at each
// write-type call of either granule, an I/O error at a flush and then a kill at a later write
// (in the undo), and an I/O error at each read. Each granule is left as it was, or as a clean
// run leaves it, or with a complete record of the update that the next run applies; a rerun
// then gives the bytes of an uninterrupted run. A check writes nothing, so only its reads fail.
//
// The faults come from the preload tests/hold_calls.c, which numbers a granule's calls over all
// the threads of its process, the way the granule meets them: its reads come from the library
// and from its commit, which may run on a thread of its own, where strace numbers calls thread
// by thread. It stops no process at each system call as a tracer does, so a case costs little
// more than the runs it makes; and it fails a call in one process only, so a granule run again
// after a kill meets no second I/O error. Only the loader's reads, made before any preloaded
// code runs, are failed through strace.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "stale_attr.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// This process forks for each of the thousands of runs it makes, and a fork copies the page
// tables of all the memory AddressSanitizer holds back from reuse to catch a use after free:
// with 16 MiB of it instead of 256 each fork stays cheap. The programs run keep the defaults.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

namespace fs = std::filesystem;
using fixture::Granule;
using fixture::Kind;
using stale_attr::put_stale;
using stale_attr::Stale;

enum class Mode { annotate, replace, check };

enum class Fault {
    kill,                // SIGKILL at a write-type call, in every process that gets there
    io_error,            // EIO at a write-type call
    no_space,            // ENOSPC at a write-type call
    io_error_then_kill,  // EIO at a flush, then SIGKILL at a write, up to two past the last (the undo)
    failed_read,         // EIO at a read, the loader's included
};

struct Layout {
    const char* name;
    bool latest;
    int existing_attrs;  // 40 with the newest formats: dense attribute storage
};

struct Row {
    Mode mode;
    Layout layout;
    Fault fault;
};

std::string name_of(const Row& r)
{
    const char* mode = r.mode == Mode::annotate ? "Annotate" : r.mode == Mode::replace ? "Replace" : "Check";
    const char* fault = r.fault == Fault::kill                 ? "Kill"
                        : r.fault == Fault::io_error           ? "IOError"
                        : r.fault == Fault::no_space           ? "NoSpace"
                        : r.fault == Fault::io_error_then_kill ? "IOErrorThenKill"
                                                               : "FailedRead";
    return std::string(mode) + "_" + r.layout.name + "_" + fault;
}

void PrintTo(const Row& r, std::ostream* os) { *os << name_of(r); }

// Each mode on each layout with each fault it can meet.
std::vector<Row> table()
{
    std::vector<Row> rows;
    for (const Mode mode : {Mode::annotate, Mode::replace, Mode::check})
        for (const Layout& layout :
             {Layout{"Oldest", false, 0}, Layout{"Newest", true, 0}, Layout{"NewestDense", true, 40}})
            for (const Fault fault : {Fault::kill, Fault::io_error, Fault::no_space, Fault::io_error_then_kill,
                                      Fault::failed_read})
                if (mode != Mode::check || fault == Fault::failed_read) rows.push_back({mode, layout, fault});
    return rows;
}

// Stale coefficients on both granules: other values, datatype, shape, a null dataspace.
void make_stale(const fixture::Pair& p)
{
    put_stale(p.g250, "EV_250_RefSB_b1", "k0", {Stale::simple, {1}, H5T_IEEE_F64LE, 99.0});
    put_stale(p.g250, "EV_250_RefSB_b2", "k1", {Stale::simple, {1}, H5T_IEEE_F64BE, fixture::sample_real(4)});
    put_stale(p.g250, "EV_250_RefSB_b4", "k2", {Stale::scalar, {}, H5T_IEEE_F64LE, fixture::sample_real(11)});
    put_stale(p.g1000, "EV_1KM_RefSB", "k0", {Stale::simple, {15}, H5T_STD_I32LE, 7});
    put_stale(p.g1000, "EV_250_Aggr.1KM_RefSB", "k2", {Stale::null, {}});
}

// One call on a granule, as the preload logs it.
struct Call {
    std::string name;  // as the preload's rules name it: read, write, fsync, fdatasync, truncate, flock
    long long at;      // a read's or write's offset, a truncate's length
};

bool write_type(const std::string& call)
{
    return call == "write" || call == "fsync" || call == "fdatasync" || call == "truncate";
}

// Every system call through which a process changes a file or a directory, and those that
// read a file.
const char* const traced_calls =
    "write,writev,pwrite64,pwritev,pwritev2,fsync,fdatasync,sync_file_range,ftruncate,truncate,fallocate,rename,"
    "renameat,renameat2,unlink,unlinkat,link,linkat,symlink,symlinkat,mkdir,mkdirat,msync,"
    "read,readv,pread64,preadv,preadv2";

// The preload's name of a system call it can fail.
std::string preload_name(const std::string& call)
{
    if (call == "pwrite64") return "write";
    if (call == "ftruncate") return "truncate";
    if (call == "pread64") return "read";
    if (call == "fsync" || call == "fdatasync") return call;
    return call + ", which the preload cannot fail";
}

// Whole files alike, or where they first differ.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b)
{
    const std::string x = check::file_bytes(a), y = check::file_bytes(b);
    if (x == y) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    return ::testing::AssertionFailure() << a << " (" << x.size() << " bytes) and " << b << " (" << y.size()
                                         << " bytes) differ first at byte " << (diff.first - x.begin());
}

// A version 3 superblock whose flags say the file is open for writing.
bool marked_open_for_writing(const std::string& path)
{
    const std::string head = check::file_bytes(path).substr(0, 12);
    return head.size() == 12 && head[8] == 3 && (head[11] & 1) != 0;
}

// What a check must leave as it was: every byte, the size and both times.
struct Seen {
    std::string bytes;
    off_t size = 0;
    long long modified_ns = 0, changed_ns = 0;
    explicit Seen(const std::string& path) : bytes(check::file_bytes(path))
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return;
        size = st.st_size;
        modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    bool operator==(const Seen& o) const
    {
        return bytes == o.bytes && size == o.size && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};

// The files of the calls to `call` in a log of `strace -y`, in order; with `only_injected`,
// only those of the calls strace failed on purpose.
std::vector<std::string> files_of_calls(const std::string& log, const std::string& call, bool only_injected)
{
    std::vector<std::string> files;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" " + call + "(");
        if (at == std::string::npos || (only_injected && line.find("(INJECTED)") == std::string::npos)) continue;
        const size_t open = line.find('<', at), close = line.find('>', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        files.push_back(line.substr(open + 1, close - open - 1));
    }
    return files;
}

class FaultSweep : public ::testing::TestWithParam<Row> {
public:
    TempDir dir;
    // The pair each case works on, alone in its directory; the pair as the mode finds it and as
    // a clean run of the mode leaves it; the preload's markers.
    const std::string work_dir = dir / "work", marks = dir / "marks";
    const fixture::Pair work{work_dir + "/FY3B_0250M.HDF", work_dir + "/FY3B_1000M.HDF"};
    const fixture::Pair old_pair{dir / "old_0250M.HDF", dir / "old_1000M.HDF"};
    const fixture::Pair new_pair{dir / "new_0250M.HDF", dir / "new_1000M.HDF"};
    // Each granule's calls in a clean run of the mode, in order; the files of the loader's
    // reads, in order.
    std::vector<Call> calls_250m, calls_1000m;
    std::vector<std::string> loader_reads;

    void SetUp() override
    {
        fs::create_directory(work_dir);
        ASSERT_NO_FATAL_FAILURE(build_pairs());
        ASSERT_NO_FATAL_FAILURE(number_calls());
        ASSERT_NO_FATAL_FAILURE(trace_calls());
    }

    // The pair as the mode finds it, and as a clean run of the mode leaves it. A replacing run
    // meets a pair a run annotated, its coefficients gone stale; a check, the pair as a run
    // leaves it.
    void build_pairs()
    {
        const Row& row = GetParam();
        Granule shape;
        shape.latest_format = row.layout.latest;
        shape.existing_attrs = row.layout.existing_attrs;
        shape.kind = Kind::g250m;
        fixture::build(old_pair.g250, shape);
        shape.kind = Kind::g1000m;
        fixture::build(old_pair.g1000, shape);
        if (row.mode != Mode::annotate) {
            ASSERT_EQ(run(FY_CALATTR_BIN, {old_pair.g250, old_pair.g1000}, dir).status, 0);
        }
        if (row.mode == Mode::replace) make_stale(old_pair);
        copy(old_pair, new_pair);
        if (row.mode != Mode::check) {
            const RunResult o = tool_on(new_pair);
            ASSERT_EQ(o.status, 0) << o.err;
        }
        if (row.mode == Mode::replace) {
            ASSERT_NE(check::file_bytes(new_pair.g250), check::file_bytes(old_pair.g250));
            ASSERT_NE(check::file_bytes(new_pair.g1000), check::file_bytes(old_pair.g1000));
            ASSERT_NE(dump(old_pair.g250), dump(new_pair.g250));
        }
    }

    // Each granule's calls in a clean run, as the preload numbers them.
    void number_calls()
    {
        reset();
        const std::string log = dir / "calls.log";
        RunOptions opts;
        opts.env = {"LD_PRELOAD=" HOLD_CALLS_LIB, "CALATTR_CALLS=" + log,
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        const RunResult o = tool_on(work, opts);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        std::istringstream lines(check::file_bytes(log));
        const std::string fine = fs::canonical(work.g250).string(), coarse = fs::canonical(work.g1000).string();
        long pid = 0;
        Call call;
        std::string file;
        while (lines >> pid >> call.name >> file >> call.at) {
            if (file == fine) calls_250m.push_back(call);
            if (file == coarse) calls_1000m.push_back(call);
        }
        reset();
    }

    // Every system call of a clean run that writes a granule or reads it, as strace sees them
    // all, is one the preload numbers, and so can fail; the loader's reads are the reads before
    // the first of a granule's.
    void trace_calls()
    {
        const std::string trace = dir / "calls.trace";
        std::vector<std::string> traced = {"-f", "-y", "-o", trace, "-e", std::string("trace=") + traced_calls,
                                           FY_CALATTR_BIN};
        for (const std::string& a : args(work)) traced.push_back(a);
        RunOptions opts;
        opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
        const RunResult o = run(STRACE_BIN, traced, dir, opts);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        reset();
        const std::string fine = fs::canonical(work.g250).string(), coarse = fs::canonical(work.g1000).string();
        std::map<std::string, int> seen_250m, seen_1000m, numbered_250m, numbered_1000m;
        std::istringstream lines(check::file_bytes(trace));
        std::string line;
        bool granule_read = false;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            long pid = 0;
            std::string name;  // a call's first line: "PID NAME(ARGUMENTS"
            if (!(words >> pid) || !std::getline(words >> std::ws, name, '(') || name.find(' ') != std::string::npos) continue;
            const auto names = [&line](const std::string& path) {
                return line.find("<" + path + ">") != std::string::npos || line.find("\"" + path + "\"") != std::string::npos;
            };
            const bool on_250m = names(fine) || names(work.g250), on_1000m = names(coarse) || names(work.g1000);
            if (on_250m) ++seen_250m[preload_name(name)];
            if (on_1000m) ++seen_1000m[preload_name(name)];
            granule_read |= name == "pread64" && (on_250m || on_1000m);
            if (name == "pread64" && !granule_read)
                for (const std::string& f : files_of_calls(line, name, false)) loader_reads.push_back(f);
        }
        for (const auto& [numbered, calls] : {std::pair{&numbered_250m, &calls_250m}, std::pair{&numbered_1000m, &calls_1000m}})
            for (const Call& c : *calls)
                if (write_type(c.name) || c.name == "read") ++(*numbered)[c.name];
        EXPECT_EQ(seen_250m, numbered_250m) << "the 250 m granule's calls, as strace and as the preload see them";
        EXPECT_EQ(seen_1000m, numbered_1000m) << "the 1000 m granule's calls, as strace and as the preload see them";
    }

    static void copy(const fixture::Pair& from, const fixture::Pair& to)
    {
        fs::copy_file(from.g250, to.g250, fs::copy_options::overwrite_existing);
        fs::copy_file(from.g1000, to.g1000, fs::copy_options::overwrite_existing);
    }

    // The work pair as the mode finds it, and no marker of an earlier case.
    void reset()
    {
        copy(old_pair, work);
        fs::remove_all(marks);
        fs::create_directory(marks);
    }

    std::vector<std::string> args(const fixture::Pair& p) const
    {
        std::vector<std::string> a;
        if (GetParam().mode == Mode::replace) a.push_back("--replace");
        if (GetParam().mode == Mode::check) a.push_back("--check");
        a.push_back(p.g250);
        a.push_back(p.g1000);
        return a;
    }

    // The built tool, in the row's mode, on `p`.
    RunResult tool_on(const fixture::Pair& p, const RunOptions& opts = {}) { return run(FY_CALATTR_BIN, args(p), dir, opts); }

    // The same on the work pair with tests/hold_calls.c preloaded, acting on `rules` (each
    // "ACTION,CALL,N,PATH,MARKER" as that file says).
    RunResult held(const std::vector<std::string>& rules) { return tool_on(work, with_held_calls(rules)); }

    // What h5dump prints of the file at `path` with `flags`, without the first line, which
    // names the file; nothing where h5dump fails. Asked once for each content of a file.
    std::optional<std::string> dump(const std::string& path, const std::vector<std::string>& flags = {})
    {
        std::string key;
        for (const std::string& f : flags) key += f + "\n";
        key += std::string(1, '\0') + check::file_bytes(path);
        const auto [at, fresh] = dumps_.try_emplace(key);
        if (fresh) {
            std::vector<std::string> a = flags;
            a.push_back(path);
            const RunResult o = run(H5DUMP_BIN, a, dir);
            if (o.status == 0) at->second = o.out.substr(o.out.find('\n') + 1);
        }
        return at->second;
    }
    // Whether h5dump reads the data of every dataset of the granule at `now`, a granule of
    // `kind`; each one it reads must hold the data it holds in `as_found`. All of them are
    // asked at once, and one by one only where that fails.
    bool expect_data_as_found(const std::string& now, const std::string& as_found, Kind kind)
    {
        std::vector<std::string> every = {"-A", "0"};  // no attributes
        for (const std::string& d : fixture::dataset_names(kind)) every.insert(every.end(), {"-d", "/" + d});
        const std::optional<std::string> all = dump(now, every);
        if (all) {
            EXPECT_EQ(all, dump(as_found, every)) << now << ": data changed";
            return true;
        }
        bool reads = true;
        for (const std::string& d : fixture::dataset_names(kind)) {
            const std::optional<std::string> one = dump(now, {"-A", "0", "-d", "/" + d});
            reads = reads && one;
            if (one) {
                EXPECT_EQ(one, dump(as_found, {"-A", "0", "-d", "/" + d})) << now << " " << d << ": data changed";
            }
        }
        return reads;
    }

    // A clean run of the mode completes the pair, to the bytes of an uninterrupted run, which
    // h5dump reads with every dataset's data as it was, and leaves nothing else beside it.
    void expect_rerun_completes()
    {
        const RunResult rerun = once(reruns_, {FY_CALATTR_BIN, args(work)});
        EXPECT_EQ(rerun.status, 0) << "rerun: " << rerun.out << rerun.err;
        std::set<std::string> beside;
        for (const fs::directory_entry& e : fs::directory_iterator(work_dir)) beside.insert(e.path().filename());
        EXPECT_EQ(beside, (std::set<std::string>{"FY3B_0250M.HDF", "FY3B_1000M.HDF"})) << "rerun: the directory";
        for (const auto& [now, done, before, kind] : {std::tuple{work.g250, new_pair.g250, old_pair.g250, Kind::g250m},
                                                      std::tuple{work.g1000, new_pair.g1000, old_pair.g1000, Kind::g1000m}}) {
            EXPECT_TRUE(same_bytes(now, done)) << "rerun: not as an uninterrupted run leaves it";
            EXPECT_TRUE(dump(now)) << "rerun: h5dump cannot read " << now;
            EXPECT_TRUE(expect_data_as_found(now, before, kind)) << "rerun: " << now;
        }
    }

    void sweep_writes();
    void sweep_undo();
    void sweep_reads();

private:
    // A clean run on the work pair, and the bytes it leaves there.
    struct Ran {
        RunResult outcome;
        std::string fine, coarse;
    };
    struct Program {
        std::string path;
        std::vector<std::string> args;
    };
    // `program` run on the work pair as it is now. A clean run's work, and a check's, depend on
    // nothing but the bytes of the pair, so the cases whose faults leave the same bytes share
    // one run: the later ones get its outcome, and the bytes it left written in place.
    RunResult once(std::map<std::string, Ran>& runs, const Program& program)
    {
        const std::string fine = check::file_bytes(work.g250), coarse = check::file_bytes(work.g1000);
        const auto [at, fresh] = runs.try_emplace(std::to_string(fine.size()) + ":" + fine + coarse);
        Ran& ran = at->second;
        if (fresh) {
            ran.outcome = run(program.path, program.args, dir);
            ran.fine = check::file_bytes(work.g250);
            ran.coarse = check::file_bytes(work.g1000);
        } else {
            for (const auto& [path, bytes] : {std::pair{work.g250, ran.fine}, std::pair{work.g1000, ran.coarse}})
                std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        }
        return ran.outcome;
    }

    std::map<std::string, std::optional<std::string>> dumps_;
    std::map<std::string, Ran> reruns_, checks_;
};

// ---- A kill, an I/O error or a full disk at each write-type call ----

// Each write-type call of either granule in turn, by its number among the granule's calls of
// that name. Before the rerun: the other granule is done; a granule whose call failed is as
// it was, and one killed is as it was, done, or carries a complete record of the update; every
// dataset whose data can be read holds its data, and each granule opens and reads, unless the
// process was killed between two in-place writes of a commit; a version 3 granule killed while
// marked as open for writing must not open at all: no other program may cut its record off.
// A kill while the 250 m granule's commit ran beside the work on the 1000 m granule has each
// granule left unfinished run again in a process of its own, whose open completes the update
// unless that process is killed too (the preload numbers its calls afresh); which granules
// that is depends on whether the commit beside had ended.
void FaultSweep::sweep_writes()
{
    const Fault fault = GetParam().fault;
    const bool killed = fault == Fault::kill;
    const std::string action = killed ? "kill" : fault == Fault::io_error ? "fail" : "full";
    int points = 0, pending = 0;
    std::vector<std::string> in_place_kills;  // the kills between two in-place writes, and what they left
    for (const bool fine : {true, false}) {
        const std::string &granule = fine ? work.g250 : work.g1000, &other = fine ? work.g1000 : work.g250;
        const std::string &before = fine ? old_pair.g250 : old_pair.g1000, &done = fine ? new_pair.g250 : new_pair.g1000;
        const std::string& other_done = fine ? new_pair.g1000 : new_pair.g250;
        const std::vector<Call>& calls = fine ? calls_250m : calls_1000m;
        const long long old_size = static_cast<long long>(fs::file_size(before));
        std::map<std::string, int> counts;
        for (const Call& c : calls) counts[c.name] += write_type(c.name);
        ASSERT_GE(counts["write"], 1);
        ASSERT_GE(counts["fsync"] + counts["fdatasync"], 1);
        std::map<std::string, int> seen;
        int in_place = 0;  // the in-place writes so far: the first write is the record
        for (const Call& call : calls) {
            if (!write_type(call.name)) continue;
            const int n = ++seen[call.name];
            if (call.name == "write" && n > 1 && call.at < old_size) ++in_place;
            const bool amid_in_place = call.name == "write" && n > 1 && call.at < old_size && in_place >= 2;
            const std::string where = std::string(fine ? "250 m" : "1000 m") + " granule, " + action + " at " +
                                      call.name + " #" + std::to_string(n) + " of " + std::to_string(counts[call.name]);
            SCOPED_TRACE(where);
            reset();
            const std::string marker = marks + "/fault";
            const RunResult o = held({action + "," + call.name + "," + std::to_string(n) + "," + granule + "," + marker});
            ++points;
            EXPECT_TRUE(fs::exists(marker)) << "no fault was injected";

            if (killed && o.status == 0) {
                // The struck granule run again to its end: said only by the warning of each
                // granule run again, the struck one among them.
                std::vector<std::string> warned;
                EXPECT_EQ(without_retry_warnings(o.err, "killed by signal 9 (SIGKILL)", &warned), "");
                EXPECT_NE(std::find(warned.begin(), warned.end(), granule), warned.end()) << o.err;
                EXPECT_TRUE(same_bytes(granule, done));
            } else {
                EXPECT_EQ(o.status, 2) << o.err;
            }
            if (killed && o.status != 0) {
                EXPECT_NE(o.err.find(granule + ": the tool's process was killed by signal 9 (SIGKILL) while "),
                          std::string::npos)
                    << o.err;
            }
            if (!killed) {
                EXPECT_NE(o.err.find("the changes could not be written to the granule: "), std::string::npos) << o.err;
                // A failed write or flush is undone: the granule is as it was.
                EXPECT_TRUE(same_bytes(granule, before)) << "changed although its update failed";
            }
            // The other granule is done whatever became of this one.
            EXPECT_TRUE(same_bytes(other, other_done)) << "not done although its update did not fail";

            const bool marked = killed && marked_open_for_writing(granule);
            const bool mid_in_place = marked || (killed && amid_in_place);
            if (marked) {
                EXPECT_FALSE(dump(granule, {"-H"})) << "marked as open for writing, yet it opens";
            }
            std::string unopenable;
            for (const auto& [now, as_found, kind] :
                 {std::tuple{work.g250, old_pair.g250, Kind::g250m}, std::tuple{work.g1000, old_pair.g1000, Kind::g1000m}}) {
                const bool opens = dump(now, {"-H"}).has_value();
                if (!expect_data_as_found(now, as_found, kind) || !opens) {
                    unopenable += " " + now;
                    EXPECT_TRUE(mid_in_place && now == granule) << now << " cannot be opened or read";
                }
            }
            if (mid_in_place) in_place_kills.push_back(where + ": " + (unopenable.empty() ? "opens" : "unopenable:" + unopenable));

            // Killed: the old granule, the new one, or a complete record of the new one that
            // the next run applies before anything else.
            const RunResult checked = once(checks_, {FY_CALATTR_BIN, {"--check", work.g250, work.g1000}});
            if (checked.out.find(granule + ": an interrupted run left an update; the next run completes it") !=
                std::string::npos) {
                ++pending;
                EXPECT_TRUE(killed) << checked.out;
            } else {
                const std::optional<std::string> now = dump(granule);
                EXPECT_TRUE(now == dump(before) || now == dump(done))
                    << "neither the old granule nor the new one:\n" << now.value_or("(h5dump failed)");
            }
            expect_rerun_completes();
        }
    }
    if (killed) {
        EXPECT_GT(pending, 0) << "no kill point left a record to complete";
    }
    std::printf("%s: %d fault points, %d of them left a record that the rerun applied; %zu kill points inside the "
                "in-place step of a commit, %zu of them left a granule unopenable until the rerun\n",
                name_of(GetParam()).c_str(), points, pending, in_place_kills.size(),
                static_cast<size_t>(std::count_if(in_place_kills.begin(), in_place_kills.end(), [](const std::string& k) {
                    return k.find(": unopenable:") != std::string::npos;
                })));
    for (const std::string& k : in_place_kills) std::printf("    %s\n", k.c_str());
}

// ---- A second fault while the first is being undone ----

// EIO at one granule's sync #N, counting only fsync or both kinds, and SIGKILL at its write #M,
// up to two past its last write (into the undo), in every process that gets there. The 250 m
// granule's commit runs beside the library's work on the 1000 m granule; with the 250 m
// granule done already, nothing runs beside the 1000 m granule's commit.
void FaultSweep::sweep_undo()
{
    struct SyncSet {
        const char* name;  // as tests/hold_calls.c names the calls
        std::vector<const char*> counted;
    };
    const std::string failed = marks + "/failed", killed = marks + "/killed";
    std::set<std::string> undo_killed;  // the granules and sync sets where a kill interrupted an undo
    for (const bool fine : {true, false}) {
        const std::string granule_name = fine ? "250 m" : "1000 m";
        const std::string& granule = fine ? work.g250 : work.g1000;
        const std::vector<Call>& calls = fine ? calls_250m : calls_1000m;
        const auto count = [&calls](const char* name) {
            return static_cast<int>(std::count_if(calls.begin(), calls.end(), [name](const Call& c) { return c.name == name; }));
        };
        const int writes = count("write");
        ASSERT_GT(writes, 2) << granule_name;
        for (const SyncSet& syncs : {SyncSet{"fsync", {"fsync"}}, SyncSet{"flush", {"fsync", "fdatasync"}}}) {
            int sync_count = 0;
            for (const char* call : syncs.counted) sync_count += count(call);
            ASSERT_GT(sync_count, 0) << granule_name << " " << syncs.name;
            for (int sync_at = 1; sync_at <= sync_count; ++sync_at) {
                for (int kill_at = 1; kill_at <= writes + 2; ++kill_at) {
                    const std::string where = granule_name + " granule: EIO at " + syncs.name + " #" +
                                              std::to_string(sync_at) + ", KILL at write #" + std::to_string(kill_at);
                    SCOPED_TRACE(where);
                    reset();
                    if (!fine) fs::copy_file(new_pair.g250, work.g250, fs::copy_options::overwrite_existing);
                    const RunResult faulted =
                        held({std::string("fail,") + syncs.name + "," + std::to_string(sync_at) + "," + granule + "," + failed,
                              "kill,write," + std::to_string(kill_at) + "," + granule + "," + killed});
                    const std::string failed_in = fs::exists(failed) ? check::file_bytes(failed) : "";
                    const std::string killed_in = fs::exists(killed) ? check::file_bytes(killed) : "";
                    EXPECT_TRUE(!failed_in.empty() || !killed_in.empty()) << "no fault was injected";
                    // The process that failed the flush was killed afterwards: while undoing it.
                    const bool undo = !failed_in.empty() && ("\n" + killed_in).find("\n" + failed_in) != std::string::npos;
                    if (undo) undo_killed.insert(granule_name + " " + syncs.name);
                    // A granule whose process was killed in a commit running beside is run
                    // again in a new process: when that one meets no fault, the run completes
                    // the granule. Otherwise the run failed by whichever fault came first.
                    const bool completed_again =
                        fine && std::count(killed_in.begin(), killed_in.end(), '\n') == 1 && (failed_in.empty() || undo);
                    EXPECT_EQ(faulted.status, completed_again ? 0 : 2) << faulted.out << faulted.err;
                    if (completed_again) {
                        // Said only by the warning of each granule run again, the struck one among them.
                        std::vector<std::string> warned;
                        EXPECT_EQ(faulted.out + without_retry_warnings(faulted.err, "killed by signal 9 (SIGKILL)", &warned), "")
                            << faulted.out << faulted.err;
                        EXPECT_NE(std::find(warned.begin(), warned.end(), granule), warned.end()) << faulted.err;
                        EXPECT_TRUE(same_bytes(work.g250, new_pair.g250));
                        EXPECT_TRUE(same_bytes(work.g1000, new_pair.g1000));
                    } else {
                        EXPECT_NE(faulted.err.find("[ERROR] " + granule + ": "), std::string::npos) << faulted.err;
                    }
                    expect_rerun_completes();
                }
            }
        }
    }
    // A granule's only fsync is its record's, whose undo writes nothing: only a failed
    // fdatasync has an undo a write can be killed in.
    EXPECT_EQ(undo_killed, (std::set<std::string>{"250 m flush", "1000 m flush"}));
}

// ---- A failed read ----

// The loader's reads of the program's libraries, through strace, as no preload runs before
// them: the program never starts, and nothing is opened. Then each read of each granule in
// turn, counted over the threads of the granules' process: that granule's failure, the
// granule as it was or done, and the other granule done; a check leaves both as they were.
void FaultSweep::sweep_reads()
{
    const bool checking = GetParam().mode == Mode::check;
    RunOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    const auto under_strace = [&](std::vector<std::string> strace_args) {
        strace_args.push_back(FY_CALATTR_BIN);
        for (const std::string& a : args(work)) strace_args.push_back(a);
        return run(STRACE_BIN, strace_args, dir, traced);
    };
    const std::string faults = dir / "faults.trace";
    ASSERT_FALSE(loader_reads.empty()) << "the first read is a granule's";
    for (size_t at = 1; at <= loader_reads.size(); ++at) {
        SCOPED_TRACE("EIO at the loader's read " + std::to_string(at) + " of " + std::to_string(loader_reads.size()));
        const RunResult o = under_strace({"-f", "-y", "-o", faults, "-e", "trace=pread64", "-e",
                                        "inject=pread64:error=EIO:when=" + std::to_string(at)});
        EXPECT_EQ(files_of_calls(check::file_bytes(faults), "pread64", true), std::vector<std::string>{loader_reads[at - 1]});
        EXPECT_EQ(o.status, 127) << o.out << o.err;
        EXPECT_TRUE(same_bytes(work.g250, old_pair.g250));
        EXPECT_TRUE(same_bytes(work.g1000, old_pair.g1000));
        reset();
    }

    const auto reads_of = [](const std::vector<Call>& calls) {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.name == "read"; }));
    };
    ASSERT_GT(reads_of(calls_250m) + reads_of(calls_1000m), 10);
    int failed = 0;
    const std::string marker = marks + "/failed";
    for (const bool fine_one : {true, false}) {
        const int reads = reads_of(fine_one ? calls_250m : calls_1000m);
        ASSERT_GT(reads, 3);
        const std::string &failing = fine_one ? work.g250 : work.g1000, &other = fine_one ? work.g1000 : work.g250;
        std::set<std::string> check_lines;
        for (int at = 1; at <= reads; ++at) {
            SCOPED_TRACE(std::string(fine_one ? "250 m" : "1000 m") + " granule's read " + std::to_string(at) + " of " +
                         std::to_string(reads));
            reset();
            const Seen failing_before(failing), other_before(other);
            const RunResult o = held({"fail,read," + std::to_string(at) + "," + failing + "," + marker});
            EXPECT_TRUE(fs::exists(marker)) << "no read was failed";
            failed += o.status != 0;
            if (checking) {
                // A check meets a pair a run completed: a failed read is an error, never a
                // finding nor a granule called complete. It writes nothing, says nothing of
                // the other granule, and its one line names the failing granule.
                EXPECT_EQ(o.status, 2) << o.out << o.err;
                EXPECT_TRUE(Seen(failing) == failing_before) << "the check changed the granule it failed on";
                EXPECT_TRUE(Seen(other) == other_before) << "the check changed the other granule";
                EXPECT_EQ(o.out.rfind("[ERROR] " + failing + ": ", 0), 0) << o.out << o.err;
                EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
                EXPECT_EQ(o.err.find(other), std::string::npos) << o.err;
                check_lines.insert(o.out);
                continue;
            }
            EXPECT_EQ(o.status, 2) << o.out << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find("[ERROR] " + failing + ": "), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find(other), std::string::npos) << o.err;
            EXPECT_TRUE(same_bytes(failing, fine_one ? new_pair.g250 : new_pair.g1000) ||
                        same_bytes(failing, fine_one ? old_pair.g250 : old_pair.g1000));
            EXPECT_TRUE(same_bytes(other, fine_one ? new_pair.g1000 : new_pair.g250));
            expect_rerun_completes();
        }
        // Among them, whichever reads they are, the look for an interrupted update's.
        if (checking)
            EXPECT_EQ(check_lines.count("[ERROR] " + failing +
                                        ": cannot open the granule for reading: unable to read the granule to look for "
                                        "an update an interrupted run left, errno = 5, error message = "
                                        "'Input/output error'; granule left unchanged\n"),
                      1u)
                << ::testing::PrintToString(check_lines);
    }
    if (!checking) {
        EXPECT_GT(failed, 5);
    }
}

TEST_P(FaultSweep, LeavesEachGranuleAsItWasOrDoneAndARerunCompletesIt)
{
    switch (GetParam().fault) {
    case Fault::kill:
    case Fault::io_error:
    case Fault::no_space: sweep_writes(); break;
    case Fault::io_error_then_kill: sweep_undo(); break;
    case Fault::failed_read: sweep_reads(); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultSweep, ::testing::ValuesIn(table()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
