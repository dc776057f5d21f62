// fy-calattr: copies each FY L1B granule's calibration triplets ("VIR_Cal_Coeff") onto its
// reflective-band datasets as attributes "k0", "k1" and "k2", in place.

#include "annotation.hpp"
#include "arguments.hpp"
#include "granule_process.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

// A descriptor 0, 1 or 2 left closed by the caller would be handed to the next file opened,
// the granule, and every message would then be written into it.
bool standard_descriptors_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) return false;
    }
    return true;
}

calattr::GranuleResult annotate_250m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::annotate_granule(path, calattr::granule_250m, notes);
}

calattr::GranuleResult annotate_1000m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::annotate_granule(path, calattr::granule_1000m, notes);
}

calattr::GranuleResult replace_250m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::annotate_granule(path, calattr::granule_250m, notes, calattr::Pass::replace);
}

calattr::GranuleResult replace_1000m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::annotate_granule(path, calattr::granule_1000m, notes, calattr::Pass::replace);
}

calattr::GranuleResult check_250m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::check_granule(path, calattr::granule_250m, notes);
}

calattr::GranuleResult check_1000m(const char* path, calattr::GranuleNotes& notes)
{
    return calattr::check_granule(path, calattr::granule_1000m, notes);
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
    calattr::install_error_report();
}

int run(int argc, char** argv)
{
    const calattr::Arguments args = calattr::parse_arguments(argc, argv);
    switch (args.form) {
    case calattr::Arguments::Form::usage_error: calattr::print_usage_error(argc, argv); return 1;
    case calattr::Arguments::Form::help: calattr::print_help(argc, argv); return 0;
    case calattr::Arguments::Form::version: calattr::print_version(); return 0;
    case calattr::Arguments::Form::annotate:
    case calattr::Arguments::Form::replace: break;
    case calattr::Arguments::Form::check:
        // The findings are the check's output, to be collected over an archive.
        calattr::report_to(stdout);
        break;
    }
    const bool check = args.form == calattr::Arguments::Form::check;
    const bool replace = args.form == calattr::Arguments::Form::replace;
    // The granules in order, away from this process: the second is attempted whatever became
    // of the first, even when the library crashed on it.
    using calattr::GranuleResult;
    const calattr::GranuleJob jobs[2] = {
        {args.granules[0], check ? check_250m : replace ? replace_250m : annotate_250m},
        {args.granules[1], check ? check_1000m : replace ? replace_1000m : annotate_1000m}};
    GranuleResult results[2];
    calattr::run_granules(jobs, 2, results, start_library);
    const GranuleResult fine = results[0], coarse = results[1];
    if (fine == GranuleResult::other_kind && coarse == GranuleResult::other_kind)
        std::fputs("[HINT] the two granules seem to be swapped: give the 250 m granule first, "
                   "then the 1000 m granule\n",
                   calattr::report_stream());
    else if (fine == GranuleResult::other_kind || coarse == GranuleResult::other_kind)
        std::fprintf(calattr::report_stream(), "[HINT] %s holds the datasets of a %s granule: give the 250 m granule "
                             "first, then the 1000 m granule\n",
                     calattr::printable(args.granules[fine == GranuleResult::other_kind ? 0 : 1]).c_str(),
                     fine == GranuleResult::other_kind ? "1000 m" : "250 m");
    return fine == GranuleResult::annotated && coarse == GranuleResult::annotated ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!standard_descriptors_open()) return 2;
    // Over a file-size limit, a write then fails with EFBIG and the commit is undone, instead
    // of the signal killing the run half way.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] stopped: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[ERROR] stopped by an unknown exception\n");
    }
    return 2;
}
