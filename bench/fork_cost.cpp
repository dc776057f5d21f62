// fork-cost: what running the granules in a child process adds to a run. Times fork()
// followed by waitpid() on a child that exits at once, in a process linked with HDF5 the way
// fy-calattr is, with the library not started, as the tool's process is at the moment it
// starts its child (the child starts the library). Prints the mean wall time and the mean CPU
// time (parent and child, user and system) in microseconds: on a busy machine the wall time
// includes waiting for a core.
//
//   fork-cost [ROUNDS [fork|vfork [MIB]]]
//
// The variants show what the child's start is made of: `vfork` makes a child that shares the
// parent's memory (no page tables to copy, nothing to fault in again, and no isolation: a
// library that ran in it could write anywhere in the parent), and MIB gives the parent that
// many MiB of memory it has written, as a parent that had started the library, or read a
// granule, would have, before it forks.

#include <hdf5.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : 1000;
    const bool shared_memory = argc > 2 && std::strcmp(argv[2], "vfork") == 0;
    if (argc > 2 && !shared_memory && std::strcmp(argv[2], "fork") != 0) {
        std::fprintf(stderr, "Usage: %s [ROUNDS [fork|vfork [MIB]]]\n", argv[0]);
        return 1;
    }
    const long mib = argc > 3 ? std::atol(argv[3]) : 0;
    // The library linked in as in fy-calattr, and not started.
    static herr_t (*volatile linked)() = H5open;
    if (rounds <= 0 || mib < 0 || linked == nullptr) return 1;
    std::vector<char> written(static_cast<size_t>(mib) << 20, 1);
    // The parent's own writes to that memory are not part of a fork's cost.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < rounds; ++i) {
        const pid_t child = shared_memory ? vfork() : fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) _exit(0);
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before + cpu_seconds(RUSAGE_CHILDREN);
    std::printf("%.1f %.1f\n", seconds / static_cast<double>(rounds) * 1e6,
                cpu / static_cast<double>(rounds) * 1e6);
    return 0;
}
