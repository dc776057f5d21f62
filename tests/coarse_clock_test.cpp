// A granule whose process was killed is said to be "left unchanged" only when nothing can have
// been written to it, whatever the file system's clock. On one that keeps whole seconds (ext4
// with 128-byte inodes, some network file systems), a commit that ends within the second
// leaves the granule's size and times as they were, although its bytes changed. Each case
// mounts a small such image, puts a pair there, stops the tool's child at a known call of one
// granule's open or commit with the preload in hold_calls.c (right after the call is made), and
// then kills the child, or ends the tool as a batch system does. The line about that granule
// must say "granule left unchanged" exactly when its bytes are unchanged, and otherwise what
// the next run does; the next run then completes the pair.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixture::Kind;

// A system program where the system keeps it; empty when it has none.
std::string system_program(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string program = std::string(dir) + "/" + name;
        if (access(program.c_str(), X_OK) == 0) return program;
    }
    return {};
}

// A 32 MiB ext4 image with 128-byte inodes, whose timestamps keep whole seconds, mounted on a
// directory of its own for as long as it lives; unmounted and removed with it.
class WholeSecondFileSystem {
public:
    WholeSecondFileSystem()
    {
        if (geteuid() != 0) {
            why_not_ = "needs root to mount a file system image";
            return;
        }
        const std::string mkfs = system_program("mkfs.ext4"), mount = system_program("mount");
        if (mkfs.empty() || mount.empty()) {
            why_not_ = "needs mkfs.ext4 and mount";
            return;
        }
        const std::string image = dir_ / "ext4.img";
        std::ofstream(image).close();
        fs::resize_file(image, 32 << 20);
        const RunResult made = run(mkfs, {"-q", "-I", "128", image}, dir_);
        if (made.status != 0) {
            why_not_ = "mkfs.ext4 failed: " + made.err;
            return;
        }
        fs::create_directory(root());
        const RunResult mounted = run(mount, {"-o", "loop", image, root()}, dir_);
        if (mounted.status != 0) {
            why_not_ = "mounting an ext4 image failed: " + mounted.err;
            return;
        }
        mounted_ = true;
        // What makes it this file system: a file's times there are whole seconds.
        const std::string probe = root() + "/probe";
        std::ofstream(probe) << "probe";
        struct stat st {};
        whole_seconds_ = stat(probe.c_str(), &st) == 0 && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
        fs::remove(probe);
    }
    ~WholeSecondFileSystem()
    {
        if (!mounted_) return;
        // A process a failed case left behind may still hold a file there: then detached
        // now, and gone with the last of them.
        const std::string umount = system_program("umount");
        if (run(umount, {root()}, dir_).status != 0) run(umount, {"-l", root()}, dir_);
    }
    WholeSecondFileSystem(const WholeSecondFileSystem&) = delete;
    WholeSecondFileSystem& operator=(const WholeSecondFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    bool whole_seconds() const { return whole_seconds_; }
    const std::string& why_not() const { return why_not_; }
    std::string root() const { return dir_ / "mnt"; }

private:
    TempDir dir_;  // goes after the unmount
    bool mounted_ = false;
    bool whole_seconds_ = false;
    std::string why_not_;
};

// How many threads the process has; 0 when it is gone.
size_t threads_of(pid_t pid)
{
    std::error_code err;
    size_t n = 0;
    for (fs::directory_iterator t("/proc/" + std::to_string(pid) + "/task", err), end; !err && t != end; t.increment(err))
        ++n;
    return n;
}

// One call on a granule, as hold_calls.c names it ("read", "write", "flush", "truncate",
// "flock"), and which of those calls on that granule it is.
struct Call {
    std::string kind;
    int n = 0;
};

// The calls a traced run made on one granule, in their order.
std::vector<Call> calls_in(const std::string& trace)
{
    static const std::map<std::string, std::string> kinds = {{"pread64", "read"},     {"pwrite64", "write"},
                                                             {"fsync", "flush"},      {"fdatasync", "flush"},
                                                             {"ftruncate", "truncate"}, {"flock", "flock"}};
    static const std::regex call(R"(^\d+\s+(\w+)\()");
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    std::istringstream log(check::file_bytes(trace));
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const auto kind = kinds.find(m[1]);
        if (kind != kinds.end()) calls.push_back({kind->second, ++seen[kind->second]});
    }
    return calls;
}

enum class Mode {
    plain,    // a first run on a fresh pair
    replace,  // --replace on a pair whose "k0" holds other values of the same type and shape
    recover,  // a first run on a pair whose 250 m granule holds an update an interrupted run
              // left: its open completes it, and the run has nothing else to write
};

enum class Which { fine, coarse };

// Where the struck granule's process is stopped, right after the call named.
enum class At {
    last_read,        // the last read before the first write: nothing written yet
    first_write,      // the first write: the update record, or the recovery's first change
    flush,            // flush (barrier) number `flush`
    cut,              // the cut to the new size (rule 5 of the commit)
    commit_returned,  // no call of the 250 m granule's: its commit, beside the 1000 m
                      // granule's open, has returned
};

// What the line about the struck granule ends with.
const std::string unchanged = "granule left unchanged";
const std::string pending = "the next run completes the update";
const std::string partly = "the granule may be partly updated: run the tool again on it to complete the update";

struct ClockCase {
    std::string label;
    Mode mode;
    bool newest;  // the newest formats: a version 3 superblock, marked while the update is written
    int flushes;  // the barriers of the struck granule's commit or recovery: one for each group
                  // of writes (record, new blocks and superblock, the rest, the unmarked
                  // superblock) that it has
    Which struck;
    At at;
    int flush = 0;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.label; }
};

// What the line about the struck granule must end with: nothing when the granule is done.
std::string fate_of(const ClockCase& c)
{
    switch (c.at) {
    case At::last_read: return unchanged;
    case At::first_write:
    case At::flush: return pending;
    case At::cut: return partly;
    case At::commit_returned: break;
    }
    return std::string();
}

class CoarseClock : public ::testing::TestWithParam<ClockCase> {
public:
    static void SetUpTestSuite() { image = std::make_unique<WholeSecondFileSystem>(); }
    static void TearDownTestSuite() { image.reset(); }
    static std::unique_ptr<WholeSecondFileSystem> image;

    TempDir dir;  // the markers and the runs' output, off the image

    struct Pair {
        std::string fine, coarse;
    };
    // The pair named `name` on the image.
    static Pair pair(const std::string& name)
    {
        const fs::path at = fs::path(image->root()) / name;
        fs::create_directories(at);
        return {(at / "FY3D_0250M.HDF").string(), (at / "FY3D_1000M.HDF").string()};
    }
    static void copy(const Pair& from, const Pair& to)
    {
        fs::copy_file(from.fine, to.fine, fs::copy_options::overwrite_existing);
        fs::copy_file(from.coarse, to.coarse, fs::copy_options::overwrite_existing);
    }
    static std::vector<std::string> options(Mode mode)
    {
        return mode == Mode::replace ? std::vector<std::string>{"--replace"} : std::vector<std::string>{};
    }
    RunResult tool(const ClockCase& c, const Pair& p, const RunOptions& opts = {})
    {
        std::vector<std::string> args = options(c.mode);
        args.insert(args.end(), {p.fine, p.coarse});
        return run(FY_CALATTR_BIN, args, dir, opts);
    }

    // How a stopped run ends once it is where it was held.
    enum class End {
        terminated,    // SIGTERM to the tool, which passes it on to its child
        child_killed,  // SIGKILL of the child
    };

    // Runs the tool on `p` with the preload acting on `rules`; once every one of `markers`
    // exists, and where `one_thread` says so the child has no thread but its main one left,
    // ends it as `end` says and gives what it printed.
    void stopped_run(const ClockCase& c, const Pair& p, const std::string& rules, const std::vector<std::string>& markers,
                     bool one_thread, End end, RunResult& o)
    {
        RunOptions held;
        // The preload comes before the sanitizer's runtime; a killed process leaks.
        held.env = {"LD_PRELOAD=" HOLD_CALLS_LIB, "CALATTR_HOLD=" + rules,
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        std::vector<std::string> args = options(c.mode);
        args.insert(args.end(), {p.fine, p.coarse});
        const pid_t tool_pid = start(FY_CALATTR_BIN, args, dir, held);
        pid_t child = 0;
        const bool reached = eventually([&] {
            if (child == 0) child = child_of(tool_pid);
            for (const std::string& m : markers)
                if (!fs::exists(m)) return false;
            return child != 0 && (!one_thread || threads_of(child) == 1);
        });
        if (!reached) kill(tool_pid, SIGKILL);
        ASSERT_TRUE(reached) << finish(tool_pid, dir).err;
        ASSERT_EQ(end == End::terminated ? kill(tool_pid, SIGTERM) : kill(child, SIGKILL), 0);
        o = finish(tool_pid, dir);
    }

    // The pair as the case's run finds it.
    void make_original(const ClockCase& c, const Pair& p)
    {
        fixture::Granule shape;
        shape.latest_format = c.newest;
        shape.kind = Kind::g250m;
        fixture::build(p.fine, shape);
        shape.kind = Kind::g1000m;
        fixture::build(p.coarse, shape);
        if (c.mode == Mode::replace) {
            ASSERT_EQ(tool(c, p).status, 0);
            check::replace_attr(p.fine, "EV_250_RefSB_b1", "k0", H5T_IEEE_F64LE, {1}, 12345.0);
            check::replace_attr(p.coarse, "EV_1KM_RefSB", "k0", H5T_IEEE_F64LE, {15}, -1.5);
        } else if (c.mode == Mode::recover) {
            // A run ended once the 250 m granule's update record is durable, before anything
            // else of its commit is written, while the 1000 m granule is being opened.
            RunResult o;
            ASSERT_NO_FATAL_FAILURE(stopped_run(c, p,
                                                "after,flush,1," + p.fine + "," + dir / "recorded;hold,read,4," + p.coarse +
                                                    "," + dir / "opening",
                                                {dir / "recorded", dir / "opening"}, false, End::terminated, o));
            ASSERT_EQ(o.err, "[ERROR] " + p.fine +
                                 ": the tool's process was killed by signal 15 (SIGTERM) while writing the changes to "
                                 "the granule; " + pending + "\n[ERROR] " + p.coarse +
                                 ": the tool's process was killed by signal 15 (SIGTERM) while opening the granule; " +
                                 unchanged + "\n");
        }
    }
};

std::unique_ptr<WholeSecondFileSystem> CoarseClock::image;

TEST_P(CoarseClock, AGranuleIsLeftUnchangedOnlyWhenNothingReachedItAndARerunCompletesThePair)
{
    const ClockCase& c = GetParam();
    if (!image->mounted()) GTEST_SKIP() << image->why_not();
    ASSERT_TRUE(image->whole_seconds()) << "the image's file times are not whole seconds";
    const Pair original = pair("original"), clean = pair("clean"), work = pair("work");
    ASSERT_NO_FATAL_FAILURE(make_original(c, original));
    const bool fine_struck = c.struck == Which::fine;

    // An uninterrupted run, traced on the struck granule: the calls to stop at, and the pair
    // it makes.
    copy(original, clean);
    const std::string trace = dir / "trace";
    RunOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    {
        std::vector<std::string> args = {"-f", "-qq", "-o", trace, "-P", fine_struck ? clean.fine : clean.coarse, "-e",
                                         "trace=pread64,pwrite64,fsync,fdatasync,ftruncate,flock", FY_CALATTR_BIN};
        for (const std::string& o : options(c.mode)) args.push_back(o);
        args.insert(args.end(), {clean.fine, clean.coarse});
        const RunResult o = run(STRACE_BIN, args, dir, traced);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(o.err, "");
    }
    const std::vector<Call> calls = calls_in(trace);
    size_t first_write = 0, last_cut = 0;
    while (first_write < calls.size() && calls[first_write].kind != "write" && calls[first_write].kind != "truncate")
        ++first_write;
    ASSERT_LT(first_write, calls.size()) << "the uninterrupted run wrote nothing to the granule";
    std::vector<size_t> flush_at;
    for (size_t i = first_write; i < calls.size(); ++i) {
        if (calls[i].kind == "flush") flush_at.push_back(i);
        if (calls[i].kind == "truncate") last_cut = i;
    }
    ASSERT_EQ(flush_at.size(), static_cast<size_t>(c.flushes)) << "the table's stops miss a barrier";
    ASSERT_GT(last_cut, first_write);
    Call stop;
    switch (c.at) {
    case At::last_read:
        for (size_t i = 0; i < first_write; ++i)
            if (calls[i].kind == "read") stop = calls[i];
        ASSERT_FALSE(stop.kind.empty()) << "no read before the first write";
        break;
    case At::first_write: stop = calls[first_write]; break;
    case At::flush: stop = calls[flush_at.at(static_cast<size_t>(c.flush - 1))]; break;
    case At::cut: stop = calls[last_cut]; break;
    case At::commit_returned: break;
    }

    // The same run on a copy of the pair, stopped there. The 1000 m granule's open is held
    // while the 250 m granule's commit runs beside it; the 1000 m granule's own commit is
    // stopped only once the 250 m granule's has ended, so that each case has one outcome.
    copy(original, work);
    const std::string fine_before = check::file_bytes(work.fine), coarse_before = check::file_bytes(work.coarse);
    std::string rules;
    std::vector<std::string> markers;
    if (!stop.kind.empty()) {
        rules = "after," + stop.kind + "," + std::to_string(stop.n) + "," + (fine_struck ? work.fine : work.coarse) + "," +
                dir / "struck";
        markers.push_back(dir / "struck");
    }
    const bool beside = fine_struck && c.mode != Mode::recover;
    if (beside) {
        rules += std::string(rules.empty() ? "" : ";") + "hold,read,4," + work.coarse + "," + dir / "other";
        markers.push_back(dir / "other");
    }
    // Where a commit ran beside, the tool ends by a caller's signal, which it passes on: a
    // child killed otherwise would have its granules run again. Elsewhere the child is killed,
    // once the 250 m granule's commit beside, if there was one, has ended with its thread.
    RunResult o;
    ASSERT_NO_FATAL_FAILURE(stopped_run(c, work, rules, markers,
                                        c.mode != Mode::recover && (!beside || c.at == At::commit_returned),
                                        beside ? End::terminated : End::child_killed, o));

    const std::string& struck = fine_struck ? work.fine : work.coarse;
    const std::string& struck_before = fine_struck ? fine_before : coarse_before;
    const std::string killed =
        beside ? "the tool's process was killed by signal 15 (SIGTERM) " : "the tool's process was killed by signal 9 (SIGKILL) ";
    const std::string stage = c.mode == Mode::recover ? "while opening the granule; " : "while writing the changes to the granule; ";
    const std::string fate = fate_of(c);
    std::string told;
    if (!fate.empty()) told += "[ERROR] " + struck + ": " + killed + stage + fate + "\n";
    if (beside) told += "[ERROR] " + work.coarse + ": " + killed + "while opening the granule; " + unchanged + "\n";
    EXPECT_EQ(o.status, beside ? -SIGTERM : 2);
    EXPECT_EQ(o.err, told);
    // The words held to the bytes: left unchanged exactly when they are as they were; once
    // they are not, the next run completes the update exactly when a record of it is there.
    const bool same = check::file_bytes(struck) == struck_before;
    EXPECT_EQ(same, fate == unchanged) << "the granule's bytes " << (same ? "are" : "are not") << " as they were";
    if (!same) {
        const RunResult checked = run(FY_CALATTR_BIN, {"--check", work.fine, work.coarse}, dir);
        EXPECT_EQ(checked.out.find("[CHECK] " + struck +
                                   ": an interrupted run left an update; the next run completes it\n") != std::string::npos,
                  fate == pending)
            << checked.out;
    }
    if (beside) {
        EXPECT_EQ(check::file_bytes(work.coarse), coarse_before) << "the 1000 m granule, held in its open, changed";
    }
    if (fate.empty() || !fine_struck) {
        EXPECT_EQ(check::file_bytes(work.fine), check::file_bytes(clean.fine)) << "the 250 m granule is not done";
    }
    if (c.mode == Mode::recover) {
        EXPECT_EQ(check::file_bytes(work.coarse), check::file_bytes(clean.coarse)) << "the 1000 m granule is not done";
    }

    // The next run completes the pair, as an uninterrupted run makes it.
    const RunResult rerun = tool(c, work);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.err, "");
    EXPECT_EQ(check::file_bytes(work.fine), check::file_bytes(clean.fine)) << "rerun: 250 m granule";
    EXPECT_EQ(check::file_bytes(work.coarse), check::file_bytes(clean.coarse)) << "rerun: 1000 m granule";
    check::expect_250m_annotated(work.fine);
    check::expect_1000m_annotated(work.coarse);
}

// Every stop of each kind of run, in each granule.
std::vector<ClockCase> clock_cases()
{
    struct Run {
        const char* name;
        Mode mode;
        bool newest;
        int flushes;
    };
    std::vector<ClockCase> cases;
    // A replacement in place writes no new blocks; a recovery writes no record.
    for (const Run& r : {Run{"plain", Mode::plain, false, 3}, Run{"replace", Mode::replace, false, 2},
                         Run{"replace_newest", Mode::replace, true, 4}, Run{"recover", Mode::recover, false, 2}}) {
        for (const Which w : {Which::fine, Which::coarse}) {
            if (r.mode == Mode::recover && w == Which::coarse) continue;  // only the 250 m granule has a record
            const std::string granule = std::string(r.name) + (w == Which::fine ? "_250m_" : "_1000m_");
            cases.push_back({granule + "after_the_last_read_before_the_first_write", r.mode, r.newest, r.flushes, w, At::last_read});
            cases.push_back({granule + "after_the_first_write", r.mode, r.newest, r.flushes, w, At::first_write});
            for (int f = 1; f <= r.flushes; ++f)
                cases.push_back({granule + "after_barrier_" + std::to_string(f), r.mode, r.newest, r.flushes, w, At::flush, f});
            cases.push_back({granule + "after_the_cut", r.mode, r.newest, r.flushes, w, At::cut});
            if (w == Which::fine && r.mode != Mode::recover)
                cases.push_back({granule + "after_the_commit_returned", r.mode, r.newest, r.flushes, w, At::commit_returned});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stops, CoarseClock, ::testing::ValuesIn(clock_cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
