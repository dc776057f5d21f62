#include "runner/child.hpp"

#include "runner/caller_signals.hpp"
#include "runner/commit_beside.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>  // memchr
#include <optional>
#include <string>
#include <vector>

namespace calattr {

namespace {

// What the child tells the parent, one message after another on a pipe, each naming its
// granule by a byte (its place among the child's granules), since a granule's commit may tell
// its notes from another thread while the next granule's are told: a stage byte (the values of
// Stage) and the granule; before the first write to a granule, a first-write byte and the
// granule; and at the end of each granule, the byte of its result and the granule.
constexpr char first_write_mark = 'f';
// Once, at the child's end, with the errno of a failed write to standard output (255 when
// unknown) in place of a granule: a check's findings lost there fail the run.
constexpr char output_lost_mark = 'W';
constexpr char result_mark[] = {'A', 'N', 'K'};  // indexed by GranuleResult

// The parent reads the messages only once the child has ended, so that the child's notes never
// wake it; a child whose messages filled the pipe would then wait for the parent forever. A
// pipe holds at least a page, so a child takes as many granules as can tell of themselves in
// one: all of a run's two, and a new child only after a crash.
constexpr size_t pipe_holds = 4096;
constexpr size_t most_told_per_granule = 128;
constexpr size_t most_granules_per_child = pipe_holds / most_told_per_granule;
// Each stage at most once (and one spare), the first write, the result.
static_assert(2 * 6 + 2 + 2 <= most_told_per_granule, "a granule's messages fit its share");
static_assert(most_granules_per_child * (2 * 6 + 2 + 2) + 2 <= pipe_holds,
              "a child's messages and its word on standard output fit the pipe");
static_assert(most_granules_per_child <= 256, "a byte names each of a child's granules");

void tell_parent(int to_parent, const void* data, size_t size)
{
    // A message of at most PIPE_BUF bytes goes in whole or not at all, whichever thread sends it.
    while (write(to_parent, data, size) < 0 && errno == EINTR) {
    }
}

// The child's notes about one granule, told to the parent as they come.
class NotesToParent final : public GranuleNotes {
public:
    NotesToParent(int pipe, std::uint8_t granule) : pipe_(pipe), granule_(granule) {}
    void stage(Stage reached) override { tell(static_cast<char>(reached)); }
    // In the pipe before the write is issued: a process killed right after it has told.
    void first_write() override { tell(first_write_mark); }
    void result(GranuleResult r) { tell(result_mark[static_cast<int>(r)]); }

private:
    void tell(char mark)
    {
        const char message[2] = {mark, static_cast<char>(granule_)};
        tell_parent(pipe_, message, sizeof message);
    }

    int pipe_;
    std::uint8_t granule_;
};

// What the child told the parent of one granule it was given.
struct ToldOfGranule {
    char stage = 0;
    bool beside = false;  // its commit ran beside the next granule's work
    bool written = false;  // a write may have reached it
    std::optional<GranuleResult> result;
};

// Reads what the child, now ended, told of its `count` granules. `from` does not block.
std::vector<ToldOfGranule> read_notes(int from, size_t count, Output& out)
{
    // Everything the child wrote is in the pipe already; each message went in whole. What is
    // there is all there is: the end of file may never come while anyone else holds the
    // pipe's other end (this process, when closing it failed).
    std::string bytes;
    char buffer[512];
    for (ssize_t got; (got = read(from, buffer, sizeof buffer)) != 0;) {
        if (got > 0) bytes.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    std::vector<ToldOfGranule> told(count);
    for (size_t at = 0; at + 2 <= bytes.size();) {
        const char mark = bytes[at];
        const size_t granule = static_cast<unsigned char>(bytes[at + 1]);
        at += 2;
        if (mark == output_lost_mark) {
            out.lost(granule == 255 ? -1 : static_cast<int>(granule));
            continue;
        }
        if (granule >= count) break;
        ToldOfGranule& granule_told = told[granule];
        if (mark == first_write_mark) {
            granule_told.written = true;
        } else if (const void* result = std::memchr(result_mark, mark, sizeof result_mark)) {
            granule_told.result = static_cast<GranuleResult>(static_cast<const char*>(result) - result_mark);
        } else {
            granule_told.stage = mark;
            granule_told.beside |= mark == static_cast<char>(Stage::committing);
        }
    }
    return told;
}

// Runs the job on its granule, and then the commit it hands back, if any, here and now.
GranuleResult run_in_line(const GranuleJob& job, const Reporter& lines, GranuleNotes& notes)
{
    return run_reporting_exceptions(job.path, lines, [&] {
        const GranuleDone done = job.work(job.path, lines, notes);
        return done.commit ? done.commit(lines, notes) : done.result;
    });
}

// The child: works on the granules from `next` up to `end`, telling the parent about each.
[[noreturn]] void annotate_in_child(int to_parent, const GranuleJob* jobs, size_t end, size_t next,
                                    void (*start)(), const Reporter& lines)
{
    // A parent gone before the granules are done must not kill the child at its next note.
    std::signal(SIGPIPE, SIG_IGN);
    start();
    // Each granule's notes outlive its commit, which may tell them of its first write while it
    // runs beside the next granule's work.
    std::optional<NotesToParent> notes_of[most_granules_per_child];
    CommitBeside beside;
    Output& out = lines.output();
    for (const size_t first = next; next < end; ++next) {
        const GranuleJob& job = jobs[next];
        NotesToParent& notes = notes_of[next - first].emplace(to_parent, static_cast<std::uint8_t>(next - first));
        // Its lines wait for those of the commit beside, if one runs.
        const Reporter job_lines = beside.after(lines);
        GranuleDone done;
        GranuleResult result = run_reporting_exceptions(job.path, job_lines, [&] {
            done = job.work(job.path, job_lines, notes);
            return done.result;
        });
        if (done.commit) {
            // The last granule has none after it to overlap its commit with.
            if (next + 1 < end) {
                beside.join();
                notes.stage(Stage::committing);
                if (beside.start(done.commit, lines, notes, job.path, [&notes](GranuleResult r) { notes.result(r); }))
                    continue;
            }
            result = run_reporting_exceptions(job.path, job_lines, [&] { return done.commit(job_lines, notes); });
        }
        // Its lines come after those of the commit beside, which are out once it has ended.
        // Its result is told once they are out, or at once when it has none waiting: so a
        // granule is done for the parent only with its lines printed, and a granule whose
        // work is over is not reported as stopped because the commit beside was.
        // Whatever the library printed about this granule comes before what is printed about
        // the next one, or about this one by the parent; on standard output too, where a
        // check reports.
        out.flush();
        const bool told_now = !beside.lines_waiting();
        if (told_now) notes.result(result);
        beside.join();
        if (told_now) continue;
        out.flush();
        notes.result(result);
    }
    beside.join();
    if (const int err = out.error()) {
        const char message[2] = {output_lost_mark, static_cast<char>(err > 0 && err < 255 ? err : 255)};
        tell_parent(to_parent, message, sizeof message);
    }
    // Every granule is closed and its changes written, and the library never shuts down at
    // exit: all exit() would still do is flush what was flushed already.
    _exit(0);
}

// Reports the granule `path` on which a child stopped, having told `told` of it. A child that
// had not told of a first write to it had written nothing to it: every write and truncation
// is told before it is issued. Otherwise what the write left says what the next run does: a
// record in the granule means an update was under way, and the next run completes it. No
// file time is asked: where they keep whole seconds, a commit within the second leaves them,
// and the size, as they were.
void report_stopped(const GranuleJob& job, const ToldOfGranule& told, int wstatus, const Reporter& lines,
                    GranuleResult& result)
{
    const std::string left = !told.written           ? fate_untouched()
                             : job.left_after_write ? job.left_after_write(job.path)
                                                    : fate_unknown();
    lines.process_stopped(job.path, wstatus, told.stage, left);
    result = GranuleResult::not_annotated;
}

// Waits until the child has ended, passing the caller's signals on to it meanwhile, and
// returns how it ended. The child is reaped only once no signal can be sent to it any more,
// so that one never reaches another process that has been given its id since.
int wait_for(pid_t child, const CallerSignals& signals)
{
    signals.pass_to(child);
    siginfo_t ended;
    while (waitid(P_PID, child, &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    signals.hold();
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

// Runs the jobs from `next` in children, one after another, until all are done, a caller's
// signal came, or no child can be made. Returns the first job left to do. `finished`, where
// given, is set to whether a child finished every job it was given, none of them stopped.
size_t run_in_children(const GranuleJob* jobs, size_t count, GranuleResult* results, void (*start)(),
                       const Reporter& lines, const CallerSignals& signals, bool* finished = nullptr)
{
    if (finished != nullptr) *finished = true;
    size_t next = 0;
    const pid_t parent = getpid();
    while (next < count && !signals.arrived()) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) break;
        if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
            close(ends[0]);
            close(ends[1]);
            break;
        }
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) {
            close(ends[0]);
            close(ends[1]);
            break;
        }
        const size_t end = std::min(count, next + most_granules_per_child);
        if (child == 0) {
            // Killed with the tool, however the tool dies, SIGKILL included; unless the tool
            // died before the death signal was set, and the child's parent is another already.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) raise(SIGKILL);
            signals.restore();
            close(ends[0]);
            annotate_in_child(ends[1], jobs, end, next, start, lines);
        }
        close(ends[1]);
        const int wstatus = wait_for(child, signals);
        const std::vector<ToldOfGranule> told = read_notes(ends[0], end - next, lines.output());
        close(ends[0]);
        // Every granule the child finished is done: how the process ended after that concerns
        // none of them. It stopped on the first one it did not finish on its own thread (none,
        // when it died after all or while only a commit beside was left).
        size_t stopped = end;
        for (size_t i = next; i < end; ++i) {
            if (finished != nullptr && !told[i - next].result) *finished = false;
            if (told[i - next].result) results[i] = *told[i - next].result;
            else if (!told[i - next].beside && stopped == end) stopped = i;
        }
        // A granule whose process ended while a commit ran beside it cannot tell which of the
        // two the ending was owed to, and neither is lost for it: each unfinished one is run
        // again in a new child of its own, in order. The commit's granule is opened again,
        // and the open completes an update whose record was whole; without one, the granule
        // was left as it was and is simply annotated. A granule that brought the process
        // down brings its own child down again, and is reported from there. Otherwise, as
        // when the caller ended the tool and wants no new work, each is reported as it is.
        bool beside_cut = false;
        for (size_t i = next; i < end; ++i) beside_cut |= told[i - next].beside && !told[i - next].result;
        const size_t last = stopped < end ? stopped + 1 : end;
        for (size_t i = next; i < last; ++i) {
            if (told[i - next].result) continue;
            bool again_finished = false;
            if (beside_cut && !signals.arrived() &&
                run_in_children(jobs + i, 1, results + i, start, lines, signals, &again_finished) == 1) {
                // A second attempt that stopped too has said so itself. One that finished says
                // what became of the granule; that the library or the machine failed once is
                // said here, so that a crash that recurs over an archive is seen.
                if (again_finished)
                    lines.process_retried(jobs[i].path, wstatus, told[i - next].stage,
                                          results[i] == GranuleResult::annotated);
                continue;
            }
            report_stopped(jobs[i], told[i - next], wstatus, lines, results[i]);
        }
        next = last;
    }
    return next;
}

}  // namespace

void run_granules(const GranuleJob* jobs, size_t count, GranuleResult* results, void (*start)(),
                  const Reporter& lines)
{
    // Ignored, as a caller may leave it and exec keeps it, SIGCHLD has the kernel reap the
    // children itself: waiting for one would fail, and a crash would go untold.
    struct sigaction child_signal;
    if (sigaction(SIGCHLD, nullptr, &child_signal) == 0 && child_signal.sa_handler == SIG_IGN)
        std::signal(SIGCHLD, SIG_DFL);

    size_t next;
    {
        const CallerSignals signals;
        next = run_in_children(jobs, count, results, start, lines, signals);
        if (signals.arrived()) signals.die();
    }
    // No child could be made: the rest in this process, where the caller's signals act as usual.
    if (next < count) start();
    for (; next < count; ++next)
        results[next] = run_in_line(jobs[next], lines, unheard());
}

}  // namespace calattr
