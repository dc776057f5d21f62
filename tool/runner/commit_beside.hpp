#pragma once
// A granule's commit on a thread of its own, while the library works on the next granule:
// flushes to stable storage take milliseconds on cluster storage, and the next granule's work
// need not wait for them. The commit makes no call into the library and touches nothing but
// its own granule's state. One at a time: the next one joins it first. Meanwhile the lines of
// the next granule are held, so that each granule's lines come whole and in the granules'
// order; the commit prints its own at once.

#include "granule_notes.hpp"
#include "report.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calattr {

// Runs `work` for the granule `path`, turning an exception into a line and a failed granule:
// the granules after it are still run.
GranuleResult run_reporting_exceptions(const char* path, const Reporter& lines,
                                       const std::function<GranuleResult()>& work);

// The order of the lines of a commit that runs beside and of the next granule's work. From
// hold() on, the lines that go through after() are held, while those through first() go out
// at once; release() prints what was held and lets every line go out at once again.
class LineOrder {
public:
    LineSink& first() { return first_; }
    LineSink& after() { return after_; }
    void hold();
    void release();
    // Whether a line that went through after() since hold() waits to be printed.
    bool waiting();

private:
    struct Held {
        Output* out;
        std::FILE* stream;
        std::string text;
    };
    struct Sink final : LineSink {
        Sink(LineOrder& order, bool held) : order(order), held(held) {}
        void put(Output& out, std::FILE* stream, std::string text) override;
        LineOrder& order;
        bool held;  // held while a commit runs beside
    };

    std::mutex mutex_;
    bool holding_ = false;
    std::vector<Held> held_;
    Sink first_{*this, false}, after_{*this, true};
};

class CommitBeside {
public:
    CommitBeside() = default;
    CommitBeside(const CommitBeside&) = delete;
    CommitBeside& operator=(const CommitBeside&) = delete;
    ~CommitBeside() { join(); }

    // The reporter for the work on the next granule: its lines wait for the commit's.
    Reporter after(const Reporter& lines) { return lines.through(order_.after()); }

    // Runs `commit` of the granule `path` beside, telling `notes` (which must outlive it) how
    // far it got, and then `done` its result, once its lines are out. False when no thread
    // could be made (then nothing was run).
    bool start(const Commit& commit, const Reporter& lines, GranuleNotes& notes, const char* path,
               std::function<void(GranuleResult)> done);
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }
    // Whether a line of the next granule's work waits for the commit's.
    bool lines_waiting() { return order_.waiting(); }

private:
    LineOrder order_;
    std::thread thread_;
};

}  // namespace calattr
