// The tables of both granules and the procedure that applies one to a granule
// (tool/annotation): which rows a source fills, a row without its dataset, two of a table's
// names that lead to one dataset, and granules that keep their datasets in groups. On real
// HDF5 files, through the tool's code or the built tool, read back independently.

#include "annotation.hpp"
#include "tool_lines.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fixture::Granule;
using fixture::Kind;
using fixture::Source;
using pair_fixture::Annotate;
using pair_fixture::Hostile;
using pair_fixture::next_second;
using pair_fixture::Untouched;

namespace {

TEST_F(Annotate, SourceLengthsThatFillEveryRow)
{
    // Only the first 12 (250 m) and 57 (1000 m) values are used; a trailing part of a triplet
    // and triplets past the 19th are ignored.
    for (hsize_t len : {12, 57}) {
        Granule g{Kind::g250m};
        g.source.dims = {len};
        fixture::build(fine, g);
        EXPECT_TRUE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated) << len;
        check::expect_250m_annotated(fine);
    }
    for (hsize_t len : {57, 58, 59, 60, 75}) {
        Granule g{Kind::g1000m};
        g.source.dims = {len};
        fixture::build(coarse, g);
        EXPECT_TRUE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated) << len;
        check::expect_1000m_annotated(coarse);
    }
}

TEST_F(Annotate, ShortSourceFillsOnlyTheRowsItCovers)
{
    Granule g250{Kind::g250m};
    g250.source.dims = {7};  // triplets 0 and 1, and a part of 2
    fixture::build(fine, g250);
    EXPECT_FALSE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    check::expect_coeffs(fine, "EV_250_RefSB_b1", 1, 0);
    check::expect_coeffs(fine, "EV_250_RefSB_b2", 1, 1);
    EXPECT_TRUE(check::has_no_coeff_attrs(fine, "EV_250_RefSB_b3"));
    EXPECT_TRUE(check::has_no_coeff_attrs(fine, "EV_250_RefSB_b4"));

    Granule g1000{Kind::g1000m};
    g1000.source.dims = {56};  // 18 whole triplets: the 15-band row needs 19
    fixture::build(coarse, g1000);
    EXPECT_FALSE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
    check::expect_coeffs(coarse, "EV_250_Aggr.1KM_RefSB", 4, 0);
    EXPECT_TRUE(check::has_no_coeff_attrs(coarse, "EV_1KM_RefSB"));
}

// Sources the tool must refuse: nothing at all may be written to the granule.
struct RefusedCase {
    const char* label;
    Granule granule;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }
};

class RefusedSources : public Annotate, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSources, GranuleIsLeftByteForByte)
{
    Granule g = GetParam().granule;
    g.kind = Kind::both;
    fixture::build(fine, g);
    const std::string before = check::file_bytes(fine);
    EXPECT_FALSE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    EXPECT_FALSE(test_lines::annotate_now(fine.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
    EXPECT_TRUE(before == check::file_bytes(fine)) << "the file changed";
}

Granule with_source(Source s)
{
    Granule g;
    g.source = s;
    return g;
}

Granule without_source()
{
    Granule g;
    g.with_source = false;
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RefusedSources,
    ::testing::Values(RefusedCase{"missing", without_source()},
                      RefusedCase{"scalar", with_source({H5T_IEEE_F64LE, {}})},
                      RefusedCase{"two_values", with_source({H5T_IEEE_F64LE, {2}})},
                      RefusedCase{"empty", with_source({H5T_IEEE_F64LE, {0}})},
                      RefusedCase{"string", with_source({H5T_IEEE_F64LE, {57}, true})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Annotate, MissingDatasetCostsOnlyItsOwnRow)
{
    Granule g250{Kind::g250m};
    g250.omit = {"EV_250_RefSB_b2"};
    fixture::build(fine, g250);
    EXPECT_FALSE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    check::expect_coeffs(fine, "EV_250_RefSB_b1", 1, 0);
    check::expect_coeffs(fine, "EV_250_RefSB_b3", 1, 2);
    check::expect_coeffs(fine, "EV_250_RefSB_b4", 1, 3);

    // The 15-band row still starts at triplet 4 when the row before it had nowhere to go.
    Granule g1000{Kind::g1000m};
    g1000.omit = {"EV_250_Aggr.1KM_RefSB"};
    fixture::build(coarse, g1000);
    EXPECT_FALSE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
    check::expect_coeffs(coarse, "EV_1KM_RefSB", 15, 4);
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
        const RunResult o = run(FY_CALATTR_BIN, args, dir);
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
            const RunResult checked = run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir);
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

const std::string left = "; granule left unchanged\n";

// ---- Granules that keep their datasets in groups ----

struct GroupedCase {
    const char* label;
    const char* data_group;
    const char* source_group;  // nullptr: no "VIR_Cal_Coeff" anywhere
    const char* found;
    friend void PrintTo(const GroupedCase& c, std::ostream* os) { *os << c.label; }
};

class Grouped : public Untouched, public ::testing::WithParamInterface<GroupedCase> {};

TEST_P(Grouped, AreNamedAndLeftAlone)
{
    const GroupedCase& c = GetParam();
    Granule g;
    g.latest_format = g.persist_free_space = true;  // a layout the library rewrites at its close
    g.data_group = c.data_group;
    g.with_source = c.source_group != nullptr;
    if (c.source_group) g.source_group = c.source_group;
    g.kind = Kind::g250m;
    fixture::build(fine, g);
    g.kind = Kind::g1000m;
    fixture::build(coarse, g);
    next_second();
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    const std::string line = std::string(": found ") + c.found +
                             ", not in the root group: only the root-group layout is supported "
                             "(\"VIR_Cal_Coeff\" as a root attribute, the datasets in the root group)" + left;
    EXPECT_EQ(o.err, "[ERROR] " + fine + line + "[ERROR] " + coarse + line);
    EXPECT_TRUE(fine_before == check::file_bytes(fine)) << "the 250 m granule changed";
    EXPECT_TRUE(coarse_before == check::file_bytes(coarse)) << "the 1000 m granule changed";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Grouped,
    ::testing::Values(GroupedCase{"DataAndCalibration", "Data", "Calibration",
                                  "the reflective-band datasets in group \"/Data\" and \"VIR_Cal_Coeff\" in "
                                  "group \"/Calibration\""},
                      GroupedCase{"OneGroup", "L1B", "L1B",
                                  "the reflective-band datasets in group \"/L1B\" and \"VIR_Cal_Coeff\" in "
                                  "group \"/L1B\""},
                      GroupedCase{"DatasetsOnly", "Data", nullptr,
                                  "the reflective-band datasets in group \"/Data\""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Untouched, AGroupBehindAnExternalLinkIsNotLookedInto)
{
    // The 250 m granule's root holds nothing but a link to another file's "/Data", which
    // holds the datasets: the tool must not go there to look.
    const std::string other = dir / "other.HDF";
    Granule g{Kind::g250m};
    g.data_group = "Data";
    fixture::build(other, g);
    Granule empty{Kind::g250m};
    empty.with_source = false;
    empty.omit = fixture::dataset_names(Kind::g250m);
    fixture::build(fine, empty);
    const hid_t f = H5Fopen(fine.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_GE(H5Lcreate_external(other.c_str(), "/Data", f, "Data", H5P_DEFAULT, H5P_DEFAULT), 0);
    H5Fclose(f);
    fixture::build(coarse, {Kind::g1000m});
    const std::string before = check::file_bytes(fine), other_before = check::file_bytes(other);

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "[ERROR] " + fine + ": no attribute \"VIR_Cal_Coeff\" in the root group" + left);
    EXPECT_TRUE(before == check::file_bytes(fine)) << "the granule changed";
    EXPECT_TRUE(other_before == check::file_bytes(other)) << "the linked file changed";
}

}  // namespace
