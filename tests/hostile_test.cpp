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


// Damages every occurrence of a structure's signature in a file; how many there were.
int damage_signatures(const std::string& path, const std::string& signature)
{
    const std::string bytes = check::file_bytes(path);
    int damaged = 0;
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1), ++damaged)
        patch(path, at, {'X'});
    return damaged;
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

// ---- A malformed floating-point layout of the coefficient source ---------------------------

// Layout of a version 1 floating-point datatype message: class and version, three bytes of
// flags (the second is the sign bit's position), 4 bytes size, then bit offset and precision
// (2 bytes each), exponent position and size, mantissa position and size (1 byte each).
struct MalformedFloat {
    const char* label;
    size_t at;  // into the datatype message of the 250 m granule's "VIR_Cal_Coeff"
    std::vector<unsigned char> bytes;
    // The tool's own reason. Where `field_check` is set, HDF5 1.14 and later already refuse
    // the layout when they decode the attribute's datatype, so the tool cannot even look the
    // source up; the library's report says why.
    const char* why;
    bool field_check;
    friend void PrintTo(const MalformedFloat& c, std::ostream* os) { *os << c.label; }
};

class MalformedFloatLayout : public Hostile, public ::testing::WithParamInterface<MalformedFloat> {};

TEST_P(MalformedFloatLayout, IsRefusedAndNothingIsLost)
{
    const MalformedFloat& c = GetParam();
    const std::string text = check::file_bytes(fine);
    const size_t type = source_name_offset(text) + 16;
    ASSERT_EQ(static_cast<unsigned char>(text[type]), 0x11) << "not a version 1 floating-point type";
    patch(fine, type + c.at, c.bytes);
    std::string line = "[ERROR] " + fine + ": \"VIR_Cal_Coeff\" cannot be used: " + c.why + left;
#if H5_VERSION_GE(1, 14, 0)
    if (c.field_check) line = "[ERROR] " + fine + ": cannot look up \"VIR_Cal_Coeff\"" + left;
#endif
    expect_refused(*this, {{fine, coarse}, {line}, {fine}});
}

#define F64_LAYOUT "its floating-point layout is malformed: "

INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedFloatLayout,
    ::testing::Values(
        MalformedFloat{"float_offset_outside", 8, {200, 0},
                       "its datatype is malformed: bits 200 to 263 of a 8-byte element", false},
        MalformedFloat{"float_precision_outside", 10, {100, 0},
                       "its datatype is malformed: bits 0 to 99 of a 8-byte element", false},
        MalformedFloat{"float_mantissa_outside", 14, {200},
                       F64_LAYOUT "sign at bit 63, exponent bits 52+11, mantissa bits 200+52 in 64 bits of precision", true},
        MalformedFloat{"float_exponent_over_mantissa", 12, {40},
                       F64_LAYOUT "sign at bit 63, exponent bits 40+11, mantissa bits 0+52 in 64 bits of precision", true},
        MalformedFloat{"float_sign_in_exponent", 2, {55},
                       F64_LAYOUT "sign at bit 55, exponent bits 52+11, mantissa bits 0+52 in 64 bits of precision", true}),
    [](const auto& info) { return std::string(info.param.label); });


// A dataset whose attribute index the library cannot read (its B-tree's signature damaged)
// costs only that dataset's attributes, each named with what became of it, in every pass; the
// rest of the pair is annotated, and the damaged granule is not written.
TEST_F(Hostile, AnAttributeIndexThatCannotBeReadCostsOnlyItsDataset)
{
    Granule dense{Kind::g1000m};
    dense.latest_format = true;
    dense.existing_attrs = 40;  // every dataset's attributes in dense storage, each with its index
    fixture::build(coarse, dense);
    // The version 2 B-tree headers ("BTHD") of the attribute name indexes; the root group's
    // attributes, the coefficients among them, are kept in its object header.
    ASSERT_GT(damage_signatures(coarse, "BTHD"), 0);
    const std::string damaged_bytes = check::file_bytes(coarse);
    std::string expected;
    for (const char* dataset : {"EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB"})
        for (const char* k : {"k0", "k1", "k2"})
            expected += "[ERROR] " + coarse + ": dataset \"" + dataset + "\": cannot look up attribute \"" + k +
                        "\"; left as it is\n";
    // The check first, while the 250 m granule still has everything to add.
    for (const char* mode : {"--check", "", "--replace"}) {
        SCOPED_TRACE(*mode == '\0' ? "plain run" : mode);
        const bool checking = std::string(mode) == "--check";
        std::vector<std::string> args = {fine, coarse};
        if (*mode != '\0') args.insert(args.begin(), mode);
        const Outcome o = run(FY_CALATTR_BIN, args, dir);
        EXPECT_EQ(o.status, 2);
        // A check's lines go to standard output, the library's report to standard error.
        const std::string& report = checking ? o.out : o.err;
        if (!checking) {
            EXPECT_EQ(o.out, "");
        }
        std::string ours;
        for (size_t at = 0; at < report.size();) {
            const size_t end = report.find('\n', at);
            const std::string line = report.substr(at, end - at);
            // Besides the findings of what a run adds to the 250 m granule.
            const bool finding = checking && line.rfind("[CHECK] " + fine + ": ", 0) == 0;
            if (line.rfind("[", 0) == 0 && !finding) ours += line + "\n";
            at = end == std::string::npos ? report.size() : end + 1;
        }
        EXPECT_EQ(ours, expected);
        EXPECT_TRUE(check::file_bytes(coarse) == damaged_bytes) << "the damaged granule was written";
        if (!checking) check::expect_250m_annotated(fine);
    }
}

TEST_F(Hostile, LinksInsideTheGranuleAreFollowed)
{
    // "EV_1KM_RefSB" is a soft link and "EV_250_Aggr.1KM_RefSB" a second hard link; the
    // attributes land on the objects they name.
    Granule g{Kind::g1000m};
    fixture::build(coarse, g);
    const hid_t f = H5Fopen(coarse.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    ASSERT_GE(H5Lmove(f, "EV_1KM_RefSB", f, "real_1km", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_soft("/real_1km", f, "EV_1KM_RefSB", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lmove(f, "EV_250_Aggr.1KM_RefSB", f, "real_aggr", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_hard(f, "real_aggr", f, "EV_250_Aggr.1KM_RefSB", H5P_DEFAULT, H5P_DEFAULT), 0);
    H5Fclose(f);
    const Outcome o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_1000m_annotated(coarse);
    EXPECT_FALSE(check::attr_bytes(coarse, "real_1km", "k0").empty());
    EXPECT_FALSE(check::attr_bytes(coarse, "real_aggr", "k2").empty());
}

// ---- Two of a table's names that lead to one dataset ----------------------------------------

// One of a table's names made a link to the dataset another name leads to (or, with
// `distinct`, to a dataset of its own under another name): which names, of which granule.
struct AliasCase {
    const char* label;
    Kind kind;
    bool latest_format;
    bool soft;           // a soft link rather than a second hard link
    const char* link;    // the name that becomes the link
    const char* target;  // the name it leads to
    bool distinct;       // the link leads to a dataset of its own, moved to "<link>_itself"
    const char* line;    // the granule's one line after "[ERROR] <granule>: "; empty when distinct
    friend void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.label; }
};

class AliasedDatasets : public Hostile, public ::testing::WithParamInterface<AliasCase> {};

// A granule whose table names one dataset twice can never be complete: each row would write
// its coefficients over the other's. Every pass refuses it before writing anything, with one
// line naming both; links to datasets of their own are followed as ever.
TEST_P(AliasedDatasets, AreRefusedInEveryPassBeforeAnythingIsWritten)
{
    const AliasCase& c = GetParam();
    const bool fine_kind = c.kind == Kind::g250m;
    for (const char* mode : {"", "--replace", "--check"}) {
        SCOPED_TRACE(*mode == '\0' ? "plain run" : mode);
        const bool checking = std::string(mode) == "--check";
        Granule shape{Kind::g250m};
        shape.latest_format = c.latest_format;
        fixture::build(fine, shape);
        shape.kind = Kind::g1000m;
        fixture::build(coarse, shape);
        const std::string& linked = fine_kind ? fine : coarse;
        const std::string& other = fine_kind ? coarse : fine;
        {
            const hid_t f = H5Fopen(linked.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
            ASSERT_GE(f, 0);
            const std::string itself = std::string(c.link) + "_itself";
            if (c.distinct) ASSERT_GE(H5Lmove(f, c.link, f, itself.c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
            else ASSERT_GE(H5Ldelete(f, c.link, H5P_DEFAULT), 0);
            const std::string to = c.distinct ? itself : std::string(c.target);
            if (c.soft) ASSERT_GE(H5Lcreate_soft(("/" + to).c_str(), f, c.link, H5P_DEFAULT, H5P_DEFAULT), 0);
            else ASSERT_GE(H5Lcreate_hard(f, to.c_str(), f, c.link, H5P_DEFAULT, H5P_DEFAULT), 0);
            ASSERT_GE(H5Fclose(f), 0);
        }
        const std::string linked_before = check::file_bytes(linked), other_before = check::file_bytes(other);
        std::vector<std::string> args = {fine, coarse};
        if (*mode != '\0') args.insert(args.begin(), mode);
        const Outcome o = run(FY_CALATTR_BIN, args, dir);
        const std::string& report = checking ? o.out : o.err;

        if (c.distinct) {
            EXPECT_EQ(o.err, "");
            if (checking) {
                EXPECT_EQ(o.status, 2);  // fresh granules: a run adds their coefficients
                EXPECT_EQ(report.find("[ERROR]"), std::string::npos) << report;
                EXPECT_TRUE(check::file_bytes(linked) == linked_before);
                continue;
            }
            EXPECT_EQ(o.status, 0) << report;
            if (fine_kind) check::expect_250m_annotated(fine);
            else check::expect_1000m_annotated(coarse);
            // And a check then finds the pair complete.
            const Outcome checked = run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir);
            EXPECT_EQ(checked.status, 0) << checked.out;
            EXPECT_EQ(checked.out, "");
            continue;
        }
        EXPECT_EQ(o.status, 2) << o.err << o.out;
        // The granule's every line is that one line, in the pass's report.
        const std::string claim = "[ERROR] " + linked + ": " + c.line + "\n";
        std::string lines;
        for (const std::string* stream : {&o.out, &o.err})
            for (size_t at = 0, end; at < stream->size(); at = end + 1) {
                end = stream->find('\n', at);
                if (end == std::string::npos) end = stream->size();
                const std::string line = stream->substr(at, end - at);
                if (line.find(linked) != std::string::npos) lines += line + "\n";
            }
        EXPECT_EQ(lines, claim);
        EXPECT_NE(report.find(claim), std::string::npos) << report;
        EXPECT_TRUE(check::file_bytes(linked) == linked_before) << "the aliased granule changed";
        if (checking) {
            EXPECT_TRUE(check::file_bytes(other) == other_before);
        } else if (fine_kind) {
            check::expect_1000m_annotated(coarse);
        } else {
            check::expect_250m_annotated(fine);
        }
    }
}


#define ONE_DATASET " are one and the same dataset (linked under both names); granule left unchanged"

INSTANTIATE_TEST_SUITE_P(
    Links, AliasedDatasets,
    ::testing::Values(
        AliasCase{"HardLink250m", Kind::g250m, false, false, "EV_250_RefSB_b2", "EV_250_RefSB_b1", false,
                  "datasets \"EV_250_RefSB_b1\" and \"EV_250_RefSB_b2\"" ONE_DATASET},
        AliasCase{"SoftLink250m", Kind::g250m, false, true, "EV_250_RefSB_b2", "EV_250_RefSB_b1", false,
                  "datasets \"EV_250_RefSB_b1\" and \"EV_250_RefSB_b2\"" ONE_DATASET},
        // The first name of the table is the link, the last the dataset: named in the table's order.
        AliasCase{"SoftLinkToALaterName250mNewest", Kind::g250m, true, true, "EV_250_RefSB_b1", "EV_250_RefSB_b4",
                  false, "datasets \"EV_250_RefSB_b1\" and \"EV_250_RefSB_b4\"" ONE_DATASET},
        AliasCase{"HardLink1000mNewest", Kind::g1000m, true, false, "EV_1KM_RefSB", "EV_250_Aggr.1KM_RefSB", false,
                  "datasets \"EV_250_Aggr.1KM_RefSB\" and \"EV_1KM_RefSB\"" ONE_DATASET},
        AliasCase{"SoftLink1000m", Kind::g1000m, false, true, "EV_1KM_RefSB", "EV_250_Aggr.1KM_RefSB", false,
                  "datasets \"EV_250_Aggr.1KM_RefSB\" and \"EV_1KM_RefSB\"" ONE_DATASET},
        AliasCase{"DistinctHardLink250m", Kind::g250m, false, false, "EV_250_RefSB_b2", "", true, ""},
        AliasCase{"DistinctSoftLink250m", Kind::g250m, false, true, "EV_250_RefSB_b2", "", true, ""},
        AliasCase{"DistinctSoftLink1000mNewest", Kind::g1000m, true, true, "EV_1KM_RefSB", "", true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The 250 m granule's "EV_250_RefSB_b2" made a dataset the library cannot open: the version of
// its layout message (version 3, contiguous, then the data's address) made one it does not
// know. With `alias`, "EV_250_RefSB_b3" is a second hard link to it.
void break_layout_of_b2(const std::string& fine, bool alias)
{
    const hid_t f = H5Fopen(fine.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t d = H5Dopen2(f, "EV_250_RefSB_b2", H5P_DEFAULT);
    ASSERT_GE(d, 0);
    const haddr_t data = H5Dget_offset(d);
    H5Dclose(d);
    if (alias) {
        EXPECT_GE(H5Ldelete(f, "EV_250_RefSB_b3", H5P_DEFAULT), 0);
        EXPECT_GE(H5Lcreate_hard(f, "EV_250_RefSB_b2", f, "EV_250_RefSB_b3", H5P_DEFAULT, H5P_DEFAULT), 0);
    }
    ASSERT_GE(H5Fclose(f), 0);
    std::string layout = "\x03\x01";
    for (int i = 0; i < 8; ++i) layout += static_cast<char>((data >> (8 * i)) & 0xff);
    const std::string bytes = check::file_bytes(fine);
    const size_t at = bytes.find(layout);
    ASSERT_NE(at, std::string::npos) << "no contiguous layout message for the dataset";
    EXPECT_EQ(bytes.find(layout, at + 1), std::string::npos);
    patch(fine, at, {9});
}

TEST_F(Hostile, ADatasetTheLibraryCannotOpenCostsItsRowAndIsStillOneDatasetUnderTwoNames)
{
    // Alone, it is reported after the library's report of the failed open, and the other rows
    // are annotated.
    ASSERT_NO_FATAL_FAILURE(break_layout_of_b2(fine, false));
    Outcome o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(o.status, 2);
    const std::string line = "[ERROR] " + fine + ": dataset \"EV_250_RefSB_b2\": cannot be opened as a dataset; "
                             "not annotated\n";
    ASSERT_GE(o.err.size(), line.size()) << o.err;
    EXPECT_EQ(o.err.rfind("HDF5-DIAG: Error detected in HDF5", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find("[ERROR]"), o.err.size() - line.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - line.size()), line) << o.err;
    for (const char* dataset : {"EV_250_RefSB_b1", "EV_250_RefSB_b3", "EV_250_RefSB_b4"})
        EXPECT_FALSE(check::attr_bytes(fine, dataset, "k0").empty()) << dataset;
    check::expect_1000m_annotated(coarse);

    // Under two names, it is still one dataset: the granule is refused before anything is
    // written, in every pass.
    for (const char* mode : {"", "--replace", "--check"}) {
        SCOPED_TRACE(*mode == '\0' ? "plain run" : mode);
        fixture::build(fine, {Kind::g250m});
        ASSERT_NO_FATAL_FAILURE(break_layout_of_b2(fine, true));
        const std::string before = check::file_bytes(fine);
        std::vector<std::string> args = {fine, coarse};
        if (*mode != '\0') args.insert(args.begin(), mode);
        o = run(FY_CALATTR_BIN, args, dir);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(std::string(mode) == "--check" ? o.out : o.err,
                  "[ERROR] " + fine + ": datasets \"EV_250_RefSB_b2\" and \"EV_250_RefSB_b3\"" ONE_DATASET "\n");
        EXPECT_TRUE(check::file_bytes(fine) == before) << "the granule changed";
    }
}

// A root group whose links the library cannot read (the signatures of its symbol table's nodes
// damaged): no name of the table can be looked up, and each row's line follows the library's
// report of its failed lookup.
TEST_F(Hostile, NamesThatCannotBeLookedUpAreEachReportedAfterTheLibrarysReport)
{
    ASSERT_GT(damage_signatures(coarse, "SNOD"), 0);
    const std::string before = check::file_bytes(coarse);
    const Outcome o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    size_t after_previous = 0;
    for (const char* dataset : {"EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB"}) {
        SCOPED_TRACE(dataset);
        const std::string line = "\n[ERROR] " + coarse + ": dataset \"" + dataset + "\": cannot look it up; not annotated\n";
        const size_t at = o.err.find(line, after_previous);
        ASSERT_NE(at, std::string::npos) << o.err;
        // The library's report is the last thing before the line.
        const size_t report = o.err.rfind("HDF5-DIAG: Error detected in HDF5", at);
        EXPECT_TRUE(report != std::string::npos && report >= after_previous) << o.err;
        EXPECT_EQ(o.err.find("[ERROR]", after_previous), at + 1) << o.err;
        after_previous = at + line.size();
    }
    EXPECT_EQ(o.err.find("[ERROR]", after_previous), std::string::npos) << o.err;
    EXPECT_TRUE(check::file_bytes(coarse) == before) << "the granule changed";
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

// ---- Floating-point values come out bit for bit, NaN payloads included ----------------------

// An IEEE-style binary float of `size` bytes with `esize` exponent bits and the given bias.
hid_t float_type(size_t size, size_t esize, size_t bias, H5T_order_t order)
{
    const size_t bits = 8 * size, msize = bits - 1 - esize;
    const hid_t t = H5Tcopy(size > 4 ? H5T_IEEE_F64LE : H5T_IEEE_F32LE);
    const size_t base = H5Tget_size(t);
    if (size > base) {
        H5Tset_size(t, size);
        H5Tset_precision(t, bits);
        H5Tset_fields(t, bits - 1, msize, esize, 0, msize);
    } else {
        H5Tset_fields(t, bits - 1, msize, esize, 0, msize);
        H5Tset_precision(t, bits);
        H5Tset_size(t, size);
    }
    H5Tset_ebias(t, bias);
    H5Tset_order(t, order);
    return t;
}

struct FloatCase {
    const char* label;
    size_t size, esize, bias;
    H5T_order_t order;
    friend void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.label; }
};

// 57 elements that a conversion would disturb: quiet and signalling NaNs with payloads of
// both signs, infinities, negative zero, subnormals, ordinary values near 1.
std::vector<unsigned char> special_values(const FloatCase& c)
{
    using Bits = unsigned __int128;
    const size_t msize = 8 * c.size - 1 - c.esize;
    const Bits sign = Bits(1) << (8 * c.size - 1), quiet = Bits(1) << (msize - 1);
    const Bits exp_ones = ((Bits(1) << c.esize) - 1) << msize;
    std::vector<unsigned char> raw;
    for (unsigned i = 0; i < 57; ++i) {
        const Bits payload = (i + 1) & (quiet - 1);
        Bits v = 0;
        switch (i % 8) {
        case 0: v = exp_ones | quiet | payload; break;                // quiet NaN
        case 1: v = exp_ones | payload; break;                        // signalling NaN
        case 2: v = sign | exp_ones | quiet | payload; break;         // negative quiet NaN
        case 3: v = sign | exp_ones | (quiet - 1); break;             // signalling, full payload
        case 4: v = (i % 16 < 8 ? 0 : sign) | exp_ones; break;        // infinity
        case 5: v = sign; break;                                      // negative zero
        case 6: v = payload; break;                                   // subnormal
        default: v = (Bits(c.bias) << msize) | payload; break;        // near 1
        }
        for (size_t b = 0; b < c.size; ++b) {
            const size_t shift = 8 * (c.order == H5T_ORDER_LE ? b : c.size - 1 - b);
            raw.push_back(static_cast<unsigned char>(v >> shift));
        }
    }
    return raw;
}

// Both tables, each granule holding `raw` in `type` (which this closes): every element comes
// out as it went in, and a rerun finds the attributes equal, byte for byte.
void expect_copied_bit_for_bit(Hostile& h, hid_t type, const std::vector<unsigned char>& raw)
{
    ASSERT_GE(type, 0);
    for (const auto& [path, kind] : {std::pair{h.fine, Kind::g250m}, std::pair{h.coarse, Kind::g1000m}}) {
        Granule g{kind};
        g.source = {type, {57}, false, raw};
        fixture::build(path, g);
        ASSERT_EQ(check::attr_bytes(path, "/", "VIR_Cal_Coeff"), raw) << "the fixture changed the values";
    }
    H5Tclose(type);

    const Outcome o = run(FY_CALATTR_BIN, {h.fine, h.coarse}, h.dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_250m_annotated(h.fine);
    check::expect_1000m_annotated(h.coarse);

    const std::string once = check::file_bytes(h.fine) + check::file_bytes(h.coarse);
    const Outcome again = run(FY_CALATTR_BIN, {h.fine, h.coarse}, h.dir);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(once == check::file_bytes(h.fine) + check::file_bytes(h.coarse)) << "the rerun changed a granule";
}

class FloatBits : public Hostile, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatBits, EveryBitIsCopiedAndARerunFindsThemEqual)
{
    const FloatCase& c = GetParam();
    expect_copied_bit_for_bit(*this, float_type(c.size, c.esize, c.bias, c.order), special_values(c));
}

INSTANTIATE_TEST_SUITE_P(
    Types, FloatBits,
    ::testing::Values(FloatCase{"f16le", 2, 5, 15, H5T_ORDER_LE}, FloatCase{"f16be", 2, 5, 15, H5T_ORDER_BE},
                      FloatCase{"f32le", 4, 8, 127, H5T_ORDER_LE}, FloatCase{"f32be", 4, 8, 127, H5T_ORDER_BE},
                      FloatCase{"f64le", 8, 11, 1023, H5T_ORDER_LE}, FloatCase{"f64be", 8, 11, 1023, H5T_ORDER_BE},
                      FloatCase{"f64le_bias_2000", 8, 11, 2000, H5T_ORDER_LE},
                      FloatCase{"f128le", 16, 15, 16383, H5T_ORDER_LE},
                      FloatCase{"f128be", 16, 15, 16383, H5T_ORDER_BE}),
    [](const auto& info) { return std::string(info.param.label); });

// Integers of sizes no native type has, in both byte orders, with every bit pattern.
struct IntegerCase {
    const char* label;
    size_t size;
    H5T_sign_t sign;
    H5T_order_t order;
    friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.label; }
};

class IntegerBits : public Hostile, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerBits, EveryBitIsCopiedAndARerunFindsThemEqual)
{
    const IntegerCase& c = GetParam();
    const hid_t type = H5Tcopy(H5T_STD_I64LE);
    if (c.size > 8) {
        H5Tset_size(type, c.size);
        H5Tset_precision(type, 8 * c.size);
    } else {
        H5Tset_precision(type, 8 * c.size);
        H5Tset_size(type, c.size);
    }
    H5Tset_sign(type, c.sign);
    H5Tset_order(type, c.order);
    std::vector<unsigned char> raw(57 * c.size);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 97 + 13);
    expect_copied_bit_for_bit(*this, type, raw);
}

INSTANTIATE_TEST_SUITE_P(
    Types, IntegerBits,
    ::testing::Values(IntegerCase{"i24le", 3, H5T_SGN_2, H5T_ORDER_LE}, IntegerCase{"u24be", 3, H5T_SGN_NONE, H5T_ORDER_BE},
                      IntegerCase{"i128le", 16, H5T_SGN_2, H5T_ORDER_LE},
                      IntegerCase{"u128be", 16, H5T_SGN_NONE, H5T_ORDER_BE}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
