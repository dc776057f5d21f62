// The granule procedures on real HDF5 files, read back independently.

#include "annotation.hpp"
#include "tool_lines.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

using fixture::Granule;
using fixture::Kind;
using fixture::Source;
using pair_fixture::Annotate;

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

}  // namespace
