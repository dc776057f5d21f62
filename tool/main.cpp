// fy-calattr: copies each FY L1B granule's calibration triplets ("VIR_Cal_Coeff") onto its
// reflective-band datasets as attributes "k0", "k1" and "k2", in place.

#include "annotation.hpp"
#include "arguments.hpp"
#include "granule_process.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <exception>

namespace {

// A descriptor 0, 1 or 2 left closed by the caller would be handed to the next file opened,
// the granule, and every message would then be written into it. `output_closed` says whether
// standard output was one of them: what is written there now goes nowhere.
bool standard_descriptors_open(bool& output_closed)
{
    output_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        output_closed |= fd == STDOUT_FILENO;
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) return false;
    }
    return true;
}

// Starts the library in the process that annotates. Started here and inherited, its memory
// would be shared with the child and copied page by page as the child writes to it, which
// costs more than starting it there.
void start_library()
{
    // The library must never close, and so commit, a granule at exit, after the tool has
    // reported on it: every granule is settled before its process ends. Its clean-up at exit
    // would otherwise only free memory that the exit frees anyway, at about a tenth of a run.
    H5dont_atexit();
    // Every open of a file makes the library a new metadata cache, about half a MiB that it
    // clears byte by byte. A freed cache is larger than the library keeps on its free list of
    // such objects (64 KiB a list, 1 MiB in all), so it goes back to the system; with room for
    // one, the first granule's cache is kept when it closes and the second granule's open takes
    // it over: pages the process already has, instead of some 130 new ones for the kernel to
    // fault in one by one, which costs more than anything else in an open where page faults
    // are dear (a virtual machine). The other lists keep the library's own limits.
    H5set_free_list_limits(2 << 20, 1 << 20, 4 << 20, 256 << 10, 16 << 20, 1 << 20);
    calattr::install_error_report();
}

// Refuses, in one line, a pair that is one file under one name or two.
bool same_file(const char* fine, const char* coarse)
{
    struct stat a, b;
    if (std::strcmp(fine, coarse) == 0)
        calattr::report(fine, "given as both the 250 m and the 1000 m granule; nothing written");
    else if (stat(fine, &a) == 0 && stat(coarse, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        calattr::report((std::string(fine) + " and " + coarse).c_str(),
                        "one and the same file, given as both the 250 m and the 1000 m granule; nothing written");
    else
        return false;
    return true;
}

// `output_closed`: the caller started the tool without standard output.
int run(int argc, char** argv, bool output_closed)
{
    const calattr::Arguments args = calattr::parse_arguments(argc, argv);
    switch (args.form) {
    case calattr::Arguments::Form::usage_error: calattr::print_usage_error(args, argc, argv); return 1;
    case calattr::Arguments::Form::help:
    case calattr::Arguments::Form::version:
        // The answer is the whole job: one that cannot reach its reader fails, as a write to
        // a closed descriptor would have.
        if (output_closed) calattr::output_lost(EBADF);
        if (args.form == calattr::Arguments::Form::help) return calattr::print_help(argc, argv) ? 0 : 1;
        return calattr::print_version() ? 0 : 1;
    case calattr::Arguments::Form::annotate:
    case calattr::Arguments::Form::replace: break;
    case calattr::Arguments::Form::check:
        // The findings are the check's output, to be collected over an archive.
        calattr::report_to(stdout);
        break;
    }
    const calattr::Pass pass = args.form == calattr::Arguments::Form::check     ? calattr::Pass::check
                               : args.form == calattr::Arguments::Form::replace ? calattr::Pass::replace
                                                                                : calattr::Pass::write;
    // One file as both granules would be annotated as the one kind and then refused, or
    // worse, as the other: the user meant two granules.
    if (same_file(args.granules[0], args.granules[1])) {
        calattr::standard_output_written();
        return 2;
    }
    // The granules in order, away from this process: the second is attempted whatever became
    // of the first, even when the library crashed on it.
    using calattr::GranuleResult;
    const calattr::GranuleTable* tables[2] = {&calattr::granule_250m, &calattr::granule_1000m};
    calattr::GranuleJob jobs[2];
    for (int i = 0; i < 2; ++i)
        jobs[i] = {args.granules[i], [table = tables[i], pass](const char* path, calattr::GranuleNotes& notes) {
                       return calattr::annotate_granule(path, *table, notes, pass);
                   }};
    GranuleResult results[2];
    calattr::run_granules(jobs, 2, results, start_library);
    const bool other_kind[2] = {results[0] == GranuleResult::other_kind, results[1] == GranuleResult::other_kind};
    if (other_kind[0] && other_kind[1])
        std::fprintf(calattr::report_stream(),
                     "[HINT] the two granules seem to be swapped: give the %s granule first, then the %s granule\n",
                     tables[0]->words(), tables[1]->words());
    else if (other_kind[0] || other_kind[1]) {
        const int i = other_kind[0] ? 0 : 1;
        std::fprintf(calattr::report_stream(),
                     "[HINT] %s holds the datasets of a %s granule: give the %s granule first, then the %s granule\n",
                     calattr::printable(args.granules[i]).c_str(), tables[i]->other().words(), tables[0]->words(),
                     tables[1]->words());
    }
    const bool complete = results[0] == GranuleResult::annotated && results[1] == GranuleResult::annotated;
    // A check's findings that did not reach its output are findings nobody reads.
    return calattr::standard_output_written() && complete ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool output_closed = false;
    if (!standard_descriptors_open(output_closed)) return 2;
    // Over a file-size limit, a write then fails with EFBIG and the commit is undone, instead
    // of the signal killing the run half way.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 2;
    try {
        status = run(argc, argv, output_closed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] stopped: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[ERROR] stopped by an unknown exception\n");
    }
    // Every granule is settled and reported by now, and the library, when it ran in this
    // process at all, never shuts down at exit. All exit() would still do is flush the output
    // and run the C library's and the dynamic loader's clean-up, which costs this process
    // about half a millisecond. A build with AddressSanitizer keeps exit() for its leak check.
    std::fflush(nullptr);
#ifndef __SANITIZE_ADDRESS__
    _exit(status);
#else
    return status;
#endif
}
