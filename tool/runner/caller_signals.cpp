#include "runner/caller_signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <iterator>

namespace calattr {

namespace {

constexpr int caller_signals[] = {SIGTERM, SIGINT, SIGHUP};

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process id fits a sig_atomic_t");
volatile sig_atomic_t running_child = 0;  // while it has not ended; a zombie's id is never reused
volatile sig_atomic_t caller_signal = 0;  // the first caller's signal the tool received

void pass_signal_on(int sig)
{
    const int saved_errno = errno;
    if (caller_signal == 0) caller_signal = sig;
    const pid_t child = running_child;
    if (child > 0) {
        kill(child, sig);
        // A stopped child would act on it only once continued, and the tool waits for it.
        kill(child, SIGCONT);
    }
    errno = saved_errno;
}

}  // namespace

static_assert(std::size(caller_signals) == 3, "CallerSignals keeps the dispositions of each");

CallerSignals::CallerSignals()
{
    sigemptyset(&blocked_);
    for (int sig : caller_signals) sigaddset(&blocked_, sig);
    sigprocmask(SIG_BLOCK, &blocked_, &caller_mask_);
    struct sigaction passing = {};
    passing.sa_handler = pass_signal_on;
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

void CallerSignals::restore() const
{
    for (size_t i = 0; i < std::size(caller_signals); ++i)
        if (handled_[i]) sigaction(caller_signals[i], &caller_[i], nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
}

void CallerSignals::pass_to(pid_t child) const
{
    running_child = child;
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
}

void CallerSignals::hold() const
{
    sigprocmask(SIG_BLOCK, &blocked_, nullptr);
    running_child = 0;
}

bool CallerSignals::arrived() const
{
    if (caller_signal != 0) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (size_t i = 0; i < std::size(caller_signals); ++i)
        if (handled_[i] && sigismember(&pending, caller_signals[i]) == 1) return true;
    return false;
}

void CallerSignals::die() const
{
    std::fflush(nullptr);
    for (size_t i = 0; i < std::size(caller_signals); ++i)
        if (handled_[i]) std::signal(caller_signals[i], SIG_DFL);
    const int sig = caller_signal;
    if (sig != 0) raise(sig);  // blocked: delivered when the caller's mask is back
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    _exit(128 + (sig != 0 ? sig : SIGTERM));
}

}  // namespace calattr
