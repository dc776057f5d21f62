// measure: runs a command and appends "<wall s> <peak RSS KiB> <exit status> <CPU s>" to a
// file. The clock runs from just before fork to the child's exit, so it covers process
// start-up and library loading, as a user of the command would wait for them.
//
//   measure RESULT_FILE COMMAND [ARG...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s RESULT_FILE COMMAND [ARG...]\n", argv[0]);
        return 1;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // ru_maxrss is in KiB on Linux, and for a waited-for child it is that child's peak.
    // CPU time (user + system) leaves out waiting for the scheduler and the disk; on a shared
    // machine it scatters less than the wall time.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::fprintf(out, "%.6f %ld %d %.6f\n", wall, usage.ru_maxrss, code, cpu);
    return std::fclose(out) == 0 ? 0 : 1;
}
