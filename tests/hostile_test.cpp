// The built tool against hostile input, as one table: paths that are not granules (refused by
// the open, tool/granule_file), links out of the granule (refused where its datasets are found,
// tool/coeff_attrs), and a hostile environment: no standard descriptors, a file size limit, a
// name that would drive a terminal or forge a line. Each case checks the status, the messages,
// and the bytes of every file involved; every message that says "granule left unchanged" is
// held to it.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fixture::Granule;
using fixture::Kind;
using pair_fixture::Case;
using pair_fixture::expect_refused;
using pair_fixture::Hostile;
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
    s.after = [pipe](const RunResult&) {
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
            [&h](const RunResult&) { check::expect_250m_annotated(h.fine); }};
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
    s.after = [&h, line](const RunResult& o) {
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
    s.after = [&h](const RunResult& o) {
        EXPECT_EQ(o.err, "");
        check::expect_coeffs(h.coarse, "EV_250_Aggr.1KM_RefSB", 4, 0);
        const RunResult dump = run(H5DUMP_BIN, {"-H", h.coarse}, h.dir);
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
    s.after = [](const RunResult& o) {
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

}  // namespace
