// The built tool on granules it has nothing to add to: they stay byte for byte, whatever the
// library rewrites on its own when it closes a file, and are not even written to. And what
// the tool says of a source that gives it nothing to write.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "pair_fixture.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

using fixture::Granule;
using fixture::Kind;
using pair_fixture::next_second;
using pair_fixture::Untouched;

namespace {

void append(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void patch(const std::string& path, long offset, unsigned char byte)
{
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    ASSERT_EQ(std::fputc(byte, f), byte);
    std::fclose(f);
}

const std::string left = "; granule left unchanged\n";

// ---- A source that gives nothing to write, on layouts the library rewrites at its close ----

enum class Source { missing, text, too_short };
enum class Quirk { trailing_bytes, persisted_free_space, superblock_flags };

class NothingToWrite : public Untouched, public ::testing::WithParamInterface<std::tuple<Source, Quirk>> {};

TEST_P(NothingToWrite, LeavesTheGranuleByteForByte)
{
    const auto [source, quirk] = GetParam();
    Granule g{Kind::g250m};
    g.with_source = source != Source::missing;
    g.source.text = source == Source::text;
    if (source == Source::too_short) g.source.dims = {2};  // the first dataset needs 3
    g.latest_format = g.persist_free_space = quirk == Quirk::persisted_free_space;
    fixture::build(fine, g);
    fixture::build(coarse, {Kind::g1000m});
    if (quirk == Quirk::trailing_bytes) append(fine, std::string(300, '\x5a'));  // an old trailer
    if (quirk == Quirk::superblock_flags) {
        // Version 0: the file consistency flags follow the signature, four version bytes, the
        // sizes of offsets and lengths, a reserved byte and the two group B-tree Ks.
        ASSERT_EQ(check::file_bytes(fine)[8], '\0') << "not a version 0 superblock";
        patch(fine, 20, 0x01);
    }
    if (g.persist_free_space) next_second();
    const std::string before = check::file_bytes(fine);

    const RunResult o = tool();
    EXPECT_EQ(o.status, 2);
    std::string expected;
    if (source == Source::missing)
        expected = "[ERROR] " + fine + ": no attribute \"VIR_Cal_Coeff\" in the root group" + left;
    if (source == Source::text)
        expected = "[ERROR] " + fine + ": \"VIR_Cal_Coeff\" cannot be used: it is a string type, not numbers" + left;
    for (int b = 1; source == Source::too_short && b <= 4; ++b)
        expected += "[ERROR] " + fine + ": dataset \"EV_250_RefSB_b" + std::to_string(b) +
                    "\": \"VIR_Cal_Coeff\" holds 2 values, " + std::to_string(3 * b) + " needed; not annotated\n";
    EXPECT_EQ(o.err, expected);
    EXPECT_TRUE(before == check::file_bytes(fine)) << "the granule changed";
    check::expect_1000m_annotated(coarse);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Source, Quirk>>& info)
{
    static const char* const sources[] = {"Missing", "Text", "TooShort"};
    static const char* const quirks[] = {"TrailingBytes", "PersistedFreeSpace", "SuperblockFlags"};
    return std::string(sources[static_cast<int>(std::get<0>(info.param))]) +
           quirks[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(SourcesAndLayouts, NothingToWrite,
                         ::testing::Combine(::testing::Values(Source::missing, Source::text, Source::too_short),
                                            ::testing::Values(Quirk::trailing_bytes, Quirk::persisted_free_space,
                                                              Quirk::superblock_flags)),
                         case_name);

// ---- A rerun over annotated granules ----

struct Layout {
    const char* label;
    Granule shape;
    friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }
};

class Rerun : public Untouched, public ::testing::WithParamInterface<Layout> {};

TEST_P(Rerun, MakesNoWriteAndNoFlush)
{
    const fixture::Pair pair = fixture::build_pair(dir.path.string(), GetParam().shape);
    fine = pair.g250;
    coarse = pair.g1000;
    // The first run writes and flushes both granules, as the trace must show.
    const std::string first = dir / "first.trace", second = dir / "second.trace";
    ASSERT_EQ(traced(first).status, 0);
    const std::string calls = check::file_bytes(first);
    EXPECT_NE(calls.find("pwrite64("), std::string::npos) << calls;
    EXPECT_NE(calls.find("fsync("), std::string::npos) << calls;

    if (GetParam().shape.persist_free_space) next_second();
    const std::string fine_before = check::file_bytes(fine), coarse_before = check::file_bytes(coarse);
    const RunResult o = traced(second);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(check::file_bytes(second), "");
    EXPECT_TRUE(fine_before == check::file_bytes(fine)) << "the 250 m granule changed";
    EXPECT_TRUE(coarse_before == check::file_bytes(coarse)) << "the 1000 m granule changed";
}

Granule layout(bool latest, bool persist, int attrs)
{
    Granule g;
    g.latest_format = latest;
    g.persist_free_space = persist;
    g.existing_attrs = attrs;
    return g;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Rerun,
                         ::testing::Values(Layout{"Oldest", layout(false, false, 0)},
                                           Layout{"Latest", layout(true, false, 0)},
                                           Layout{"LatestDenseAttributes", layout(true, false, 40)},
                                           Layout{"PersistedFreeSpace", layout(true, true, 0)},
                                           Layout{"PersistedFreeSpaceDenseAttributes", layout(true, true, 40)}),
                         [](const auto& info) { return std::string(info.param.label); });


}  // namespace
