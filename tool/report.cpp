#include "report.hpp"

#include <hdf5.h>

#include <locale.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

std::FILE* lines = nullptr;  // standard error until told otherwise

std::mutex order;
bool holding = false;
struct HeldLine {
    std::FILE* stream;
    std::string text;
};
std::vector<HeldLine> held;
thread_local bool goes_first = false;

void note_standard_output();

void put(std::FILE* stream, const std::string& text)
{
    errno = 0;
    std::fputs(text.c_str(), stream);
    if (stream == stdout) note_standard_output();
}

// Prints `text` now, or holds it while an earlier granule's lines may still come.
void print(std::FILE* stream, std::string text)
{
    const std::lock_guard<std::mutex> lock(order);
    if (holding && !goes_first) {
        held.push_back({stream, std::move(text)});
        return;
    }
    put(stream, text);
}

void line(const char* tag, const char* granule, const std::string& text)
{
    print(report_stream(), "[" + std::string(tag) + "] " + printable(granule) + ": " + printable(text) + "\n");
}

}  // namespace

void report_to(std::FILE* stream) { lines = stream; }

void hold_lines()
{
    const std::lock_guard<std::mutex> lock(order);
    holding = true;
}

void lines_go_first() { goes_first = true; }

bool lines_waiting()
{
    const std::lock_guard<std::mutex> lock(order);
    return !held.empty();
}

void release_lines()
{
    const std::lock_guard<std::mutex> lock(order);
    for (const HeldLine& l : held) put(l.stream, l.text);
    held.clear();
    holding = false;
}

std::FILE* report_stream() { return lines != nullptr ? lines : stderr; }

void report(const char* granule, const std::string& problem) { line("ERROR", granule, problem); }

void warn(const char* granule, const std::string& problem) { line("WARNING", granule, problem); }

void finding(const char* granule, const std::string& what) { line("CHECK", granule, what); }

namespace {
std::atomic<int> lost_output{0};  // the first failed write to standard output: errno, -1 unknown

// Right after a write or flush that may have failed, while errno still tells why.
void note_standard_output()
{
    if (std::ferror(stdout) != 0) output_lost(errno != 0 ? errno : -1);
}
}  // namespace

void flush_lines()
{
    errno = 0;
    std::fflush(nullptr);
    note_standard_output();
}

int standard_output_error()
{
    flush_lines();
    return lost_output;
}

void output_lost(int err)
{
    int none = 0;
    lost_output.compare_exchange_strong(none, err);
}

bool standard_output_written()
{
    const int err = standard_output_error();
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
herr_t print_stack(hid_t, void*)
{
    const hid_t stack = H5Eget_current_stack();
    if (stack < 0) return -1;
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    // Whole, as one of the tool's lines: held with them while an earlier granule's may come.
    std::string report = "HDF5-DIAG: Error detected in HDF5 (" + std::to_string(major) + "." +
                         std::to_string(minor) + "." + std::to_string(release) + "):\n";
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, print_entry, &report);
    print(stderr, std::move(report));
    H5Eset_current_stack(stack);
    return 0;
}

}  // namespace

void install_error_report() { H5Eset_auto2(H5E_DEFAULT, print_stack, nullptr); }

}  // namespace calattr
