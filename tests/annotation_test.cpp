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

// Sources that differ only in stored type and shape: every one must come out bit for bit.
struct SourceCase {
    const char* label;
    hid_t type;
    std::vector<hsize_t> dims;
    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.label; }
};

class SourceForms : public Annotate, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceForms, EveryRowCarriesItsTripletsExactly)
{
    const SourceCase& c = GetParam();
    Granule g250{Kind::g250m};
    g250.source = {c.type, c.dims};
    Granule g1000{Kind::g1000m};
    g1000.source = {c.type, c.dims};
    fixture::build(fine, g250);
    fixture::build(coarse, g1000);

    EXPECT_TRUE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    EXPECT_TRUE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
    check::expect_250m_annotated(fine);
    check::expect_1000m_annotated(coarse);
    EXPECT_TRUE(check::has_no_coeff_attrs(fine, "EV_250_Emissive"));
    EXPECT_TRUE(check::has_no_coeff_attrs(coarse, "EV_250_Aggr.1KM_Emissive"));
}

INSTANTIATE_TEST_SUITE_P(
    Types, SourceForms,
    ::testing::Values(SourceCase{"f32le", H5T_IEEE_F32LE, {57}}, SourceCase{"f32be", H5T_IEEE_F32BE, {57}},
                      SourceCase{"f64le", H5T_IEEE_F64LE, {57}}, SourceCase{"f64be", H5T_IEEE_F64BE, {57}},
                      SourceCase{"f64le_19x3", H5T_IEEE_F64LE, {19, 3}},
                      SourceCase{"f32be_19x3", H5T_IEEE_F32BE, {19, 3}},
                      SourceCase{"i8", H5T_STD_I8LE, {57}}, SourceCase{"u8", H5T_STD_U8LE, {57}},
                      SourceCase{"i16be", H5T_STD_I16BE, {57}}, SourceCase{"u32le", H5T_STD_U32LE, {57}},
                      SourceCase{"i64le", H5T_STD_I64LE, {57}}, SourceCase{"u64be", H5T_STD_U64BE, {57}},
                      SourceCase{"long_double", H5T_NATIVE_LDOUBLE, {57}}),
    [](const auto& info) { return std::string(info.param.label); });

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

TEST_F(Annotate, RawDataIsUntouched)
{
    fixture::build(coarse, {Kind::g1000m});
    const auto before = check::dataset_bytes(coarse, "EV_1KM_RefSB");
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
    EXPECT_EQ(before, check::dataset_bytes(coarse, "EV_1KM_RefSB"));
}

TEST_F(Annotate, SecondRunChangesNothingAndSucceeds)
{
    for (bool latest : {false, true}) {
        Granule g250{Kind::g250m};
        g250.latest_format = latest;
        Granule g1000{Kind::g1000m};
        g1000.latest_format = latest;
        fixture::build(fine, g250);
        fixture::build(coarse, g1000);
        ASSERT_TRUE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
        ASSERT_TRUE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
        const std::string fine_once = check::file_bytes(fine);
        const std::string coarse_once = check::file_bytes(coarse);
        EXPECT_TRUE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
        EXPECT_TRUE(test_lines::annotate_now(coarse.c_str(), calattr::granule_1000m) == calattr::GranuleResult::annotated);
        EXPECT_TRUE(fine_once == check::file_bytes(fine)) << "the file changed; latest format: " << latest;
        EXPECT_TRUE(coarse_once == check::file_bytes(coarse)) << "the file changed; latest format: " << latest;
    }
}

TEST_F(Annotate, ExistingAttributeIsKeptWhetherOrNotItMatches)
{
    fixture::build(fine, {Kind::g250m});
    // b1 already has the k0 the tool would write; b3 has a k1 of its own.
    check::add_double_attr(fine, "EV_250_RefSB_b1", "k0", {fixture::sample_real(0)});
    check::add_double_attr(fine, "EV_250_RefSB_b3", "k1", {42.0});
    EXPECT_FALSE(test_lines::annotate_now(fine.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    check::expect_coeffs(fine, "EV_250_RefSB_b1", 1, 0);
    check::expect_coeffs(fine, "EV_250_RefSB_b2", 1, 1);
    check::expect_coeffs(fine, "EV_250_RefSB_b4", 1, 3);
    EXPECT_EQ(check::read_doubles(fine, "EV_250_RefSB_b3", "k1"), std::vector<double>{42.0});
    EXPECT_EQ(check::read_doubles(fine, "EV_250_RefSB_b3", "k0"),
              std::vector<double>{fixture::sample_real(6)});
    EXPECT_EQ(check::read_doubles(fine, "EV_250_RefSB_b3", "k2"),
              std::vector<double>{fixture::sample_real(8)});

    // Equal values in another datatype are not the attribute the tool would write.
    Granule f32{Kind::g250m};
    f32.source.type = H5T_IEEE_F32LE;
    fixture::build(coarse, f32);
    const double as_float = static_cast<float>(fixture::sample_real(0));
    check::add_double_attr(coarse, "EV_250_RefSB_b1", "k0", {as_float});
    EXPECT_FALSE(test_lines::annotate_now(coarse.c_str(), calattr::granule_250m) == calattr::GranuleResult::annotated);
    EXPECT_EQ(check::read_doubles(coarse, "EV_250_RefSB_b1", "k0"), std::vector<double>{as_float});
    check::expect_coeffs(coarse, "EV_250_RefSB_b2", 1, 1);
}

}  // namespace
