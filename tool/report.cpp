#include "report.hpp"

#include <hdf5.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace calattr {

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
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
        if (c < 0x20 || c == 0x7f) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += ch;
        }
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

// Prints `text` now, or holds it while an earlier granule's lines may still come.
void print(std::FILE* stream, std::string text)
{
    const std::lock_guard<std::mutex> lock(order);
    if (holding && !goes_first) {
        held.push_back({stream, std::move(text)});
        return;
    }
    std::fputs(text.c_str(), stream);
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
    for (const HeldLine& l : held) std::fputs(l.text.c_str(), l.stream);
    held.clear();
    holding = false;
}

std::FILE* report_stream() { return lines != nullptr ? lines : stderr; }

void report(const char* granule, const std::string& problem) { line("ERROR", granule, problem); }

void warn(const char* granule, const std::string& problem) { line("WARNING", granule, problem); }

void finding(const char* granule, const std::string& what) { line("CHECK", granule, what); }

std::string fate(std::optional<commit::Outcome> outcome, bool recovered)
{
    if (outcome == commit::Outcome::as_before)
        return recovered ? "the update an interrupted run left was completed" : "granule left unchanged";
    if (outcome == commit::Outcome::updated) return "the granule was updated";
    if (outcome == commit::Outcome::pending) return "the next run completes the update";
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
