/*
 * Starts a program in a forked child with its output sent to files, then waits for it and gathers
 * exit status, peak memory and output. The two halves share only the process id and the names
 * ".stdout" and ".stderr" in the given directory, so both must get the same one. Further helpers
 * poll for a condition, filter retry warnings out of collected errors, find a running tool's child
 * and build preload options.
 */
#include "tool_run.hpp"

#include "granule_check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

pid_t start(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
            const RunOptions& opts)
{
    const std::string out_path = dir / ".stdout", err_path = dir / ".stderr";
    std::vector<std::string> argv_store = {program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers borrow from argv_store, which must not grow or go away before the exec. With
    // empty_argv the array holds just the terminating null, so the program sees argc 0.
    if (!opts.empty_argv)
        for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = opts.env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        int out = -1;
        int gone[2];
        if (opts.out_to_gone_reader) {
            if (pipe(gone) != 0) _exit(126);
            // With the read end closed before the exec, the program's first write to standard
            // output raises SIGPIPE, or fails with EPIPE where that signal is ignored.
            close(gone[0]);
            out = gone[1];
        } else {
            out = opts.out_to.empty() ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                      : open(opts.out_to.c_str(), O_WRONLY);
        }
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        if (opts.as_nobody && getuid() == 0) {
            // Groups and gid go first: after setuid the process no longer has the right to change
            // them. The output files are already open, so they stay writable.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        }
        if (opts.file_size_limit != RLIM_INFINITY) {
            const struct rlimit limit = {opts.file_size_limit, opts.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        for (int sig : opts.ignored) signal(sig, SIG_IGN);
        // Comes after the dup2 calls, so closing 1 or 2 here really leaves the program without
        // that descriptor.
        for (int fd : opts.closed) close(fd);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process. 127
        // means the exec failed, 126 that a setup step did.
        _exit(127);
    }
    return pid;
}

RunResult finish(pid_t pid, const TempDir& dir)
{
    const std::string out_path = dir / ".stdout", err_path = dir / ".stderr";
    RunResult o;
    int wstatus = 0;
    // This run's own usage: RUSAGE_CHILDREN would give the largest of every child the test
    // process ever waited for.
    struct rusage usage {};
    if (wait4(pid, &wstatus, 0, &usage) != pid) return o;
    // An exit with 2 gives 2; death by SIGKILL gives -9.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    o.peak_rss_kib = usage.ru_maxrss;
    o.out = check::file_bytes(out_path);
    o.err = check::file_bytes(err_path);
    return o;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
            const RunOptions& opts)
{
    return finish(start(program, args, dir, opts), dir);
}

bool eventually(const std::function<bool()>& holds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string without_retry_warnings(const std::string& err, const std::string& signal,
                                   std::vector<std::string>* warned)
{
    const std::string tag = "[WARNING] ", killed = ": the tool's process was " + signal + " ",
                      completed = "; a second attempt completed the granule";
    std::string rest;
    for (size_t at = 0; at < err.size();) {
        // A last line without a newline ends at err.size(); `at` then passes the end and the loop
        // stops.
        const size_t end = std::min(err.find('\n', at), err.size());
        const std::string line = err.substr(at, end - at);
        const size_t named = line.find(killed);
        // All three parts must match, so a warning whose second attempt did not complete stays in
        // the result. The granule's name is what stands between the tag and `killed`.
        const bool retried = line.rfind(tag, 0) == 0 && named != std::string::npos && line.size() >= completed.size() &&
                             line.compare(line.size() - completed.size(), completed.size(), completed) == 0;
        if (retried && warned != nullptr) warned->push_back(line.substr(tag.size(), named - tag.size()));
        if (!retried) rest += err.substr(at, end + 1 - at);
        at = end + 1;
    }
    return rest;
}

pid_t child_of(pid_t tool)
{
    const std::string task = std::to_string(tool);
    // The kernel lists here the children of the tool's main thread; the first is taken, and an
    // empty or unreadable list gives 0.
    std::ifstream in("/proc/" + task + "/task/" + task + "/children");
    pid_t child = 0;
    return in >> child ? child : 0;
}

RunOptions with_held_calls(const std::vector<std::string>& rules)
{
    std::string held_calls;
    // Rules are joined with ";" between them: "a" and "b" become "a;b".
    for (const std::string& r : rules) held_calls += (held_calls.empty() ? "" : ";") + r;
    RunOptions opts;
    opts.env = {"LD_PRELOAD=" HOLD_CALLS_LIB, "CALATTR_HOLD=" + held_calls,
                // The preload comes before the sanitizer's runtime; a killed process leaks.
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    return opts;
}
