#include "report.hpp"

#include <hdf5.h>

#include <locale.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <cstdio>
#include <cstring>

namespace calattr {

namespace {

// UTF-8 as the C library reads it, whatever locale the caller set: names are bytes, and the
// tool reads them the way `ls -b` does in a UTF-8 locale. Null when the C library has none;
// then every byte beyond ASCII is escaped, as `ls -b` does in the C locale.
locale_t utf8()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

void escape_bytes(std::string& out, const unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", bytes[i]);
        out += octal;
    }
}

// The character at `text`, `left` bytes at most, beyond ASCII: its length, and whether it is
// printable. Invalid or cut-off sequences are one unprintable byte each.
size_t wide_char(const char* text, size_t left, bool& printable)
{
    printable = false;
    const locale_t locale = utf8();
    if (locale == static_cast<locale_t>(nullptr)) return 1;
    const locale_t before = uselocale(locale);
    std::mbstate_t state{};
    wchar_t wide = 0;
    const size_t length = std::mbrtowc(&wide, text, left, &state);
    const bool whole = length != static_cast<size_t>(-1) && length != static_cast<size_t>(-2) && length != 0;
    printable = whole && std::iswprint(static_cast<wint_t>(wide)) != 0;
    uselocale(before);
    return whole ? length : 1;
}

}  // namespace

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            bool shown = false;
            const size_t length = wide_char(text.data() + at, text.size() - at, shown);
            if (shown) out.append(text, at, length);
            else escape_bytes(out, reinterpret_cast<const unsigned char*>(text.data()) + at, length);
            at += length;
            continue;
        }
        ++at;
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\v': out += "\\v"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) escape_bytes(out, &c, 1);
        else out += static_cast<char>(c);
    }
    return out;
}

namespace {

// "killed by signal 9 (SIGKILL)", "ended abnormally with exit status 3".
std::string how_it_ended(int wstatus)
{
    if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        const char* abbrev = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) +
               (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    return "ended abnormally with exit status " + std::to_string(WEXITSTATUS(wstatus));
}

const char* stage_words(char stage)
{
    switch (static_cast<Stage>(stage)) {
    case Stage::opening: return "while opening the granule";
    case Stage::annotating: return "while reading and annotating the granule";
    case Stage::writing:
    case Stage::committing: return "while writing the changes to the granule";
    case Stage::done: return "after the granule was closed";
    }
    return "before opening the granule";
}

std::string process_ended(int wstatus, char stage)
{
    return "the tool's process was " + how_it_ended(wstatus) + " " + stage_words(stage);
}

}  // namespace

void Output::note()
{
    // Right after a write or flush that may have failed, while errno still tells why.
    if (std::ferror(stdout) != 0) lost(errno != 0 ? errno : -1);
}

void Output::print(std::FILE* stream, const std::string& text)
{
    errno = 0;
    std::fputs(text.c_str(), stream);
    if (stream == stdout) note();
}

void Output::flush()
{
    errno = 0;
    std::fflush(nullptr);
    note();
}

int Output::error()
{
    flush();
    return lost_;
}

void Output::lost(int err)
{
    int none = 0;
    lost_.compare_exchange_strong(none, err);
}

bool Output::written()
{
    const int err = error();
    if (err == 0) return true;
    // A reader that went away ends the tool as it ends any writer into a pipe, by SIGPIPE and
    // without a word, also where the lost lines were the child's (which ignores SIGPIPE for
    // the sake of its own pipe to this process). A caller that ignores or blocks SIGPIPE
    // gets the line instead.
    if (err == EPIPE) {
        struct sigaction pipe_signal;
        sigset_t blocked;
        if (sigaction(SIGPIPE, nullptr, &pipe_signal) == 0 && pipe_signal.sa_handler == SIG_DFL &&
            sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGPIPE) == 0) {
            std::fflush(stderr);
            raise(SIGPIPE);
        }
    }
    std::fprintf(stderr, "[ERROR] write error on standard output%s%s\n", err > 0 ? ": " : "",
                 err > 0 ? std::strerror(err) : "");
    return false;
}

void Reporter::put(std::FILE* stream, std::string text) const
{
    if (sink_ != nullptr) sink_->put(out_, stream, std::move(text));
    else out_.print(stream, text);
}

void Reporter::line(const char* tag, const char* granule, const std::string& text) const
{
    put(lines_, "[" + std::string(tag) + "] " + printable(granule) + ": " + printable(text) + "\n");
}

void Reporter::report(const char* granule, const std::string& problem) const { line("ERROR", granule, problem); }

void Reporter::warn(const char* granule, const std::string& problem) const { line("WARNING", granule, problem); }

void Reporter::finding(const char* granule, const std::string& what) const { line("CHECK", granule, what); }

void Reporter::stopped(const char* granule, const char* what) const
{
    report(granule, std::string("stopped: ") + what);
}

void Reporter::stopped_unknown(const char* granule) const { report(granule, "stopped by an unknown exception"); }

void Reporter::stopped_run(const char* what) { std::fprintf(stderr, "[ERROR] stopped: %s\n", what); }

void Reporter::stopped_run_unknown() { std::fprintf(stderr, "[ERROR] stopped by an unknown exception\n"); }

void Reporter::process_stopped(const char* granule, int wstatus, char stage, std::optional<commit::Outcome> left) const
{
    report(granule, process_ended(wstatus, stage) + "; " + fate(left));
}

void Reporter::process_retried(const char* granule, int wstatus, char stage, bool completed) const
{
    warn(granule, process_ended(wstatus, stage) + "; " +
                      (completed ? "a second attempt completed the granule"
                                 : "a second attempt ran it through; its lines say what became of the granule"));
}

void Reporter::same_name(const char* granule) const
{
    report(granule, "given as both the 250 m and the 1000 m granule; nothing written");
}

void Reporter::same_file(const char* fine, const char* coarse) const
{
    report((std::string(fine) + " and " + coarse).c_str(),
           "one and the same file, given as both the 250 m and the 1000 m granule; nothing written");
}

void Reporter::hint_swapped(const char* first, const char* second) const
{
    put(lines_, std::string("[HINT] the two granules seem to be swapped: give the ") + first + " granule first, then the " +
                    second + " granule\n");
}

void Reporter::hint_other_kind(const char* granule, const char* kind, const char* first, const char* second) const
{
    put(lines_, "[HINT] " + printable(granule) + " holds the datasets of a " + kind + " granule: give the " + first +
                    " granule first, then the " + second + " granule\n");
}

void Reporter::library_report(std::string text) const { put(stderr, std::move(text)); }

void usage_error(const Arguments& args, const char* program)
{
    switch (args.misuse) {
    case Arguments::Misuse::granule_count: {
        static const char invalid[] = "[ERROR] Invalid number of input arguments.\n";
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
    std::fprintf(stderr, "\tUsage: %s %s\n", printable(program).c_str(), "<FY L1B 250m file> <FY L1B 1000m file>");
}

bool help(Output& out, const char* program)
{
    std::printf("Usage: %s [OPTION] [--] GRANULE_250M GRANULE_1000M\n", printable(program).c_str());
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
    return out.written();
}

bool version(Output& out)
{
    std::printf("fy-calattr %s\nBuilt with HDF5 %d.%d.%d\n"
                "Copyright (c) the fy-calattr authors\n"
                "License: BSD-3-Clause (the BSD 3-Clause License)\n",
                CALATTR_VERSION, H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
    return out.written();
}

std::string fate(std::optional<commit::Outcome> outcome, bool recovered, bool record_left)
{
    const char* completed = "the update an interrupted run left was completed";
    if (outcome == commit::Outcome::as_before)
        return std::string(recovered ? completed : "granule left unchanged") +
               (record_left ? " (after a power loss the next run may complete the update)" : "");
    if (outcome == commit::Outcome::updated) return "the granule was updated";
    if (outcome == commit::Outcome::pending && record_left)
        return recovered ? std::string(completed) + "; this run's update record remains, and the next run completes that update"
                         : "the granule is unchanged, but its update record remains, and the next run completes the update";
    if (outcome == commit::Outcome::pending) return "the next run completes the update";
    if (outcome == commit::Outcome::half_written)
        return "nothing written, the record kept: restore the granule from a copy";
    return "the granule may be partly updated: run the tool again on it to complete the update";
}

namespace {

std::string message_text(hid_t msg)
{
    char text[256] = "";
    if (H5Eget_msg(msg, nullptr, text, sizeof text) < 0) return "(unknown)";
    return text;
}

herr_t print_entry(unsigned n, const H5E_error2_t* e, void* report)
{
    char number[16];
    std::snprintf(number, sizeof number, "%03u", n);
    *static_cast<std::string*>(report) +=
        "  #" + std::string(number) + ": " + printable(e->file_name ? e->file_name : "") + " line " +
        std::to_string(e->line) + " in " + printable(e->func_name ? e->func_name : "") + "(): " +
        printable(e->desc ? e->desc : "") + "\n    major: " + message_text(e->maj_num) +
        "\n    minor: " + message_text(e->min_num) + "\n";
    return 0;
}

// The library's own layout (H5Eprint2), entry by entry. The stack is put back afterwards, for
// the caller that asks it why a call failed.
herr_t print_stack(hid_t, void* lines)
{
    const hid_t stack = H5Eget_current_stack();
    if (stack < 0) return -1;
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    // Whole, as one of the tool's lines: held with them while an earlier granule's may come.
    std::string report = "HDF5-DIAG: Error detected in HDF5 (" + std::to_string(major) + "." +
                         std::to_string(minor) + "." + std::to_string(release) + "):\n";
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, print_entry, &report);
    if (lines != nullptr) static_cast<const Reporter*>(lines)->library_report(std::move(report));
    else std::fputs(report.c_str(), stderr);
    H5Eset_current_stack(stack);
    return 0;
}

}  // namespace

void install_error_report() { H5Eset_auto2(H5E_DEFAULT, print_stack, nullptr); }

LibraryReport::LibraryReport(const Reporter& lines)
{
    H5Eget_auto2(H5E_DEFAULT, &before_, &before_data_);
    if (before_ == print_stack) H5Eset_auto2(H5E_DEFAULT, print_stack, const_cast<Reporter*>(&lines));
}

LibraryReport::~LibraryReport() { H5Eset_auto2(H5E_DEFAULT, before_, before_data_); }

}  // namespace calattr
