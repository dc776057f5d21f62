// fork-cost: what running each granule in a child process would add to a run. Times fork()
// followed by waitpid() on a child that exits at once, in a process linked with HDF5 the way
// fy-calattr is and with the library initialised, as the tool's process would be at the
// moment it starts a child. Prints the mean wall time and the mean CPU time (parent and child,
// user and system) in microseconds: on a busy machine the wall time includes waiting for a core.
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
    if (rounds <= 0 || H5open() < 0) return 1;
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
