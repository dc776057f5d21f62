#pragma once
// The command line: which of the tool's forms a call is, and the texts of --help, --version
// and the usage error.

namespace calattr {

struct Arguments {
    enum class Form { annotate, check, replace, help, version, usage_error } form = Form::usage_error;
    const char* granules[2] = {nullptr, nullptr};  // 250 m, then 1000 m
    // Why a call is a usage error, when it is not the count of granules.
    enum class Misuse { granule_count, unknown_option, check_with_replace } misuse = Misuse::granule_count;
    const char* unknown_option = nullptr;
};

// Exactly two arguments are always the two granules, whatever they look like, so that every
// call of a pair keeps its meaning. Otherwise options come first, each one of the exact words
// below, and "--" ends them; "--help" and "--version" answer whatever follows them. Anything
// else (another count of granules, an unknown option, "--check" with "--replace", which writes)
// is a usage error.
Arguments parse_arguments(int argc, char** argv);

// The usage error on standard error, naming the program as it was called: what is wrong
// with the call, then the usage line.
void print_usage_error(const Arguments& args, int argc, char** argv);

// GNU-style answers on standard output. False, with a line on standard error, when the
// answer could not be written there whole (a full disk, a closed pipe).
bool print_help(int argc, char** argv);
bool print_version();

}  // namespace calattr
