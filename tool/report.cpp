#include "report.hpp"

#include <hdf5.h>

#include <cstdio>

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

void line(const char* tag, const char* granule, const std::string& text)
{
    std::fprintf(report_stream(), "[%s] %s: %s\n", tag, printable(granule).c_str(), printable(text).c_str());
}

}  // namespace

void report_to(std::FILE* stream) { lines = stream; }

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

herr_t print_entry(unsigned n, const H5E_error2_t* e, void*)
{
    std::fprintf(stderr, "  #%03u: %s line %u in %s(): %s\n    major: %s\n    minor: %s\n", n,
                 printable(e->file_name ? e->file_name : "").c_str(), e->line,
                 printable(e->func_name ? e->func_name : "").c_str(),
                 printable(e->desc ? e->desc : "").c_str(), message_text(e->maj_num).c_str(),
                 message_text(e->min_num).c_str());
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
    std::fprintf(stderr, "HDF5-DIAG: Error detected in HDF5 (%u.%u.%u):\n", major, minor, release);
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, print_entry, nullptr);
    H5Eset_current_stack(stack);
    return 0;
}

}  // namespace

void install_error_report() { H5Eset_auto2(H5E_DEFAULT, print_stack, nullptr); }

}  // namespace calattr
