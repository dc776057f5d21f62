#pragma once
// The fixtures of the tests that run the built tool, or the tool's code, on a pair of granules
// in a fresh directory, shared by the files of each unit's tests: gtest takes a fixture of one
// name in several files only if it is one class. And what their cases write into a file's
// bytes, and how a refused run is held to its lines and to the bytes it must leave.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "report.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pair_fixture {

using fixture::Kind;

// ---- The built tool against hostile input ----

inline void write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// losetup where the system keeps it; empty when it has none.
inline std::string losetup_program()
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string program = std::string(dir) + "/losetup";
        if (access(program.c_str(), X_OK) == 0) return program;
    }
    return {};
}

// A loop block device over a scratch image, detached when it goes.
struct LoopDevice {
    const TempDir& dir;
    std::string device{};
    ~LoopDevice()
    {
        if (!device.empty()) run(losetup_program(), {"-d", device}, dir);
    }
};

// Offset of the name of the root attribute "VIR_Cal_Coeff" in a granule's bytes. The
// fixture's default format keeps it in a version 1 attribute message: version, reserved,
// then the sizes of name, datatype and dataspace (2 bytes each), then the name padded to 16
// bytes, then the datatype message.
inline size_t source_name_offset(const std::string& bytes)
{
    const size_t at = bytes.find(std::string("VIR_Cal_Coeff\0", 14));
    EXPECT_NE(at, std::string::npos);
    return at;
}

inline void patch(const std::string& path, size_t offset, const std::vector<unsigned char>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

class Hostile : public ::testing::Test {
public:
    TempDir dir;
    std::string fine = dir / "FY3D_0250M.HDF";
    std::string coarse = dir / "FY3D_1000M.HDF";
    LoopDevice loop{dir};
    std::string skipped;  // why the case cannot run here

    void SetUp() override
    {
        fixture::build(fine, {Kind::g250m});
        fixture::build(coarse, {Kind::g1000m});
    }

    // A loop device over a 1 MiB image that begins with a copy of the 250 m granule, so a
    // library that got to it would find a granule to write into.
    std::string loop_device()
    {
        const std::string image = dir / "scratch.img";
        std::string bytes = check::file_bytes(fine);
        bytes.resize(1 << 20, '\x5a');
        write_text(image, bytes);
        const std::string losetup = losetup_program();
        const RunResult attached = geteuid() == 0 && !losetup.empty() ? run(losetup, {"--find", "--show", image}, dir)
                                                                    : RunResult{};
        if (attached.status == 0) loop.device = attached.out.substr(0, attached.out.find('\n'));
        if (loop.device.empty()) {
            skipped = "needs root and losetup with a free loop device";
            return std::string();
        }
        return loop.device;
    }
};

// One hostile case: how to build it, and what must be true afterwards.
struct Case {
    std::vector<std::string> args;         // the two arguments
    std::vector<std::string> lines;        // whole lines standard error must hold
    std::vector<std::string> untouched{};  // files and block devices whose bytes must not change
    bool coarse_annotated = true;          // the pair's 1000 m granule ends fully annotated
    RunOptions opts{};
    std::function<void(const RunResult&)> after{};  // further checks
    std::vector<std::string> through{};           // a program the tool runs under, with its arguments
};

// Runs the tool on case `s` and checks what it must hold.
inline void expect_refused(Hostile& h, const Case& s)
{
    const TempDir& dir = h.dir;
    const std::string& coarse = h.coarse;
    std::map<std::string, std::string> before;
    for (const std::string& path : s.untouched) before[path] = check::file_bytes(path);
    for (const std::string& path : s.args) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
            before[path] = check::file_bytes(path);
    }

    std::vector<std::string> args = s.through;
    if (!args.empty()) args.push_back(FY_CALATTR_BIN);
    args.insert(args.end(), s.args.begin(), s.args.end());
    const RunResult o = s.through.empty() ? run(FY_CALATTR_BIN, args, dir, s.opts)
                                        : run(args.front(), {args.begin() + 1, args.end()}, dir, s.opts);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    for (const std::string& line : s.lines) EXPECT_NE(o.err.find(line + "\n"), std::string::npos) << line << "\nin:\n" << o.err;
    for (const std::string& path : s.untouched)
        EXPECT_TRUE(before[path] == check::file_bytes(path)) << path << " changed";
    // A line that says a granule was left unchanged is true to the byte.
    for (const std::string& path : s.args) {
        const std::string claim = "[ERROR] " + calattr::printable(path) + ": ";
        for (size_t at = o.err.find(claim); at != std::string::npos; at = o.err.find(claim, at + 1)) {
            const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
            const std::string tail = "granule left unchanged";
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                EXPECT_TRUE(before.count(path) && before[path] == check::file_bytes(path)) << line;
            }
        }
    }
    if (s.coarse_annotated) check::expect_1000m_annotated(coarse);
    if (s.after) s.after(o);
}

// The end of the line that refuses a granule whose table names one dataset twice.
#define ONE_DATASET " are one and the same dataset (linked under both names); granule left unchanged"

// ---- Granules a run has nothing to write to ----

// Waits for the wall clock's next second. With persisted free space, every read-write close
// stamps the superblock extension's object header with the time in whole seconds: only in a
// later second than the granule's last write does that change its bytes.
inline void next_second()
{
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Untouched : public ::testing::Test {
protected:
    TempDir dir;
    std::string fine = dir / "FY3B_0250M.HDF";
    std::string coarse = dir / "FY3B_1000M.HDF";

    RunResult tool() { return run(FY_CALATTR_BIN, {fine, coarse}, dir); }

    // The tool under strace, recording the calls that could change either granule.
    RunResult traced(const std::string& trace)
    {
        RunOptions opts;
        opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot work under ptrace
        return run(STRACE_BIN, {"-f", "-qq", "-o", trace, "-P", fine, "-P", coarse, "-e", "signal=none",
                                "-e", "trace=pwrite64,write,fsync,fdatasync,ftruncate", FY_CALATTR_BIN, fine, coarse},
                   dir, opts);
    }
};

// ---- The tool's code on granules, called directly ----

class Annotate : public ::testing::Test {
protected:
    TempDir dir;
    std::string fine = dir / "fine.h5";
    std::string coarse = dir / "coarse.h5";
};

// ---- The command line ----

class Cli : public ::testing::Test {
protected:
    TempDir dir;
    std::string fine = dir / "FY3D_0250M.HDF";
    std::string coarse = dir / "FY3D_1000M.HDF";
    void SetUp() override
    {
        fixture::build(fine, {Kind::g250m});
        fixture::build(coarse, {Kind::g1000m});
    }
    RunResult tool(const std::vector<std::string>& args, const RunOptions& opts = {})
    {
        return run(FY_CALATTR_BIN, args, dir, opts);
    }
};

}  // namespace pair_fixture
