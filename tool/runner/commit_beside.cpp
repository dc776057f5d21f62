/*
 * Runs one commit on a second thread and holds back the next granule's lines until the commit's
 * own are printed. start() joins the earlier commit, turns holding on and makes the thread, which
 * turns holding off before it hands over the result. The mutex in LineOrder guards the flag and
 * the held lines for both threads.
 */
#include "runner/commit_beside.hpp"

#include <exception>
#include <utility>

namespace calattr {

GranuleResult run_reporting_exceptions(const char* path, const Reporter& lines,
                                       const std::function<GranuleResult()>& work)
{
    try {
        return work();
    } catch (const std::exception& e) {
        lines.stopped(path, e.what());
    } catch (...) {
        lines.stopped_unknown(path);
    }
    return GranuleResult::not_annotated;
}

void LineOrder::Sink::put(Output& out, std::FILE* stream, std::string text)
{
    const std::lock_guard<std::mutex> lock(order.mutex_);
    if (held && order.holding_) {
        order.held_.push_back({&out, stream, std::move(text)});
        return;
    }
    out.print(stream, text);
}

void LineOrder::hold()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void LineOrder::release()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Printing under the lock keeps a new line from the other thread from overtaking the held
    // ones.
    for (const Held& line : held_) line.out->print(line.stream, line.text);
    held_.clear();
    holding_ = false;
}

bool LineOrder::waiting()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !held_.empty();
}

bool CommitBeside::start(const Commit& commit, const Reporter& lines, GranuleNotes& notes, const char* path,
                         std::function<void(GranuleResult)> done)
{
    // Assigning to a std::thread that is still joinable ends the process, so the earlier commit
    // must be over first.
    join();
    order_.hold();
    try {
        thread_ = std::thread([this, commit, lines, &notes, path, done = std::move(done)] {
            const Reporter first = lines.through(order_.first());
            const GranuleResult result = run_reporting_exceptions(path, first, [&] { return commit(first, notes); });
            // Its lines are out; the next granule's follow.
            order_.release();
            done(result);
        });
    } catch (const std::exception&) {
        // No thread exists to release the order, so later lines would otherwise stay held.
        order_.release();
        return false;
    }
    return true;
}

}  // namespace calattr
