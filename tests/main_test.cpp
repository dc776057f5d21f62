// The built binary end to end, as main runs it (tool/main.cpp, tool/arguments): the command
// line and its modes, the exit status, the hint about granules given in the wrong order, the
// output and a failure to write it, names escaped in every line, and what ends up in the files.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using fixture::Granule;
using fixture::Kind;
using pair_fixture::Cli;

namespace {

const std::string usage_tail = " <FY L1B 250m file> <FY L1B 1000m file>\n";
const std::string invalid_count = "[ERROR] Invalid number of input arguments.\n";

TEST_F(Cli, AnnotatesThePairSilently)
{
    const RunResult o = tool({fine, coarse});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

TEST_F(Cli, WrongArgumentCountOpensNothing)
{
    const std::string fine_before = check::file_bytes(fine);
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {fine}, {fine, coarse, fine}}) {
        const RunResult o = tool(args);
        EXPECT_EQ(o.status, 1) << args.size() << " arguments";
        EXPECT_EQ(o.err, invalid_count + "\tUsage: " + FY_CALATTR_BIN + usage_tail);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_TRUE(fine_before == check::file_bytes(fine)) << "the file changed";
    EXPECT_TRUE(check::has_no_coeff_attrs(coarse, "EV_1KM_RefSB"));

    // Not even opened: the system calls the tool makes never name either granule.
    const std::string trace = dir / "trace";
    const RunResult traced = run(STRACE_BIN, {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                                            FY_CALATTR_BIN, fine, coarse, fine},
                               dir);
    EXPECT_EQ(traced.status, 1) << traced.err;
    const std::string calls = check::file_bytes(trace);
    EXPECT_NE(calls.find("openat"), std::string::npos) << "strace recorded nothing";
    EXPECT_EQ(calls.find(fine), std::string::npos) << calls;
    EXPECT_EQ(calls.find(coarse), std::string::npos) << calls;
}

TEST_F(Cli, EmptyArgumentListNamesTheTool)
{
    RunOptions opts;
    opts.empty_argv = true;
    const RunResult o = tool({}, opts);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, invalid_count + "\tUsage: fy-calattr" + usage_tail);
}

TEST_F(Cli, SwappedGranulesGetNothingAndFail)
{
    const std::string fine_before = check::file_bytes(fine);
    const std::string coarse_before = check::file_bytes(coarse);
    const RunResult o = tool({coarse, fine});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[ERROR] " + coarse + ": no dataset \"EV_250_RefSB_b1\"; not annotated"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("[ERROR] " + fine + ": no dataset \"EV_1KM_RefSB\"; not annotated"),
              std::string::npos)
        << o.err;
    const std::string hint = "[HINT] the two granules seem to be swapped: give the 250 m granule "
                             "first, then the 1000 m granule\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), hint.size())), hint) << o.err;
    EXPECT_EQ(o.err.find("[HINT]"), o.err.rfind("[HINT]")) << "one hint, not one per granule";
    EXPECT_TRUE(fine_before == check::file_bytes(fine)) << "the file changed";
    EXPECT_TRUE(coarse_before == check::file_bytes(coarse)) << "the file changed";
}

TEST_F(Cli, OneGranuleOfTheWrongKindGetsAHintNamingIt)
{
    const std::string other = dir / "another_1000M.HDF";
    fixture::build(other, {Kind::g1000m});
    const RunResult o = tool({other, coarse});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[HINT] " + other + " holds the datasets of a 1000 m granule: give the 250 m "
                         "granule first, then the 1000 m granule\n"),
              std::string::npos)
        << o.err;
    check::expect_1000m_annotated(coarse);

    // In the second place, the hint names the other kind too.
    const std::string other_250m = dir / "another_0250M.HDF";
    fixture::build(other_250m, {Kind::g250m});
    const RunResult second = tool({fine, other_250m});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("[HINT] " + other_250m + " holds the datasets of a 250 m granule: give the 250 m "
                              "granule first, then the 1000 m granule\n"),
              std::string::npos)
        << second.err;
    check::expect_250m_annotated(fine);

    // A granule that merely lacks some of its datasets is no reason for a hint.
    Granule partial{Kind::g250m};
    partial.omit = {"EV_250_RefSB_b1", "EV_250_RefSB_b2", "EV_250_RefSB_b3", "EV_250_RefSB_b4"};
    fixture::build(fine, partial);
    const RunResult bare = tool({fine, coarse});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err.find("[HINT]"), std::string::npos) << bare.err;
}

TEST_F(Cli, ArgumentStartingWithHyphenIsAPath)
{
    fixture::build(dir / "-h", {Kind::g250m});
    RunOptions opts;
    opts.cwd = dir.path.string();
    const RunResult o = tool({"-h", "FY3D_1000M.HDF"}, opts);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_250m_annotated(dir / "-h");
    check::expect_1000m_annotated(coarse);
}

// The command line as a table. A granule given as "F" or "C" is the 250 m or 1000 m fixture,
// named relative to the working directory; every other word is passed as it is, and a word
// that names a file below ("--check", "--replace", "--help", "-h") names a 250 m granule of
// that name. A call that replaces finds a "k0" that differs on the 250 m granule it names,
// which only a replacing run leaves annotated.
// A usage error names what is wrong: the count of granules, the first unknown option (`option`
// of the case), or --check with --replace.
enum class Answer { annotated, replaced, checked, usage, unknown_option, check_with_replace, help, version };
struct ArgumentCase {
    const char* label;
    std::vector<std::string> args;
    Answer answer;
    std::string option = "";
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }
};

class Arguments : public Cli, public ::testing::WithParamInterface<ArgumentCase> {};

// What --version must name: the HDF5 the tool was built with, as that HDF5's own h5dump says.
std::string built_hdf5_version(const TempDir& dir)
{
    const RunResult o = run(H5DUMP_BIN, {"--version"}, dir);
    const std::string marker = "Version ";
    const size_t at = o.out.find(marker);
    if (at == std::string::npos) return "(h5dump printed no version: " + o.out + ")";
    const size_t from = at + marker.size();
    return o.out.substr(from, o.out.find_first_not_of("0123456789.", from) - from);
}

TEST_P(Arguments, AreReadAsTheToolsForms)
{
    const std::vector<std::string> named = {"--check", "--replace", "--help", "--version", "-h"};
    for (const std::string& name : named) fixture::build(dir / name, {Kind::g250m});
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(arg == "F" ? "FY3D_0250M.HDF" : arg == "C" ? "FY3D_1000M.HDF" : arg);
    std::vector<std::string> files = {fine, coarse};
    for (const std::string& name : named) files.push_back(dir / name);
    const Answer answer = GetParam().answer;
    const bool writes = answer == Answer::annotated || answer == Answer::replaced;
    // Only a call that annotates touches a file, and then only the two it names.
    std::vector<std::string> annotated;
    if (writes)
        for (size_t i = args.size() - 2; i < args.size(); ++i) annotated.push_back(dir / args[i]);
    if (answer == Answer::replaced)
        check::replace_attr(annotated[0], "EV_250_RefSB_b1", "k0", H5T_IEEE_F64LE, {1}, 12345.0);
    std::vector<std::string> before;
    for (const std::string& file : files) before.push_back(check::file_bytes(file));

    RunOptions opts;
    opts.cwd = dir.path.string();
    const RunResult o = tool(args, opts);
    const std::string bin = FY_CALATTR_BIN;
    switch (answer) {
    case Answer::annotated:
    case Answer::replaced:
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        break;
    case Answer::checked:
        // Fresh granules: something to do in each, and nothing written.
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("[CHECK] FY3D_0250M.HDF: "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("[CHECK] FY3D_1000M.HDF: "), std::string::npos) << o.out;
        break;
    case Answer::usage:
    case Answer::unknown_option:
    case Answer::check_with_replace: {
        const std::string what = answer == Answer::usage            ? invalid_count
                                 : answer == Answer::unknown_option ? "[ERROR] Unknown option '" + GetParam().option + "'.\n"
                                                                    : "[ERROR] --check and --replace cannot be used together.\n";
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, what + "\tUsage: " + bin + usage_tail);
        break;
    }
    case Answer::help:
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out.rfind("Usage: " + bin + " [OPTION] [--] GRANULE_250M GRANULE_1000M\n", 0), 0u) << o.out;
        for (const char* line : {"\n  --check    write nothing: report, one line per finding on standard output, what\n",
                                 "\n  --replace  replace k0, k1 and k2 that are already there with other values,\n",
                                 "\n  --help     print this help and exit\n",
                                 "\n  --version  print the version and the HDF5 version it was built with, and exit\n",
                                 "\n  --         end of options: the two arguments after it are the granules\n",
                                 "\nExit status:\n  0  ", "\n  1  wrong arguments; no file was opened\n",
                                 "\n  2  "})
            EXPECT_NE(o.out.find(line), std::string::npos) << line << " not in\n" << o.out;
        break;
    case Answer::version:
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, std::string("fy-calattr ") + CALATTR_VERSION + "\nBuilt with HDF5 " +
                             built_hdf5_version(dir) + "\nCopyright (c) the fy-calattr authors\n" +
                             "License: BSD-3-Clause (the BSD 3-Clause License)\n");
        break;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const bool named_here = std::find(annotated.begin(), annotated.end(), files[i]) != annotated.end();
        EXPECT_EQ(before[i] == check::file_bytes(files[i]), !named_here) << files[i];
    }
    if (writes) {
        check::expect_250m_annotated(annotated[0]);
        check::expect_1000m_annotated(annotated[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        // Every call of two arguments is the pair, whatever the words.
        ArgumentCase{"pair", {"F", "C"}, Answer::annotated},
        ArgumentCase{"file_named_check", {"--check", "C"}, Answer::annotated},
        ArgumentCase{"file_named_replace", {"--replace", "C"}, Answer::annotated},
        ArgumentCase{"file_named_help", {"--help", "C"}, Answer::annotated},
        ArgumentCase{"file_named_version", {"--version", "C"}, Answer::annotated},
        ArgumentCase{"file_named_h", {"-h", "C"}, Answer::annotated},
        // "--" ends the options.
        ArgumentCase{"end_of_options", {"--", "F", "C"}, Answer::annotated},
        ArgumentCase{"end_of_options_then_option_word", {"--", "--help", "C"}, Answer::annotated},
        ArgumentCase{"end_of_options_three_granules", {"--", "F", "C", "F"}, Answer::usage},
        ArgumentCase{"end_of_options_alone", {"--"}, Answer::usage},
        ArgumentCase{"end_of_options_twice", {"--", "--", "F", "C"}, Answer::usage},
        // Help and version, before anything else.
        ArgumentCase{"help", {"--help"}, Answer::help},
        ArgumentCase{"version", {"--version"}, Answer::version},
        ArgumentCase{"help_before_the_pair", {"--help", "F", "C"}, Answer::help},
        ArgumentCase{"version_before_the_pair", {"--version", "F", "C"}, Answer::version},
        ArgumentCase{"version_then_help", {"--version", "--help", "F"}, Answer::version},
        ArgumentCase{"help_then_version", {"--help", "--version", "F"}, Answer::help},
        // A check of the pair, and only of a pair.
        ArgumentCase{"check", {"--check", "F", "C"}, Answer::checked},
        ArgumentCase{"check_end_of_options", {"--check", "--", "F", "C"}, Answer::checked},
        ArgumentCase{"check_twice", {"--check", "--check", "F", "C"}, Answer::checked},
        ArgumentCase{"check_alone", {"--check"}, Answer::usage},
        ArgumentCase{"check_one_granule", {"--check", "--", "F"}, Answer::usage},
        ArgumentCase{"check_after_end_of_options", {"--", "--check", "F", "C"}, Answer::usage},
        ArgumentCase{"check_then_help", {"--check", "--help", "F", "C"}, Answer::help},
        // A replacing run of the pair; a check writes nothing, so it replaces nothing either.
        ArgumentCase{"replace", {"--replace", "F", "C"}, Answer::replaced},
        ArgumentCase{"replace_end_of_options", {"--replace", "--", "F", "C"}, Answer::replaced},
        ArgumentCase{"replace_end_of_options_then_option_word", {"--replace", "--", "--replace", "C"},
                     Answer::replaced},
        ArgumentCase{"replace_twice", {"--replace", "--replace", "F", "C"}, Answer::replaced},
        ArgumentCase{"replace_alone", {"--replace"}, Answer::usage},
        ArgumentCase{"replace_one_granule", {"--replace", "--", "F"}, Answer::usage},
        ArgumentCase{"replace_three_granules", {"--replace", "F", "C", "F"}, Answer::usage},
        ArgumentCase{"replace_after_end_of_options", {"--", "--replace", "F", "C"}, Answer::usage},
        ArgumentCase{"replace_after_the_pair", {"F", "C", "--replace"}, Answer::usage},
        ArgumentCase{"check_replace", {"--check", "--replace", "F", "C"}, Answer::check_with_replace},
        ArgumentCase{"replace_check", {"--replace", "--check", "F", "C"}, Answer::check_with_replace},
        ArgumentCase{"replace_then_help", {"--replace", "--help", "F", "C"}, Answer::help},
        ArgumentCase{"replace_then_version", {"--replace", "--version", "F"}, Answer::version},
        ArgumentCase{"replace_abbreviated", {"--repl", "F", "C"}, Answer::unknown_option, "--repl"},
        ArgumentCase{"replace_with_value", {"--replace=all", "F", "C"}, Answer::unknown_option, "--replace=all"},
        // Only the exact words, only before the granules.
        ArgumentCase{"help_after_the_pair", {"F", "C", "--help"}, Answer::usage},
        ArgumentCase{"short_h", {"-h"}, Answer::unknown_option, "-h"},
        ArgumentCase{"upper_case", {"--HELP"}, Answer::unknown_option, "--HELP"},
        ArgumentCase{"help_with_value", {"--help=all"}, Answer::unknown_option, "--help=all"},
        ArgumentCase{"abbreviated", {"--vers"}, Answer::unknown_option, "--vers"},
        ArgumentCase{"unknown_before_the_pair", {"--bogus", "F", "C"}, Answer::unknown_option, "--bogus"},
        ArgumentCase{"unknown_before_help", {"--bogus", "--help", "F"}, Answer::unknown_option, "--bogus"},
        ArgumentCase{"unknown_alone", {"--bogus"}, Answer::unknown_option, "--bogus"},
        ArgumentCase{"unknown_short", {"-x", "F", "C"}, Answer::unknown_option, "-x"},
        ArgumentCase{"unknown_after_check", {"--check", "--bogus", "F", "C"}, Answer::unknown_option, "--bogus"},
        ArgumentCase{"unknown_escaped", {"--\033[31m", "F", "C"}, Answer::unknown_option, "--\\033[31m"},
        ArgumentCase{"check_replace_one_granule", {"--check", "--replace", "F"}, Answer::check_with_replace},
        ArgumentCase{"unknown_then_three_granules", {"--bogus", "F", "C", "F"}, Answer::unknown_option, "--bogus"},
        ArgumentCase{"no_arguments", {}, Answer::usage},
        ArgumentCase{"one_granule", {"F"}, Answer::usage},
        ArgumentCase{"three_granules", {"F", "C", "F"}, Answer::usage}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Cli, AnotherReaderSeesWhatWasWritten)
{
    ASSERT_EQ(tool({fine, coarse}).status, 0);
    const RunResult dump = run(H5DUMP_BIN, {"-A", "-d", "EV_1KM_RefSB", coarse}, dir);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    for (const char* name : {"ATTRIBUTE \"k0\"", "ATTRIBUTE \"k1\"", "ATTRIBUTE \"k2\""})
        EXPECT_NE(dump.out.find(name), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("DATATYPE  H5T_IEEE_F64LE"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("DATASPACE  SIMPLE { ( 15 ) / ( 15 ) }"), std::string::npos) << dump.out;

    const RunResult whole = run(H5DUMP_BIN, {fine}, dir);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
}

TEST_F(Cli, SecondRunIsSilentAndSucceeds)
{
    ASSERT_EQ(tool({fine, coarse}).status, 0);
    const RunResult again = tool({fine, coarse});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
}

// Output that cannot be written where it is asked for is a failure, said once on standard
// error: an answer to --help or --version lost on a full disk, a check's findings lost under
// the audit file.
TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure)
{
    RunOptions full;
    full.out_to = "/dev/full";
    const std::string lost = "[ERROR] write error on standard output: No space left on device\n";
    for (const char* answer : {"--help", "--version"}) {
        const RunResult o = tool({answer}, full);
        EXPECT_EQ(o.status, 1) << answer;
        EXPECT_EQ(o.err, lost) << answer;
    }
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);
    const RunResult findings = tool({"--check", fine, coarse}, full);
    EXPECT_EQ(findings.status, 2);
    EXPECT_EQ(findings.err, lost);
    EXPECT_TRUE(fine_before == check::file_bytes(fine) && coarse_before == check::file_bytes(coarse));

    // A run prints nothing there, nor does the check of a complete pair.
    const RunResult annotated = tool({fine, coarse}, full);
    EXPECT_EQ(annotated.status, 0);
    EXPECT_EQ(annotated.err, "");
    const RunResult complete = tool({"--check", fine, coarse}, full);
    EXPECT_EQ(complete.status, 0);
    EXPECT_EQ(complete.err, "");
}

// An answer to --help or --version that has no standard output to go to fails as a write to
// a closed descriptor does, though the tool opened /dev/null there for its own safety. A check
// reports by its status alone: a complete pair has nothing to lose.
TEST_F(Cli, ClosedStandardOutputFailsTheAnswer)
{
    RunOptions closed;
    closed.closed = {1};
    for (const char* answer : {"--help", "--version"}) {
        const RunResult o = tool({answer}, closed);
        EXPECT_EQ(o.status, 1) << answer;
        EXPECT_EQ(o.err, "[ERROR] write error on standard output: Bad file descriptor\n") << answer;
    }
    const RunResult findings = tool({"--check", fine, coarse}, closed);
    EXPECT_EQ(findings.status, 2);
    EXPECT_EQ(findings.err, "");
    ASSERT_EQ(tool({fine, coarse}).status, 0);
    const RunResult complete = tool({"--check", fine, coarse}, closed);
    EXPECT_EQ(complete.status, 0);
    EXPECT_EQ(complete.err, "");
}

// A pipe whose reader went away ends the tool by SIGPIPE, without a line, as it ends any
// writer into a pipe, also when the lost lines are a check's findings, which the tool's child
// writes. Where the caller ignores SIGPIPE, the write error is said and fails the run.
TEST_F(Cli, PipeWithoutReaderEndsTheToolBySigpipe)
{
    RunOptions gone;
    gone.out_to_gone_reader = true;
    RunOptions gone_ignored = gone;
    gone_ignored.ignored = {SIGPIPE};
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);
    const std::string lost = "[ERROR] write error on standard output: Broken pipe\n";
    struct Case {
        std::vector<std::string> args;
        const RunOptions& opts;
        int status;
        std::string err;
    } cases[] = {
        {{"--help"}, gone, -SIGPIPE, ""},
        {{"--version"}, gone, -SIGPIPE, ""},
        {{"--check", fine, coarse}, gone, -SIGPIPE, ""},
        {{"--help"}, gone_ignored, 1, lost},
        {{"--version"}, gone_ignored, 1, lost},
        {{"--check", fine, coarse}, gone_ignored, 2, lost},
    };
    for (const Case& c : cases) {
        const RunResult o = tool(c.args, c.opts);
        EXPECT_EQ(o.status, c.status) << c.args[0] << (&c.opts == &gone ? "" : ", SIGPIPE ignored");
        EXPECT_EQ(o.err, c.err) << c.args[0] << (&c.opts == &gone ? "" : ", SIGPIPE ignored");
    }
    EXPECT_TRUE(fine_before == check::file_bytes(fine) && coarse_before == check::file_bytes(coarse));
}

// Names are printed as `ls -b` shows them in a UTF-8 locale, whatever the tool's own locale:
// every byte or character it escapes is escaped the same way, so that no name can drive a
// terminal (C1 controls included, in either encoding) or forge a line. Spaces are the one
// difference: `ls -b` escapes them for a shell, and the tool's lines are not shell words.
TEST_F(Cli, NamesAreEscapedAsLsShowsThem)
{
    const std::vector<std::string> names = {
        "c0_\001_\033[31m_\t_\r_\n.HDF", "del_\177.HDF", "backslash_\\.HDF",
        "c1_byte_\233.HDF", "c1_utf8_\302\233_\302\205.HDF", "invalid_\377_\300\200.HDF",
        "cut_\342\200.HDF", "surrogate_\355\240\200.HDF", "beyond_\364\220\200\200.HDF",
        "line_separator_\342\200\250.HDF", "printable_\303\251_\344\270\255_\302\240.HDF",
        "zero_width_\342\200\213.HDF", "ascii_!\"#$%&'()*+,-.:;<=>?@[]^_`{|}~.HDF"};
    for (const std::string& name : names) {
        {
            std::FILE* f = std::fopen((dir / name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        RunOptions utf8;
        utf8.cwd = dir.path.string();
        utf8.env = {"LC_ALL=C.UTF-8"};
        const RunResult ls = run("/bin/ls", {"-b", "-d", "--", name}, dir, utf8);
        ASSERT_EQ(ls.status, 0) << ls.err;
        const std::string shown = ls.out.substr(0, ls.out.size() - 1);
        for (const char* locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
            RunOptions opts;
            opts.cwd = dir.path.string();
            opts.env = {locale};
            const RunResult o = tool({name, coarse}, opts);
            EXPECT_EQ(o.err.rfind("[ERROR] " + shown + ": not a granule: it is an empty file (0 bytes); "
                                  "granule left unchanged\n", 0), 0u)
                << shown << " in " << locale << ":\n" << o.err;
        }
    }
}

}  // namespace
