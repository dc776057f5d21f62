/* hold_calls: a preloaded library that stops a process at a chosen system call on a chosen
 * file, so that a test can put two granules' work in a known order (one granule's commit held
 * in a barrier while the other is worked on) without timing anything.
 *
 *   CALATTR_HOLD="ACTION,CALL,N,PATH,MARKER[;...]"
 *
 * At the N-th CALL (flush: fsync or fdatasync; fsync; fdatasync; read: pread; write: pwrite;
 * truncate: ftruncate; flock) of the process, counted over all its threads, on the file PATH:
 *   hold   creates MARKER and blocks until the process is killed (a minute at most);
 *   after  makes the call, then holds as hold does: the process is killed right after it;
 *   fail   creates MARKER, writes the process id into it and fails the call with EIO, without
 *          making it;
 *   full   does the same, but fails the call with ENOSPC, as a full file system does;
 *   crash  waits until MARKER exists, then dies by SIGSEGV, as a library tripping over a
 *          corrupted file does, in every process that gets there;
 *   kill   adds a line with the process id to MARKER, then dies by SIGKILL, as the system's
 *          out-of-memory killer ends a process, in every process that gets there;
 *   wait   waits until MARKER exists, then makes the call;
 *   mark   creates MARKER, then makes the call.
 * hold, after, fail and full act once in all the processes of a test: the first to create MARKER
 * does, so that a process started afterwards for the same granule runs as usual. A wait gives up
 * after a minute.
 *
 *   CALATTR_CALLS=LOG
 *
 * adds a line to LOG for each of those calls on any file, in the order they are made, before the
 * rules act: "PID CALL PATH OFFSET", the offset of a read or write, the length of a truncate, 0
 * for the others; CALL as the rules name it, fsync and fdatasync apart. The numbers a rule takes
 * are counted from it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { most_rules = 4 };

struct Rule {
    char action[8], call[16], path[PATH_MAX], marker[PATH_MAX];
    long n;
    long seen;
};

static struct Rule rules[most_rules];
static int rule_count = -1;
static const char* call_log;

static void parse(void)
{
    rule_count = 0;
    call_log = getenv("CALATTR_CALLS");
    const char* rules_text = getenv("CALATTR_HOLD");
    if (rules_text == NULL) return;
    char copy[4 * PATH_MAX * most_rules];
    snprintf(copy, sizeof copy, "%s", rules_text);
    char* save = NULL;
    for (char* r = strtok_r(copy, ";", &save); r != NULL && rule_count < most_rules; r = strtok_r(NULL, ";", &save)) {
        struct Rule* rule = &rules[rule_count];
        char path[PATH_MAX];
        if (sscanf(r, "%7[^,],%15[^,],%ld,%4095[^,],%4095[^;]", rule->action, rule->call, &rule->n, path,
                   rule->marker) != 5)
            continue;
        if (realpath(path, rule->path) == NULL) snprintf(rule->path, sizeof rule->path, "%s", path);
        ++rule_count;
    }
}

static int exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

static void wait_for(const char* marker)
{
    const struct timespec ms = {0, 1000000L};
    for (int i = 0; i < 60000 && !exists(marker); ++i) nanosleep(&ms, NULL);
}

/* Writes a line with the process id to `fd`, then closes it. */
static void write_pid(int fd)
{
    if (fd < 0) return;
    char line[32];
    const int len = snprintf(line, sizeof line, "%ld\n", (long)getpid());
    const ssize_t written = write(fd, line, (size_t)len);
    (void)written; /* short or failed, the marker still exists */
    close(fd);
}

/* Creates `marker` unless a process of the test did already, and then blocks until killed. */
static void hold(const char* marker)
{
    const int made = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) return;
    close(made);
    /* Until killed; a minute at most, so that a run that never kills it still ends. */
    const struct timespec minute = {60, 0};
    nanosleep(&minute, NULL);
}

/* Adds the call's line to the log, in one write, so that lines of threads never mix. */
static void note(const char* call, const char* path, long long at)
{
    const int log = open(call_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return;
    char line[PATH_MAX + 64];
    const int len = snprintf(line, sizeof line, "%ld %s %s %lld\n", (long)getpid(), call, path, at);
    if (len > 0 && (size_t)len < sizeof line) {
        const ssize_t written = write(log, line, (size_t)len);
        (void)written; /* a line lost shows as a call missing from the log */
    }
    close(log);
}

/* Whether to make the call: 0 to make it, or the errno value to fail it with. `then` is set to
 * the marker of a rule that holds the process once the call is made, if one does. `at` is what
 * the log shows of the call: its offset, or the length it truncates to. */
static int before(const char* call, int fd, const char** then, long long at)
{
    if (rule_count < 0) parse();
    if (rule_count == 0 && call_log == NULL) return 0;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, sizeof path - 1);
    if (len < 0) return 0;
    path[len] = '\0';
    if (call_log != NULL) note(call, path, at);
    for (int i = 0; i < rule_count; ++i) {
        struct Rule* r = &rules[i];
        const int flush = strcmp(call, "fsync") == 0 || strcmp(call, "fdatasync") == 0;
        if ((strcmp(r->call, call) != 0 && !(flush && strcmp(r->call, "flush") == 0)) || strcmp(r->path, path) != 0)
            continue;
        if (__atomic_add_fetch(&r->seen, 1, __ATOMIC_SEQ_CST) != r->n) continue;
        if (strcmp(r->action, "wait") == 0) {
            wait_for(r->marker);
        } else if (strcmp(r->action, "mark") == 0) {
            const int made = open(r->marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made >= 0) close(made);
        } else if (strcmp(r->action, "crash") == 0) {
            wait_for(r->marker);
            /* As a plain crash, whatever handler the program has (AddressSanitizer's would
             * turn it into an exit with status 1). */
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        } else if (strcmp(r->action, "kill") == 0) {
            write_pid(open(r->marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            raise(SIGKILL);
        } else if (strcmp(r->action, "after") == 0) {
            *then = r->marker;
        } else if (strcmp(r->action, "fail") == 0 || strcmp(r->action, "full") == 0) {
            const int made = open(r->marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (made < 0) continue;
            write_pid(made);
            return strcmp(r->action, "fail") == 0 ? EIO : ENOSPC;
        } else {
            hold(r->marker);
        }
    }
    return 0;
}

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

/* After the call: holds where a rule said so, with the call's errno kept. */
static void after(const char* then)
{
    if (then == NULL) return;
    const int saved = errno;
    hold(then);
    errno = saved;
}

int fsync(int fd)
{
    const char* then = NULL;
    const int err = before("fsync", fd, &then, 0);
    if (err != 0) return errno = err, -1;
    const int r = NEXT(int (*)(int), "fsync")(fd);
    after(then);
    return r;
}

int fdatasync(int fd)
{
    const char* then = NULL;
    const int err = before("fdatasync", fd, &then, 0);
    if (err != 0) return errno = err, -1;
    const int r = NEXT(int (*)(int), "fdatasync")(fd);
    after(then);
    return r;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    const char* then = NULL;
    const int err = before("read", fd, &then, offset);
    if (err != 0) return errno = err, -1;
    const ssize_t r = NEXT(ssize_t (*)(int, void*, size_t, off_t), "pread")(fd, buf, count, offset);
    after(then);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    const char* then = NULL;
    const int err = before("write", fd, &then, offset);
    if (err != 0) return errno = err, -1;
    const ssize_t r = NEXT(ssize_t (*)(int, const void*, size_t, off_t), "pwrite")(fd, buf, count, offset);
    after(then);
    return r;
}

int ftruncate(int fd, off_t length)
{
    const char* then = NULL;
    const int err = before("truncate", fd, &then, length);
    if (err != 0) return errno = err, -1;
    const int r = NEXT(int (*)(int, off_t), "ftruncate")(fd, length);
    after(then);
    return r;
}

int flock(int fd, int operation)
{
    const char* then = NULL;
    const int err = before("flock", fd, &then, 0);
    if (err != 0) return errno = err, -1;
    const int r = NEXT(int (*)(int, int), "flock")(fd, operation);
    after(then);
    return r;
}
