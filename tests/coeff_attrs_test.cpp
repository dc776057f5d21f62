// The coefficient source and the attribute writer (tool/coeff_attrs): "VIR_Cal_Coeff" read in
// every form a granule may store it, malformed layouts refused, every bit copied; the
// datasets found without leaving the granule, and the library's report of a failed lookup or
// open kept with its row's line; and each coefficient attribute's decision, with the words
// that name how one left from an earlier run differs. On real HDF5 files, through the tool's
// code or the built tool, read back independently.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_lines.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using fixture::Granule;
using fixture::Kind;
using pair_fixture::Annotate;
using pair_fixture::expect_refused;
using pair_fixture::Hostile;
using pair_fixture::patch;
using pair_fixture::source_name_offset;
using pair_fixture::Untouched;

namespace {

const std::string left = "; granule left unchanged";

// ---- The source in every stored type and shape ----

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

    const RunResult o = run(FY_CALATTR_BIN, {h.fine, h.coarse}, h.dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_250m_annotated(h.fine);
    check::expect_1000m_annotated(h.coarse);

    const std::string once = check::file_bytes(h.fine) + check::file_bytes(h.coarse);
    const RunResult again = run(FY_CALATTR_BIN, {h.fine, h.coarse}, h.dir);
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

// ---- The datasets, found without leaving the granule ----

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
    const RunResult o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    check::expect_1000m_annotated(coarse);
    EXPECT_FALSE(check::attr_bytes(coarse, "real_1km", "k0").empty());
    EXPECT_FALSE(check::attr_bytes(coarse, "real_aggr", "k2").empty());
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
    RunResult o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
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
    const RunResult o = run(FY_CALATTR_BIN, {fine, coarse}, dir);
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

// Puts a group named "EV_1KM_RefSB" in the 1000 m granule, where its dataset belongs.
void group_in_place_of_dataset(const std::string& coarse, Granule g)
{
    g.kind = Kind::g1000m;
    g.omit = {"EV_1KM_RefSB"};
    fixture::build(coarse, g);
    const hid_t f = H5Fopen(coarse.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t group = H5Gcreate2(f, "EV_1KM_RefSB", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(group, 0);
    H5Gclose(group);
    H5Fclose(f);
}

TEST_F(Untouched, AFailedOpenThatIsNoRefusalKeepsTheLibrarysReport)
{
    // A group where a dataset belongs: the library's report of the failed open comes first.
    ASSERT_NO_FATAL_FAILURE(group_in_place_of_dataset(coarse, Granule{}));
    fixture::build(fine, {Kind::g250m});

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    const std::string line = "[ERROR] " + coarse + ": dataset \"EV_1KM_RefSB\": cannot be opened as a dataset; not annotated\n";
    const size_t report = o.err.find("HDF5-DIAG: Error detected in HDF5");
    EXPECT_NE(report, std::string::npos) << o.err;
    EXPECT_LT(report, o.err.find(line)) << o.err;
    EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
}

TEST_F(Untouched, TheLibrarysReportOfAFailedOpenComesWithItsRowsLine)
{
    // Every name is looked up before anything is written; the report of the failed open is
    // still given where its row's turn comes, after the lines of the rows before it.
    ASSERT_NO_FATAL_FAILURE(group_in_place_of_dataset(coarse, Granule{}));
    check::replace_attr(coarse, "EV_250_Aggr.1KM_RefSB", "k0", H5T_IEEE_F64LE, {4}, 99.0);
    fixture::build(fine, {Kind::g250m});

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    const std::string first = "[ERROR] " + coarse + ": dataset \"EV_250_Aggr.1KM_RefSB\": attribute \"k0\" is "
                              "already there and differs from \"VIR_Cal_Coeff\"; left as it is\n";
    const std::string second = "[ERROR] " + coarse + ": dataset \"EV_1KM_RefSB\": cannot be opened as a dataset; "
                               "not annotated\n";
    ASSERT_GE(o.err.size(), first.size() + second.size()) << o.err;
    EXPECT_EQ(o.err.substr(0, first.size()), first) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - second.size()), second) << o.err;
    EXPECT_EQ(o.err.find("HDF5-DIAG: Error detected in HDF5"), first.size()) << o.err;
}

TEST_F(Untouched, ARowTheSourceDoesNotCoverIsReportedAloneWhereItsDatasetCannotBeOpened)
{
    // 18 triplets cover the 4-band row but not the 15-band one, whose dataset is a group: its
    // row is never tried, so the library has nothing to report.
    Granule g;
    g.source.dims = {56};
    ASSERT_NO_FATAL_FAILURE(group_in_place_of_dataset(coarse, g));
    fixture::build(fine, {Kind::g250m});

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "[ERROR] " + coarse + ": dataset \"EV_1KM_RefSB\": \"VIR_Cal_Coeff\" holds 56 values, 57 "
                     "needed; not annotated\n");
    check::expect_coeffs(coarse, "EV_250_Aggr.1KM_RefSB", 4, 0);
}

// ---- Each coefficient attribute: written, found equal, kept, or not to be looked up ----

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
        const RunResult o = run(FY_CALATTR_BIN, args, dir);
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

// ---- An attribute left from an earlier run that is not what the tool would write ----

struct ExistingCase {
    const char* label;
    hid_t source_type;
    hid_t stored_type;
    std::vector<hsize_t> dims;  // empty: scalar
    int nudge;                  // steps from the source's value to the next double up
    const char* words;
    friend void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.label; }
};

class Existing : public Untouched, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(Existing, DifferenceIsNamed)
{
    const ExistingCase& c = GetParam();
    Granule g{Kind::g250m};
    g.source.type = c.source_type;
    fixture::build(fine, g);
    fixture::build(coarse, {Kind::g1000m});
    // Element 0 of the source, as the builder stores it in the source's type.
    double value = c.source_type == H5T_IEEE_F32LE ? static_cast<double>(static_cast<float>(fixture::sample_real(0)))
                                                   : fixture::sample_real(0);
    for (int i = 0; i < c.nudge; ++i) value = std::nextafter(value, 1e9);
    check::replace_attr(fine, "EV_250_RefSB_b1", "k0", c.stored_type, c.dims, value);
    const std::vector<unsigned char> kept = check::attr_bytes(fine, "EV_250_RefSB_b1", "k0");

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "[ERROR] " + fine + ": dataset \"EV_250_RefSB_b1\": attribute \"k0\" is already there " +
                         c.words + "; left as it is\n");
    EXPECT_EQ(check::attr_bytes(fine, "EV_250_RefSB_b1", "k0"), kept);
    EXPECT_FALSE(check::attr_bytes(fine, "EV_250_RefSB_b1", "k1").empty());
    check::expect_coeffs(fine, "EV_250_RefSB_b2", 1, 1);
}

const char* const other_type = "with the values of \"VIR_Cal_Coeff\", but in another datatype";
const char* const other_values = "and differs from \"VIR_Cal_Coeff\"";

INSTANTIATE_TEST_SUITE_P(
    Differences, Existing,
    ::testing::Values(
        ExistingCase{"OtherByteOrder", H5T_IEEE_F64LE, H5T_IEEE_F64BE, {1}, 0, other_type},
        ExistingCase{"WiderExactCopy", H5T_IEEE_F32LE, H5T_IEEE_F64LE, {1}, 0, other_type},
        ExistingCase{"OtherShape", H5T_IEEE_F64LE, H5T_IEEE_F64LE, {1, 1}, 0,
                     "with the values of \"VIR_Cal_Coeff\", but in another shape"},
        ExistingCase{"OtherTypeAndShape", H5T_IEEE_F64LE, H5T_IEEE_F64BE, {}, 0,
                     "with the values of \"VIR_Cal_Coeff\", but in another datatype and shape"},
        // Rounds to the source's value, but is not it.
        ExistingCase{"WiderNearCopy", H5T_IEEE_F32LE, H5T_IEEE_F64LE, {1}, 1, other_values},
        ExistingCase{"OtherValue", H5T_IEEE_F64LE, H5T_IEEE_F64LE, {1}, 1, other_values},
        ExistingCase{"OtherValueAndShape", H5T_IEEE_F64LE, H5T_IEEE_F64LE, {2}, 0, other_values}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
