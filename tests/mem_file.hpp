#pragma once
// A granule in memory behind the commit's FileIo: fails or crashes at any call, records the
// write-type calls, and turns such a record into the states a power loss can leave.

#include "commit/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <map>
#include <random>
#include <vector>

namespace memfile {

using calattr::commit::Bytes;

// A real file's bytes, to start a granule in memory from or to write a state of one back.
inline Bytes load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void store(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Thrown at the call where the process "dies"; the file keeps what was written before it.
struct Crash {};

struct Op {
    enum Kind { write, sync, truncate } kind;
    std::uint64_t offset = 0;  // where a write goes, or the new size
    Bytes data;
};

class MemFile final : public calattr::commit::FileIo {
public:
    explicit MemFile(Bytes initial = {}) : bytes(std::move(initial)) {}

    Bytes bytes;
    std::vector<Op> log;
    int calls = 0;
    // At call n (1-based, every call counts): an errno value to fail with, or 0 to crash.
    std::map<int, int> faults;
    // Crashes at this write, sync or truncation (1-based, only those count); 0: never.
    int crash_at_change = 0;
    int changes = 0;
    int syncs = 0, full_syncs = 0;
    std::uint64_t read_end = 0;  // the furthest byte any read asked for
    // Crashes instead of the write when this says so, whatever other calls came first.
    std::function<bool(std::uint64_t offset, std::size_t size)> crash_before_write;
    // Hears of every read, as it is asked for.
    std::function<void(std::uint64_t offset, std::size_t size)> on_read;

    int read(std::uint64_t offset, void* buf, std::size_t size, std::size_t& got) override
    {
        got = 0;
        if (on_read) on_read(offset, size);
        if (const int err = hit()) return err;
        read_end = std::max<std::uint64_t>(read_end, offset + size);
        if (offset < bytes.size()) {
            got = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset));
            std::memcpy(buf, bytes.data() + offset, got);
        }
        return 0;
    }
    int write(std::uint64_t offset, const void* buf, std::size_t size) override
    {
        if (crash_before_write && crash_before_write(offset, size)) throw Crash{};
        if (const int err = hit(true)) return err;
        if (bytes.size() < offset + size) bytes.resize(offset + size);
        std::memcpy(bytes.data() + offset, buf, size);
        log.push_back({Op::write, offset, Bytes(static_cast<const unsigned char*>(buf),
                                                static_cast<const unsigned char*>(buf) + size)});
        return 0;
    }
    int sync(bool size_changed) override
    {
        if (const int err = hit(true)) return err;
        ++syncs;
        full_syncs += size_changed;
        log.push_back({Op::sync, 0, {}});
        return 0;
    }
    int truncate(std::uint64_t size) override
    {
        if (const int err = hit(true)) return err;
        bytes.resize(size);
        log.push_back({Op::truncate, size, {}});
        return 0;
    }
    int size(std::uint64_t& out) override
    {
        if (const int err = hit()) return err;
        out = bytes.size();
        return 0;
    }

private:
    int hit(bool change = false)
    {
        if (change && ++changes == crash_at_change) throw Crash{};
        const auto f = faults.find(++calls);
        if (f == faults.end()) return 0;
        if (f->second == 0) throw Crash{};
        return f->second;
    }
};

// Every state a power loss can leave after the operations in `log`, applied to `start`: all
// epochs before the last barrier reached are durable; in the epoch where power fails each
// write is lost, persisted or torn at 512-byte sectors, and each truncation persisted or not.
// Where the combinations exceed `limit`, a fixed-seed sample of them.
inline void crash_states(const Bytes& start, const std::vector<Op>& log, std::size_t limit,
                         const std::function<void(const Bytes&)>& visit)
{
    Bytes durable = start;
    std::size_t epoch_begin = 0;
    std::mt19937 random(12345);
    auto apply = [](Bytes& b, const Op& op, const std::vector<bool>* sectors) {
        if (op.kind == Op::truncate) {
            b.resize(op.offset);
            return;
        }
        if (op.kind != Op::write) return;
        const std::uint64_t end = op.offset + op.data.size();
        if (b.size() < end) b.resize(end);
        for (std::size_t i = 0; i < op.data.size(); ++i) {
            const std::uint64_t at = op.offset + i;
            const std::size_t sector = static_cast<std::size_t>(at / 512 - op.offset / 512);
            if (sectors == nullptr || (*sectors)[sector]) b[at] = op.data[i];
        }
    };
    auto sectors_of = [](const Op& op) -> std::size_t {
        if (op.kind != Op::write || op.data.empty()) return 1;
        return static_cast<std::size_t>((op.offset + op.data.size() - 1) / 512 - op.offset / 512 + 1);
    };
    for (std::size_t i = 0; i <= log.size(); ++i) {
        if (i < log.size() && log[i].kind != Op::sync) continue;
        // The epoch [epoch_begin, i): each operation lost (0), persisted (1) or torn (2).
        std::vector<const Op*> ops;
        for (std::size_t k = epoch_begin; k < i; ++k) ops.push_back(&log[k]);
        std::uint64_t combos = 1;
        for (const Op* op : ops) {
            combos *= sectors_of(*op) > 1 ? 3 : 2;
            if (combos > limit) break;
        }
        const bool sample = combos > limit;
        const std::uint64_t count = sample ? limit : combos;
        for (std::uint64_t c = 0; c < count; ++c) {
            Bytes b = durable;
            std::uint64_t code = c;
            for (const Op* op : ops) {
                const unsigned choices = sectors_of(*op) > 1 ? 3 : 2;
                const unsigned pick = sample ? random() % choices : code % choices;
                code /= choices;
                if (pick == 0) continue;
                if (pick == 1) {
                    apply(b, *op, nullptr);
                    continue;
                }
                const std::size_t n = sectors_of(*op);
                std::vector<bool> sectors(n);
                for (std::size_t s = 0; s < n; ++s) sectors[s] = random() % 2 == 1;
                apply(b, *op, &sectors);
            }
            visit(b);
        }
        if (i == log.size()) break;
        for (const Op* op : ops) apply(durable, *op, nullptr);
        epoch_begin = i + 1;
    }
    visit(durable);
}

}  // namespace memfile
