#pragma once
// How a caller ends the tool in the ordinary way: `timeout`, a batch system's kill, Ctrl-C, a
// terminal that goes away. Each is passed on to the child, which dies of it (a commit it
// interrupts is all or nothing, with a record the next run completes); the tool waits for the
// child, reports the granule it stopped, and then dies of the same signal. So no granule is
// written after the caller saw the tool end, and the caller's retry never finds one still
// held by a child that outlived the tool.

#include <signal.h>
#include <sys/types.h>

namespace calattr {

// While the granules are run in children: the caller's signals (SIGTERM, SIGINT, SIGHUP) are
// blocked except while the tool waits for a child, and then passed on to it. A signal that
// arrives before the child exists, or between the fork and the child's own set-up, waits until
// it can be passed on. One at a time.
class CallerSignals {
public:
    CallerSignals();
    ~CallerSignals() { restore(); }
    CallerSignals(const CallerSignals&) = delete;
    CallerSignals& operator=(const CallerSignals&) = delete;

    // The caller's dispositions and mask, as if the tool had never handled its signals: in
    // the child right after the fork, and before the tool goes on without children.
    void restore() const;

    // While the tool waits for `child`, a caller's signal is passed on to it at once; hold()
    // ends that.
    void pass_to(pid_t child) const;
    void hold() const;

    // A caller's signal was received, or is waiting to be.
    bool arrived() const;

    // Ends the tool by the caller's signal, as it would have without the tool's handler, so
    // that the caller sees the status it expects of that signal.
    [[noreturn]] void die() const;

private:
    static constexpr int count = 3;
    sigset_t blocked_, caller_mask_;
    struct sigaction caller_[count];
    bool handled_[count] = {};
};

}  // namespace calattr
