// fy-calattr: copies each FY L1B granule's calibration triplets ("VIR_Cal_Coeff") onto its
// reflective-band datasets as attributes "k0", "k1" and "k2", in place.

#include "annotation.hpp"
#include "arguments.hpp"
#include "granule_file.hpp"
#include "report.hpp"
#include "runner/child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

namespace {

using calattr::GranuleResult;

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

// Annotates (or checks) the pair, each granule away from this process: the second is
// attempted whatever became of the first, even when the library crashed on it.
int annotate_pair(const char* const granules[2], calattr::Mode mode, const calattr::Reporter& lines)
{
    // One file as both granules would be annotated as the one kind and then refused, or
    // worse, as the other: the user meant two granules.
    const calattr::Pair pair = calattr::pair_on_disk(granules[0], granules[1]);
    if (pair != calattr::Pair::two_files) {
        if (pair == calattr::Pair::one_name) lines.same_name(granules[0]);
        else lines.same_file(granules[0], granules[1]);
        lines.output().written();
        return 2;
    }
    const calattr::Pass pass = mode == calattr::Mode::check     ? calattr::Pass::check
                               : mode == calattr::Mode::replace ? calattr::Pass::replace
                                                                : calattr::Pass::write;
    const calattr::GranuleTable* tables[2] = {&calattr::granule_250m, &calattr::granule_1000m};
    calattr::GranuleJob jobs[2];
    for (int i = 0; i < 2; ++i)
        jobs[i] = {granules[i],
                   [table = tables[i], pass](const char* path, const calattr::Reporter& job_lines,
                                             calattr::GranuleNotes& notes) {
                       return calattr::annotate_granule(path, *table, job_lines, notes, pass);
                   },
                   [](const char* path) { return calattr::fate(calattr::left_by_stopped_commit(path)); }};
    GranuleResult results[2];
    calattr::run_granules(jobs, 2, results, calattr::start_library, lines);
    const bool other_kind[2] = {results[0] == GranuleResult::other_kind, results[1] == GranuleResult::other_kind};
    if (other_kind[0] && other_kind[1]) lines.hint_swapped(tables[0]->words(), tables[1]->words());
    else if (other_kind[0] || other_kind[1]) {
        const int i = other_kind[0] ? 0 : 1;
        lines.hint_other_kind(granules[i], tables[i]->other().words(), tables[0]->words(), tables[1]->words());
    }
    const bool complete = results[0] == GranuleResult::annotated && results[1] == GranuleResult::annotated;
    // A check's findings that did not reach its output are findings nobody reads.
    return lines.output().written() && complete ? 0 : 2;
}

// `output_closed`: the caller started the tool without standard output.
int run(int argc, char** argv, bool output_closed, calattr::Output& out)
{
    const calattr::Arguments args = calattr::parse_arguments(argc, argv);
    const char* program = calattr::program_name(argc, argv);
    if (!args.usable) {
        calattr::usage_error(args, program);
        return 1;
    }
    // The answer to --help or --version is the whole job: one that cannot reach its reader
    // fails, as a write to a closed descriptor would have.
    if (output_closed && (args.mode == calattr::Mode::help || args.mode == calattr::Mode::version))
        out.lost(EBADF);
    switch (args.mode) {
    case calattr::Mode::help: return calattr::help(out, program) ? 0 : 1;
    case calattr::Mode::version: return calattr::version(out) ? 0 : 1;
    case calattr::Mode::annotate:
    case calattr::Mode::replace: return annotate_pair(args.granules, args.mode, calattr::Reporter(out, stderr));
    // The findings are the check's output, to be collected over an archive.
    case calattr::Mode::check: return annotate_pair(args.granules, args.mode, calattr::Reporter(out, stdout));
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool output_closed = false;
    if (!standard_descriptors_open(output_closed)) return 2;
    // Over a file-size limit, a write then fails with EFBIG and the commit is undone, instead
    // of the signal killing the run half way.
    std::signal(SIGXFSZ, SIG_IGN);
    calattr::Output out;
    int status = 2;
    try {
        status = run(argc, argv, output_closed, out);
    } catch (const std::exception& e) {
        calattr::Reporter::stopped_run(e.what());
    } catch (...) {
        calattr::Reporter::stopped_run_unknown();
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
