/*
 * Keeps held writes as a sorted map of byte runs, so that later reads can see them before the file
 * does. hold keeps the runs disjoint and non-adjacent, and the other methods lean on that: at most
 * one run can start at or before an address and still reach past it, so each search looks back by
 * a single run.
 */
#include "commit/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace calattr::commit {

// With runs [10,15) and [20,25), holding 5 bytes at 15 touches both, and all three become the one
// run [10,25).
void Overlay::hold(std::uint64_t addr, const unsigned char* data, std::size_t size)
{
    if (size == 0) return;
    const std::uint64_t end = addr + size;
    auto first = runs_.upper_bound(addr);
    if (first != runs_.begin()) {
        auto prev = std::prev(first);
        if (prev->first + prev->second.size() >= addr) first = prev;
    }
    auto last = first;
    std::uint64_t start = addr, stop = end;
    for (; last != runs_.end() && last->first <= end; ++last) {
        start = std::min(start, last->first);
        stop = std::max<std::uint64_t>(stop, last->first + last->second.size());
    }
    // Everything that can throw happens before the map changes.
    Bytes merged(static_cast<std::size_t>(stop - start));
    // Old runs go in first and the new data last, so the latest write wins where they overlap.
    for (auto it = first; it != last; ++it)
        std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
    std::memcpy(merged.data() + (addr - start), data, size);
    if (first == last) {
        runs_.emplace_hint(last, start, std::move(merged));
        return;
    }
    // Reuse the first merged run's node: no allocation once the old runs start to go.
    auto node = runs_.extract(first++);
    runs_.erase(first, last);
    // A key can change only while its node is out of the map; the insert below cannot collide, as
    // every run within [start, stop) is gone.
    node.key() = start;
    node.mapped().swap(merged);
    runs_.insert(std::move(node));
}

// Bytes that no run covers are left alone, so the caller must have filled `buf` with the file's
// own.
void Overlay::read_into(std::uint64_t addr, unsigned char* buf, std::size_t size) const
{
    const std::uint64_t end = addr + size;
    auto it = runs_.upper_bound(addr);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < end; ++it) {
        const std::uint64_t start = std::max(it->first, addr);
        const std::uint64_t stop = std::min<std::uint64_t>(it->first + it->second.size(), end);
        if (start < stop)
            std::memcpy(buf + (start - addr), it->second.data() + (start - it->first), stop - start);
    }
}

void Overlay::drop_from(std::uint64_t end)
{
    // Whatever remains starts below `end`, so only the last run can cross it, and the cut never
    // leaves an empty run.
    runs_.erase(runs_.lower_bound(end), runs_.end());
    if (!runs_.empty()) {
        auto& last = *runs_.rbegin();
        // Shrinking a vector never allocates.
        if (last.first + last.second.size() > end) last.second.resize(end - last.first);
    }
}

// With runs [10,15) and [20,25), gaps(12, 30) gives (15,20) and (25,30); an empty range gives
// none.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Overlay::gaps(std::uint64_t from,
                                                                  std::uint64_t to) const
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t at = from;
    auto it = runs_.upper_bound(from);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && at < to; ++it) {
        const std::uint64_t run_end = it->first + it->second.size();
        if (run_end <= at) continue;
        if (it->first > at) out.emplace_back(at, std::min(it->first, to));
        at = std::max(at, run_end);
    }
    if (at < to) out.emplace_back(at, to);
    return out;
}

}  // namespace calattr::commit
