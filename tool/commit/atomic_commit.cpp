// The commit protocol
// ===================
// A granule opened read-write changes only here, all at once, or not at all. The rules, and the
// code of each step beside the rule it keeps:
//
// 1. Nothing below the record's offset changes before the record and its footer are durable
//    (barrier 1, fsync: the file grew). Killed earlier, the granule is as it was, at most with
//    part of a record past its end of allocation, where no reader looks.
// 2. The record lies past the end of allocation of both the old and the new superblock and
//    past every change, so no reader ever looks at it and no change ever overwrites it.
// 3. New blocks and the superblock, marked where rule 10 says, are written and made durable
//    (barrier 2, fdatasync) before any other in-place byte changes. A plain reader then finds,
//    at every instant, a superblock and object headers that reference only durable blocks. New
//    blocks are those past the old end of allocation (the superblock's, user block included),
//    whether past the old end of the file or over bytes the old file held beyond its allocation
//    (padding, an old trailer): no reader looks at either. Those inside the old file keep their
//    before-images, so that an undo leaves the granule byte for byte as it was.
// 4. The other in-place writes come last, then barrier 3 (fdatasync). Only now is the whole
//    update durable.
// 5. The cut to the new size removes the record, with no barrier of its own: until a later
//    barrier makes the cut durable, the record may come back after a power loss, and applying
//    it again writes what is already there (rule 7 accepts after-images). A marked granule is
//    first given the superblock as the library wrote it, made durable (barrier 4, fdatasync)
//    before the cut: a mark that outlived its record would lock every program out for good,
//    this tool too, as the library refuses to open a marked granule even for writing.
// 6. An undo runs only while the durable record still covers it (a failure in steps 3 to 5):
//    restore the before-images of rule 4's writes, barrier, those of rule 3's, barrier, cut
//    to the old size, barrier. A second failure or a crash in the undo leaves the record,
//    whose in-place ranges then hold before- or after-images, and the next run completes the
//    update. After the cut there is nothing to undo and no barrier left to fail.
// 7. Recovery writes only after checking the record against the granule: it lies past the
//    end of allocation of both the old and the new superblock, the new end of file keeps all
//    of the new allocation, new blocks past the old end lie past the old allocation, and every
//    byte of each in-place range holds its before- or its after-image, or, in the superblock of
//    a marked granule, the marked image (a torn write leaves a mix), and, last, its binding
//    matches the granule (rule 11). A record inside the space
//    the granule uses is data, not a record, and is left alone in silence. One that fails
//    another check is stale or foreign: never applied. What then becomes of the granule goes
//    by how far the record's update reached it, from the bytes its changes replace (those
//    whose images differ) and the mark: a change some byte of which holds neither image
//    describes another granule and is left out of the count. None of them new and no mark,
//    or all of them new and no mark: the granule is whole without the record, which is
//    ignored and reported; it goes only as the library's own truncation to the end of
//    allocation takes it, as it would with the default driver. Some old and some new, or the
//    superblock marked: the granule is half written, and whole only with a record it does
//    not have; it is refused whole (half_written): nothing is read by the library or
//    written, the record stays, and only a copy of the granule restores it. Undoing with
//    the record's before-images is not offered: a record that is not the granule's says
//    nothing true of what the granule held.
//    Recovery applies the record in the order of rules 3 to 5, with the same barriers and the
//    same mark.
//    By rule 2 a record ends a granule that ends past the end of allocation of its superblock,
//    whichever of the two superblocks it holds: the end of a granule that ends within it is
//    not even read.
// 8. Without a lock on the granule, the commit first checks that every byte the library read
//    is unchanged and that the file has its old size; otherwise it writes nothing.
// 9. Memory is bounded: a record longer than max_record_size is neither written nor read, and
//    recovery holds one copy of it; checks read the granule in pieces.
// 10. A granule with a version 3 superblock is marked as open for writing (commit/
//    superblock_mark): the marked superblock goes with rule 3's writes, and the unmarked one
//    is durable before the cut (rule 5); an undo restores the superblock as it was. While the
//    mark is on the disk, another HDF5 program, whatever its locking setting, refuses to open
//    the granule, for reading too, instead of cutting the record off when it closes the file
//    and leaving half-written object headers for good. The record then holds the whole
//    superblock as one change, so that recovery knows both images from the record alone.
//    Versions 0 to 2 carry no mark the library honours: those granules are not marked, and
//    a pending update of theirs goes with any other program's read-write open.
// 11. A record is bound to what its update was computed from. The driver notes every range
//    the library read from the granule while it had it open, of the granule's own bytes
//    (before the held writes are laid over them), merging a range with the one it continues
//    and leaving out one that a range already noted holds; plan_update() puts them in the
//    update, and the record (version 3) carries each range's offset, length and CRC-32. The
//    commit reads nothing more for them. Rule 7 checks them last, before writing anything: it
//    reads each range (through the marked superblock as its after-image, rule 10), lays every
//    change's before-image over the bytes a change covers, and compares the CRC-32. That is
//    exactly the bytes the library read if and only if the granule agrees with what the
//    update was computed from: every byte a change covers holds its before- or after-image
//    (checked first), and either way its before-image is what the library read, under the
//    lock; every other byte is left alone by the update, its barriers, undo and recovery, and
//    no cut removes it while the record is there, so the check holds in every state a crash
//    leaves. What the library did not read, raw data above all (the tool reads no dataset's
//    data), is not covered: two granules that differ only there get the same update, and
//    applying the one to the other is right. A granule whose coefficients, headers, heaps or
//    superblock differ in any byte the library read is never given another's update, wherever
//    those bytes lie. A record whose ranges hold no byte outside its changes binds to nothing
//    and is foreign. What the binding cannot tell apart: granules that agree in every byte the
//    library read (a byte-identical copy is the same granule to it), and a record made for
//    this very granule on purpose, binding included. It costs a CRC-32 of each read's bytes
//    at its read, a few ranges in the record, and at recovery one read of each range, bytes
//    the library reads right after anyway.
//    Records of earlier releases are read too, and applied only to a granule that needs them:
//    one whose update they left half written (rule 7's count: some old, some new, or marked),
//    when rule 7's other checks pass, a version 2 record's binding included. Version 1 has no
//    binding; version 2's is a CRC-32 over fixed windows of the old granule (16 KiB from the
//    superblock, the last 4 KiB and four 4 KiB blocks between), which misses coefficients
//    kept elsewhere and takes raw data in. Where their update reached none of the granule, or
//    all of it, they are ignored and reported: the granule is whole without them, and a run
//    then works the update out afresh from the granule as it is. So a stale or foreign one
//    is never applied to a whole granule; a version 1 record of another granule of the same
//    layout, written over a half-written granule's own, is applied (nothing tells them
//    apart), and a version 2 one is refused where its windows differ.

#include "commit/atomic_commit.hpp"

#include "commit/superblock.hpp"
#include "commit/superblock_mark.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace calattr::commit {

namespace {

constexpr std::size_t piece_size = 64 * 1024;

bool written_early(const Change& c) { return c.kind != ChangeKind::in_place; }

// Rule 10: the whole superblock as the library wrote it, and marked as open for writing.
struct Mark {
    std::uint64_t at = 0;
    const unsigned char* unmarked = nullptr;
    const unsigned char* before = nullptr;  // the superblock as it was
    Bytes marked;
};

// The mark of an update whose superblock change holds a whole version 3 superblock. Of the
// changes written with the new blocks, the superblock's comes first in the file: every new
// block lies past the end of allocation, which lies past the superblock.
std::optional<Mark> mark_of(const Update& update)
{
    const Change* first = nullptr;
    for (const Change& c : update.changes)
        if (c.kind == ChangeKind::with_new_blocks && (first == nullptr || c.offset < first->offset)) first = &c;
    if (first == nullptr) return std::nullopt;
    Bytes marked = marked_superblock(first->after, first->length);
    if (marked.empty()) return std::nullopt;
    return Mark{first->offset, first->after, first->before, std::move(marked)};
}

// Writes the changes of rules 3 and 4 in their order, each group followed by its barrier;
// with a mark, the marked superblock instead of the superblock change, and after both groups
// the unmarked one with barrier 4 (rules 5 and 10).
int write_update(FileIo& io, const Update& update, const Mark* mark)
{
    for (bool early : {true, false}) {
        bool any = false;
        for (const Change& c : update.changes) {
            if (written_early(c) != early || (mark != nullptr && c.after == mark->unmarked)) continue;
            if (const int err = io.write(c.offset, c.after, c.length)) return err;
            any = true;
        }
        if (early && mark != nullptr) {
            if (const int err = io.write(mark->at, mark->marked.data(), mark->marked.size())) return err;
            any = true;
        }
        if (any)
            if (const int err = io.sync(false)) return err;
    }
    if (mark == nullptr) return 0;
    if (const int err = io.write(mark->at, mark->unmarked, mark->marked.size())) return err;
    return io.sync(false);
}

// Rule 10: gives the update its superblock bytes as one change of the whole superblock, when
// the granule's superblock `sb`, whose bytes it holds now are `now`, carries a mark the
// library honours. The change's images go to `images`, 2 * sb.size bytes of the update's own
// storage: the superblock as it is, then as the update leaves it. False, with the update left
// as it was, otherwise.
bool whole_superblock(const SuperblockBytes& now, const Superblock& sb, Update& update, unsigned char* images)
{
    const std::uint64_t at = now.at, end = at + sb.size;
    std::memcpy(images, now.bytes, sb.size);
    std::memcpy(images + sb.size, now.bytes, sb.size);
    unsigned char* after = images + sb.size;
    for (const Change& c : update.changes) {
        const std::uint64_t from = std::max(c.offset, at);
        const std::uint64_t to = std::min<std::uint64_t>(c.offset + c.length, end);
        if (from >= to) continue;
        // Superblock bytes the plan did not put with the superblock: leave the update alone.
        if (c.kind != ChangeKind::with_new_blocks) return false;
        std::memcpy(after + (from - at), c.after + (from - c.offset), to - from);
    }
    if (marked_superblock(after, sb.size).empty()) return false;
    Change whole;
    whole.offset = at;
    whole.length = sb.size;
    whole.kind = ChangeKind::with_new_blocks;
    whole.before = images;
    whole.after = after;
    std::vector<Change> changes;
    changes.reserve(update.changes.size() + 1);
    for (const Change& c : update.changes)
        if (c.kind == ChangeKind::past_old_end) changes.push_back(c);
    changes.push_back(whole);
    // New blocks over bytes the old file held past its end of allocation.
    for (const Change& c : update.changes)
        if (c.kind == ChangeKind::with_new_blocks && (c.offset + c.length <= at || c.offset >= end))
            changes.push_back(c);
    for (const Change& c : update.changes)
        if (c.kind == ChangeKind::in_place) changes.push_back(c);
    update.changes = std::move(changes);
    return true;
}

// Rule 7's third image: the granule read as if its superblock held the unmarked bytes
// wherever it holds the marked ones, so that a marked superblock checks as an after-image.
class UnmarkedView final : public FileIo {
public:
    UnmarkedView(FileIo& io, const Mark& mark) : io_(io), mark_(mark) {}
    int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) override
    {
        if (const int err = io_.read(offset, buf, size, got)) return err;
        auto* out = static_cast<unsigned char*>(buf);
        const std::uint64_t from = std::max(offset, mark_.at);
        const std::uint64_t to = std::min<std::uint64_t>(offset + got, mark_.at + mark_.marked.size());
        for (std::uint64_t i = from; i < to; ++i) {
            const std::size_t k = static_cast<std::size_t>(i - mark_.at);
            unsigned char& b = out[i - offset];
            if (b == mark_.marked[k]) b = mark_.unmarked[k];
        }
        return 0;
    }
    int write(std::uint64_t offset, const void* buf, std::size_t size) override
    {
        return io_.write(offset, buf, size);
    }
    int sync(bool size_changed) override { return io_.sync(size_changed); }
    int truncate(std::uint64_t size) override { return io_.truncate(size); }
    int size(std::uint64_t& out) override { return io_.size(out); }

private:
    FileIo& io_;
    const Mark& mark_;
};

// Rule 6. `cut` says whether the record is gone from the file (though maybe not yet durably).
int undo(FileIo& io, const Update& update, bool& cut)
{
    cut = false;
    for (bool early : {false, true}) {
        bool any = false;
        for (auto c = update.changes.rbegin(); c != update.changes.rend(); ++c) {
            if (c->before == nullptr || written_early(*c) != early) continue;
            if (const int err = io.write(c->offset, c->before, c->length)) return err;
            any = true;
        }
        if (any)
            if (const int err = io.sync(false)) return err;
    }
    if (const int err = io.truncate(update.old_size)) return err;
    cut = true;
    return io.sync(true);
}

// Rule 8: sets `same` to whether [offset, offset + size) still holds what the library read
// there.
// 0 or an errno value.
int still_as_read(FileIo& io, const ReadCheck& r, bool& same)
{
    Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(r.size, piece_size)));
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < r.size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.size - done, piece.size()));
        std::size_t got = 0;
        if (const int err = io.read(r.offset + done, piece.data(), n, got)) return err;
        if (got != n) {
            same = false;
            return 0;
        }
        crc = crc_of(piece.data(), n, crc);
        done += n;
    }
    same = crc == r.crc;
    return 0;
}

// The before-images of an update's changes, in the order of their offsets: what the old
// granule held where the update writes.
struct Before {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    const unsigned char* bytes = nullptr;
};

std::vector<Before> befores_of(const Update& u)
{
    std::vector<Before> b;
    for (const Change& c : u.changes)
        if (c.before != nullptr) b.push_back({c.offset, c.length, c.before});
    std::sort(b.begin(), b.end(), [](const Before& x, const Before& y) { return x.offset < y.offset; });
    return b;
}

// Lays the before-images over the `n` bytes `buf` of the granule at `at`; returns how many of
// them no change covers. The changes of a commit never overlap; those of a record that says
// otherwise are laid in the order of their offsets, and such a record matches nothing.
std::uint64_t lay_befores(const std::vector<Before>& befores, std::uint64_t at, unsigned char* buf, std::size_t n)
{
    const std::uint64_t end = at + n;
    auto c = std::partition_point(befores.begin(), befores.end(),
                                  [&](const Before& b) { return b.offset + b.length <= at; });
    std::uint64_t reached = at, covered = 0;
    for (; c != befores.end() && c->offset < end; ++c) {
        const std::uint64_t from = std::max(c->offset, at);
        const std::uint64_t to = std::min<std::uint64_t>(c->offset + c->length, end);
        if (from >= to) continue;
        std::memcpy(buf + (from - at), c->bytes + (from - c->offset), static_cast<std::size_t>(to - from));
        if (to > reached) {
            covered += to - std::max(from, reached);
            reached = to;
        }
    }
    return n - covered;
}

// Rule 11, version 3: sets `same` to whether the granule, with every change's before-image laid
// over it, holds in each of the update's ranges what the library read there, and `covered` to
// how many bytes of the ranges no change covers. Ranges that lie close together, as the
// library's reads of one granule's metadata do, are read together. 0 or an errno value.
int read_as_before(FileIo& io, const Update& u, bool& same, std::uint64_t& covered)
{
    constexpr std::uint64_t gap = 4096;  // read across at most this much that no range needs
    const std::vector<Before> befores = befores_of(u);
    std::vector<const ReadCheck*> order;
    order.reserve(u.read_from.size());
    for (const ReadCheck& r : u.read_from) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const ReadCheck* a, const ReadCheck* b) { return a->offset < b->offset; });
    same = true;
    covered = 0;
    Bytes piece;
    for (std::size_t i = 0; i < order.size();) {
        const ReadCheck& first = *order[i];
        if (first.size > piece_size) {
            // A long range on its own, in pieces.
            piece.resize(piece_size);
            std::uint32_t crc = 0;
            for (std::uint64_t done = 0; done < first.size;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(first.size - done, piece_size));
                if (const int err = read_exactly(io, first.offset + done, piece.data(), n)) return err;
                covered += lay_befores(befores, first.offset + done, piece.data(), n);
                crc = crc_of(piece.data(), n, crc);
                done += n;
            }
            same &= crc == first.crc;
            ++i;
            continue;
        }
        // The ranges that follow closely, up to a piece's length in all, in one read.
        std::uint64_t end = first.offset + first.size;
        std::size_t k = i + 1;
        for (; k < order.size() && order[k]->size <= piece_size && order[k]->offset <= end + gap &&
               std::max(end, order[k]->offset + order[k]->size) - first.offset <= piece_size;
             ++k)
            end = std::max(end, order[k]->offset + order[k]->size);
        piece.resize(static_cast<std::size_t>(end - first.offset));
        if (const int err = read_exactly(io, first.offset, piece.data(), piece.size())) return err;
        for (; i < k; ++i) {
            const ReadCheck& r = *order[i];
            unsigned char* bytes = piece.data() + (r.offset - first.offset);
            const std::size_t n = static_cast<std::size_t>(r.size);
            covered += lay_befores(befores, r.offset, bytes, n);
            same &= crc_of(bytes, n) == r.crc;
        }
    }
    return 0;
}

// Rule 7: how far the update of a record reached the granule, going by the bytes its changes
// replace (those whose before- and after-images differ) and by the mark (rule 10). A change
// some byte of which holds neither image (nor the mark) does not describe the granule, and
// says nothing of how far an update reached it: it is left out. The granule's own record
// leaves none such (a torn write leaves each sector old or new); another granule's, of the
// same layout, leaves them where the two granules' updates differ (coefficients kept in
// changed blocks), and there its bytes may hold the other's old ones by chance.
enum class Progress {
    none,     // no such byte holds its new value, and the superblock is not marked
    whole,    // every such byte holds its new value, and no mark
    partial,  // some hold their old value and some their new one, or the superblock is marked:
              // the update is half written
};

// Reads the granule itself, not through UnmarkedView. 0 or an errno value.
int progress_of(FileIo& io, const Update& u, const Mark* mark, Progress& progress)
{
    std::uint64_t old_bytes = 0, new_bytes = 0;
    bool marked = false;
    Bytes piece;
    for (const Change& c : u.changes) {
        if (c.before == nullptr) continue;
        const bool superblock = mark != nullptr && c.after == mark->unmarked;
        std::uint64_t old_here = 0, new_here = 0;
        bool describes = true, marked_here = false;
        piece.resize(std::min(c.length, piece_size));
        for (std::size_t done = 0; done < c.length && describes;) {
            const std::size_t n = std::min(c.length - done, piece.size());
            if (const int err = read_exactly(io, c.offset + done, piece.data(), n)) return err;
            for (std::size_t i = 0; i < n && describes; ++i) {
                const unsigned char now = piece[i], before = c.before[done + i], after = c.after[done + i];
                if (superblock && now == mark->marked[done + i] && now != after && now != before)
                    marked_here = true;
                else if (now != before && now != after)
                    describes = false;
                else if (before != after)
                    (now == before ? old_here : new_here) += 1;
            }
            done += n;
        }
        if (!describes) continue;
        old_bytes += old_here;
        new_bytes += new_here;
        marked |= marked_here;
    }
    progress = marked || (old_bytes > 0 && new_bytes > 0) ? Progress::partial
               : new_bytes > 0                            ? Progress::whole
                                                          : Progress::none;
    return 0;
}

// Rule 7: what a record found at the end of the granule is to the granule as it is now.
struct Verdict {
    enum class Kind {
        belongs,  // every check passed: it may be applied
        data,     // it lies inside the space the granule uses: the granule's own bytes,
                  // whatever they look like, left alone in silence
        foreign,  // stale or another file's: ignored, and `why` is reported
    } kind = Kind::belongs;
    Cause::Why why = Cause::Why::none;
    std::uint64_t offset = 0;  // neither_image: the byte
};

Verdict foreign(Cause::Why why, std::uint64_t offset = 0) { return {Verdict::Kind::foreign, why, offset}; }

// Rule 7's checks. Meaningless when `err` is set: the granule could not be read.
Verdict judge_record(FileIo& io, const FoundRecord& found, std::uint64_t size, int& err)
{
    const Update& u = found.update;
    const std::optional<Allocation> a = allocation_around(io, u, size, err);
    if (err != 0) return Verdict();
    if (!a) return foreign(Cause::Why::no_superblock);
    if (found.offset < std::max(a->old_eoa, a->new_eoa)) return {Verdict::Kind::data};
    if (u.new_eof < a->new_eoa) return foreign(Cause::Why::cuts_off);
    Bytes piece;
    for (const Change& c : u.changes) {
        if (c.before == nullptr) {
            if (c.offset < a->old_eoa) return foreign(Cause::Why::blocks_over_used);
            continue;
        }
        piece.resize(std::min(c.length, piece_size));
        for (std::size_t done = 0; done < c.length;) {
            const std::size_t n = std::min(c.length - done, piece.size());
            if ((err = read_exactly(io, c.offset + done, piece.data(), n)) != 0) return Verdict();
            for (std::size_t i = 0; i < n; ++i)
                if (piece[i] != c.before[done + i] && piece[i] != c.after[done + i])
                    return foreign(Cause::Why::neither_image, c.offset + done + i);
            done += n;
        }
    }
    // Rule 11, last: its reads are the longest.
    bool same = true;
    std::uint64_t covered = 0;
    if (u.version == record_version) {
        if ((err = read_as_before(io, u, same, covered)) != 0) return Verdict();
    } else if (u.binding) {
        std::uint32_t crc = 0;
        if ((err = version2_binding(io, u, *a, crc, covered)) != 0) return Verdict();
        same = crc == *u.binding;
    } else {
        return Verdict();  // version 1: no binding
    }
    // An update is computed from some of the old granule's bytes it leaves alone: a record
    // that says otherwise binds to nothing, whatever granule it lies in.
    if (covered == 0) return foreign(Cause::Why::binds_nothing);
    if (!same) return foreign(Cause::Why::other_granule);
    return Verdict();
}

// Splits each in-place run at the superblock's bounds so that its bytes go with rule 3.
void split_at_superblock(std::vector<Change>& in_place, const std::optional<Superblock>& sb,
                         std::vector<Change>& out_early, std::vector<Change>& out_late)
{
    for (Change c : in_place) {
        if (!sb) {
            out_late.push_back(c);
            continue;
        }
        const std::uint64_t cuts[2] = {sb->at, sb->at + sb->size};
        for (std::uint64_t cut : cuts) {
            if (cut <= c.offset || cut >= c.offset + c.length) continue;
            Change head = c;
            head.length = static_cast<std::size_t>(cut - c.offset);
            (head.offset >= sb->at && head.offset < sb->at + sb->size ? out_early : out_late).push_back(head);
            const std::size_t k = head.length;
            c.offset += k;
            c.length -= k;
            c.after += k;
            c.before += k;
        }
        (c.offset >= sb->at && c.offset < sb->at + sb->size ? out_early : out_late).push_back(c);
    }
    for (Change& c : out_early) c.kind = ChangeKind::with_new_blocks;
}

// Rule 7: true when the granule ends within the end of allocation of the superblock it holds
// now, so that no record can end it. False when that cannot be told (`err` says whether it
// could not be read); the record's own checks then decide.
bool ends_within_allocation(FileIo& io, std::uint64_t size, int& err)
{
    const std::optional<SuperblockBytes> now = read_superblock(io, size, err);
    const std::optional<Superblock> sb = now ? now->parse() : std::nullopt;
    return sb && size <= sb->eoa;
}

}  // namespace

void note_read(std::vector<ReadCheck>& reads, std::uint64_t offset, const unsigned char* bytes, std::size_t size)
{
    if (size == 0) return;
    // Read again (the library's cache let it go, or it looks twice): the same bytes, under
    // the lock; without one, rule 8 holds the granule to what was read first.
    for (auto r = reads.rbegin(); r != reads.rend(); ++r)
        if (offset >= r->offset && offset - r->offset <= r->size && size <= r->size - (offset - r->offset)) return;
    const std::uint32_t crc = crc_of(bytes, size);
    // The signature, then the superblock it begins: the longer read holds the shorter.
    if (!reads.empty() && reads.back().offset == offset && reads.back().size < size) {
        reads.back() = {offset, size, crc};
        return;
    }
    // The library reads an object header's chunks, a heap's blocks, one after the other.
    if (!reads.empty() && reads.back().offset + reads.back().size == offset) {
        ReadCheck& last = reads.back();
        last.crc = crc_combined(last.crc, crc, size);
        last.size += size;
        return;
    }
    reads.push_back({offset, size, crc});
}

int plan_update(FileIo& io, Overlay& held, std::uint64_t old_size, std::uint64_t new_eof,
                std::uint64_t readable_end, const std::vector<ReadCheck>& reads, Plan& plan)
{
    plan = Plan();
    Update& update = plan.update;
    update.old_size = old_size;
    update.new_eof = new_eof;
    // Rule 11: what the library read is what the update was computed from.
    update.read_from = reads;
    const std::uint64_t kept = std::min(old_size, new_eof);
    if (readable_end < kept) {
        for (const auto& gap : held.gaps(readable_end, kept)) {
            const Bytes zeros(static_cast<std::size_t>(gap.second - gap.first));
            held.hold(gap.first, zeros.data(), zeros.size());
        }
    }
    // Rule 3 goes by where the old granule's allocation ends, not by where its file ends:
    // whatever lies between the two (padding, an old trailer) is not read by anyone, and a
    // new block written over it is as new as one past the end of the file.
    int err = 0;
    const std::optional<SuperblockBytes> now = read_superblock(io, old_size, err);
    if (err != 0) return err;
    const std::optional<Superblock> sb = now ? now->parse() : std::nullopt;
    const std::uint64_t old_eoa = sb ? std::min(sb->eoa, old_size) : old_size;

    std::size_t before_bytes = 0;
    for (const auto& [start, bytes] : held.runs())
        if (start < old_size)
            before_bytes += static_cast<std::size_t>(std::min<std::uint64_t>(start + bytes.size(), old_size) - start);
    // Room for rule 10's images of the whole superblock after the before-images, in the one
    // block of storage whose bytes the changes point into.
    const std::size_t superblock_images = sb ? 2 * sb->size : 0;
    update.storage.resize(before_bytes + superblock_images);

    std::vector<Change> past_end, past_allocation, in_place;
    std::size_t used = 0;
    // The part [from, to) of a run that begins at `start`, with the bytes it replaces.
    auto replacing = [&](std::uint64_t start, const Bytes& bytes, std::uint64_t from, std::uint64_t to,
                         ChangeKind kind, std::vector<Change>& out) {
        Change c;
        c.offset = from;
        c.length = static_cast<std::size_t>(to - from);
        c.kind = kind;
        c.after = bytes.data() + (from - start);
        unsigned char* before = update.storage.data() + used;
        if (const int e = read_exactly(io, from, before, c.length)) return e;
        used += c.length;
        c.before = before;
        // A rewrite of the same bytes changes nothing and needs no record.
        if (std::memcmp(c.before, c.after, c.length) != 0) out.push_back(c);
        return 0;
    };
    for (const auto& [start, bytes] : held.runs()) {
        const std::uint64_t stop = start + bytes.size();
        if (start < old_eoa)
            if ((err = replacing(start, bytes, start, std::min(stop, old_eoa), ChangeKind::in_place, in_place)))
                return err;
        if (start < old_size && stop > old_eoa)
            if ((err = replacing(start, bytes, std::max(start, old_eoa), std::min(stop, old_size),
                                 ChangeKind::with_new_blocks, past_allocation)))
                return err;
        if (stop > old_size) {
            Change c;
            c.offset = std::max(start, old_size);
            c.length = static_cast<std::size_t>(stop - c.offset);
            c.after = bytes.data() + (c.offset - start);
            past_end.push_back(c);
        }
    }
    std::vector<Change> early, late;
    split_at_superblock(in_place, sb, early, late);
    update.changes = std::move(past_end);
    update.changes.insert(update.changes.end(), past_allocation.begin(), past_allocation.end());
    update.changes.insert(update.changes.end(), early.begin(), early.end());
    update.changes.insert(update.changes.end(), late.begin(), late.end());
    // Rule 10, from the superblock read above: the commit reads it no more. An update that
    // changes nothing is not committed, and so not marked either.
    if (sb && !(update.changes.empty() && new_eof == old_size))
        plan.marked = whole_superblock(*now, *sb, update, update.storage.data() + before_bytes);
    return 0;
}

Result commit(FileIo& io, const Plan& plan, const std::vector<ReadCheck>* reads)
{
    const Update& update = plan.update;
    if (update.changes.empty() && update.new_eof == update.old_size) return Result();
    // Every failure that leaves the granule as it was says only what failed (the granule's
    // fate is the caller's to tell, who knows what its open did before).

    // Rule 8.
    if (reads != nullptr) {
        std::uint64_t size = 0;
        int err = io.size(size);
        bool same = err == 0 && size == update.old_size;
        for (auto r = reads->begin(); err == 0 && same && r != reads->end(); ++r)
            err = still_as_read(io, *r, same);
        if (err != 0) return {Outcome::as_before, Cause::of(Cause::What::unchecked, err)};
        if (!same) return {Outcome::as_before, Cause::of(Cause::What::changed)};
    }

    // Rule 10, as the plan found the superblock. The record carries the binding (rule 11)
    // that the plan put in the update.
    const std::optional<Mark> mark = plan.marked ? mark_of(update) : std::nullopt;

    // Rules 1, 2 and 9: past everything the granule holds or will hold.
    const std::uint64_t record_offset = std::max(update.old_size, update.new_eof);
    const Bytes record = encode_record(update, record_offset);
    if (record.empty()) return {Outcome::as_before, Cause::of(Cause::What::too_large)};
    if (const int err = io.write(record_offset, record.data(), record.size())) {
        // The footer goes last, so no complete record exists; the rest lies past the end of
        // allocation. Cutting it off is tidiness, not safety.
        io.truncate(update.old_size);
        return {Outcome::as_before, Cause::of(Cause::What::record_unwritten, err)};
    }
    if (const int err = io.sync(true)) {
        // The record may be on the disk or not; it must not outlive this failure.
        const Cause why = Cause::of(Cause::What::record_unwritten, err);
        if (io.truncate(update.old_size) != 0)
            return {Outcome::pending, why, true};
        if (io.sync(true) != 0) return {Outcome::as_before, why, true};
        return {Outcome::as_before, why};
    }

    // Rules 3 and 4.
    Cause failure;
    if (const int err = write_update(io, update, mark ? &*mark : nullptr))
        failure = Cause::of(Cause::What::update_unwritten, err);
    // Rule 5.
    else if (const int err = io.truncate(update.new_eof))
        failure = Cause::of(Cause::What::size_unset, err);
    if (!failure) return {Outcome::updated, Cause()};

    // Rule 6.
    bool cut = false;
    if (undo(io, update, cut) == 0) return {Outcome::as_before, failure};
    if (cut) return {Outcome::as_before, failure, true};
    return {Outcome::pending, failure};
}

namespace {

// Rule 7: looks for a record an interrupted run left and checks it against the granule as it
// is now, reading only. With `complete`, applies a record that belongs to the granule.
Result look_for_record(FileIo& io, bool complete)
{
    // A granule that could not be read, or a record that could not, may hold an update: a
    // writer must not go on without it, nor a reader take the granule as complete.
    Result r;
    std::uint64_t size = 0;
    int err = io.size(size);
    if (err == 0 && ends_within_allocation(io, size, err)) return r;
    if (err != 0) {
        r.outcome = Outcome::pending;
        r.cause = Cause::of(Cause::What::granule_unread, err);
        return r;
    }
    std::optional<FoundRecord> found;
    try {
        found = find_record(io, size, err);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    if (err == 0 && !found) return r;
    std::optional<Mark> mark;
    Verdict verdict;
    if (err == 0) {
        // A marked superblock checks as its after-image (rule 10).
        mark = mark_of(found->update);
        if (mark) {
            UnmarkedView unmarked(io, *mark);
            verdict = judge_record(unmarked, *found, size, err);
        } else {
            verdict = judge_record(io, *found, size, err);
        }
    }
    if (err != 0) {
        r.outcome = Outcome::pending;
        r.cause = Cause::of(Cause::What::record_unread, err);
        return r;
    }
    if (verdict.kind == Verdict::Kind::data) return r;
    // Rule 7, last: a record that is not applied on the strength of its binding alone, and
    // whether the granule needs it all the same.
    if (verdict.kind == Verdict::Kind::foreign || found->update.version != record_version) {
        Progress progress = Progress::none;
        if ((err = progress_of(io, found->update, mark ? &*mark : nullptr, progress)) != 0) {
            r.outcome = Outcome::pending;
            r.cause = Cause::of(Cause::What::record_unread, err);
            return r;
        }
        if (progress == Progress::partial && verdict.kind == Verdict::Kind::foreign) {
            r.outcome = Outcome::half_written;
            r.cause = Cause::of(Cause::What::half_written);
            r.cause.why = verdict.why;
            r.cause.offset = verdict.offset;
            return r;
        }
        if (progress != Progress::partial) {
            r.cause = Cause::of(Cause::What::ignored);
            r.cause.why = verdict.kind == Verdict::Kind::foreign ? verdict.why
                          : progress == Progress::none             ? Cause::Why::earlier_none
                                                                   : Cause::Why::earlier_whole;
            r.cause.offset = verdict.offset;
            return r;
        }
        // An earlier release's record that passes its checks, and the granule whole only with it.
    }
    if (!complete) {
        r.outcome = Outcome::pending;
        return r;
    }
    // Rule 7: in the order and with the barriers of rules 3 to 5, and the mark of rule 10.
    err = write_update(io, found->update, mark ? &*mark : nullptr);
    if (err == 0) err = io.truncate(found->update.new_eof);
    if (err != 0) {
        r.outcome = Outcome::pending;
        r.cause = Cause::of(Cause::What::record_unapplied, err);
        return r;
    }
    r.outcome = Outcome::updated;
    return r;
}

}  // namespace

Result recover(FileIo& io) { return look_for_record(io, true); }

Result probe_record(FileIo& io) { return look_for_record(io, false); }

}  // namespace calattr::commit
