/*
 * Turns the argument vector into an Arguments value and prints the texts that answer a call
 * without touching a granule. The parser prints nothing itself: it hands back the form, the two
 * granule paths or the reason for a usage error, and print_usage_error later words that reason.
 * Paths and the unknown option are pointers into argv, so argv must outlive the result.
 */
#include "arguments.hpp"

#include "report.hpp"

#include <hdf5.h>

#include <cstdio>
#include <cstring>

namespace calattr {

namespace {

// Linux hands an empty argument list over as a single empty name.
std::string program_name(int argc, char** argv)
{
    // The tests run left to right, so argv[0] is read only when argc is above 0, and its first
    // character only when the pointer is not null.
    return printable(argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "fy-calattr");
}

}  // namespace

Arguments parse_arguments(int argc, char** argv)
{
    using Form = Arguments::Form;
    Arguments parsed;
    int first = 1;
    // With argc 3 the scan is skipped, so "--check a" names two granules, while "--check a b"
    // (argc 4) scans one option and leaves first at 2.
    if (argc != 3) {
        for (; first < argc; ++first) {
            const char* arg = argv[first];
            if (std::strcmp(arg, "--") == 0) {
                // The break skips the loop's own increment, so "--" is stepped over here.
                ++first;
                break;
            }
            const bool check = std::strcmp(arg, "--check") == 0;
            if (check || std::strcmp(arg, "--replace") == 0) {
                const Form form = check ? Form::check : Form::replace;
                // usage_error also stands for "no form chosen yet", so the first option passes,
                // and so does the same one repeated.
                if (parsed.form != Form::usage_error && parsed.form != form) {
                    // A fresh value, because parsed already carries a valid form.
                    Arguments misused;
                    misused.misuse = Arguments::Misuse::check_with_replace;
                    return misused;
                }
                parsed.form = form;
                continue;
            }
            if (std::strcmp(arg, "--help") == 0) parsed.form = Form::help;
            else if (std::strcmp(arg, "--version") == 0) parsed.form = Form::version;
            // Any other word that looks like an option is not taken for a granule: a file of
            // that name is given after "--".
            else if (arg[0] == '-' && arg[1] != '\0') {
                Arguments misused;
                misused.misuse = Arguments::Misuse::unknown_option;
                misused.unknown_option = arg;
                return misused;
            } else break;
            return parsed;
        }
    }
    // Also drops a form chosen above: "--check a" followed by two more names leaves three and ends
    // as a granule_count error.
    if (argc - first != 2) return Arguments();
    if (parsed.form == Form::usage_error) parsed.form = Form::annotate;
    parsed.granules[0] = argv[first];
    parsed.granules[1] = argv[first + 1];
    return parsed;
}

void print_usage_error(const Arguments& args, int argc, char** argv)
{
    switch (args.misuse) {
    case Arguments::Misuse::granule_count: {
        static const char invalid[] = "[ERROR] Invalid number of input arguments.\n";
        // sizeof counts the terminating null, which must not be written.
        std::fwrite(invalid, 1, sizeof invalid - 1, stderr);
        break;
    }
    case Arguments::Misuse::unknown_option:
        std::fprintf(stderr, "[ERROR] Unknown option '%s'.\n", printable(args.unknown_option).c_str());
        break;
    case Arguments::Misuse::check_with_replace:
        std::fputs("[ERROR] --check and --replace cannot be used together.\n", stderr);
        break;
    }
    std::fprintf(stderr, "\tUsage: %s %s\n", program_name(argc, argv).c_str(),
                 "<FY L1B 250m file> <FY L1B 1000m file>");
}

bool print_help(int argc, char** argv)
{
    std::printf("Usage: %s [OPTION] [--] GRANULE_250M GRANULE_1000M\n", program_name(argc, argv).c_str());
    std::fputs("Copy the calibration coefficients of an FY L1B granule pair (the root attribute\n"
               "VIR_Cal_Coeff of each granule) onto its reflective-band datasets, as the\n"
               "attributes k0, k1 and k2, in place.\n"
               "\n"
               "  --check    write nothing: report, one line per finding on standard output, what\n"
               "             a run would do to each granule; status 0 when both are complete\n"
               "  --replace  replace k0, k1 and k2 that are already there with other values,\n"
               "             datatype or shape; without it they are kept and reported\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and the HDF5 version it was built with, and exit\n"
               "  --         end of options: the two arguments after it are the granules\n"
               "\n"
               "Exactly two arguments are always the two granules, whatever they look like.\n"
               "\n"
               "Exit status:\n"
               "  0  every reflective dataset of both granules carries its coefficients\n"
               "  1  wrong arguments; no file was opened\n"
               "  2  something could not be annotated (with --check: a run has something to do,\n"
               "     or cannot annotate something); the messages say what and where\n",
               stdout);
    // The print calls' own results are ignored; this one check answers for both.
    return standard_output_written();
}

bool print_version()
{
    // The H5_VERS macros are fixed at compile time, so they can differ from the library loaded at
    // run time.
    std::printf("fy-calattr %s\nBuilt with HDF5 %d.%d.%d\n"
                "Copyright (c) the fy-calattr authors\n"
                "License: BSD-3-Clause (the BSD 3-Clause License)\n",
                CALATTR_VERSION, H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
    return standard_output_written();
}

}  // namespace calattr
