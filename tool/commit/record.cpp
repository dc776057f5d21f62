/*
 * Turns an update into the record that ends a granule, finds and decodes such a record, and
 * computes what ties one to its granule. encode_record() lays out header, changes, ranges and
 * footer; find_record() goes the other way, from the footer at the end of the file to the body,
 * which decode_record() takes apart with its bounds checked. allocation_around() rebuilds the
 * superblock as it is before and after the update, and version2_binding() uses that allocation to
 * sum old bytes the update leaves alone. The layout is shared by writer and reader, so a change to
 * one needs the same change in the other.
 */
#include "commit/record.hpp"

#include "commit/superblock.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace calattr::commit {

namespace {

constexpr unsigned char record_magic[8] = {'F', 'Y', 'C', 'A', 'L', 'R', 'E', 'C'};
constexpr unsigned char footer_magic[8] = {'F', 'Y', 'C', 'A', 'L', 'E', 'N', 'D'};
// Kind 2 (with the new blocks) shares version 1 with the others: a version 1 record without
// it, its superblock bytes among the in-place ones, is still complete and still completed.
// Version 2 adds the windows' binding to the header; version 3 puts the range count there
// instead, and the ranges after the changes. Versions 1 and 2 are still read (rule 11).
constexpr std::uint32_t unbound_version = 1;
constexpr std::uint32_t windows_version = 2;
constexpr std::size_t unbound_header_size = 32;
constexpr std::size_t header_size = 40;
constexpr std::size_t change_header_size = 24;
constexpr std::size_t range_size = 24;

// Least significant byte first whatever the host's order, so the record reads the same on any
// machine: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

std::uint64_t get64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// An in-place change replaces old bytes, so the record stores two images of it, `after` and then
// `before`. One past the old end replaces nothing and stores `after` alone.
bool in_place(ChangeKind kind) { return kind != ChangeKind::past_old_end; }

}  // namespace

// Passing the sum of the preceding bytes as `crc` continues it: summing two pieces in turn gives
// the same value as summing them joined. A new sum starts from 0.
std::uint32_t crc_of(const unsigned char* p, std::size_t n, std::uint32_t crc)
{
    return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

// Gives the sum of two adjoining pieces from their separate sums, without reading the bytes again.
// The order matters, and `second_size` is the length of the later piece.
std::uint32_t crc_combined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size)
{
    return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

// Returns the record and its footer in one buffer, or an empty one when the version is unknown or
// the record would exceed max_record_size. For example, one in-place change of 8 bytes and one
// range take 40 + 24 + 2 * 8 + 24 = 104 bytes before the footer. `record_offset` is where the
// caller will write the buffer; the footer stores it, so the record is found at that place only.
Bytes encode_record(const Update& update, std::uint64_t record_offset)
{
    const std::uint32_t version = update.version;
    if (version != unbound_version && version != windows_version && version != record_version) return Bytes();
    const std::size_t header = version == unbound_version ? unbound_header_size : header_size;
    const std::size_t ranges = version == record_version ? update.read_from.size() : 0;
    std::uint64_t size = header + std::uint64_t(ranges) * range_size;
    for (const Change& c : update.changes)
        size += change_header_size + (in_place(c.kind) ? 2 * std::uint64_t(c.length) : c.length);
    // The limit leaves the footer out, as the same check in find_record() does, and comes before
    // the buffer is allocated.
    if (size > max_record_size) return Bytes();
    Bytes out(static_cast<std::size_t>(size) + footer_size);
    unsigned char* p = out.data();
    std::memcpy(p, record_magic, 8);
    put32(p + 8, version);
    put32(p + 12, static_cast<std::uint32_t>(update.changes.size()));
    put64(p + 16, update.old_size);
    put64(p + 24, update.new_eof);
    if (version != unbound_version) {
        // One field with two meanings: the number of ranges in the current version, the windows'
        // sum in version 2. decode_record() picks by version too.
        put32(p + 32, version == record_version ? static_cast<std::uint32_t>(ranges) : update.binding.value_or(0));
        put32(p + 36, 0);
    }
    p += header;
    for (const Change& c : update.changes) {
        put64(p, c.offset);
        put64(p + 8, c.length);
        put32(p + 16, static_cast<std::uint32_t>(c.kind));
        put32(p + 20, 0);
        p += change_header_size;
        std::memcpy(p, c.after, c.length);
        p += c.length;
        if (in_place(c.kind)) {
            std::memcpy(p, c.before, c.length);
            p += c.length;
        }
    }
    for (std::size_t i = 0; i < ranges; ++i) {
        const ReadCheck& r = update.read_from[i];
        put64(p, r.offset);
        put64(p + 8, r.size);
        put32(p + 16, r.crc);
        put32(p + 20, 0);
        p += range_size;
    }
    // `p` now stands `size` bytes into the buffer. The footer sums the record and then its own
    // first 28 bytes, so find_record() can reject a damaged footer before using the offset and
    // size in it.
    std::memcpy(p, footer_magic, 8);
    put64(p + 8, record_offset);
    put64(p + 16, size);
    put32(p + 24, crc_of(out.data(), static_cast<std::size_t>(size)));
    put32(p + 28, crc_of(p, 28));
    return out;
}

// Takes the buffer over as the update's storage; the changes point into it rather than copy, so
// they are valid only while that storage lives. Any field out of bounds refuses the whole record.
std::optional<Update> decode_record(Bytes record, std::uint64_t record_offset)
{
    Update update;
    update.storage = std::move(record);
    const unsigned char* p = update.storage.data();
    std::size_t left = update.storage.size();
    if (left < unbound_header_size || std::memcmp(p, record_magic, 8) != 0) return std::nullopt;
    const std::uint32_t version = get32(p + 8);
    if (version != record_version && version != windows_version && version != unbound_version)
        return std::nullopt;
    update.version = version;
    const std::size_t header = version == unbound_version ? unbound_header_size : header_size;
    if (left < header) return std::nullopt;
    const std::uint32_t count = get32(p + 12);
    update.old_size = get64(p + 16);
    update.new_eof = get64(p + 24);
    std::uint32_t ranges = 0;
    if (version != unbound_version) {
        if (get32(p + 36) != 0) return std::nullopt;
        if (version == windows_version) update.binding = get32(p + 32);
        else ranges = get32(p + 32);
    }
    // The record starts at or past the end of both the old and the new granule, and so overlaps
    // neither.
    if (update.old_size > record_offset || update.new_eof > record_offset) return std::nullopt;
    // Each change takes at least its header, each range its bytes: a count beyond that is a
    // lie, not a reservation.
    if (count > left / change_header_size || ranges > left / range_size) return std::nullopt;
    // The test above bounds each count alone, this one both together: with 100 bytes after the
    // header, 3 changes and 2 ranges would need 120 and are refused.
    if (std::uint64_t(count) * change_header_size + std::uint64_t(ranges) * range_size > left - header)
        return std::nullopt;
    update.changes.reserve(count);
    p += header;
    left -= header;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (left < change_header_size) return std::nullopt;
        Change c;
        c.offset = get64(p);
        const std::uint64_t length = get64(p + 8);
        const std::uint32_t kind = get32(p + 16);
        p += change_header_size;
        left -= change_header_size;
        // `p` is already past the change's header, so `p - 4` is its last field, which
        // encode_record() writes as 0.
        if (kind > static_cast<std::uint32_t>(ChangeKind::with_new_blocks) || get32(p - 4) != 0)
            return std::nullopt;
        c.kind = static_cast<ChangeKind>(kind);
        // Subtracting avoids a sum that could wrap. Once this passes, `c.offset + length` is at
        // most record_offset and `2 * length` cannot overflow, which the next checks rely on.
        if (length == 0 || length > left || c.offset > record_offset ||
            length > record_offset - c.offset)
            return std::nullopt;
        // In place means inside the old granule; past its end means not.
        if (in_place(c.kind) ? c.offset + length > update.old_size : c.offset < update.old_size)
            return std::nullopt;
        const std::uint64_t stored = in_place(c.kind) ? 2 * length : length;
        if (stored > left) return std::nullopt;
        c.length = static_cast<std::size_t>(length);
        c.after = p;
        if (in_place(c.kind)) c.before = p + length;
        p += stored;
        left -= static_cast<std::size_t>(stored);
        update.changes.push_back(c);
    }
    // Each range lies inside the old granule: the library read it there.
    if (left != std::size_t(ranges) * range_size) return std::nullopt;
    update.read_from.reserve(ranges);
    // The loop needs no check of `left`: the comparison above made it exactly `ranges` entries.
    for (std::uint32_t i = 0; i < ranges; ++i, p += range_size) {
        ReadCheck r;
        r.offset = get64(p);
        r.size = get64(p + 8);
        r.crc = get32(p + 16);
        if (get32(p + 20) != 0 || r.size == 0 || r.offset > update.old_size || r.size > update.old_size - r.offset)
            return std::nullopt;
        update.read_from.push_back(r);
    }
    return update;
}

// An empty result has two meanings, told apart by `err`: 0 when the file ends with no valid
// record, an errno value when it could not be read.
std::optional<FoundRecord> find_record(FileIo& io, std::uint64_t file_size, int& err)
{
    err = 0;
    if (file_size < footer_size) return std::nullopt;
    unsigned char footer[footer_size];
    if ((err = read_exactly(io, file_size - footer_size, footer, footer_size)) != 0)
        return std::nullopt;
    if (std::memcmp(footer, footer_magic, 8) != 0 || get32(footer + 28) != crc_of(footer, 28))
        return std::nullopt;
    const std::uint64_t offset = get64(footer + 8), size = get64(footer + 16);
    // Record and footer must fill the file exactly from `offset` to its end: in a file of
    // footer_size + 1000 bytes, a record of 104 bytes must give its offset as 896. The size limit
    // also bounds the allocation below.
    if (size > max_record_size || offset > file_size - footer_size ||
        size != file_size - footer_size - offset)
        return std::nullopt;
    Bytes record(static_cast<std::size_t>(size));
    if ((err = read_exactly(io, offset, record.data(), record.size())) != 0) return std::nullopt;
    // A record that did not reach the disk whole fails here and counts as no record, with `err`
    // still 0.
    if (crc_of(record.data(), record.size()) != get32(footer + 24)) return std::nullopt;
    std::optional<Update> update = decode_record(std::move(record), offset);
    if (!update) return std::nullopt;
    return FoundRecord{offset, std::move(*update)};
}

// The superblock in the file may hold the old bytes, the new ones or a mix, so neither end of
// allocation can be read from it directly. Laying the changes' `before` images over one copy and
// their `after` images over another gives both states, however far the update got. The result is
// empty unless both copies parse.
std::optional<Allocation> allocation_around(FileIo& io, const Update& update, std::uint64_t size,
                                            int& err)
{
    const std::optional<SuperblockBytes> now = read_superblock(io, size, err);
    if (!now) return std::nullopt;
    SuperblockBytes before = *now, after = *now;
    const std::uint64_t at = now->at, end = at + sizeof now->bytes;
    for (const Change& c : update.changes) {
        // Only the part of a change that meets the superblock is copied. With the superblock at
        // 512, a change of 20 bytes at 500 gives `from` 512 and `to` 520: 8 bytes, from byte 12 of
        // the change.
        const std::uint64_t from = std::max(c.offset, at);
        const std::uint64_t to = std::min<std::uint64_t>(c.offset + c.length, end);
        if (from >= to) continue;
        std::memcpy(after.bytes + (from - at), c.after + (from - c.offset), to - from);
        if (c.before != nullptr) std::memcpy(before.bytes + (from - at), c.before + (from - c.offset), to - from);
    }
    const auto old_sb = before.parse();
    const auto new_sb = after.parse();
    if (!old_sb || !new_sb) return std::nullopt;
    return Allocation{old_sb->eoa, new_sb->eoa, now->at};
}

namespace {

// Version 2's windows of an old allocation from the superblock at `start` to `end`, in order,
// apart.
constexpr std::uint64_t binding_head = 16 * 1024;
constexpr std::uint64_t binding_block = 4 * 1024;  // the last bytes, and each block between
constexpr std::uint64_t binding_blocks = 4;

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, second)

// Picks the first 16 KiB, four blocks spread between and the last 4 KiB. For 100 KiB from 0 that
// is, in KiB, 0-16, 20-24, 40-44, 60-64, 80-84 and 96-100; for 10 KiB everything merges into one
// window. Other sizes or another rounding would give a different sum from the one a version 2
// record stores.
std::vector<Range> binding_windows(std::uint64_t start, std::uint64_t end)
{
    std::vector<Range> w;
    if (start >= end) return w;
    const std::uint64_t size = end - start;
    w.emplace_back(start, start + std::min(size, binding_head));
    for (std::uint64_t i = 1; i <= binding_blocks; ++i) {
        // The division comes first, which keeps the product in range, and the remainder it drops
        // is part of where the windows fall.
        const std::uint64_t at = start + size / (binding_blocks + 1) * i / binding_block * binding_block;
        w.emplace_back(at, std::min(end, at + binding_block));
    }
    w.emplace_back(end - std::min(size, binding_block), end);
    std::sort(w.begin(), w.end());
    std::vector<Range> out;
    for (const Range& r : w) {
        // Windows that overlap or touch become one, so no byte is summed twice.
        if (r.first >= r.second) continue;
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

}  // namespace

// Sums the bytes in the windows that no change covers, in rising order, into `crc`. `covered`
// counts them; when it is 0, `crc` is 0 too and says nothing about the granule. After an error
// both hold only a partial result.
int version2_binding(FileIo& io, const Update& u, const Allocation& a, std::uint32_t& crc, std::uint64_t& covered)
{
    const std::uint64_t old_eoa = a.old_eoa;
    // Past the smallest of these a byte was either not in the old granule or need not survive the
    // update.
    const std::uint64_t end = std::min({old_eoa, u.old_size, u.new_eof});
    std::vector<Range> changed;
    changed.reserve(u.changes.size());
    for (const Change& c : u.changes) changed.emplace_back(c.offset, c.offset + c.length);
    std::sort(changed.begin(), changed.end());
    crc = 0;
    covered = 0;
    Bytes window;
    // Carried from window to window: windows and changes are both sorted, so a change passed once
    // is not needed again.
    std::size_t k = 0;
    for (const Range& w : binding_windows(a.superblock, end)) {
        // Each window in one read, a single request of the disk on a cold cache: the bytes
        // of the changes in it are read with it and left out of the sum.
        window.resize(static_cast<std::size_t>(w.second - w.first));
        if (const int err = read_exactly(io, w.first, window.data(), window.size())) return err;
        // Alternates between skipping a change and summing up to the next one. In a window [0,
        // 16384) with a change of 8 bytes at 40, it sums [0, 40) and [48, 16384), 16376 bytes in
        // all.
        for (std::uint64_t at = w.first; at < w.second;) {
            while (k < changed.size() && changed[k].second <= at) ++k;
            if (k < changed.size() && changed[k].first <= at) {
                // May land past the window's end when the change runs on, which ends the loop; `k`
                // stays on that change for the next window.
                at = changed[k].second;
                continue;
            }
            const std::uint64_t stop = k < changed.size() ? std::min(w.second, changed[k].first) : w.second;
            const std::size_t n = static_cast<std::size_t>(stop - at);
            crc = crc_of(window.data() + (at - w.first), n, crc);
            covered += n;
            at = stop;
        }
    }
    return 0;
}

}  // namespace calattr::commit
