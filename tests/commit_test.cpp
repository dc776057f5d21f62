// The commit engine without HDF5: held writes against a flat model of the file, records with
// valid checksums and hostile contents, and the protocol through a file that fails or crashes
// at every call, twice where it matters, and loses power at every epoch. The library only
// writes the files the superblock reader is checked against.

#include "commit_words.hpp"
#include "commit/atomic_commit.hpp"
#include "commit/overlay.hpp"
#include "commit/record.hpp"
#include "commit/superblock.hpp"
#include "commit/superblock_mark.hpp"
#include "earlier_record.hpp"
#include "mem_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <string>

// Allocations fail once this many more have succeeded; negative: never (allocation_limit.cpp).
extern long allocations_left;

namespace {

using namespace calattr::commit;
using earlier_record::bind;
using memfile::Crash;
using memfile::MemFile;

// What went wrong, as the tool's lines word the result's cause (report.cpp); empty when
// everything went as planned.
std::string problem(const Result& r) { return calattr::cause_words(r.cause); }

// ---- The allocation limit itself ----

// The compiler may drop a new whose block is freed unused; one stored here is kept.
void* volatile seen;

// Every form of new obeys the limit and is freed by its own delete: a form the limit misses
// would let a test's allocation succeed past its budget, and under AddressSanitizer a block
// from the runtime's new would be freed by the limit's delete.
TEST(AllocationLimit, EveryFormOfNewCountsAndFailsWhenTheBudgetIsSpent)
{
    struct Form {
        const char* name;
        bool (*allocate_and_free)();  // false: the allocation failed
    };
    const Form forms[] = {
        {"new", [] {
             try {
                 int* p = new int(1);
                 seen = p;
                 delete p;
                 return true;
             } catch (const std::bad_alloc&) {
                 return false;
             }
         }},
        {"new[]", [] {
             try {
                 int* p = new int[3]{};
                 seen = p;
                 delete[] p;
                 return true;
             } catch (const std::bad_alloc&) {
                 return false;
             }
         }},
        {"new(nothrow)", [] {
             int* p = new (std::nothrow) int(1);
             seen = p;
             delete p;
             return p != nullptr;
         }},
        {"new[](nothrow)", [] {
             int* p = new (std::nothrow) int[3]{};
             seen = p;
             delete[] p;
             return p != nullptr;
         }},
        {"operator new(nothrow)", [] {
             void* p = ::operator new(8, std::nothrow);
             ::operator delete(p, std::nothrow);
             return p != nullptr;
         }},
        {"operator new[](nothrow)", [] {
             void* p = ::operator new[](8, std::nothrow);
             ::operator delete[](p, std::nothrow);
             return p != nullptr;
         }},
    };
    for (const Form& form : forms) {
        allocations_left = 2;
        const bool first = form.allocate_and_free(), second = form.allocate_and_free(),
                   third = form.allocate_and_free();
        allocations_left = -1;
        EXPECT_TRUE(first && second) << form.name << " failed within its budget";
        EXPECT_FALSE(third) << form.name << " succeeded past its budget";
    }
}

// ---- Overlay ----

TEST(Overlay, ReadsLikeAFlatFileUnderRandomWritesAndCuts)
{
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        Overlay held;
        Bytes model(4096, 0);
        std::vector<bool> written(4096, false);
        for (int step = 0; step < 60; ++step) {
            const std::size_t at = random() % 4000, n = 1 + random() % 96;
            if (random() % 10 == 0) {
                held.drop_from(at);
                for (std::size_t i = at; i < model.size(); ++i) model[i] = 0, written[i] = false;
                continue;
            }
            Bytes data(n);
            for (auto& b : data) b = static_cast<unsigned char>(1 + random() % 255);
            held.hold(at, data.data(), n);
            for (std::size_t i = 0; i < n; ++i) model[at + i] = data[i], written[at + i] = true;
        }
        Bytes seen(4096, 0);
        held.read_into(0, seen.data(), seen.size());
        ASSERT_EQ(seen, model) << "round " << round;
        // Runs neither overlap nor touch, and the gaps are exactly the unwritten bytes.
        std::uint64_t end = 0;
        bool first = true;
        for (const auto& [start, bytes] : held.runs()) {
            ASSERT_TRUE(first || start > end);
            first = false;
            end = start + bytes.size();
        }
        std::vector<bool> gap(4096, false);
        for (const auto& [from, to] : held.gaps(100, 3000))
            for (std::uint64_t i = from; i < to; ++i) gap[i] = true;
        for (std::size_t i = 100; i < 3000; ++i) ASSERT_EQ(gap[i], !written[i]) << i;
    }
}

TEST(Overlay, KeepsEveryHeldWriteWhenMemoryRunsOutMidMerge)
{
    for (long budget = 0; budget < 12; ++budget) {
        Overlay held;
        const Bytes a(100, 1), b(100, 2), c(100, 3), bridge(400, 4);
        held.hold(0, a.data(), a.size());
        held.hold(200, b.data(), b.size());
        held.hold(400, c.data(), c.size());
        const Overlay::Runs snapshot = held.runs();
        allocations_left = budget;
        bool threw = false;
        try {
            held.hold(50, bridge.data(), bridge.size());  // merges all three runs
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        allocations_left = -1;
        if (threw) {
            EXPECT_EQ(held.runs(), snapshot) << "budget " << budget;
        } else {
            ASSERT_EQ(held.runs().size(), 1u);
            EXPECT_EQ(held.runs().begin()->second.size(), 500u);
        }
    }
}

// ---- A small granule with a version 0 superblock ----

constexpr std::uint64_t old_size = 4096;

void put64(Bytes& b, std::size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

Bytes granule(std::uint64_t size = old_size, std::uint64_t eoa = old_size)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    const unsigned char sig[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    std::memcpy(b.data(), sig, 8);
    b[8] = 0;
    b[13] = 8;
    b[14] = 8;
    put64(b, 24, 0);
    put64(b, 32, ~std::uint64_t(0));
    put64(b, 40, eoa);
    put64(b, 48, ~std::uint64_t(0));
    return b;
}

// The library's writes of one update: the superblock's end of allocation, a run across the
// superblock's end, an object header in place and a new block past the old end.
struct Scenario {
    Overlay held;
    std::uint64_t new_eof = old_size + 700;
    // `values`: the new block's bytes, the coefficients another granule has other ones of.
    explicit Scenario(unsigned char values = 0xcc)
    {
        Bytes eoa(8);
        put64(eoa, 0, new_eof);
        held.hold(40, eoa.data(), 8);
        const Bytes across(20, 0xaa), header(40, 0xbb), block(700, values);
        held.hold(90, across.data(), across.size());
        held.hold(1000, header.data(), header.size());
        held.hold(old_size, block.data(), block.size());
    }
    Bytes after(const Bytes& before) const
    {
        Bytes b = before;
        b.resize(new_eof);
        held.read_into(0, b.data(), b.size());
        return b;
    }
};

// What the library read of the granule `b` to work out its update, as the driver notes it: by
// default the superblock and the root group's object header right after it, with the
// coefficients, and the object header the update changes.
std::vector<ReadCheck> library_reads(const Bytes& b,
                                     std::initializer_list<std::pair<std::uint64_t, std::size_t>> ranges = {
                                         {0, 512}, {1000, 40}})
{
    std::vector<ReadCheck> reads;
    for (const auto& [at, size] : ranges) note_read(reads, at, b.data() + at, size);
    return reads;
}

Plan planned(MemFile& f, Scenario& s)
{
    Plan u;
    EXPECT_EQ(plan_update(f, s.held, old_size, s.new_eof, old_size, library_reads(f.bytes), u), 0);
    return u;
}

// What a reader of the file finds once the next run's recovery is done: the old granule (with
// at most junk past its end of allocation) or the updated one, never a mix.
enum class Seen { old_granule, updated, mixed };

Seen after_recovery(MemFile& f, const Bytes& before, const Bytes& after)
{
    f.faults.clear();
    const Result r = recover(f);
    EXPECT_NE(r.outcome, Outcome::pending) << problem(r);
    if (f.bytes == after) return Seen::updated;
    if (f.bytes.size() >= before.size() && std::equal(before.begin(), before.end(), f.bytes.begin()))
        return Seen::old_granule;
    return Seen::mixed;
}

TEST(Commit, WritesTheUpdateWithThreeBarriersAndOnlyTheFirstAFullSync)
{
    const Bytes before = granule();
    MemFile f(before);
    Scenario s;
    const Plan u = planned(f, s);
    const Result r = commit(f, u);
    EXPECT_EQ(r.outcome, Outcome::updated);
    EXPECT_EQ(problem(r), "");
    EXPECT_EQ(f.bytes, s.after(before));
    EXPECT_EQ(f.syncs, 3);
    EXPECT_EQ(f.full_syncs, 1);
    // Nothing below the record's offset changes before the first barrier.
    ASSERT_GE(f.log.size(), 2u);
    EXPECT_EQ(f.log[0].kind, memfile::Op::write);
    EXPECT_EQ(f.log[0].offset, s.new_eof);
    EXPECT_EQ(f.log[1].kind, memfile::Op::sync);
}

TEST(Commit, AnUpdateThatChangesNothingTouchesNothing)
{
    MemFile f(granule());
    Overlay held;
    held.hold(100, f.bytes.data() + 100, 50);  // the same bytes again
    Plan u;
    ASSERT_EQ(plan_update(f, held, old_size, old_size, old_size, library_reads(f.bytes), u), 0);
    const int calls = f.calls;
    EXPECT_EQ(commit(f, u).outcome, Outcome::as_before);
    EXPECT_EQ(f.calls, calls);
}

// Writes between the first and second barrier: new blocks (at or past the old end of
// allocation) and the superblock (the first 96 bytes) only; after the second: only bytes
// between the two.
void expect_new_blocks_and_superblock_first(const MemFile& f, std::uint64_t old_eoa)
{
    int epoch = 0;
    for (const auto& op : f.log) {
        if (op.kind == memfile::Op::sync) ++epoch;
        if (op.kind != memfile::Op::write || epoch == 0) continue;
        if (epoch == 1) {
            EXPECT_TRUE(op.offset >= old_eoa || op.offset + op.data.size() <= 96) << op.offset;
        } else {
            EXPECT_TRUE(op.offset >= 96 && op.offset + op.data.size() <= old_eoa) << op.offset;
        }
    }
    EXPECT_EQ(epoch, 3);
}

TEST(Commit, SuperblockBytesGoWithTheNewBlocksBeforeAnyOtherInPlaceWrite)
{
    MemFile f(granule());
    Scenario s;
    const Plan u = planned(f, s);
    ASSERT_EQ(commit(f, u).outcome, Outcome::updated);
    expect_new_blocks_and_superblock_first(f, old_size);
}

// A clean commit's number of calls, for the loops below.
int clean_calls()
{
    MemFile f(granule());
    Scenario s;
    const Plan u = planned(f, s);
    const int before = f.calls;
    commit(f, u);
    return f.calls - before;
}

TEST(Commit, AFailureAtAnyCallLeavesTheGranuleUnchangedOrARecordThatCompletesIt)
{
    const Bytes before = granule();
    const int n = clean_calls();
    for (int at = 1; at <= n; ++at) {
        for (int err : {EIO, ENOSPC}) {
            MemFile f(before);
            Scenario s;
            const Plan u = planned(f, s);
            f.faults[f.calls + at] = err;
            const Result r = commit(f, u);
            SCOPED_TRACE("call " + std::to_string(at) + ": " + problem(r));
            ASSERT_NE(r.outcome, Outcome::updated);
            if (r.outcome == Outcome::as_before) {
                EXPECT_EQ(f.bytes, before);  // byte for byte, no record left behind
                // What failed, and nothing of the granule's fate: the driver words that.
                EXPECT_FALSE(problem(r).empty());
                EXPECT_EQ(problem(r).find("unchanged"), std::string::npos) << problem(r);
                EXPECT_EQ(problem(r).find("next run"), std::string::npos) << problem(r);
                EXPECT_FALSE(r.record_left);
            } else {
                EXPECT_EQ(after_recovery(f, before, s.after(before)), Seen::updated);
            }
        }
    }
}

TEST(Commit, ACrashAtAnyCallIsUndoneOrCompletedByTheNextRun)
{
    const Bytes before = granule();
    const int n = clean_calls();
    for (int at = 1; at <= n; ++at) {
        MemFile f(before);
        Scenario s;
        const Plan u = planned(f, s);
        f.faults[f.calls + at] = 0;
        EXPECT_THROW(commit(f, u), Crash);
        EXPECT_NE(after_recovery(f, before, s.after(before)), Seen::mixed) << "call " << at;
    }
}

// Commits the update; true when the file "crashed" on the way, `r` the result otherwise.
bool crashes(MemFile& f, const Plan& u, Result& r)
{
    try {
        r = commit(f, u);
    } catch (const Crash&) {
        return true;
    }
    return false;
}

TEST(Commit, ASecondFaultDuringTheUndoNeverLeavesAMix)
{
    const Bytes before = granule();
    const int n = clean_calls();
    int undo_faults = 0;
    for (int first = 1; first <= n; ++first) {
        for (int second = first + 1; second <= first + 12; ++second) {
            for (int kind : {EIO, 0}) {
                MemFile f(before);
                Scenario s;
                const Plan u = planned(f, s);
                f.faults[f.calls + first] = EIO;
                f.faults[f.calls + second] = kind;
                Result r;
                const bool crashed = crashes(f, u, r);
                SCOPED_TRACE("fault at " + std::to_string(first) + ", then " +
                             (kind ? "EIO" : "crash") + " at " + std::to_string(second));
                const int calls = f.calls;
                if (!crashed && r.outcome == Outcome::as_before) {
                    EXPECT_EQ(f.bytes, before);
                }
                const Seen seen = after_recovery(f, before, s.after(before));
                EXPECT_NE(seen, Seen::mixed);
                if (!crashed && r.outcome == Outcome::pending) {
                    EXPECT_EQ(seen, Seen::updated);
                }
                undo_faults += calls >= second;
            }
        }
    }
    EXPECT_GT(undo_faults, 0);
}

// A granule whose file goes on past its end of allocation (padding, an old trailer): the
// library puts its new blocks at the end of allocation, over those bytes.
TEST(Commit, NewBlocksOverBytesPastTheAllocationGoFirstAndAnUndoPutsThoseBytesBack)
{
    const std::uint64_t eoa = old_size - 1000, new_eof = old_size + 300;
    const Bytes before = granule(old_size, eoa);
    Overlay held;
    Bytes end(8);
    put64(end, 0, new_eof);
    held.hold(40, end.data(), 8);
    const Bytes header(40, 0xbb), block(1300, 0xcc);
    held.hold(1000, header.data(), header.size());
    held.hold(eoa, block.data(), block.size());
    Bytes after = before;
    after.resize(new_eof);
    held.read_into(0, after.data(), after.size());
    auto planned_here = [&](MemFile& f) {
        Plan u;
        EXPECT_EQ(plan_update(f, held, old_size, new_eof, old_size, library_reads(f.bytes), u), 0);
        return u;
    };

    MemFile clean(before);
    const Plan u = planned_here(clean);
    const int start = clean.calls;
    ASSERT_EQ(commit(clean, u).outcome, Outcome::updated);
    const int n = clean.calls - start;
    EXPECT_EQ(clean.bytes, after);
    expect_new_blocks_and_superblock_first(clean, eoa);
    for (int at = 1; at <= n; ++at) {
        for (int fault : {EIO, 0}) {
            SCOPED_TRACE((fault ? "EIO at call " : "crash at call ") + std::to_string(at));
            MemFile f(before);
            const Plan v = planned_here(f);
            f.faults[f.calls + at] = fault;
            Result r;
            try {
                r = commit(f, v);
            } catch (const Crash&) {
                EXPECT_NE(after_recovery(f, before, after), Seen::mixed);
                continue;
            }
            if (r.outcome == Outcome::as_before) {
                EXPECT_EQ(f.bytes, before);  // the bytes past the allocation included
            } else {
                EXPECT_EQ(after_recovery(f, before, after), Seen::updated);
            }
        }
    }
}

// ---- Recovery ----

// A granule a crash left in the middle of the in-place writes, with its record.
MemFile interrupted(const Bytes& before, Scenario& s)
{
    MemFile f(before);
    const Plan u = planned(f, s);
    // The last write before the last barrier: past the record, the superblock, some in place.
    int last_write = 0;
    {
        MemFile probe(before);
        Scenario t;
        const Plan v = planned(probe, t);
        commit(probe, v);
        int change = 0;
        for (const auto& op : probe.log) {
            ++change;
            if (op.kind == memfile::Op::write) last_write = change;
        }
    }
    f.crash_at_change = last_write;  // the log holds the changes alone, as crash_at_change counts
    try {
        commit(f, u);
    } catch (const Crash&) {
    }
    f.faults.clear();
    f.crash_at_change = 0;
    return f;
}

TEST(Recovery, CompletesAnInterruptedUpdateEvenWhenItFailsOrCrashesOnceOnTheWay)
{
    const Bytes before = granule();
    Scenario s;
    const Bytes after = s.after(before);
    MemFile probe = interrupted(before, s);
    ASSERT_NE(probe.bytes, after);
    const int base = probe.calls;
    ASSERT_EQ(recover(probe).outcome, Outcome::updated);
    ASSERT_EQ(probe.bytes, after);
    const int n = probe.calls - base;
    for (int at = 1; at <= n; ++at) {
        for (int kind : {EIO, 0}) {
            Scenario t;
            MemFile f = interrupted(before, t);
            f.faults[f.calls + at] = kind;
            try {
                const Result r = recover(f);
                if (kind) {
                    EXPECT_EQ(r.outcome, Outcome::pending);
                    EXPECT_NE(problem(r), "");
                }
            } catch (const Crash&) {
            }
            EXPECT_EQ(after_recovery(f, before, after), Seen::updated) << "call " << at;
        }
    }
}

TEST(Probe, ALookThatFailsAtAnyCallFindsAGranuleThatMayHoldAnUpdate)
{
    // A check reports what it finds; one that could not look must not take the granule as
    // complete, whether a record is there or not.
    const Bytes before = granule();
    Scenario s;
    struct Case {
        const char* name;
        MemFile file;
        Outcome found;
    } cases[] = {
        {"an interrupted update", interrupted(before, s), Outcome::pending},
        {"bytes past the allocation", MemFile(granule(old_size + 100, old_size)), Outcome::as_before},
    };
    for (Case& c : cases) {
        MemFile clean = c.file;
        const int base = clean.calls;
        const Result r = probe_record(clean);
        EXPECT_EQ(r.outcome, c.found) << c.name;
        EXPECT_EQ(problem(r), "") << c.name;
        const int n = clean.calls - base;
        ASSERT_GT(n, 1) << c.name;
        for (int at = 1; at <= n; ++at) {
            MemFile f = c.file;
            f.faults[f.calls + at] = EIO;
            const Result failed = probe_record(f);
            EXPECT_EQ(failed.outcome, Outcome::pending) << c.name << ", call " << at;
            EXPECT_NE(problem(failed).find("Input/output error"), std::string::npos)
                << c.name << ", call " << at << ": " << problem(failed);
            EXPECT_EQ(f.log.size(), c.file.log.size()) << c.name << ", call " << at << ": something was written";
            EXPECT_EQ(f.bytes, c.file.bytes) << c.name << ", call " << at;
        }
    }
}

TEST(Recovery, ReadsTheEndOfAGranuleOnlyWhenItLiesPastTheAllocation)
{
    // A record lies past the end of allocation, so the end of a granule that ends within it
    // is never read: on a cold cache that is a disk read per granule saved.
    struct Case {
        std::uint64_t size, eoa;
        bool end_read;
    };
    for (const Case& c : {Case{old_size, old_size, false}, Case{old_size, old_size + 4096, false},
                          Case{old_size + 100, old_size, true}}) {
        MemFile f(granule(c.size, c.eoa));
        const Result r = recover(f);
        EXPECT_EQ(r.outcome, Outcome::as_before);
        EXPECT_EQ(problem(r), "");
        EXPECT_EQ(f.read_end == c.size, c.end_read) << c.size << " " << c.eoa << ": read up to " << f.read_end;
        EXPECT_LE(f.read_end, c.end_read ? c.size : std::uint64_t(superblock_max_size));
    }
}

TEST(Recovery, ApplyingARecordTwiceChangesNothing)
{
    const Bytes before = granule();
    Scenario s;
    MemFile f = interrupted(before, s);
    const Bytes with_record = f.bytes;
    ASSERT_EQ(recover(f).outcome, Outcome::updated);
    const Bytes once = f.bytes;
    // The cut is lost to a power loss: the whole record comes back.
    MemFile again(with_record);
    ASSERT_EQ(recover(again).outcome, Outcome::updated);
    Bytes replay = once;
    replay.insert(replay.end(), with_record.begin() + static_cast<std::ptrdiff_t>(once.size()), with_record.end());
    MemFile lost_cut(replay);
    ASSERT_EQ(recover(lost_cut).outcome, Outcome::updated);
    EXPECT_EQ(lost_cut.bytes, once);
}

TEST(PowerLoss, EveryCrashStateOfACommitRecoversToTheOldOrTheNewGranule)
{
    const Bytes before = granule();
    MemFile f(before);
    Scenario s;
    const Plan u = planned(f, s);
    ASSERT_EQ(commit(f, u).outcome, Outcome::updated);
    const Bytes after = s.after(before);
    int states = 0, updated = 0;
    memfile::crash_states(before, f.log, 4096, [&](const Bytes& state) {
        MemFile g(state);
        const Seen seen = after_recovery(g, before, after);
        EXPECT_NE(seen, Seen::mixed) << "state " << states;
        updated += seen == Seen::updated;
        ++states;
    });
    EXPECT_GT(states, 20);
    EXPECT_GT(updated, 0);
}

// ---- Records with valid checksums and hostile contents ----

// The granule followed by a record of `u`, checksums and all.
Bytes with_record(Bytes b, const Update& u)
{
    const std::uint64_t at = b.size();
    const Bytes record = encode_record(u, at);
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

struct HostileCase {
    const char* name;
    std::function<Bytes(Update&, Bytes& storage)> make;  // fills the update; returns the granule
    bool reported;  // ignored and reported, rather than taken for the granule's data in silence
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRecord : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRecord, IsNeverApplied)
{
    Update u;
    Bytes storage(64, 0x55);
    const Bytes granule_bytes = GetParam().make(u, storage);
    MemFile f(with_record(granule_bytes, u));
    const Bytes before = f.bytes;
    const Result r = recover(f);
    EXPECT_EQ(r.outcome, Outcome::as_before) << problem(r);
    EXPECT_EQ(!problem(r).empty(), GetParam().reported) << problem(r);
    EXPECT_EQ(f.bytes, before);
}

Change change(std::uint64_t offset, std::size_t length, ChangeKind kind, const Bytes& storage,
              const unsigned char* before = nullptr)
{
    Change c;
    c.offset = offset;
    c.length = length;
    c.kind = kind;
    c.after = storage.data();
    c.before = kind == ChangeKind::past_old_end ? nullptr : (before ? before : storage.data());
    return c;
}

// The same layout as granule(), another granule: other coefficients in the root group's
// object header right after the superblock, other raw data further on.
Bytes other_granule()
{
    Bytes b = granule();
    for (std::size_t i = 200; i < 224; ++i) b[i] ^= 0x5a;
    for (std::size_t i = 3000; i < 3064; ++i) b[i] ^= 0x33;
    return b;
}

// Another granule's record, edited to say that the old allocation ended at 1000: bytes past
// it would take "new blocks" that need no before-image. Its superblock change writes what the
// granule holds now, so that every other check passes. `bound`: bound as the commit binds it,
// to the granule it was made from; otherwise with no binding worked out at all.
Bytes claims_a_small_old_allocation(Update& u, Bytes& storage, bool bound)
{
    static Bytes eoa_then(8), eoa_now(8);
    put64(eoa_then, 0, 1000);
    put64(eoa_now, 0, old_size);
    u.old_size = 1000;
    u.new_eof = old_size;
    u.changes.push_back(change(40, 8, ChangeKind::with_new_blocks, eoa_now, eoa_then.data()));
    u.changes.push_back(change(2000, 64, ChangeKind::past_old_end, storage));
    if (bound) {
        MemFile made_from(granule());
        EXPECT_EQ(bind(made_from, u), 0);
    }
    return other_granule();
}

INSTANTIATE_TEST_SUITE_P(
    Records, HostileRecord,
    ::testing::Values(
        // 64 bytes that would cut the granule to nothing.
        HostileCase{"EmptiesTheGranule",
                    [](Update& u, Bytes&) {
                        u.old_size = old_size;
                        u.new_eof = 0;
                        return granule();
                    },
                    true},
        HostileCase{"InsideTheAllocatedSpace",
                    [](Update& u, Bytes&) {
                        u.old_size = old_size;
                        u.new_eof = old_size;
                        return granule(old_size, old_size + 4096);  // the record is data
                    },
                    false},
        HostileCase{"BeforeImageThatDoesNotMatch",
                    [](Update& u, Bytes& storage) {
                        u.old_size = u.new_eof = old_size;
                        u.changes.push_back(change(1000, 32, ChangeKind::in_place, storage));
                        return granule();
                    },
                    true},
        HostileCase{"NewBlocksOverAllocatedSpace",
                    [](Update& u, Bytes& storage) {
                        u.old_size = 1000;  // says the granule ended early
                        u.new_eof = old_size;
                        u.changes.push_back(change(2000, 64, ChangeKind::past_old_end, storage));
                        return granule();
                    },
                    true},
        HostileCase{"ClaimsASmallOldEndOfAllocation",
                    [](Update& u, Bytes& storage) { return claims_a_small_old_allocation(u, storage, true); },
                    true},
        HostileCase{"ClaimsASmallOldEndOfAllocationUnbound",
                    [](Update& u, Bytes& storage) { return claims_a_small_old_allocation(u, storage, false); },
                    true},
        HostileCase{"ClaimsAnOldAllocationOfNothingButTheSuperblock",
                    [](Update& u, Bytes& storage) {
                        // Its superblock change covers the whole old allocation it claims,
                        // so that no byte of the granule is left to bind it: binding zero.
                        static Bytes now, then;
                        const Bytes g = granule();
                        now.assign(g.begin(), g.begin() + 56);
                        then = now;
                        put64(then, 40, 56);
                        u.old_size = 56;
                        u.new_eof = old_size;
                        u.changes.push_back(change(0, 56, ChangeKind::with_new_blocks, now, then.data()));
                        u.changes.push_back(change(2000, 64, ChangeKind::past_old_end, storage));
                        u.binding = 0;
                        return granule();
                    },
                    true},
        HostileCase{"NoSuperblock",
                    [](Update& u, Bytes&) {
                        u.old_size = u.new_eof = old_size;
                        return Bytes(old_size, 0x11);
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Records of another granule of the same layout ----

// The record that ends `b`, from its magic to the end of its footer; empty when none does.
Bytes record_at_end(const Bytes& b)
{
    MemFile f(b);
    int err = 0;
    const auto found = find_record(f, b.size(), err);
    return found ? Bytes(b.begin() + static_cast<std::ptrdiff_t>(found->offset), b.end()) : Bytes();
}

// `base` with `record` written at `at`, as dd conv=notrunc writes it: over whatever was there,
// the file grown with zeros up to it if it was shorter.
Bytes record_written_at(Bytes base, const Bytes& record, std::size_t at)
{
    base.resize(std::max(base.size(), at + record.size()));
    std::copy(record.begin(), record.end(), base.begin() + static_cast<std::ptrdiff_t>(at));
    base.resize(at + record.size());
    return base;
}

// The granule `start` where the scenario's commit, with `values` as its new coefficients,
// crashed at its n-th write, sync or cut, in `state`; false when it has fewer.
bool crashed_at_change(const Bytes& start, unsigned char values, int n, Bytes& state)
{
    MemFile f(start);
    Scenario s(values);
    const Plan u = planned(f, s);
    f.crash_at_change = n;
    bool crashed = false;
    try {
        commit(f, u);
    } catch (const Crash&) {
        crashed = true;
    }
    state = f.bytes;
    return crashed;
}

// How far an update from `before` to `after` reached `state`, by the bytes of the old granule
// it changes: none of them holds its new value, every one that holds either does, or some
// hold the old value and some the new.
enum class Reached { nothing, all, part };

Reached reached(const Bytes& state, const Bytes& before, const Bytes& after)
{
    std::size_t old_bytes = 0, new_bytes = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] == after[i]) continue;
        old_bytes += state[i] == before[i];
        new_bytes += state[i] == after[i];
    }
    return old_bytes > 0 && new_bytes > 0 ? Reached::part : new_bytes > 0 ? Reached::all : Reached::nothing;
}

TEST(ForeignRecord, ARecordOfAnotherGranuleOfTheSameLayoutIsNeverAppliedBeforeOrAfterAnyBarrier)
{
    // A and C share the layout and the metadata the update changes; C has other coefficients,
    // other raw data and another new attribute's value.
    const Bytes a = granule(), c = other_granule();
    MemFile updated(c);
    Scenario own(0xcd);
    ASSERT_EQ(commit(updated, planned(updated, own)).outcome, Outcome::updated);
    int tried = 0;
    Bytes a_state, c_state;
    for (int n = 1; crashed_at_change(a, 0xcc, n, a_state); ++n) {
        const Bytes record = record_at_end(a_state);
        if (record.empty()) continue;  // not yet complete, or already cut off
        const std::size_t at = a_state.size() - record.size();
        ASSERT_TRUE(crashed_at_change(c, 0xcd, n, c_state));
        // C interrupted in the middle of its own update, its record replaced by A's: C is
        // whole only with its own record, which is gone, so C is refused whole.
        const bool half_written = reached(c_state, c, updated.bytes) == Reached::part;
        const struct {
            const char* how;
            Bytes bytes;
            bool only_the_binding_tells;  // every other check of the record passes
            bool half_written;
        } victims[] = {
            {"written past the granule as it was", record_written_at(c, record, at), true, false},
            {"appended to the updated granule", record_written_at(updated.bytes, record, at), true, false},
            {"written over the granule's own record, interrupted alike", record_written_at(c_state, record, at),
             false, half_written},
        };
        for (const auto& v : victims) {
            SCOPED_TRACE(std::string(v.how) + ", A interrupted at its change " + std::to_string(n));
            MemFile g(v.bytes);
            const Result r = recover(g);
            EXPECT_EQ(r.outcome, v.half_written ? Outcome::half_written : Outcome::as_before);
            EXPECT_NE(problem(r).find(v.half_written ? "an interrupted run left its update half written, and the "
                                                      "update record does not belong to the granule as it is: "
                                                    : "ignored an update record that does not belong to the granule as it is: "),
                      std::string::npos)
                << problem(r);
            if (v.only_the_binding_tells) {
                EXPECT_NE(problem(r).find("it was written for another granule"), std::string::npos) << problem(r);
            }
            EXPECT_TRUE(g.log.empty()) << "something was written";
            EXPECT_EQ(g.bytes, v.bytes);
            ++tried;
        }
    }
    EXPECT_GE(tried, 3 * 6);  // every change from the record's write to the cut
}

TEST(ForeignRecord, GranulesThatDifferOnlyInBytesTheUpdateWasNotComputedFromShareItsRecord)
{
    // 1 MiB granules alike in their first and last 128 KiB, metadata and all; between, each
    // holds its own scene, which the library does not read to work out the update, so both
    // get the same update. A record of one applied to the other is that granule's own update;
    // one whose bytes the library read differ, its coefficients, is never given it.
    constexpr std::uint64_t size = 1 << 20;
    const Bytes a = granule(size, size);
    Bytes c = a;
    for (std::size_t i = 128 * 1024; i < size - 128 * 1024; ++i) c[i] ^= 0x77;
    Bytes coefficients_differ = c;
    coefficients_differ[210] ^= 1;
    // The granule with the record of its update, its process killed right after the record's flush.
    auto left_with_record = [&](const Bytes& g) {
        MemFile f(g);
        Overlay held;
        Bytes eoa(8);
        put64(eoa, 0, size + 700);
        const Bytes header(40, 0xbb), block(700, 0xcc);
        held.hold(40, eoa.data(), eoa.size());
        held.hold(1000, header.data(), header.size());
        held.hold(size, block.data(), block.size());
        Plan u;
        EXPECT_EQ(plan_update(f, held, size, size + 700, size, library_reads(f.bytes), u), 0);
        f.crash_at_change = 3;
        EXPECT_THROW(commit(f, u), Crash);
        return f.bytes;
    };
    const Bytes a_left = left_with_record(a);
    const Bytes record = record_at_end(a_left);
    ASSERT_FALSE(record.empty());
    MemFile c_own(left_with_record(c));
    ASSERT_EQ(recover(c_own).outcome, Outcome::updated);
    MemFile g(record_written_at(c, record, a_left.size() - record.size()));
    const Result r = recover(g);
    EXPECT_EQ(r.outcome, Outcome::updated) << problem(r);
    EXPECT_TRUE(g.bytes == c_own.bytes) << "not the granule's own update";

    const Bytes victim = record_written_at(coefficients_differ, record, a_left.size() - record.size());
    MemFile other(victim);
    const Result refused = recover(other);
    EXPECT_EQ(refused.outcome, Outcome::as_before);
    EXPECT_NE(problem(refused).find("it was written for another granule"), std::string::npos) << problem(refused);
    EXPECT_TRUE(other.log.empty()) << "something was written";
    // The granule the record was written for takes it.
    MemFile own(a_left);
    EXPECT_EQ(recover(own).outcome, Outcome::updated);
}

// `b` with the record that ends it as an earlier release wrote it: version 1, no binding, or
// version 2, bound to windows of the granule.
Bytes as_version(const Bytes& b, std::uint32_t version)
{
    MemFile f(b);
    int err = 0;
    auto found = find_record(f, b.size(), err);
    EXPECT_TRUE(found);
    if (!found) return b;
    Update& u = found->update;
    if (version == 2) {
        EXPECT_EQ(bind(f, u), 0);
    } else {
        u.version = 1;
        u.read_from.clear();
    }
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(found->offset));
    const Bytes record = encode_record(u, found->offset);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST(EarlierRecord, IsAppliedOnlyWhereTheGranuleIsWholeOnlyWithIt)
{
    // A record of an earlier release (version 1: no binding; 2: windows that miss what the
    // update was computed from) is applied only to a granule its update reached in part; one
    // that reached none of it, or all of it, leaves nothing to complete: it is ignored and said.
    // A's own records, and A's records over C's: alike but for C's coefficients and its new
    // block's values. Where C is half written and the record is told apart, C is refused; a
    // version 1 record has nothing to tell it apart by.
    const Bytes a = granule(), c = other_granule();
    Scenario s;
    const Bytes a_after = s.after(a);
    MemFile c_updated(c);
    Scenario c_own(0xcd);
    ASSERT_EQ(commit(c_updated, planned(c_updated, c_own)).outcome, Outcome::updated);
    const std::string ignored = "ignored an update record that does not belong to the granule as it is: ";
    std::set<std::string> tried;
    Bytes a_state, c_state;
    for (int n = 1; crashed_at_change(a, 0xcc, n, a_state); ++n) {
        const Bytes a_record = record_at_end(a_state);
        if (a_record.empty()) continue;
        ASSERT_TRUE(crashed_at_change(c, 0xcd, n, c_state));
        const Reached where = reached(a_state, a, a_after);
        ASSERT_EQ(where, reached(c_state, c, c_updated.bytes));
        const std::size_t at = a_state.size() - a_record.size();
        for (std::uint32_t version : {1u, 2u}) {
            const Bytes own = as_version(a_state, version);
            const Bytes foreign = record_written_at(c_state, record_at_end(own), at);
            const std::string name = std::to_string(version) + (where == Reached::nothing ? " nothing"
                                                               : where == Reached::all   ? " all"
                                                                                         : " part");
            SCOPED_TRACE("version " + name + ", interrupted at change " + std::to_string(n));
            tried.insert(name);

            MemFile f(own);
            Result r = recover(f);
            if (where == Reached::part) {
                EXPECT_EQ(r.outcome, Outcome::updated) << problem(r);
                EXPECT_TRUE(f.bytes == a_after);
            } else {
                EXPECT_EQ(r.outcome, Outcome::as_before);
                EXPECT_EQ(problem(r), ignored + (where == Reached::nothing
                                                    ? "an earlier release wrote it, and nothing of its update is "
                                                      "in the granule"
                                                    : "an earlier release wrote it, and the granule holds its "
                                                      "update whole"));
                EXPECT_TRUE(f.log.empty()) << "something was written";
            }

            MemFile g(foreign);
            r = recover(g);
            if (where == Reached::part && version == 1) {
                EXPECT_EQ(r.outcome, Outcome::updated) << problem(r);  // nothing tells A's from C's
                continue;
            }
            EXPECT_TRUE(g.log.empty()) << "something was written";
            if (where == Reached::part) {
                EXPECT_EQ(r.outcome, Outcome::half_written);
                EXPECT_EQ(problem(r), "an interrupted run left its update half written, and the update record does "
                                     "not belong to the granule as it is: it was written for another granule: the "
                                     "bytes it leaves unchanged differ");
            } else {
                EXPECT_EQ(r.outcome, Outcome::as_before);
                EXPECT_EQ(problem(r).compare(0, ignored.size(), ignored), 0) << problem(r);
            }
            // What a check finds is what the run does.
            MemFile probed(foreign);
            const Result p = probe_record(probed);
            EXPECT_EQ(p.outcome, r.outcome == Outcome::updated ? Outcome::pending : r.outcome);
        }
    }
    EXPECT_EQ(tried, (std::set<std::string>{"1 nothing", "1 part", "1 all", "2 nothing", "2 part", "2 all"}));
}

TEST(Record, DecodingRefusesChangesThatDoNotFitTheirPlace)
{
    Bytes storage(64, 0x55);
    struct Case {
        const char* name;
        Change c;
    } cases[] = {
        {"PastTheRecord", change(old_size + 8, 64, ChangeKind::past_old_end, storage)},
        {"OverflowingRange", change(~std::uint64_t(0) - 8, 64, ChangeKind::past_old_end, storage)},
        {"InPlacePastTheOldSize", change(old_size - 8, 64, ChangeKind::in_place, storage)},
        {"PastTheEndInsideTheOldSize", change(old_size - 64, 64, ChangeKind::past_old_end, storage)},
    };
    for (const Case& k : cases) {
        Update u;
        u.old_size = old_size;
        u.new_eof = old_size;
        u.changes.push_back(k.c);
        Bytes record = encode_record(u, old_size + 32);
        record.resize(record.size() - footer_size);
        EXPECT_FALSE(decode_record(record, old_size + 32)) << k.name;
    }
    // A count far beyond what the record holds.
    Update u;
    u.old_size = u.new_eof = old_size;
    Bytes record = encode_record(u, old_size);
    record.resize(record.size() - footer_size);
    record[12] = record[13] = record[14] = record[15] = 0xff;
    EXPECT_FALSE(decode_record(record, old_size));
}

TEST(Record, RoundTripsAndRefusesWhatIsTooLongToWrite)
{
    Bytes storage(64, 0x55), before(64, 0x66);
    Update u;
    u.old_size = old_size;
    u.new_eof = old_size + 64;
    u.changes.push_back(change(old_size, 64, ChangeKind::past_old_end, storage));
    u.changes.push_back(change(40, 8, ChangeKind::with_new_blocks, storage, before.data()));
    u.changes.push_back(change(1000, 64, ChangeKind::in_place, storage, before.data()));
    MemFile f(with_record(granule(old_size + 64), u));
    int err = 0;
    const auto found = find_record(f, f.bytes.size(), err);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->update.changes.size(), 3u);
    EXPECT_EQ(found->update.changes[1].kind, ChangeKind::with_new_blocks);
    EXPECT_EQ(std::memcmp(found->update.changes[2].before, before.data(), 64), 0);

    Bytes huge(static_cast<std::size_t>(max_record_size), 0);
    Update big;
    big.old_size = old_size;
    big.new_eof = old_size + huge.size();
    Change c;
    c.offset = old_size;
    c.length = huge.size();
    c.after = huge.data();
    big.changes.push_back(c);
    EXPECT_TRUE(encode_record(big, big.new_eof).empty());
}

// A file that claims to be 1 GiB long and ends in a footer for a record of nearly all of it.
class HugeClaim final : public FileIo {
public:
    Bytes footer;
    std::uint64_t size_claimed = std::uint64_t(1) << 30;
    std::size_t bytes_read = 0;
    int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) override
    {
        bytes_read += size;
        std::memset(buf, 0, size);
        if (offset + size == size_claimed) std::memcpy(static_cast<unsigned char*>(buf) + size - footer.size(),
                                                        footer.data(), footer.size());
        got = size;
        return 0;
    }
    int write(std::uint64_t, const void*, std::size_t) override { return EIO; }
    int sync(bool) override { return EIO; }
    int truncate(std::uint64_t) override { return EIO; }
    int size(std::uint64_t& out) override
    {
        out = size_claimed;
        return 0;
    }
};

TEST(Record, AFooterClaimingAHugeRecordCostsNoMemory)
{
    HugeClaim f;
    // A real footer for a record of the claimed length.
    Update u;
    u.old_size = u.new_eof = 13000;
    Bytes record = encode_record(u, 13000);
    f.footer.assign(record.end() - footer_size, record.end());
    const std::uint64_t claimed = f.size_claimed - footer_size - 13000;
    for (int i = 0; i < 8; ++i) f.footer[16 + i] = static_cast<unsigned char>(claimed >> (8 * i));
    // Footer checksum over its first 28 bytes, as the format says.
    Bytes head(f.footer.begin(), f.footer.begin() + 28);
    const std::uint32_t crc = crc_of(head.data(), head.size());
    for (int i = 0; i < 4; ++i) f.footer[28 + i] = static_cast<unsigned char>(crc >> (8 * i));
    const Result r = recover(f);
    EXPECT_EQ(r.outcome, Outcome::as_before);
    EXPECT_EQ(problem(r), "");
    // The search for the superblock and the footer, nothing of the claimed record.
    EXPECT_LE(f.bytes_read, 4096u);
}

// ---- A granule with a version 3 superblock: marked as open for writing while it changes ----

Bytes v3_superblock(std::uint64_t eoa)
{
    Bytes sb(48, 0);
    const unsigned char sig[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    std::memcpy(sb.data(), sig, 8);
    sb[8] = 3;
    sb[9] = sb[10] = 8;
    put64(sb, 12, 0);                   // base address
    put64(sb, 20, ~std::uint64_t(0));  // no extension
    put64(sb, 28, eoa);
    put64(sb, 36, 96);                  // root group
    const std::uint32_t sum = lookup3(sb.data(), 44);
    for (int i = 0; i < 4; ++i) sb[44 + i] = static_cast<unsigned char>(sum >> (8 * i));
    return sb;
}

Bytes granule_v3()
{
    Bytes b = granule();
    const Bytes sb = v3_superblock(old_size);
    std::copy(sb.begin(), sb.end(), b.begin());
    return b;
}

bool marked(const Bytes& b) { return b.size() > 11 && b[8] == 3 && (b[11] & 1) != 0; }

// The library's writes of an update: the whole superblock, its end of allocation moved when the
// granule grows (unchanged, it is no change at all), an object header in place and, growing, a
// new block past the old end.
struct V3Scenario {
    Overlay held;
    std::uint64_t new_eof;
    explicit V3Scenario(bool grows) : new_eof(grows ? old_size + 700 : old_size)
    {
        const Bytes sb = v3_superblock(new_eof), header(40, 0xbb), block(700, 0xcc);
        held.hold(0, sb.data(), sb.size());
        held.hold(1000, header.data(), header.size());
        if (grows) held.hold(old_size, block.data(), block.size());
    }
    Plan planned(MemFile& f)
    {
        Plan u;
        EXPECT_EQ(plan_update(f, held, old_size, new_eof, old_size, library_reads(f.bytes), u), 0);
        return u;
    }
    Bytes after(const Bytes& before) const
    {
        Bytes b = before;
        b.resize(new_eof);
        held.read_into(0, b.data(), b.size());
        return b;
    }
};

// A granule marked as open for writing must end with a record that completes its update: a
// mark without one would keep every program, this tool too, from opening it.
void expect_record_if_marked(MemFile& f, const std::string& where)
{
    if (!marked(f.bytes)) return;
    int err = 0;
    EXPECT_TRUE(find_record(f, f.bytes.size(), err)) << where << ": marked, without a record";
}

TEST(MarkedCommit, KeepsTheSuperblockMarkedFromBarrierTwoUntilItIsDurablyUnmarkedBeforeTheCut)
{
    for (bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "growing" : "in place only");
        const Bytes before = granule_v3();
        MemFile f(before);
        V3Scenario s(grows);
        const Plan u = s.planned(f);
        ASSERT_EQ(commit(f, u).outcome, Outcome::updated);
        EXPECT_EQ(f.bytes, s.after(before));
        EXPECT_EQ(f.syncs, 4);
        Bytes now = before, durable = before;
        int in_place = 0, cuts = 0;
        for (const auto& op : f.log) {
            if (op.kind == memfile::Op::sync) durable = now;
            if (op.kind == memfile::Op::write && op.offset >= 48 && op.offset < old_size) {
                ++in_place;
                EXPECT_TRUE(marked(durable)) << "in-place write at " << op.offset;
            }
            if (op.kind == memfile::Op::truncate) {
                ++cuts;
                EXPECT_FALSE(marked(durable)) << "cut while the mark is durable";
            }
            if (op.kind == memfile::Op::write) {
                now.resize(std::max<std::size_t>(now.size(), op.offset + op.data.size()));
                std::copy(op.data.begin(), op.data.end(), now.begin() + static_cast<std::ptrdiff_t>(op.offset));
            }
            if (op.kind == memfile::Op::truncate) now.resize(op.offset);
        }
        EXPECT_EQ(in_place, 1);
        EXPECT_EQ(cuts, 1);
        // The marked superblock is the library's image with the flag set and its checksum
        // recomputed (checked against the library's own in pending_test).
        EXPECT_EQ(marked_superblock(s.after(before).data(), 48), [&] {
            Bytes m = v3_superblock(s.new_eof);
            m[11] = 1;
            const std::uint32_t sum = lookup3(m.data(), 44);
            for (int i = 0; i < 4; ++i) m[44 + i] = static_cast<unsigned char>(sum >> (8 * i));
            return m;
        }());
    }
}

TEST(MarkedCommit, AnUpdateThatChangesNothingIsNotMarkedAndTouchesNothing)
{
    // The library rewrites the superblock and an object header as they are: nothing to commit,
    // and no mark to set either.
    MemFile f(granule_v3());
    Overlay held;
    held.hold(0, f.bytes.data(), 48);
    held.hold(1000, f.bytes.data() + 1000, 40);
    Plan u;
    ASSERT_EQ(plan_update(f, held, old_size, old_size, old_size, library_reads(f.bytes), u), 0);
    EXPECT_FALSE(u.marked);
    const int calls = f.calls;
    EXPECT_EQ(commit(f, u).outcome, Outcome::as_before);
    EXPECT_EQ(f.calls, calls);
}

TEST(MarkedCommit, EveryFaultCrashAndPowerLossEndsUnmarkedAndNeverLeavesAMarkWithoutARecord)
{
    for (bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "growing" : "in place only");
        const Bytes before = granule_v3();
        const Bytes after = V3Scenario(grows).after(before);
        int n = 0;
        {
            MemFile f(before);
            V3Scenario s(grows);
            const Plan u = s.planned(f);
            const int start = f.calls;
            commit(f, u);
            n = f.calls - start;
        }
        int marked_states = 0;
        for (int first = 1; first <= n; ++first) {
            for (int second = first; second <= first + 12; ++second) {
                for (int kind : {EIO, ENOSPC, 0}) {
                    if (second == first && kind == ENOSPC) continue;
                    MemFile f(before);
                    V3Scenario s(grows);
                    const Plan u = s.planned(f);
                    // One fault (second == first), or a failure then a second fault in the undo.
                    f.faults[f.calls + first] = second == first ? kind : EIO;
                    if (second != first) f.faults[f.calls + second] = kind;
                    Result r;
                    const bool crashed = crashes(f, u, r);
                    const std::string where = "fault at " + std::to_string(first) + ", then " +
                                              std::to_string(kind) + " at " + std::to_string(second);
                    if (!crashed && r.outcome == Outcome::as_before) {
                        EXPECT_EQ(f.bytes, before) << where;
                    }
                    f.faults.clear();
                    marked_states += marked(f.bytes);
                    expect_record_if_marked(f, where);
                    EXPECT_NE(after_recovery(f, before, after), Seen::mixed) << where;
                    EXPECT_FALSE(marked(f.bytes)) << where;
                }
            }
        }
        EXPECT_GT(marked_states, 0);

        MemFile f(before);
        V3Scenario s(grows);
        ASSERT_EQ(commit(f, s.planned(f)).outcome, Outcome::updated);
        int states = 0;
        marked_states = 0;
        memfile::crash_states(before, f.log, 4096, [&](const Bytes& state) {
            MemFile g(state);
            const std::string where = "power-loss state " + std::to_string(++states);
            marked_states += marked(state);
            expect_record_if_marked(g, where);
            EXPECT_NE(after_recovery(g, before, after), Seen::mixed) << where;
            EXPECT_FALSE(marked(g.bytes)) << where;
        });
        EXPECT_GT(marked_states, 0);
    }
}

// ---- One read of the superblock a commit ----

// How many times `f` reads the whole superblock at `at`, as read_superblock() does, while
// `step` runs.
int superblock_reads(MemFile& f, std::uint64_t at, const std::function<void()>& step)
{
    int n = 0;
    f.on_read = [&](std::uint64_t offset, std::size_t size) { n += offset == at && size == superblock_max_size; };
    step();
    f.on_read = nullptr;
    return n;
}

TEST(Commit, ReadsTheSuperblockOnceFromThePlanToTheLastBarrier)
{
    // The plan reads it to place the changes; the whole superblock the commit marks (rule 10)
    // and the record's binding (rule 11) come from that one read, with and without a lock.
    struct Case {
        const char* what;
        bool v3, grows, locked;
    };
    for (const Case& c : {Case{"version 0", false, true, true}, Case{"version 0, no lock", false, true, false},
                          Case{"version 3, growing", true, true, true}, Case{"version 3, in place", true, false, true},
                          Case{"version 3, no lock", true, true, false}}) {
        SCOPED_TRACE(c.what);
        const Bytes before = c.v3 ? granule_v3() : granule();
        MemFile f(before);
        Scenario s;
        V3Scenario t(c.grows);
        Result r;
        EXPECT_EQ(superblock_reads(f, 0,
                                   [&] {
                                       const Plan p = c.v3 ? t.planned(f) : planned(f, s);
                                       EXPECT_EQ(p.marked, c.v3);
                                       r = commit(f, p, c.locked ? nullptr : &p.update.read_from);
                                   }),
                  1);
        EXPECT_EQ(r.outcome, Outcome::updated);
        EXPECT_EQ(f.bytes, c.v3 ? t.after(before) : s.after(before));
    }
}

// ---- Without a lock ----

TEST(Commit, WithoutALockRefusesWhenWhatTheLibraryReadHasChanged)
{
    const Bytes before = granule();
    for (const char* change_made : {"none", "byte", "size"}) {
        MemFile f(before);
        Scenario s;
        const Plan u = planned(f, s);
        const std::vector<ReadCheck> reads = {{0, 96, crc_of(before.data(), 96)},
                                              {1000, 200, crc_of(before.data() + 1000, 200)}};
        if (std::string(change_made) == "byte") f.bytes[1100] ^= 1;
        if (std::string(change_made) == "size") f.bytes.push_back(0);
        const Bytes now = f.bytes;
        const Result r = commit(f, u, &reads);
        SCOPED_TRACE(change_made);
        if (std::string(change_made) == "none") {
            EXPECT_EQ(r.outcome, Outcome::updated);
        } else {
            EXPECT_EQ(r.outcome, Outcome::as_before);
            EXPECT_NE(problem(r).find("another program changed the granule"), std::string::npos);
            EXPECT_EQ(f.bytes, now);
        }
    }
}

// ---- The words of the causes ----

// Every cause as the tool's lines word it (report.cpp), those no test here brings about as
// well: what failed, the errno value in the words of the library's own drivers, nothing of
// the granule's fate, which its caller tells.
TEST(Cause, IsWordedAsTheToolsLinesSayIt)
{
    using What = Cause::What;
    using Why = Cause::Why;
    const std::string eio = "errno = 5, error message = 'Input/output error'";
    const auto record = [](What what, Why why, std::uint64_t offset = 0) {
        Cause c = Cause::of(what);
        c.why = why;
        c.offset = offset;
        return c;
    };
    const std::string refused = "an interrupted run left its update half written, and the update record does not "
                                "belong to the granule as it is: ";
    const std::string ignored = "ignored an update record that does not belong to the granule as it is: ";
    const struct {
        Cause cause;
        std::string words;
    } rows[] = {
        {Cause(), ""},
        {Cause::of(What::unchecked, EIO), "unable to check the granule for other writers, " + eio},
        {Cause::of(What::changed), "another program changed the granule while it was open"},
        {Cause::of(What::too_large), "the update is too large to record"},
        {Cause::of(What::record_unwritten, ENOSPC),
         "unable to write the update record, errno = 28, error message = 'No space left on device'"},
        {Cause::of(What::update_unwritten, EIO), "unable to write the update, " + eio},
        {Cause::of(What::size_unset, EIO), "unable to set the granule's new size, " + eio},
        {Cause::of(What::granule_unread, EIO),
         "unable to read the granule to look for an update an interrupted run left, " + eio},
        {Cause::of(What::record_unread, EIO), "unable to read the update record an interrupted run left, " + eio},
        {Cause::of(What::record_unapplied, ENOSPC),
         "unable to complete the update an interrupted run left, errno = 28, error message = 'No space left on "
         "device'"},
        {record(What::half_written, Why::no_superblock), refused + "no superblock before or after it"},
        {record(What::half_written, Why::neither_image, 4099),
         refused + "the bytes it replaces at offset 4099 are neither what it replaces nor what it writes"},
        {record(What::half_written, Why::other_granule),
         refused + "it was written for another granule: the bytes it leaves unchanged differ"},
        {record(What::ignored, Why::cuts_off), ignored + "it would cut off part of the updated granule"},
        {record(What::ignored, Why::blocks_over_used), ignored + "it writes new blocks over space the granule uses"},
        {record(What::ignored, Why::neither_image, 40),
         ignored + "the bytes it replaces at offset 40 are neither what it replaces nor what it writes"},
        {record(What::ignored, Why::binds_nothing), ignored + "it leaves none of the granule's old bytes unchanged"},
        {record(What::ignored, Why::earlier_none),
         ignored + "an earlier release wrote it, and nothing of its update is in the granule"},
        {record(What::ignored, Why::earlier_whole),
         ignored + "an earlier release wrote it, and the granule holds its update whole"},
        {Cause::of(What::replaced_unread, EIO), "unable to read the bytes the update replaces, " + eio},
        {Cause::of(What::no_memory_to_look), "not enough memory to check for an interrupted update"},
        {Cause::of(What::library_unfinished), "the library could not finish its changes"},
        {Cause::of(What::no_memory_to_commit), "not enough memory to commit the update"},
        {Cause::of(What::already_closed), "the granule was already closed"},
    };
    for (const auto& row : rows) EXPECT_EQ(calattr::cause_words(row.cause), row.words);
}

// The end of the line about a settled granule: the cause, then what became of it, but for a
// granule settled before, of which nothing is known.
TEST(Cause, ASettledGranulesLineEndsWithItsFate)
{
    using What = Cause::What;
    const Result failed{Outcome::pending, Cause::of(What::update_unwritten, EIO)};
    EXPECT_EQ(calattr::settled_words(failed, false),
              "unable to write the update, errno = 5, error message = 'Input/output error'; the next run completes "
              "the update");
    const Result left{Outcome::as_before, Cause::of(What::record_unwritten, EIO), true};
    EXPECT_EQ(calattr::settled_words(left, true),
              "unable to write the update record, errno = 5, error message = 'Input/output error'; the update an "
              "interrupted run left was completed (after a power loss the next run may complete the update)");
    EXPECT_EQ(calattr::settled_words({Outcome::as_before, Cause::of(What::library_unfinished)}, false),
              "the library could not finish its changes; granule left unchanged");
    EXPECT_EQ(calattr::settled_words({Outcome::as_before, Cause::of(What::already_closed)}, true),
              "the granule was already closed");
    EXPECT_EQ(calattr::settled_words({Outcome::updated, Cause()}, true), "");
}

// ---- The superblock, as the library writes and reads it ----

// A small file the library writes with superblock `version` after a user block of `userblock`
// bytes.
void write_with_library(const std::string& path, unsigned version, hsize_t userblock)
{
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE), fapl = H5Pcreate(H5P_FILE_ACCESS);
    ASSERT_GE(H5Pset_userblock(fcpl, userblock), 0);
    // Version 1 is version 0 with a chunk index K other than the default; 2 is the 1.8 format,
    // 3 the newest.
    if (version == 1) {
        ASSERT_GE(H5Pset_istore_k(fcpl, 64), 0);
    }
    const H5F_libver_t low = version < 2 ? H5F_LIBVER_EARLIEST : version == 2 ? H5F_LIBVER_V18 : H5F_LIBVER_LATEST;
    ASSERT_GE(H5Pset_libver_bounds(fapl, low, H5F_LIBVER_LATEST), 0);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    ASSERT_GE(file, 0);
    const hsize_t n = 100;
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t dset = H5Dcreate2(file, "x", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(dset, 0);
    H5Dclose(dset);
    H5Sclose(space);
    H5Pclose(fcpl);
    H5Pclose(fapl);
    ASSERT_GE(H5Fclose(file), 0);
}

Bytes file_contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(Superblock, ReadsTheEndOfAllocationAsTheLibraryDoesForEveryVersionAndUserBlock)
{
    TempDir temp;
    const std::string path = temp / "f.h5";
    // As written; with bytes past the end of allocation; moved later by a user block put in
    // front of it (so that the signature lies where the library looks for one), so that its
    // base address no longer is where its superblock lies.
    enum Layout { as_written, trailing, moved };
    for (unsigned version : {0u, 1u, 2u, 3u}) {
        for (hsize_t userblock : {0u, 512u, 4096u}) {
            for (Layout layout : {as_written, trailing, moved}) {
                SCOPED_TRACE("version " + std::to_string(version) + ", user block " +
                             std::to_string(userblock) + ", layout " + std::to_string(layout));
                write_with_library(path, version, userblock);
                Bytes b = file_contents(path);
                const std::uint64_t written_size = b.size();
                if (layout == trailing) b.insert(b.end(), 2000, 0x5a);
                const std::uint64_t shift = layout != moved ? 0 : userblock == 0 ? 512 : userblock;
                b.insert(b.begin(), static_cast<std::size_t>(shift), 0);
                put_file(path, b);

                // What the library itself makes of the file.
                const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
                ASSERT_GE(file, 0);
                haddr_t library_eoa = 0;
                H5F_info2_t info;
                EXPECT_GE(H5Fget_eoa(file, &library_eoa), 0);
                EXPECT_GE(H5Fget_info2(file, &info), 0);
                H5Fclose(file);
                EXPECT_EQ(info.super.version, version);
                // The default driver cuts the file to its end of allocation at close.
                EXPECT_EQ(library_eoa, written_size + shift);

                MemFile f(b);
                int err = 0;
                const auto now = read_superblock(f, b.size(), err);
                ASSERT_TRUE(now);
                EXPECT_EQ(now->at, userblock + shift);
                const auto sb = now->parse();
                ASSERT_TRUE(sb);
                EXPECT_EQ(sb->eoa, library_eoa);
            }
        }
    }
}

}  // namespace
