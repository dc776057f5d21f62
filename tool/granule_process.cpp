#include "granule_process.hpp"

#include "report.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>  // memchr, memcpy, sigabbrev_np
#include <exception>
#include <optional>
#include <string>

namespace calattr {

namespace {

// What the child tells the parent, one message after another on a pipe: stage bytes (the
// values of Stage), a fingerprint byte followed by the Fingerprint's bytes (parent and child
// are the same program), and after each granule, the byte of its result.
constexpr char fingerprint_mark = 'f';
constexpr char result_mark[] = {'A', 'N', 'K'};  // indexed by GranuleResult

int stage_pipe = -1;  // the child's end; -1 in the parent and when run in-process

// The parent reads the messages only once the child has ended, so that the child's notes never
// wake it: a pipe holds at least a page, and each granule takes far less than this much of it.
constexpr size_t pipe_holds = 4096;
constexpr size_t most_told_per_granule = 128;
constexpr size_t granules_per_child = pipe_holds / most_told_per_granule;

void send(const void* data, size_t size)
{
    // A message of at most PIPE_BUF bytes goes in whole or not at all.
    while (write(stage_pipe, data, size) < 0 && errno == EINTR) {
    }
}

GranuleResult guarded(const GranuleJob& job)
{
    try {
        return job.annotate(job.path);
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

// What the parent has heard of the granule the child is working on.
struct Heard {
    char stage = 0;
    std::optional<Fingerprint> before;
};

// Reads what the child, now ended, told, filling in the results of the granules it finished
// from `next` up to `end`. Returns what it said of the granule it did not finish, if any.
Heard listen(int from, size_t end, size_t& next, GranuleResult* results)
{
    // Everything the child wrote is in the pipe already; each message went in whole.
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
    stage_pipe = to_parent;
    start();
    for (; next < end; ++next) {
        const GranuleResult result = guarded(jobs[next]);
        // Whatever the library printed about this granule comes before what is printed about
        // the next one, or about this one by the parent.
        std::fflush(stderr);
        send(&result_mark[static_cast<int>(result)], 1);
    }
    // Every granule is closed and its changes written, and the library never shuts down at
    // exit: all exit() would still do is flush what was flushed already.
    _exit(0);
}

}  // namespace

void note_stage(Stage stage)
{
    if (stage_pipe < 0) return;
    const char byte = static_cast<char>(stage);
    send(&byte, 1);
}

void note_fingerprint(const Fingerprint& before)
{
    if (stage_pipe < 0) return;
    char message[1 + sizeof before];
    message[0] = fingerprint_mark;
    std::memcpy(message + 1, &before, sizeof before);
    send(message, sizeof message);
}

void run_granules(const GranuleJob* jobs, size_t count, GranuleResult* results, void (*start)())
{
    size_t next = 0;
    while (next < count) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) break;
        std::fflush(stderr);
        const pid_t child = fork();
        if (child < 0) {
            close(ends[0]);
            close(ends[1]);
            break;
        }
        const size_t end = std::min(count, next + granules_per_child);
        if (child == 0) {
            close(ends[0]);
            annotate_in_child(ends[1], jobs, end, next, start);
        }
        close(ends[1]);
        int wstatus = 0;
        while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
        }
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
                         fate(same ? std::optional(commit::Outcome::unchanged) : std::nullopt));
        results[next++] = GranuleResult::not_annotated;
    }
    // No child could be made: the rest in this process.
    if (next < count) start();
    for (; next < count; ++next) results[next] = guarded(jobs[next]);
}

}  // namespace calattr
