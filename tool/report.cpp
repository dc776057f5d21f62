#include "report.hpp"

#include "commit_words.hpp"
#include "system_calls.hpp"

#include <hdf5.h>

#include <locale.h>
#include <signal.h>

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

// Where a line goes: the usage errors, the lines about standard output and about the run
// as a whole, and the internal errors go to standard error in every mode.
bool on_standard_error(Line line)
{
    switch (line) {
    case Line::usage_granule_count:
    case Line::usage_unknown_option:
    case Line::usage_check_with_replace:
    case Line::usage:
    case Line::output_lost:
    case Line::output_lost_unknown:
    case Line::run_stopped:
    case Line::run_stopped_unknown:
    case Line::internal_error: return true;
    default: return false;
    }
}

// The line's form with its quotes in place, each escaped, and a newline.
std::string fill(Line line, const std::string* quotes, size_t count)
{
    const char* form = form_of(line);
    std::string text;
    size_t next = 0;
    for (const char* at = form; *at != '\0'; ++at) {
        if (at[0] == '{' && at[1] == '}') {
            if (next < count) text += printable(quotes[next++]);
            ++at;
            continue;
        }
        text += *at;
    }
    return text + "\n";
}

// Prints `line` at once on standard error, for the lines that come before or after any
// reporter.
void print_now(Line line, std::initializer_list<std::string> quotes)
{
    std::fputs(fill(line, quotes.begin(), quotes.size()).c_str(), stderr);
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
    if (err > 0) print_now(Line::output_lost, {error_message(err)});
    else print_now(Line::output_lost_unknown, {});
    return false;
}

void Reporter::put(std::FILE* stream, std::string text) const
{
    if (sink_ != nullptr) sink_->put(out_, stream, std::move(text));
    else out_.print(stream, text);
}

void Reporter::print(Line line, const std::string* quotes, size_t count) const
{
    put(on_standard_error(line) ? stderr : lines_, fill(line, quotes, count));
}

void Reporter::say(const char* granule, const Said& said) const
{
    std::vector<std::string> quotes;
    quotes.reserve(said.quotes.size() + 1);
    if (granule != nullptr) quotes.emplace_back(granule);
    quotes.insert(quotes.end(), said.quotes.begin(), said.quotes.end());
    print(said.line, quotes.data(), quotes.size());
}

void Reporter::say(const char* granule, const Said& said, const std::string& ending) const
{
    Said ended = said;
    ended.quotes.push_back(ending);
    say(granule, ended);
}

void Reporter::stopped(const char* granule, const char* what) const { say(granule, Line::granule_stopped, what); }

void Reporter::stopped_unknown(const char* granule) const { say(granule, Line::granule_stopped_unknown); }

void Reporter::stopped_run(const char* what) { print_now(Line::run_stopped, {what}); }

void Reporter::stopped_run_unknown() { print_now(Line::run_stopped_unknown, {}); }

void Reporter::process_stopped(const char* granule, int wstatus, char stage, const std::string& left) const
{
    say(granule, Line::process_stopped, how_it_ended(wstatus), stage_words(stage), left);
}

void Reporter::process_retried(const char* granule, int wstatus, char stage, bool completed) const
{
    say(granule, completed ? Line::process_retried_completed : Line::process_retried_ran, how_it_ended(wstatus),
        stage_words(stage));
}

void Reporter::same_name(const char* granule) const { say(granule, Line::same_name); }

void Reporter::same_file(const char* fine, const char* coarse) const { say(fine, Line::same_file, coarse); }

void Reporter::hint_swapped(const char* first, const char* second) const
{
    say(nullptr, Line::hint_swapped, first, second);
}

void Reporter::hint_other_kind(const char* granule, const char* kind, const char* first, const char* second) const
{
    say(granule, Line::hint_other_kind, kind, first, second);
}

void Reporter::library_report(std::string text) const { put(stderr, std::move(text)); }

void usage_error(const Arguments& args, const char* program)
{
    switch (args.misuse) {
    case Arguments::Misuse::granule_count: print_now(Line::usage_granule_count, {}); break;
    case Arguments::Misuse::unknown_option: print_now(Line::usage_unknown_option, {args.unknown_option}); break;
    case Arguments::Misuse::check_with_replace: print_now(Line::usage_check_with_replace, {}); break;
    }
    print_now(Line::usage, {program});
}

void internal_error(int from, int to) { print_now(Line::internal_error, {std::to_string(from), std::to_string(to)}); }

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
