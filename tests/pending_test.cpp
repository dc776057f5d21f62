// A pending update and the other HDF5 programs: a granule whose commit was killed in the middle
// of its in-place writes holds a record that only the next run applies. What another program
// does to it, per superblock version and locking setting, and what the next run then makes of
// it; and the open-for-writing mark that keeps a version 3 granule from the others, checked
// against the superblocks the library itself writes.

#include "annotation.hpp"
#include "commit/superblock_mark.hpp"
#include "commit_driver.hpp"
#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "granule_file.hpp"
#include "mem_file.hpp"
#include "pending_granule.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using calattr::commit::Bytes;
using memfile::load;
using memfile::store;
using pending_granule::pending;

// Version 2 and 3 superblocks with 8-byte addresses: 12 fixed bytes, four addresses, checksum.
constexpr std::size_t superblock_size = 48;
constexpr std::size_t flags_at = 11;

std::uint32_t stored_checksum(const Bytes& b)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(b[superblock_size - 4 + i]) << (8 * i);
    return v;
}

// Opens the granule read-write with the default driver in a child process that then dies
// without closing it: the superblock on disk is the one the library writes while it has the
// file open for writing.
Bytes superblock_while_open_for_writing(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT) >= 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Bytes b = load(path);
    return Bytes(b.begin(), b.begin() + superblock_size);
}

TEST(SuperblockMark, IsTheImageTheLibraryWritesWhileItHasAVersion3GranuleOpenForWriting)
{
    for (int version : {2, 3}) {
        SCOPED_TRACE("superblock version " + std::to_string(version));
        TempDir temp;
        fixture::Granule shape;
        shape.superblock = version;
        const std::string path = temp / "granule.h5";
        fixture::build(path, shape);
        const Bytes closed = load(path);
        const Bytes unmarked(closed.begin(), closed.begin() + superblock_size);
        ASSERT_EQ(unmarked[8], version);
        const Bytes open = superblock_while_open_for_writing(path);
        ASSERT_EQ(open[flags_at], 1);  // the library marks versions 2 and 3 alike
        for (const Bytes* image : {&unmarked, &open})
            EXPECT_EQ(calattr::commit::lookup3(image->data(), superblock_size - 4), stored_checksum(*image));
        const Bytes marked = calattr::commit::marked_superblock(unmarked.data(), unmarked.size());
        if (version == 3) {
            EXPECT_EQ(marked, open);
        } else {
            EXPECT_TRUE(marked.empty());  // no version of the library honours the mark there
        }
    }
}

TEST(SuperblockMark, Lookup3GivesItsAuthorsPublishedValues)
{
    // The superblocks above end their last word at 8 bytes; these take the other paths.
    const std::string text = "Four score and seven years ago";
    EXPECT_EQ(calattr::commit::lookup3(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              0x17770551u);
    EXPECT_EQ(calattr::commit::lookup3(nullptr, 0), 0xdeadbeefu);
}

// ---- Another program's open of a pending granule ----

struct Case {
    const char* name;
    int superblock;
    int existing_attrs;  // 40: the coefficients go to dense attribute storage where it exists
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OtherProgram : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

// Whether another HDF5 program, in a process of its own with the default driver, opens the
// granule with `flags` (h5py's "r" or "r+") and closes it.
bool other_program_opens(const std::string& path, bool locking, unsigned flags)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!locking) setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        const hid_t f = H5Fopen(path.c_str(), flags, H5P_DEFAULT);
        _exit(f >= 0 && H5Fclose(f) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool holds(const Bytes& b, const std::string& text)
{
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

TEST_P(OtherProgram, OpensOfAPendingGranuleAndTheRunAfterThem)
{
    const Case c = std::get<0>(GetParam());
    const bool locking = std::get<1>(GetParam());
    const bool marked = c.superblock == 3;
    TempDir temp;
    fixture::Granule shape;
    shape.superblock = c.superblock;
    shape.existing_attrs = c.existing_attrs;
    const std::string granule = temp / "granule.h5", partner = temp / "partner.h5";
    const std::string clean = temp / "clean.h5", clean_partner = temp / "clean_partner.h5";
    fixture::build(granule, shape);
    shape.kind = fixture::Kind::g1000m;
    fixture::build(partner, shape);
    fs::copy_file(granule, clean);
    fs::copy_file(partner, clean_partner);
    ASSERT_EQ(run(FY_CALATTR_BIN, {clean, clean_partner}, temp).status, 0);
    const Bytes updated = load(clean);

    const Bytes state = pending(granule);
    ASSERT_TRUE(holds(state, "FYCALEND"));
    ASSERT_EQ(state[8], c.superblock);
    EXPECT_EQ(marked, c.superblock >= 2 && (state[flags_at] & 1) != 0);
    store(granule, state);

    // Reading changes nothing; marked, the granule is refused even that.
    EXPECT_EQ(other_program_opens(granule, locking, H5F_ACC_RDONLY), !marked);
    EXPECT_TRUE(load(granule) == state);
    const bool written = other_program_opens(granule, locking, H5F_ACC_RDWR);
    const Bytes seen = load(granule);
    if (marked) {
        // Refused, whatever the locking setting: the record stays.
        EXPECT_FALSE(written);
        EXPECT_TRUE(seen == state);
    } else {
        // Closing cut the granule to its end of allocation, record and all.
        EXPECT_TRUE(written);
        EXPECT_LT(seen.size(), state.size());
        EXPECT_FALSE(holds(seen, "FYCALEND"));
        if (c.existing_attrs == 0) {
            // Each object header is whole, old or new: the granule reads, its data intact.
            for (const std::string& d : fixture::dataset_names(fixture::Kind::g250m))
                EXPECT_EQ(check::dataset_bytes(granule, d), check::dataset_bytes(clean, d)) << d;
        }
    }

    const RunResult rerun = run(FY_CALATTR_BIN, {granule, clean_partner}, temp);
    if (marked || c.existing_attrs == 0) {
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        check::expect_250m_annotated(granule);
        for (const std::string& d : fixture::dataset_names(fixture::Kind::g250m))
            EXPECT_EQ(check::dataset_bytes(granule, d), check::dataset_bytes(clean, d)) << d;
    }
    if (marked) {
        EXPECT_TRUE(load(granule) == updated);  // as a run that was never interrupted
    } else if (c.existing_attrs > 0) {
        // Half-written dense attribute storage, its record gone: the granule is damaged, and
        // the rerun cannot annotate it.
        EXPECT_EQ(rerun.status, 2);
        EXPECT_NE(rerun.err.find("cannot look up attribute \"k0\""), std::string::npos) << rerun.err;
    }
}

TEST(ClearingTool, CutsTheRecordOffAsAnyOtherWriterDoes)
{
    // Its refusal tells the user to run h5clear: that clears the mark, and closing the granule
    // it cuts the record off, leaving half-written dense attribute storage for good.
    if (std::string(H5CLEAR_BIN).empty()) GTEST_SKIP() << "no h5clear";
    TempDir temp;
    fixture::Granule shape;
    shape.superblock = 3;
    shape.existing_attrs = 40;
    const std::string granule = temp / "granule.h5", partner = temp / "partner.h5";
    fixture::build(granule, shape);
    shape.kind = fixture::Kind::g1000m;
    fixture::build(partner, shape);
    const Bytes state = pending(granule);
    store(granule, state);
    ASSERT_FALSE(other_program_opens(granule, true, H5F_ACC_RDWR));
    EXPECT_EQ(run(H5CLEAR_BIN, {"-s", granule}, temp).status, 0);
    const Bytes cleared = load(granule);
    EXPECT_EQ(cleared[flags_at], 0);
    EXPECT_FALSE(holds(cleared, "FYCALEND"));
    const RunResult rerun = run(FY_CALATTR_BIN, {granule, partner}, temp);
    EXPECT_EQ(rerun.status, 2);
    EXPECT_NE(rerun.err.find("cannot look up attribute \"k0\""), std::string::npos) << rerun.err;
}

INSTANTIATE_TEST_SUITE_P(
    Superblocks, OtherProgram,
    ::testing::Combine(::testing::Values(Case{"V0", 0, 0}, Case{"V1", 1, 0}, Case{"V2", 2, 0},
                                         Case{"V2Dense", 2, 40}, Case{"V3", 3, 0}, Case{"V3Dense", 3, 40}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Locking" : "NoLocking");
    });

// ---- A half-written granule and the record its rerun finds ----

// Where `needle`, which `b` holds once, lies in `b`.
std::size_t offset_of(const Bytes& b, const std::vector<unsigned char>& needle)
{
    const auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    EXPECT_NE(at, b.end());
    EXPECT_EQ(std::search(at + 1, b.end(), needle.begin(), needle.end()), b.end()) << "held twice";
    return static_cast<std::size_t>(at - b.begin());
}

// The granule's "VIR_Cal_Coeff" in `state` rewritten in place with other values, as a tool that
// edits bytes would: the update record is then stale.
void rewrite_coefficients(Bytes& state, const std::string& granule)
{
    const std::vector<unsigned char> stored = check::attr_bytes(granule, "/", "VIR_Cal_Coeff");
    ASSERT_EQ(stored.size(), 57 * sizeof(double));
    const std::size_t at = offset_of(state, stored);
    for (std::size_t i = 0; i < 57; ++i) {
        const double v = 2 * fixture::sample_real(static_cast<int>(i));
        std::memcpy(state.data() + at + i * sizeof v, &v, sizeof v);
    }
}

// The raw data of `dataset` as stored, contiguous: where it starts.
haddr_t data_offset(const std::string& path, const std::string& dataset)
{
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, dataset.c_str(), H5P_DEFAULT);
    const haddr_t at = H5Dget_offset(d);
    H5Dclose(d);
    H5Fclose(f);
    EXPECT_NE(at, HADDR_UNDEF);
    return at;
}

// The lines of `text` that begin with one of the tool's tags, whole.
std::string tool_lines(const std::string& text)
{
    std::string lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '[') lines += line + "\n";
    return lines;
}

class HalfWritten : public ::testing::TestWithParam<Case> {};

// Killed after its first in-place write, a 1000 m granule whose datasets keep their attributes
// in dense storage is whole only with its record; a byte of raw data changed since, which the
// update neither read nor wrote, does not keep the rerun from completing it.
TEST_P(HalfWritten, WhoseRawDataChangedSinceIsCompletedByTheRerun)
{
    TempDir temp;
    fixture::Granule shape;
    shape.superblock = GetParam().superblock;
    shape.existing_attrs = GetParam().existing_attrs;
    shape.kind = fixture::Kind::g1000m;
    const std::string granule = temp / "granule_1000m.h5", partner = temp / "partner_250m.h5";
    const std::string clean = temp / "clean_1000m.h5", clean_partner = temp / "clean_partner_250m.h5";
    fixture::build(granule, shape);
    shape.kind = fixture::Kind::g250m;
    fixture::build(partner, shape);
    fs::copy_file(granule, clean);
    fs::copy_file(partner, clean_partner);
    ASSERT_EQ(run(FY_CALATTR_BIN, {clean_partner, clean}, temp).status, 0);
    Bytes expected = load(clean);
    const haddr_t raw = data_offset(granule, "EV_1KM_RefSB") + 7;

    Bytes state = pending(granule, calattr::granule_1000m);
    ASSERT_TRUE(holds(state, "FYCALEND"));
    state[raw] ^= 0x5a;
    expected[raw] ^= 0x5a;
    store(granule, state);

    const RunResult rerun = run(FY_CALATTR_BIN, {clean_partner, granule}, temp);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.err, "");
    // As a run that was never interrupted, the raw data as it is now: no mark, no record.
    EXPECT_TRUE(load(granule) == expected);
    check::expect_1000m_annotated(granule);
    const RunResult dump = run(H5DUMP_BIN, {"-A", granule}, temp);
    EXPECT_EQ(dump.status, 0) << dump.err;
}

INSTANTIATE_TEST_SUITE_P(Superblocks, HalfWritten,
                         ::testing::Values(Case{"V2Dense", 2, 40}, Case{"V3Dense", 3, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    Case layout;
    bool foreign;  // another granule's record over its own; else its own, the coefficients rewritten
    const char* why;  // empty: the record's check may fail at any change's bytes
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.layout.name << (r.foreign ? "Foreign" : "Stale"); }

class HalfWrittenWithAnotherRecord : public ::testing::TestWithParam<Refusal> {};

// A granule left half written whose record does not belong to it as it is now (stale: its
// coefficients rewritten in place since; foreign: another granule's, interrupted alike, written
// over its own) is whole with no record there is: a run and a check refuse it whole, and
// leave it, the record too, as it is.
TEST_P(HalfWrittenWithAnotherRecord, IsRefusedWholeByARunAndByACheck)
{
    const Refusal& c = GetParam();
    TempDir temp;
    fixture::Granule shape;
    shape.superblock = c.layout.superblock;
    shape.existing_attrs = c.layout.existing_attrs;
    const std::string granule = temp / "granule.h5", partner = temp / "partner.h5";
    fixture::build(granule, shape);
    shape.kind = fixture::Kind::g1000m;
    fixture::build(partner, shape);
    const std::string clean = temp / "clean.h5";
    fs::copy_file(granule, clean);
    ASSERT_EQ(run(FY_CALATTR_BIN, {clean, partner}, temp).status, 0);  // the partner, annotated, says nothing

    Bytes state = pending(granule);
    if (c.foreign) {
        fixture::Granule doubled = shape;
        doubled.kind = fixture::Kind::g250m;
        for (int i = 0; i < 57; ++i) {
            const double v = 2 * fixture::sample_real(i);
            const auto* b = reinterpret_cast<const unsigned char*>(&v);
            doubled.source.raw.insert(doubled.source.raw.end(), b, b + sizeof v);
        }
        const std::string other = temp / "other.h5";
        fixture::build(other, doubled);
        const Bytes other_state = pending(other);
        ASSERT_EQ(other_state.size(), state.size());
        // The other's record, over this one's, where both lie.
        const std::size_t at = offset_of(state, {'F', 'Y', 'C', 'A', 'L', 'R', 'E', 'C'});
        ASSERT_EQ(offset_of(other_state, {'F', 'Y', 'C', 'A', 'L', 'R', 'E', 'C'}), at);
        std::copy(other_state.begin() + static_cast<std::ptrdiff_t>(at), other_state.end(),
                  state.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        ASSERT_NO_FATAL_FAILURE(rewrite_coefficients(state, granule));
    }
    store(granule, state);

    const std::string head = "[ERROR] " + granule +
                             ": cannot open the granule: an interrupted run left its update half written, and the "
                             "update record does not belong to the granule as it is: ";
    const std::string end = "; nothing written, the record kept: restore the granule from a copy\n";
    const auto expect_refusal = [&](const std::string& lines) {
        if (*c.why != '\0') {
            EXPECT_EQ(lines, head + c.why + end);
        } else {
            EXPECT_EQ(lines.compare(0, head.size(), head), 0) << lines;
            ASSERT_GE(lines.size(), end.size());
            EXPECT_EQ(lines.substr(lines.size() - end.size()), end) << lines;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        }
    };
    for (int i = 0; i < 2; ++i) {
        const RunResult o = run(FY_CALATTR_BIN, {granule, partner}, temp);
        EXPECT_EQ(o.status, 2);
        expect_refusal(tool_lines(o.err));
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(load(granule) == state) << "the granule changed";
        const RunResult checked = run(FY_CALATTR_BIN, {"--check", granule, partner}, temp);
        EXPECT_EQ(checked.status, 2);
        expect_refusal(checked.out);
        EXPECT_TRUE(load(granule) == state) << "the granule changed";
    }
}

const char* const binding_differs = "it was written for another granule: the bytes it leaves unchanged differ";

INSTANTIATE_TEST_SUITE_P(
    Layouts, HalfWrittenWithAnotherRecord,
    ::testing::Values(Refusal{Case{"V0", 0, 0}, false, binding_differs}, Refusal{Case{"V0", 0, 0}, true, binding_differs},
                      Refusal{Case{"V2Dense", 2, 40}, false, binding_differs}, Refusal{Case{"V2Dense", 2, 40}, true, ""},
                      Refusal{Case{"V3", 3, 0}, false, binding_differs}, Refusal{Case{"V3", 3, 0}, true, binding_differs},
                      Refusal{Case{"V3Dense", 3, 40}, false, binding_differs}, Refusal{Case{"V3Dense", 3, 40}, true, ""}),
    [](const auto& info) {
        return std::string(info.param.layout.name) + (info.param.foreign ? "Foreign" : "Stale");
    });

}  // namespace
