#include "granule_process.hpp"

#include "report.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>  // memchr, memcpy, sigabbrev_np
#include <exception>
#include <iterator>
#include <optional>
#include <string>

namespace calattr {

namespace {

// What the child tells the parent, one message after another on a pipe: stage bytes (the
// values of Stage), a fingerprint byte followed by the Fingerprint's bytes (parent and child
// are the same program), and after each granule, the byte of its result.
constexpr char fingerprint_mark = 'f';
constexpr char result_mark[] = {'A', 'N', 'K'};  // indexed by GranuleResult

// The parent reads the messages only once the child has ended, so that the child's notes never
// wake it: a pipe holds at least a page, and each granule takes far less than this much of it.
constexpr size_t pipe_holds = 4096;
constexpr size_t most_told_per_granule = 128;
constexpr size_t granules_per_child = pipe_holds / most_told_per_granule;

void send(int to_parent, const void* data, size_t size)
{
    // A message of at most PIPE_BUF bytes goes in whole or not at all.
    while (write(to_parent, data, size) < 0 && errno == EINTR) {
    }
}

// The child's notes, told to the parent as they come.
class ToParent final : public GranuleNotes {
public:
    explicit ToParent(int pipe) : pipe_(pipe) {}
    void stage(Stage reached) override
    {
        const char byte = static_cast<char>(reached);
        send(pipe_, &byte, 1);
    }
    void fingerprint(const Fingerprint& before) override
    {
        char message[1 + sizeof before];
        message[0] = fingerprint_mark;
        std::memcpy(message + 1, &before, sizeof before);
        send(pipe_, message, sizeof message);
    }
    void result(GranuleResult r) { send(pipe_, &result_mark[static_cast<int>(r)], 1); }

private:
    int pipe_;
};

GranuleResult guarded(const GranuleJob& job, GranuleNotes& notes)
{
    try {
        return job.annotate(job.path, notes);
    } catch (const std::exception& e) {
        report(job.path, std::string("stopped: ") + e.what());
    } catch (...) {
        report(job.path, "stopped by an unknown exception");
    }
    return GranuleResult::not_annotated;
}

const char* stage_words(char stage)
{
    switch (static_cast<Stage>(stage)) {
    case Stage::opening: return "while opening the granule";
    case Stage::annotating: return "while reading and annotating the granule";
    case Stage::writing: return "while writing the changes to the granule";
    case Stage::done: return "after the granule was closed";
    }
    return "before opening the granule";
}

std::string ending(int wstatus)
{
    if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        const char* abbrev = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) +
               (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    return "ended abnormally with exit status " + std::to_string(WEXITSTATUS(wstatus));
}

// ---- The caller's signals ----------------------------------------------------------------

// How a caller ends the tool in the ordinary way: `timeout`, a batch system's kill, Ctrl-C, a
// terminal that goes away. Each is passed on to the child, which dies of it (a commit it
// interrupts is all or nothing, with a record the next run completes); the tool waits for the
// child, reports the granule it stopped, and then dies of the same signal. So no granule is
// written after the caller saw the tool end, and the caller's retry never finds one still
// held by a child that outlived the tool.
constexpr int caller_signals[] = {SIGTERM, SIGINT, SIGHUP};

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process id fits a sig_atomic_t");
volatile sig_atomic_t running_child = 0;  // while it has not ended; a zombie's id is never reused
volatile sig_atomic_t received = 0;       // the first caller's signal the tool received

void pass_on(int sig)
{
    const int saved_errno = errno;
    if (received == 0) received = sig;
    const pid_t child = running_child;
    if (child > 0) {
        kill(child, sig);
        // A stopped child would act on it only once continued, and the tool waits for it.
        kill(child, SIGCONT);
    }
    errno = saved_errno;
}

// While the granules are run in children: the caller's signals are blocked except while the
// tool waits for a child, and then passed on to it. A signal that arrives before the child
// exists, or between the fork and the child's own set-up, waits until it can be passed on.
class CallerSignals {
public:
    CallerSignals()
    {
        sigemptyset(&blocked_);
        for (int sig : caller_signals) sigaddset(&blocked_, sig);
        sigprocmask(SIG_BLOCK, &blocked_, &caller_mask_);
        struct sigaction passing = {};
        passing.sa_handler = pass_on;
        passing.sa_mask = blocked_;
        passing.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(caller_signals); ++i) {
            // A signal the caller has the tool ignore (nohup, a background job) stays ignored,
            // in the child too.
            handled_[i] = sigaction(caller_signals[i], nullptr, &caller_[i]) == 0 &&
                          caller_[i].sa_handler != SIG_IGN &&
                          sigaction(caller_signals[i], &passing, nullptr) == 0;
        }
    }
    ~CallerSignals() { restore(); }

    // The caller's dispositions and mask, as if the tool had never handled its signals: in
    // the child right after the fork, and before the tool goes on without children.
    void restore() const
    {
        for (size_t i = 0; i < std::size(caller_signals); ++i)
            if (handled_[i]) sigaction(caller_signals[i], &caller_[i], nullptr);
        sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    }

    // While the tool waits for `child`, a caller's signal is passed on to it at once.
    void pass_to(pid_t child) const
    {
        running_child = child;
        sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    }
    void hold() const
    {
        sigprocmask(SIG_BLOCK, &blocked_, nullptr);
        running_child = 0;
    }

    // A caller's signal was received, or is waiting to be.
    bool arrived() const
    {
        if (received != 0) return true;
        sigset_t pending;
        if (sigpending(&pending) != 0) return false;
        for (size_t i = 0; i < std::size(caller_signals); ++i)
            if (handled_[i] && sigismember(&pending, caller_signals[i]) == 1) return true;
        return false;
    }

    // Ends the tool by the caller's signal, as it would have without the tool's handler, so
    // that the caller sees the status it expects of that signal.
    [[noreturn]] void die() const
    {
        std::fflush(nullptr);
        for (size_t i = 0; i < std::size(caller_signals); ++i)
            if (handled_[i]) std::signal(caller_signals[i], SIG_DFL);
        const int sig = received;
        if (sig != 0) raise(sig);  // blocked: delivered when the caller's mask is back
        sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
        _exit(128 + (sig != 0 ? sig : SIGTERM));
    }

private:
    sigset_t blocked_, caller_mask_;
    struct sigaction caller_[std::size(caller_signals)];
    bool handled_[std::size(caller_signals)] = {};
};

// ---- What the child tells -----------------------------------------------------------------

// What the parent has heard of the granule the child is working on.
struct Heard {
    char stage = 0;
    std::optional<Fingerprint> before;
};

// Reads what the child, now ended, told, filling in the results of the granules it finished
// from `next` up to `end`. Returns what it said of the granule it did not finish, if any.
// `from` does not block.
Heard listen(int from, size_t end, size_t& next, GranuleResult* results)
{
    // Everything the child wrote is in the pipe already; each message went in whole. What is
    // there is all there is: the end of file may never come while anyone else holds the
    // pipe's other end (this process, when closing it failed).
    std::string told;
    char buffer[512];
    for (ssize_t got; (got = read(from, buffer, sizeof buffer)) != 0;) {
        if (got > 0) told.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    Heard heard;
    for (size_t at = 0; at < told.size();) {
        const char mark = told[at++];
        if (mark == fingerprint_mark && told.size() - at >= sizeof(Fingerprint)) {
            Fingerprint f;
            std::memcpy(&f, told.data() + at, sizeof f);
            heard.before = f;
            at += sizeof f;
            continue;
        }
        const void* result = std::memchr(result_mark, mark, sizeof result_mark);
        if (result != nullptr && next < end) {
            results[next++] = static_cast<GranuleResult>(static_cast<const char*>(result) - result_mark);
            heard = Heard();
        } else {
            heard.stage = mark;
        }
    }
    return heard;
}

// The child: annotates the granules from `next` up to `end`, telling the parent about each.
[[noreturn]] void annotate_in_child(int to_parent, const GranuleJob* jobs, size_t end, size_t next,
                                    void (*start)())
{
    // A parent gone before the granules are done must not kill the child at its next note.
    std::signal(SIGPIPE, SIG_IGN);
    ToParent notes(to_parent);
    start();
    for (; next < end; ++next) {
        const GranuleResult result = guarded(jobs[next], notes);
        // Whatever the library printed about this granule comes before what is printed about
        // the next one, or about this one by the parent; on standard output too, where a
        // check reports.
        std::fflush(nullptr);
        notes.result(result);
    }
    // Every granule is closed and its changes written, and the library never shuts down at
    // exit: all exit() would still do is flush what was flushed already.
    _exit(0);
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
// signal came, or no child can be made. Returns the first job left to do.
size_t run_in_children(const GranuleJob* jobs, size_t count, GranuleResult* results, void (*start)(),
                       const CallerSignals& signals)
{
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
        const size_t end = std::min(count, next + granules_per_child);
        if (child == 0) {
            // Killed with the tool, however the tool dies, SIGKILL included; unless the tool
            // died before the death signal was set, and the child's parent is another already.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) raise(SIGKILL);
            signals.restore();
            close(ends[0]);
            annotate_in_child(ends[1], jobs, end, next, start);
        }
        close(ends[1]);
        const int wstatus = wait_for(child, signals);
        const Heard heard = listen(ends[0], end, next, results);
        close(ends[0]);
        // Every granule done: how the process ended after that concerns none of them.
        if (next == end) continue;

        // The child stopped on jobs[next]. Every write moves the file's change time, so an
        // equal fingerprint means the granule's bytes are the ones it had before; otherwise
        // the commit was under way, and the next run completes it from the record it left.
        // A child that stopped before it told its fingerprint had not given the granule to
        // the library yet, and had written nothing to it.
        const char* path = jobs[next].path;
        const std::optional<Fingerprint> after = heard.before ? fingerprint(path) : std::nullopt;
        const bool same = !heard.before || (after && *heard.before == *after);
        report(path, "the tool's process was " + ending(wstatus) + " " + stage_words(heard.stage) + "; " +
                         fate(same ? std::optional(commit::Outcome::as_before) : std::nullopt));
        results[next++] = GranuleResult::not_annotated;
    }
    return next;
}

}  // namespace

void run_granules(const GranuleJob* jobs, size_t count, GranuleResult* results, void (*start)())
{
    // Ignored, as a caller may leave it and exec keeps it, SIGCHLD has the kernel reap the
    // children itself: waiting for one would fail, and a crash would go untold.
    struct sigaction child_signal;
    if (sigaction(SIGCHLD, nullptr, &child_signal) == 0 && child_signal.sa_handler == SIG_IGN)
        std::signal(SIGCHLD, SIG_DFL);

    size_t next;
    {
        const CallerSignals signals;
        next = run_in_children(jobs, count, results, start, signals);
        if (signals.arrived()) signals.die();
    }
    // No child could be made: the rest in this process, where the caller's signals act as usual.
    if (next < count) start();
    for (; next < count; ++next) results[next] = guarded(jobs[next], unheard());
}

}  // namespace calattr
