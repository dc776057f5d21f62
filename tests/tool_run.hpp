#pragma once
// Runs a program (the built tool, h5dump, strace) in a child process, as a user or a batch
// system might, and collects what it did.

#include "temp_dir.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or minus the signal that ended it
    std::string out, err;
    long peak_rss_kib = 0;  // the largest resident set of this run's process, from wait4
};

struct RunOptions {
    std::string cwd;
    bool as_nobody = false;   // drop root rights first, so file permissions apply
    bool empty_argv = false;  // start the process with no program name at all
    std::vector<int> closed;  // standard descriptors the program starts without
    rlim_t file_size_limit = RLIM_INFINITY;  // as `ulimit -f`, in bytes
    std::vector<std::string> env;            // NAME=value; nothing else is passed
    std::vector<int> ignored;                // signals it starts with ignored, as exec keeps them
    std::string out_to;                      // a file standard output goes to instead (/dev/full)
    bool out_to_gone_reader = false;         // standard output a pipe whose reader has gone
};

// Options that preload tests/hold_calls.c, acting on `rules` (each "ACTION,CALL,N,PATH,MARKER"
// as that file says). It counts a file's calls per process over all its threads, where
// strace's faults count per thread: a granule's reads are made both by the library and by its
// commit, which may run on a thread of its own.
RunOptions with_held_calls(const std::vector<std::string>& rules);

// Runs `program` with `args` and only `opts.env` for environment; standard output and error
// are kept in files in `dir`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
            const RunOptions& opts = {});

// The same in two steps, for a test that acts on the program while it runs: start() returns
// its process id, finish() waits for it and collects the outcome. Two programs started in the
// same `dir` share its output files: give each its own directory.
pid_t start(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
            const RunOptions& opts = {});
RunResult finish(pid_t pid, const TempDir& dir);

// The process a run of the tool started with start() works on the granules in; 0 while it
// has none.
pid_t child_of(pid_t tool);

// Polls until `holds` is true, for a run started with start() to get somewhere; false after
// half a minute.
bool eventually(const std::function<bool()>& holds);

// `err` without the warnings of the granules a second attempt completed after the tool's
// child was killed by `signal` (as "killed by signal 9 (SIGKILL)"); `warned`, where given,
// gets the granules they name.
std::string without_retry_warnings(const std::string& err, const std::string& signal,
                                   std::vector<std::string>* warned = nullptr);
