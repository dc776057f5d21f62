// fork-cost: what running the granules in a child process adds to a run. Times fork()
// followed by waitpid() on a child that exits at once, in a process linked with HDF5 the way
// fy-calattr is, with the library not started, as the tool's process is at the moment it
// starts its child (the child starts the library). Prints the mean wall time and the mean CPU
// time (parent and child, user and system) in microseconds: on a busy machine the wall time
// includes waiting for a core.
//
//   fork-cost [ROUNDS]

#include <hdf5.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : 1000;
    // The library linked in as in fy-calattr, and not started.
    static herr_t (*volatile linked)() = H5open;
    if (rounds <= 0 || linked == nullptr) return 1;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < rounds; ++i) {
        const pid_t child = fork();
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
    double cpu = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    std::printf("%.1f %.1f\n", seconds / static_cast<double>(rounds) * 1e6,
                cpu / static_cast<double>(rounds) * 1e6);
    return 0;
}
