#include "granule_process.hpp"

#include "granule_file.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>  // sigabbrev_np
#include <exception>
#include <optional>
#include <string>

namespace calattr {

namespace {

int stage_pipe = -1;  // the child's end; -1 in the parent and when run in-process

// A child's exit status for each result; any other ending is abnormal.
int status_of(GranuleResult r)
{
    switch (r) {
    case GranuleResult::annotated: return 0;
    case GranuleResult::other_kind: return 3;
    default: return 2;
    }
}

GranuleResult guarded(const char* path, GranuleResult (*annotate)(const char*))
{
    try {
        return annotate(path);
    } catch (const std::exception& e) {
        report(path, std::string("stopped: ") + e.what());
    } catch (...) {
        report(path, "stopped by an unknown exception");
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

}  // namespace

void note_stage(Stage stage)
{
    if (stage_pipe < 0) return;
    const char byte = static_cast<char>(stage);
    while (write(stage_pipe, &byte, 1) < 0 && errno == EINTR) {
    }
}

GranuleResult run_in_child(const char* path, GranuleResult (*annotate)(const char*))
{
    const std::optional<Fingerprint> before = fingerprint(path);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return guarded(path, annotate);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return guarded(path, annotate);
    }
    if (child == 0) {
        close(ends[0]);
        // A parent gone before the granule is done must not kill it at its next note.
        std::signal(SIGPIPE, SIG_IGN);
        stage_pipe = ends[1];
        const GranuleResult result = guarded(path, annotate);
        std::fflush(stderr);
        // The granule is closed and its changes written; shutting the library down again,
        // as exit() would, is work the parent does once for all.
        _exit(status_of(result));
    }
    close(ends[1]);
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    char last = 0, byte = 0;
    ssize_t got;
    while ((got = read(ends[0], &byte, 1)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) last = byte;
    close(ends[0]);

    if (WIFEXITED(wstatus)) {
        switch (WEXITSTATUS(wstatus)) {
        case 0: return GranuleResult::annotated;
        case 2: return GranuleResult::not_annotated;
        case 3: return GranuleResult::other_kind;
        default: break;
        }
    }
    // Every write moves the file's change time, so an equal fingerprint means the granule's
    // bytes are the ones it had before; otherwise the commit was under way, and the next run
    // completes it from the record it left.
    const std::optional<Fingerprint> after = fingerprint(path);
    const bool same = before && after && *before == *after;
    report(path, "the tool's process was " + ending(wstatus) + " " + stage_words(last) +
                     (same ? "; granule left unchanged"
                           : "; the granule may be partly updated: run the tool again on it to "
                             "complete the update"));
    return GranuleResult::not_annotated;
}

}  // namespace calattr
