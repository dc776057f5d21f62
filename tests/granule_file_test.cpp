// Opening and closing a granule (tool/granule_file), through the built tool: a granule that is
// missing, or cannot be opened for writing, a file that is no HDF5 file, one file given as both
// granules, a symbolic link to a granule, and an interrupted update that an open cannot
// complete. Paths that are no regular files at all are rows of the table of hostile input
// (hostile_test.cpp).

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using fixture::Kind;
using pair_fixture::Cli;
using pair_fixture::Hostile;

namespace {

TEST_F(Cli, MissingFirstGranuleStillAnnotatesTheSecond)
{
    const std::string missing = dir / "absent.HDF";
    const RunResult o = tool({missing, coarse});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[ERROR] " + missing + ": cannot open the granule: No such file or directory; "
                         "nothing written\n"),
              std::string::npos)
        << o.err;
    check::expect_1000m_annotated(coarse);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Cli, NotAnHdf5File)
{
    const std::string text = dir / "notes.txt";
    std::FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("not a granule\n", f);
    std::fclose(f);
    const RunResult o = tool({text, coarse});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[ERROR] " + text + ": not a granule: it is not an HDF5 file (no HDF5 "
                                             "signature at byte 0, 512, 1024, ...); granule left unchanged\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(check::file_bytes(text), "not a granule\n");
}

// One file as both granules, under one name or two, is refused before either is opened: the
// user meant two granules, and a run would annotate the file as one kind and then hint that
// the order is wrong. In every mode, with the line where that mode reports.
TEST_F(Cli, OneFileGivenAsBothGranulesIsRefusedAndLeftAlone)
{
    const std::string hard = dir / "hard.HDF", soft = dir / "soft.HDF";
    ASSERT_EQ(link(fine.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(fine.c_str(), soft.c_str()), 0);
    const std::string same = ": given as both the 250 m and the 1000 m granule; nothing written\n";
    const std::string one = ": one and the same file, given as both the 250 m and the 1000 m granule; nothing written\n";
    const std::string before = check::file_bytes(fine);
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--replace"}, {"--check"}}) {
        for (const auto& [second, line] : {std::pair{fine, "[ERROR] " + fine + same},
                                          std::pair{hard, "[ERROR] " + fine + " and " + hard + one},
                                          std::pair{soft, "[ERROR] " + fine + " and " + soft + one}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {fine, second});
            const RunResult o = tool(args);
            const bool check = !mode.empty() && mode[0] == "--check";
            EXPECT_EQ(o.status, 2) << second;
            EXPECT_EQ(check ? o.out : o.err, line);
            EXPECT_EQ(check ? o.err : o.out, "");
            EXPECT_TRUE(before == check::file_bytes(fine)) << "the file changed";
        }
    }
    // Two files of the same bytes are two granules.
    fs::copy_file(fine, dir / "copy.HDF");
    EXPECT_EQ(tool({fine, dir / "copy.HDF"}).err.find("same file"), std::string::npos);
}

TEST_F(Cli, GranuleWithoutWritePermissionIsReportedAndLeftAlone)
{
    // Root ignores permission bits, so the run drops to an unprivileged user; the binary and
    // the files are made reachable for it.
    const std::string bin = dir / "fy-calattr";
    fs::copy_file(FY_CALATTR_BIN, bin);
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    chmod(fine.c_str(), 0444);
    chmod(coarse.c_str(), 0666);
    const std::string fine_before = check::file_bytes(fine);
    RunOptions opts;
    opts.as_nobody = true;
    const RunResult o = run(bin, {fine, coarse}, dir, opts);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[ERROR] " + fine + ": cannot open the granule for writing: Permission denied; "
                         "granule left unchanged\n"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(fine_before == check::file_bytes(fine)) << "the file changed";
    check::expect_1000m_annotated(coarse);
}

TEST_F(Hostile, SymbolicLinkToAGranuleIsAnnotated)
{
    const std::string link = dir / "link_250m.HDF";
    fs::create_symlink(fine, link);
    const RunResult o = run(FY_CALATTR_BIN, {link, coarse}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_250m_annotated(fine);
}

TEST_F(Hostile, FailingToCompleteAnInterruptedUpdateIsReportedAsThat)
{
    // Killed at its second write to the 250 m granule (the first is the update record), a run
    // leaves the granule with a complete record for the next run to apply. LeakSanitizer
    // cannot work under ptrace.
    RunOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const auto traced_run = [&](const std::string& fault) {
        return run(STRACE_BIN, {"-f", "-o", "/dev/null", "-P", fine, "-e", "trace=pwrite64", "-e",
                                "inject=pwrite64:" + fault, FY_CALATTR_BIN, fine, coarse},
                   dir, traced);
    };
    ASSERT_EQ(traced_run("signal=KILL:when=2").status, 2);
    const std::string pending = check::file_bytes(fine);

    // The next run fails the first write that would apply it.
    const RunResult o = traced_run("error=EIO:when=1");
    EXPECT_EQ(o.status, 2);
    const std::string claim = "[ERROR] " + fine + ": cannot open the granule: ";
    const size_t at = o.err.find(claim);
    ASSERT_NE(at, std::string::npos) << o.err;
    const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
    EXPECT_NE(line.find("Input/output error"), std::string::npos) << line;
    EXPECT_EQ(line.find("another program"), std::string::npos) << line;
    // Its record is still there, so the granule is as the killed run left it.
    const std::string tail = "; the next run completes it";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_TRUE(pending == check::file_bytes(fine)) << "the granule changed";

    const RunResult clean = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(clean.status, 0) << clean.err;
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

}  // namespace
