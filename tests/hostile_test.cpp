// The built tool against hostile and broken input: paths that are not granules, links out of
// the granule, crafted datatypes and corruptions, a hostile environment. Each case checks the
// status, the messages, and the bytes of every file involved; every message that says
// "granule left unchanged" is held to it.

#include "annotation.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "report.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using fixture::Granule;
using fixture::Kind;
using pair_fixture::Case;
using pair_fixture::expect_refused;
using pair_fixture::Hostile;
using pair_fixture::patch;
using pair_fixture::source_name_offset;
using pair_fixture::write_text;

namespace {

// Points `link` in `granule`'s root group at `object` in another file.
void add_external_link(const std::string& granule, const std::string& link,
                       const std::string& file, const std::string& object, bool behind_soft_link)
{
    const hid_t f = H5Fopen(granule.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    if (behind_soft_link) {
        EXPECT_GE(H5Lcreate_external(file.c_str(), object.c_str(), f, "elsewhere", H5P_DEFAULT, H5P_DEFAULT), 0);
        EXPECT_GE(H5Lcreate_soft("/elsewhere", f, link.c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
    } else {
        EXPECT_GE(H5Lcreate_external(file.c_str(), object.c_str(), f, link.c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
    }
    H5Fclose(f);
}

struct HostileCase {
    const char* label;
    Case (*make)(Hostile&);
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }
};

class HostileInput : public Hostile, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, IsRefusedAndNothingIsLost)
{
    const Case s = GetParam().make(*this);
    if (!skipped.empty()) GTEST_SKIP() << GetParam().label << ": " << skipped;
    expect_refused(*this, s);
}

const std::string not_written = "; nothing written to it";
const std::string left = "; granule left unchanged";

Case empty_file(Hostile& h)
{
    const std::string empty = h.dir / "empty.HDF";
    write_text(empty, "");
    return {{empty, h.coarse}, {"[ERROR] " + empty + ": not a granule: it is an empty file (0 bytes)" + left}, {empty}};
}

Case not_hdf5(Hostile& h)
{
    // A signature past the offsets the format allows does not count.
    const std::string text = h.dir / "notes.txt";
    write_text(text, std::string(600, ' ') + "\x89HDF\r\n\x1a\n");
    return {{text, h.coarse},
            {"[ERROR] " + text + ": not a granule: it is not an HDF5 file (no HDF5 signature at byte 0, 512, 1024, ...)" + left},
            {text}};
}

Case fifo(Hostile& h)
{
    const std::string pipe = h.dir / "pipe.HDF";
    EXPECT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    Case s{{pipe, h.coarse}, {"[ERROR] " + pipe + ": not a granule: it is a FIFO (named pipe)" + not_written}};
    s.after = [pipe](const Outcome&) {
        struct stat st;
        EXPECT_EQ(lstat(pipe.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    };
    return s;
}

Case character_device(Hostile& h)
{
    // Through a symbolic link, which is followed for granules but not into devices.
    const std::string link = h.dir / "zero.HDF";
    fs::create_symlink("/dev/zero", link);
    return {{link, h.coarse}, {"[ERROR] " + link + ": not a granule: it is a character device" + not_written}};
}

Case directory(Hostile& h)
{
    const std::string sub = h.dir / "sub.HDF";
    fs::create_directory(sub);
    return {{h.fine, sub},
            {"[ERROR] " + sub + ": not a granule: it is a directory" + not_written},
            {},
            false,
            {},
            [&h](const Outcome&) { check::expect_250m_annotated(h.fine); }};
}

Case block_device(Hostile& h)
{
    const std::string device = h.loop_device();
    return {{device, h.coarse},
            {"[ERROR] " + device + ": not a granule: it is a block device" + not_written},
            {device, h.dir / "scratch.img"}};
}

// The 1000 m granule's "EV_1KM_RefSB" leads to `target`'s "/EV_1KM_RefSB".
Case external_link(Hostile& h, const std::string& target, bool behind_soft_link = false)
{
    Granule g{Kind::g1000m};
    g.omit = {"EV_1KM_RefSB"};
    fixture::build(h.coarse, g);
    add_external_link(h.coarse, "EV_1KM_RefSB", target, "/EV_1KM_RefSB", behind_soft_link);
    const std::string line = "[ERROR] " + h.coarse + ": dataset \"EV_1KM_RefSB\": it leads out of the granule, through an "
                             "external link to \"/EV_1KM_RefSB\" in \"" + target +
                             "\"; links to other files are not followed; not annotated";
    Case s{{h.fine, h.coarse}, {line}, {target}, false};
    s.after = [&h, line](const Outcome& o) {
        // A refusal of the tool's own, told in its own words only.
        EXPECT_EQ(o.err, line + "\n");
        check::expect_250m_annotated(h.fine);
        check::expect_coeffs(h.coarse, "EV_250_Aggr.1KM_RefSB", 4, 0);
    };
    return s;
}

Case external_link_to_granule(Hostile& h)
{
    const std::string target = h.dir / "other_1000m.HDF";
    fixture::build(target, {Kind::g1000m});
    return external_link(h, target);
}

Case soft_link_to_external_link(Hostile& h)
{
    const std::string target = h.dir / "other_1000m.HDF";
    fixture::build(target, {Kind::g1000m});
    return external_link(h, target, true);
}

Case external_link_to_empty_file(Hostile& h)
{
    const std::string target = h.dir / "empty.HDF";
    write_text(target, "");
    return external_link(h, target);
}

Case external_link_to_block_device(Hostile& h)
{
    const std::string device = h.loop_device();
    if (device.empty()) return {};
    Case s = external_link(h, device);
    s.untouched.push_back(h.dir / "scratch.img");
    return s;
}

Case standard_descriptors_closed(Hostile& h)
{
    // Problems on both granules, whose reports must go nowhere rather than into a granule.
    Granule g{Kind::g1000m};
    g.omit = {"EV_1KM_RefSB"};
    fixture::build(h.coarse, g);
    const std::string text = h.dir / "notes.txt";
    write_text(text, "not a granule\n");
    Case s{{text, h.coarse}, {}, {text}, false};
    s.opts.closed = {0, 1, 2};
    s.after = [&h](const Outcome& o) {
        EXPECT_EQ(o.err, "");
        check::expect_coeffs(h.coarse, "EV_250_Aggr.1KM_RefSB", 4, 0);
        const Outcome dump = run(H5DUMP_BIN, {"-H", h.coarse}, h.dir);
        EXPECT_EQ(dump.status, 0) << dump.err;
    };
    return s;
}

Case file_size_limit(Hostile& h)
{
    // Both granules must grow to take the attributes; neither may.
    const std::string failed = ": the changes could not be written to the granule: unable to write the update "
                               "record, errno = 27, error message = 'File too large'; granule left unchanged";
    Case s{{h.fine, h.coarse}, {"[ERROR] " + h.fine + failed, "[ERROR] " + h.coarse + failed}, {h.fine, h.coarse}, false};
    s.opts.file_size_limit = std::min(fs::file_size(h.fine), fs::file_size(h.coarse));
    return s;
}

Case control_characters(Hostile& h)
{
    const std::string evil = h.dir / "evil\n[ERROR] other.h5: forged\033[31m.HDF";
    write_text(evil, "not a granule\n");
    Case s{{evil, h.coarse},
            {"[ERROR] " + h.dir.path.string() + "/evil\\n[ERROR] other.h5: forged\\033[31m.HDF: not a granule: it "
             "is not an HDF5 file (no HDF5 signature at byte 0, 512, 1024, ...)" + left},
            {evil}};
    s.after = [](const Outcome& o) {
        EXPECT_EQ(o.err.find('\033'), std::string::npos);
        EXPECT_EQ(o.err.find("\n[ERROR] other.h5"), std::string::npos) << o.err;
    };
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput,
    ::testing::Values(HostileCase{"empty_file", empty_file}, HostileCase{"not_hdf5", not_hdf5},
                      HostileCase{"fifo", fifo}, HostileCase{"character_device", character_device},
                      HostileCase{"directory", directory}, HostileCase{"block_device", block_device},
                      HostileCase{"external_link_to_granule", external_link_to_granule},
                      HostileCase{"soft_link_to_external_link", soft_link_to_external_link},
                      HostileCase{"external_link_to_empty_file", external_link_to_empty_file},
                      HostileCase{"external_link_to_block_device", external_link_to_block_device},
                      HostileCase{"standard_descriptors_closed", standard_descriptors_closed},
                      HostileCase{"file_size_limit", file_size_limit},
                      HostileCase{"control_characters", control_characters}),
    [](const auto& info) { return std::string(info.param.label); });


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
    const Outcome o = traced_run("error=EIO:when=1");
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

    const Outcome clean = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(clean.status, 0) << clean.err;
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
}

TEST_F(Hostile, SymbolicLinkToAGranuleIsAnnotated)
{
    const std::string link = dir / "link_250m.HDF";
    fs::create_symlink(fine, link);
    const Outcome o = run(FY_CALATTR_BIN, {link, coarse}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_250m_annotated(fine);
}

}  // namespace
