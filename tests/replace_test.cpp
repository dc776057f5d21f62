// --replace end to end: coefficient attributes that differ from "VIR_Cal_Coeff" in values,
// datatype or shape come out as a first run writes them; a pair with nothing to replace is not
// touched; and a replacement that cannot be completed leaves the granule as it was. A replacing
// run killed or failed at any call of its commit is a row of the table in fault_sweep_test.cpp.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "stale_attr.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixture::Granule;
using fixture::Kind;

using stale_attr::put_stale;
using stale_attr::Stale;

herr_t note_attribute(hid_t, const char* name, const H5A_info_t*, void* names)
{
    static_cast<std::vector<std::string>*>(names)->push_back(name);
    return 0;
}

// The names of a dataset's attributes in the order its object header keeps them.
std::vector<std::string> attribute_order(const std::string& path, const std::string& dataset)
{
    std::vector<std::string> names;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = file < 0 ? -1 : H5Dopen2(file, dataset.c_str(), H5P_DEFAULT);
    hsize_t next = 0;
    if (d < 0 || H5Aiterate2(d, H5_INDEX_NAME, H5_ITER_NATIVE, &next, note_attribute, &names) < 0)
        names = {"(cannot be listed)"};
    if (d >= 0) H5Dclose(d);
    if (file >= 0) H5Fclose(file);
    return names;
}

// The library's dump of a granule without its first line, which names the file.
std::string dump(const std::string& path, const TempDir& dir, const std::vector<std::string>& flags = {})
{
    std::vector<std::string> args = flags;
    args.push_back(path);
    const RunResult o = run(H5DUMP_BIN, args, dir);
    if (o.status != 0) return "(h5dump failed: " + o.err + ")";
    return o.out.substr(o.out.find('\n') + 1);
}

// What stat says of a file that any write to it changes: identity, size and times.
struct Stat {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Stat& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns &&
               changed_ns == o.changed_ns;
    }
};

std::optional<Stat> stat_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stat{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Nothing written: same bytes, and the same identity, size and times.
struct Untouched {
    std::string bytes;
    std::optional<Stat> print;
    explicit Untouched(const std::string& path) : bytes(check::file_bytes(path)), print(stat_of(path)) {}
    bool operator==(const Untouched& o) const { return bytes == o.bytes && print && o.print && *print == *o.print; }
};

class Replace : public ::testing::Test {
public:
    TempDir dir;
    fixture::Pair pair{dir / "FY3B_0250M.HDF", dir / "FY3B_1000M.HDF"};
    fixture::Pair first{dir / "first_0250M.HDF", dir / "first_1000M.HDF"};  // a first run's result

    // Both pairs from `shape`, the first run's annotated by the tool.
    void build(Granule shape)
    {
        for (const fixture::Pair* p : {&pair, &first}) {
            shape.kind = Kind::g250m;
            fixture::build(p->g250, shape);
            shape.kind = Kind::g1000m;
            fixture::build(p->g1000, shape);
        }
        ASSERT_EQ(run(FY_CALATTR_BIN, {first.g250, first.g1000}, dir).status, 0);
    }
    RunResult tool(std::vector<std::string> options)
    {
        options.push_back(pair.g250);
        options.push_back(pair.g1000);
        return run(FY_CALATTR_BIN, options, dir);
    }
};

// ---- What a replacing run writes ----

struct StaleCase {
    const char* label;
    bool g250;
    const char* dataset;
    const char* attr;
    Stale stale;
    const char* how;  // the words of the line a run without --replace prints
    friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.label; }
};

class Replaced : public Replace, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(Replaced, ComesOutAsAFirstRunWritesIt)
{
    const StaleCase& c = GetParam();
    Granule shape;
    shape.source.type = H5T_IEEE_F64LE;
    ASSERT_NO_FATAL_FAILURE(build(shape));
    ASSERT_EQ(tool({}).status, 0);
    const std::string& granule = c.g250 ? pair.g250 : pair.g1000;
    put_stale(granule, c.dataset, c.attr, c.stale);

    // Without the option: kept and reported as always, and nothing written.
    const Untouched stale(granule);
    const RunResult kept = tool({});
    EXPECT_EQ(kept.status, 2);
    EXPECT_EQ(kept.err, "[ERROR] " + granule + ": dataset \"" + c.dataset + "\": attribute \"" + c.attr +
                            "\" is already there " + c.how + "; left as it is\n");
    EXPECT_TRUE(Untouched(granule) == stale) << "a run without --replace wrote to the granule";

    const RunResult replaced = tool({"--replace"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out, "");
    EXPECT_EQ(replaced.err, "");
    check::expect_250m_annotated(pair.g250);
    check::expect_1000m_annotated(pair.g1000);
    // Everything the library shows of the granule, the attribute's datatype, dataspace and
    // every byte of its values included, is what a first run gives.
    EXPECT_EQ(dump(granule, dir), dump(c.g250 ? first.g250 : first.g1000, dir));
    EXPECT_EQ(dump(granule, dir, {"-A", "-a", std::string("/") + c.dataset + "/" + c.attr}),
              dump(c.g250 ? first.g250 : first.g1000, dir, {"-A", "-a", std::string("/") + c.dataset + "/" + c.attr}));

    // Replaced once, it is the coefficient: a second replacing run has nothing to write.
    const Untouched fine(pair.g250), coarse(pair.g1000);
    const RunResult again = tool({"--replace"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(Untouched(pair.g250) == fine && Untouched(pair.g1000) == coarse) << "the second run wrote";
}

const char* const values_differ = "and differs from \"VIR_Cal_Coeff\"";
const char* const other_datatype = "with the values of \"VIR_Cal_Coeff\", but in another datatype";
const char* const other_shape = "with the values of \"VIR_Cal_Coeff\", but in another shape";

INSTANTIATE_TEST_SUITE_P(
    Table, Replaced,
    ::testing::Values(
        StaleCase{"other_values", true, "EV_250_RefSB_b2", "k0", {Stale::simple, {1}, H5T_IEEE_F64LE, 12345.0},
                  values_differ},
        StaleCase{"other_values_of_a_band_set", false, "EV_1KM_RefSB", "k1", {Stale::simple, {15}, H5T_IEEE_F64LE, -1.5},
                  values_differ},
        StaleCase{"other_datatype", true, "EV_250_RefSB_b1", "k0",
                  {Stale::simple, {1}, H5T_IEEE_F64BE, fixture::sample_real(0)}, other_datatype},
        StaleCase{"integers", false, "EV_250_Aggr.1KM_RefSB", "k2", {Stale::simple, {4}, H5T_STD_I32LE, 7},
                  values_differ},
        StaleCase{"other_shape", true, "EV_250_RefSB_b3", "k2",
                  {Stale::simple, {1, 1}, H5T_IEEE_F64LE, fixture::sample_real(8)}, other_shape},
        StaleCase{"other_datatype_and_shape", true, "EV_250_RefSB_b4", "k1",
                  {Stale::simple, {1, 1}, H5T_IEEE_F64BE, fixture::sample_real(10)},
                  "with the values of \"VIR_Cal_Coeff\", but in another datatype and shape"},
        StaleCase{"scalar", true, "EV_250_RefSB_b1", "k2", {Stale::scalar, {}, H5T_IEEE_F64LE, fixture::sample_real(2)},
                  other_shape},
        StaleCase{"null_dataspace", false, "EV_1KM_RefSB", "k0", {Stale::null, {}}, values_differ},
        StaleCase{"string", false, "EV_250_Aggr.1KM_RefSB", "k0", {Stale::simple, {4}, H5T_IEEE_F64LE, 0, true},
                  values_differ}),
    [](const auto& info) { return std::string(info.param.label); });

// With dense attribute storage (many attributes per dataset) and the newest formats, every
// coefficient of both granules replaced at once.
TEST_F(Replace, EveryCoefficientOfDenseStorageAtOnce)
{
    Granule shape;
    shape.latest_format = true;
    shape.existing_attrs = 40;
    ASSERT_NO_FATAL_FAILURE(build(shape));
    ASSERT_EQ(tool({}).status, 0);
    for (const bool g250 : {true, false})
        for (const std::string& d : fixture::dataset_names(g250 ? Kind::g250m : Kind::g1000m))
            if (d.rfind("EV_250_RefSB", 0) == 0 || d == "EV_250_Aggr.1KM_RefSB" || d == "EV_1KM_RefSB")
                for (const char* k : {"k0", "k1", "k2"})
                    put_stale(g250 ? pair.g250 : pair.g1000, d, k,
                              {Stale::simple, {fixture::band_count(d)}, H5T_IEEE_F32BE, 3.0});
    const RunResult o = tool({"--replace"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    check::expect_250m_annotated(pair.g250);
    check::expect_1000m_annotated(pair.g1000);
    EXPECT_EQ(dump(pair.g250, dir), dump(first.g250, dir));
    EXPECT_EQ(dump(pair.g1000, dir), dump(first.g1000, dir));
}

// Nothing to replace: a fresh pair gets exactly a first run's bytes, and a complete pair is
// not written at all.
TEST_F(Replace, WithNothingToReplaceItIsARun)
{
    ASSERT_NO_FATAL_FAILURE(build(Granule()));
    const RunResult o = tool({"--replace"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(check::file_bytes(pair.g250), check::file_bytes(first.g250));
    EXPECT_EQ(check::file_bytes(pair.g1000), check::file_bytes(first.g1000));

    const Untouched fine(pair.g250), coarse(pair.g1000);
    const std::string trace = dir / "trace";
    RunOptions opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    const RunResult traced = run(STRACE_BIN, {"-f", "-qq", "-o", trace, "-e", "signal=none", "-e", "trace=pwrite64,write,fsync,fdatasync,ftruncate",
                                        "-P", pair.g250, "-P", pair.g1000, FY_CALATTR_BIN, "--replace", pair.g250,
                                        pair.g1000},
                               dir, opts);
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_TRUE(Untouched(pair.g250) == fine && Untouched(pair.g1000) == coarse);
    EXPECT_EQ(check::file_bytes(trace), "") << "write-type calls on a complete pair";
}

// Only the coefficient that differs is written again: the others, already right, stay where
// they are in the dataset's object header. Made again, they would move (the stale one, put
// there by the library after the first run, now comes after them), and the granule's bytes
// with them.
TEST_F(Replace, OnlyTheCoefficientThatDiffersIsWrittenAgain)
{
    for (const bool latest : {false, true})
        for (const char* attr : {"k0", "k1"}) {
            SCOPED_TRACE(std::string(attr) + (latest ? ", newest formats" : ", oldest formats"));
            Granule shape;
            shape.latest_format = latest;
            ASSERT_NO_FATAL_FAILURE(build(shape));
            ASSERT_EQ(tool({}).status, 0);
            put_stale(pair.g250, "EV_250_RefSB_b1", attr, {Stale::simple, {1}, H5T_IEEE_F64LE, 12345.0});
            const std::vector<std::string> before = attribute_order(pair.g250, "EV_250_RefSB_b1");
            const RunResult o = tool({"--replace"});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "");
            check::expect_250m_annotated(pair.g250);
            EXPECT_EQ(attribute_order(pair.g250, "EV_250_RefSB_b1"), before);
        }
}

// ---- A replacement that cannot be completed ----

// A crafted object header holding two attributes named "k0": removing one leaves the other,
// and the library then refuses to create the new "k0". The removal must not be committed
// alone, nor the granule's other changes with it.
TEST_F(Replace, ThatCannotBeCompletedLeavesTheGranuleAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(build(Granule()));
    // A stale "k2" on another dataset: a replacement that would go through on its own.
    put_stale(pair.g1000, "EV_250_Aggr.1KM_RefSB", "k2", {Stale::simple, {4}, H5T_IEEE_F64LE, 5.0});
    put_stale(pair.g1000, "EV_1KM_RefSB", "k0", {Stale::simple, {15}, H5T_IEEE_F64LE, 1.0});
    put_stale(pair.g1000, "EV_1KM_RefSB", "k9", {Stale::simple, {15}, H5T_IEEE_F64LE, 2.0});
    std::string bytes = check::file_bytes(pair.g1000);
    const size_t at = bytes.find(std::string("k9\0", 3));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(std::string("k9\0", 3), at + 1), std::string::npos);
    bytes[at + 1] = '0';
    {
        std::FILE* f = std::fopen(pair.g1000.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    const Untouched before(pair.g1000);
    const RunResult o = tool({"--replace"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("[ERROR] " + pair.g1000 + ": dataset \"EV_1KM_RefSB\": cannot create attribute \"k0\"; not written\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("[ERROR] " + pair.g1000 +
                         ": an attribute could not be replaced, so none of the changes are kept; granule left "
                         "unchanged\n"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(Untouched(pair.g1000) == before) << "the granule changed";
    check::expect_250m_annotated(pair.g250);
}

}  // namespace
