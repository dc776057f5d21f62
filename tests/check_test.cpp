// --check end to end: what the built binary finds in granules in each state a run can meet,
// and that the granules come out of it exactly as they were, bytes, size and times.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "mem_file.hpp"
#include "pending_granule.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixture::Granule;
using fixture::Kind;

// What --check must leave as it was: every byte, the size and both times.
struct Seen {
    std::string bytes;
    off_t size = 0;
    // In nanoseconds since the epoch. The change time moves with any write or chmod, even one that
    // puts the same bytes back, and a program cannot set it to a value of its choice as it can the
    // modification time.
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Seen& o) const
    {
        return bytes == o.bytes && size == o.size && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};

// A path that cannot be stat'ed gives a default Seen, with no bytes and zero times, rather than a
// failure. The access time is left out because reading a granule, here or in the tool, may move
// it.
Seen seen(const std::string& path)
{
    struct stat st {};
    Seen s;
    if (stat(path.c_str(), &st) != 0) return s;
    s.bytes = check::file_bytes(path);
    s.size = st.st_size;
    // Seconds and nanoseconds go into one number: 2 s and 5 ns give 2000000005. Present-day times
    // come to about 1.7e18, within the 9.2e18 a long long holds.
    s.modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

// Only the kind is set; callers that need another variation change the returned granule before
// they build it.
Granule of_kind(Kind kind)
{
    Granule g;
    g.kind = kind;
    return g;
}

// Each test starts from two freshly built granules without the attributes, in a directory of its
// own. The members are public because the table's prepare functions reach them through a Check&.
class Check : public ::testing::Test {
public:
    // Must stay ahead of the two paths: members are initialised in declaration order, and both are
    // formed from it.
    TempDir dir;
    std::string fine = dir / "FY3D_0250M.HDF";
    std::string coarse = dir / "FY3D_1000M.HDF";
    void SetUp() override
    {
        fixture::build(fine, of_kind(Kind::g250m));
        fixture::build(coarse, of_kind(Kind::g1000m));
    }
    // A failed ASSERT here marks the test as failed but returns from this helper only, so the
    // caller goes on with its next step.
    void annotate() { ASSERT_EQ(run(FY_CALATTR_BIN, {fine, coarse}, dir).status, 0); }
    // `text` with "F" and "C" at the start of a line's path standing for the two granules.
    std::string lines(const std::string& text) const
    {
        // The paths are read when this is called, so after a case has swapped them "F" still
        // stands for the granule given first.
        std::string out;
        for (size_t at = 0; at < text.size();) {
            // Every line, the last one too, must end in a newline: the next line starts at end +
            // 1, and for npos that wraps round to 0, the start of the text.
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            // The letter counts only right after the "[...] " tag. In "[CHECK] F: dataset" the
            // mark is at 6 and the "F" at 8, which the path replaces; "[HINT] the two" has no "F:
            // " or "C: " there and passes as it is.
            const size_t mark = line.find("] ");
            if (mark != std::string::npos && line.compare(mark + 2, 3, "F: ") == 0) line.replace(mark + 2, 1, fine);
            else if (mark != std::string::npos && line.compare(mark + 2, 3, "C: ") == 0) line.replace(mark + 2, 1, coarse);
            out += line + "\n";
            at = end + 1;
        }
        return out;
    }
};

// What a check prints for a 250 m granule with none of the attributes: one line for each dataset,
// in band order. The table puts it ahead of the 1000 m lines, as the tool reports the granules in
// argument order.
const std::string fresh_250m = "[CHECK] F: dataset \"EV_250_RefSB_b1\": a run adds \"k0\", \"k1\", \"k2\"\n"
                               "[CHECK] F: dataset \"EV_250_RefSB_b2\": a run adds \"k0\", \"k1\", \"k2\"\n"
                               "[CHECK] F: dataset \"EV_250_RefSB_b3\": a run adds \"k0\", \"k1\", \"k2\"\n"
                               "[CHECK] F: dataset \"EV_250_RefSB_b4\": a run adds \"k0\", \"k1\", \"k2\"\n";
const std::string fresh_1000m = "[CHECK] C: dataset \"EV_250_Aggr.1KM_RefSB\": a run adds \"k0\", \"k1\", \"k2\"\n"
                                "[CHECK] C: dataset \"EV_1KM_RefSB\": a run adds \"k0\", \"k1\", \"k2\"\n";

struct StateCase {
    // Also the test's name suffix, so it must be unique in the table and hold only letters, digits
    // and underscores.
    const char* label;
    // Puts the pair (fresh granules, the fixture's paths) into the state to check.
    std::function<void(Check&)> prepare;
    // The tool's exit status: 0 when there is nothing to report, 2 as soon as either granule has a
    // line.
    int status;
    std::string out;     // "F" and "C" stand for the granules' paths
    // False leaves standard error unchecked; it does not demand that something be there.
    bool quiet = true;   // nothing on standard error
    // Found by GoogleTest through the argument's type; without it a failing case would be shown as
    // the raw bytes of the struct.
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.label; }
};

// Check already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class States : public Check, public ::testing::WithParamInterface<StateCase> {};

TEST_P(States, AreReportedAndLeftAsTheyWere)
{
    GetParam().prepare(*this);
    // Taken after prepare, which may rebuild, rewrite or swap the granules, and before the tool
    // runs, so that a difference can only arise during the check.
    const Seen fine_before = seen(fine), coarse_before = seen(coarse);
    const RunResult o = run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir);
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_EQ(o.out, lines(GetParam().out));
    if (GetParam().quiet) {
        EXPECT_EQ(o.err, "");
    }
    EXPECT_TRUE(seen(fine) == fine_before) << "the 250 m granule changed";
    EXPECT_TRUE(seen(coarse) == coarse_before) << "the 1000 m granule changed";
}

// Rebuilds the 250 m granule with the given superblock version, then stores its form with a
// pending update over it. The argument is evaluated first, so pending() still finds the plain
// granule at that path. The 1000 m granule stays fresh.
void pending_at(Check& t, int superblock)
{
    Granule g = of_kind(Kind::g250m);
    g.superblock = superblock;
    fixture::build(t.fine, g);
    memfile::store(t.fine, pending_granule::pending(t.fine));
}

INSTANTIATE_TEST_SUITE_P(
    Table, States,
    ::testing::Values(
        StateCase{"complete", [](Check& t) { t.annotate(); }, 0, ""},
        StateCase{"fresh", [](Check&) {}, 2, fresh_250m + fresh_1000m},
        StateCase{"partly_annotated",
                  [](Check& t) {
                      t.annotate();
                      // Given no type or value, replace_attr takes the attribute away. With "k0"
                      // and the other dataset still complete, the report must name just these two.
                      check::replace_attr(t.coarse, "EV_1KM_RefSB", "k1");
                      check::replace_attr(t.coarse, "EV_1KM_RefSB", "k2");
                  },
                  2, "[CHECK] C: dataset \"EV_1KM_RefSB\": a run adds \"k1\", \"k2\"\n"},
        StateCase{"other_values",
                  [](Check& t) {
                      t.annotate();
                      // Same type and shape as the tool writes, so the value alone differs. The
                      // next two cases keep the value and change one other property each.
                      check::replace_attr(t.fine, "EV_250_RefSB_b2", "k0", H5T_IEEE_F64LE, {1}, 12345.0);
                  },
                  2,
                  "[ERROR] F: dataset \"EV_250_RefSB_b2\": attribute \"k0\" is already there and differs "
                  "from \"VIR_Cal_Coeff\"; left as it is\n"},
        StateCase{"other_datatype",
                  [](Check& t) {
                      t.annotate();
                      // The right number stored big-endian: equal once converted, yet still
                      // another datatype.
                      check::replace_attr(t.fine, "EV_250_RefSB_b1", "k0", H5T_IEEE_F64BE, {1}, fixture::sample_real(0));
                  },
                  2,
                  "[ERROR] F: dataset \"EV_250_RefSB_b1\": attribute \"k0\" is already there with the values "
                  "of \"VIR_Cal_Coeff\", but in another datatype; left as it is\n"},
        StateCase{"other_shape",
                  [](Check& t) {
                      t.annotate();
                      // One element either way, but in two dimensions instead of one.
                      check::replace_attr(t.fine, "EV_250_RefSB_b1", "k0", H5T_IEEE_F64LE, {1, 1}, fixture::sample_real(0));
                  },
                  2,
                  "[ERROR] F: dataset \"EV_250_RefSB_b1\": attribute \"k0\" is already there with the values "
                  "of \"VIR_Cal_Coeff\", but in another shape; left as it is\n"},
        StateCase{"pending_update", [](Check& t) { pending_at(t, 0); }, 2,
                  "[CHECK] F: an interrupted run left an update; the next run completes it\n" + fresh_1000m},
        // The record's mark keeps the library from opening the granule at all; the check looks
        // for the record first.
        StateCase{"pending_update_marked", [](Check& t) { pending_at(t, 3); }, 2,
                  "[CHECK] F: an interrupted run left an update; the next run completes it\n" + fresh_1000m,
                  false},
        StateCase{"source_not_numbers",
                  [](Check& t) {
                      Granule g = of_kind(Kind::g250m);
                      // The 1000 m granule is still fresh, and its lines are expected too: a
                      // granule that cannot be used does not end the check of the other.
                      g.source.text = true;
                      fixture::build(t.fine, g);
                  },
                  2,
                  "[ERROR] F: \"VIR_Cal_Coeff\" cannot be used: it is a string type, not numbers; granule left "
                  "unchanged\n" + fresh_1000m},
        StateCase{"no_source",
                  [](Check& t) {
                      // Has to precede the rebuild: annotate expects status 0, which a pair
                      // lacking the source attribute would not give. It also keeps the 250 m
                      // granule out of the report.
                      t.annotate();
                      Granule g = of_kind(Kind::g1000m);
                      g.with_source = false;
                      fixture::build(t.coarse, g);
                  },
                  2, "[ERROR] C: no attribute \"VIR_Cal_Coeff\" in the root group; granule left unchanged\n"},
        StateCase{"not_hdf5",
                  [](Check& t) {
                      t.annotate();
                      // Truncates the granule to 14 bytes, so of the offsets where a signature may
                      // stand only byte 0 lies within the file.
                      std::FILE* f = std::fopen(t.fine.c_str(), "w");
                      std::fputs("not a granule\n", f);
                      std::fclose(f);
                  },
                  2,
                  "[ERROR] F: not a granule: it is not an HDF5 file (no HDF5 signature at byte 0, 512, 1024, "
                  "...); granule left unchanged\n"},
        StateCase{"swapped", [](Check& t) { std::swap(t.fine, t.coarse); }, 2,
                  "[ERROR] F: no dataset \"EV_250_RefSB_b1\"; not annotated\n"
                  "[ERROR] F: no dataset \"EV_250_RefSB_b2\"; not annotated\n"
                  "[ERROR] F: no dataset \"EV_250_RefSB_b3\"; not annotated\n"
                  "[ERROR] F: no dataset \"EV_250_RefSB_b4\"; not annotated\n"
                  "[ERROR] C: no dataset \"EV_250_Aggr.1KM_RefSB\"; not annotated\n"
                  "[ERROR] C: no dataset \"EV_1KM_RefSB\"; not annotated\n"
                  "[HINT] the two granules seem to be swapped: give the 250 m granule first, then the 1000 m "
                  "granule\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Check, PendingUpdateIsCompletedByTheNextRunNotByTheCheck)
{
    pending_at(*this, 0);
    // Status 2 alone would not show that the update was left pending; the table's pending cases
    // compare the bytes.
    ASSERT_EQ(run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir).status, 2);
    ASSERT_EQ(run(FY_CALATTR_BIN, {fine, coarse}, dir).status, 0);
    // Silence now means both that no update is pending and that neither granule lacks an
    // attribute.
    const RunResult o = run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    check::expect_250m_annotated(fine);
}

// Without write permission: mode 0444, as root and as a user the permission bits apply to.
TEST_F(Check, ReadOnlyGranules)
{
    // The tool runs from a copy in the test's directory, since the other user may have no access
    // to the place it was built in.
    const std::string bin = dir / "fy-calattr";
    fs::copy_file(FY_CALATTR_BIN, bin);
    // Replaces the directory's mode with 0755: others can enter and read, but cannot create files
    // beside the granules.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as the owner");
        // Skipping returns from the whole test, so the owner's pass has to come first. Past this
        // point the second pass runs as root, which the 0444 left by the first does not stop from
        // writing.
        if (as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
        fixture::build(fine, of_kind(Kind::g250m));
        fixture::build(coarse, of_kind(Kind::g1000m));
        // The two passes also differ in state: the owner checks a fresh pair and expects 2 with
        // every line, nobody checks a complete one and expects 0 and no output.
        if (as_nobody) annotate();
        chmod(fine.c_str(), 0444);
        chmod(coarse.c_str(), 0444);
        // After the chmod calls, which move the change time.
        const Seen fine_before = seen(fine), coarse_before = seen(coarse);
        RunOptions opts;
        opts.as_nobody = as_nobody;
        const RunResult o = run(bin, {"--check", fine, coarse}, dir, opts);
        EXPECT_EQ(o.status, as_nobody ? 0 : 2);
        EXPECT_EQ(o.out, as_nobody ? "" : lines(fresh_250m + fresh_1000m));
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(seen(fine) == fine_before);
        EXPECT_TRUE(seen(coarse) == coarse_before);
    }
}

// Another program holding the granule open: a reader is no obstacle to a check; a writer is,
// once waited for, since what it holds may change under the check.
TEST_F(Check, GranuleHeldOpenElsewhere)
{
    for (const unsigned flags : {H5F_ACC_RDONLY, H5F_ACC_RDWR}) {
        const bool reader = flags == H5F_ACC_RDONLY;
        SCOPED_TRACE(reader ? "held by a reader" : "held by a writer");
        Seen fine_before, fine_after;  // while held: a writer may change it on its own
        RunResult o;
        std::chrono::steady_clock::duration took{};
        {
            // Lives in a block of its own so that the granule stays open through the run and both
            // snapshots, and is closed before the results are judged.
            const check::HeldOpen holder(fine, flags);
            ASSERT_TRUE(holder.opened());
            fine_before = seen(fine);
            const auto start = std::chrono::steady_clock::now();
            o = run(FY_CALATTR_BIN, {"--check", fine, coarse}, dir);
            took = std::chrono::steady_clock::now() - start;
            // Before the holder closes, as closing a file open for writing may itself write to it.
            fine_after = seen(fine);
        }
        // A writer is waited for, as long as the line says, before the check gives up.
        if (!reader) {
            EXPECT_GE(took, std::chrono::seconds(5));
        }
        // Holds for both passes: the wait has an end, and a check never hangs on a granule held
        // elsewhere.
        EXPECT_LT(took, std::chrono::minutes(1));
        // The same status for two reasons: beside a reader the fresh pair is reported as usual,
        // beside a writer the 250 m granule cannot be opened. The 1000 m granule is reported
        // either way.
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, lines(reader ? fresh_250m + fresh_1000m
                                      : "[ERROR] F: cannot open the granule for reading: it is open for writing "
                                        "by another program or run (waited 5 s); granule left unchanged\n" + fresh_1000m));
        EXPECT_TRUE(fine_after == fine_before) << "the check wrote to the granule";
    }
}

}  // namespace
