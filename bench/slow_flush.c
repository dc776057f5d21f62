/* slow_flush: a preloaded library that makes every flush to stable storage of the process
 * (fsync, fdatasync, sync_file_range) take a fixed time longer, as on a cluster or network
 * file system where a flush costs milliseconds. Programs linked with a static HDF5 still call
 * the shared C library, so the preload reaches their flushes too.
 *
 *   LD_PRELOAD=slow_flush.so SLOW_FLUSH_MS=5 [SLOW_FLUSH_COUNT=FILE] COMMAND ...
 *
 * SLOW_FLUSH_MS: the delay added after each flush, in milliseconds (0 or unset: none).
 * SLOW_FLUSH_COUNT: a file to which each flush appends one line, "<pid> <call> <start> <end>",
 * the times (CLOCK_MONOTONIC, ns) the added delay began and ended, so that a run shows how many
 * flushes it made, that the preload saw them (child processes and threads included), and how
 * long some added delay was in progress: the latencies it waited for one after another, which
 * neither the machine's other load nor the disk's own flush time blurs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void after_flush(const char* call)
{
    const int saved_errno = errno;
    const long long start = now_ns();
    const char* ms = getenv("SLOW_FLUSH_MS");
    const long delay = ms != NULL ? strtol(ms, NULL, 10) : 0;
    if (delay > 0) {
        /* Sleep for the delay and no longer: the default slack of 50 us would be added to
         * every flush, and counted as the program's. */
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        struct timespec left = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    const char* count = getenv("SLOW_FLUSH_COUNT");
    if (count != NULL && *count != '\0') {
        const long long end = now_ns();
        const int fd = open(count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[128];
            const int n = snprintf(line, sizeof line, "%ld %s %lld %lld\n", (long)getpid(), call, start, end);
            if (n > 0 && write(fd, line, (size_t)n) < 0) { /* a lost count line shows as a miss */ }
            close(fd);
        }
    }
    errno = saved_errno;
}

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd)
{
    const int r = NEXT(int (*)(int), "fsync")(fd);
    after_flush("fsync");
    return r;
}

int fdatasync(int fd)
{
    const int r = NEXT(int (*)(int), "fdatasync")(fd);
    after_flush("fdatasync");
    return r;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
    const int r = NEXT(int (*)(int, off64_t, off64_t, unsigned int), "sync_file_range")(fd, offset, nbytes, flags);
    after_flush("sync_file_range");
    return r;
}
