#pragma once
// The command line: which of the tool's forms a call is, and the texts of --help, --version
// and the usage error.

namespace calattr {

struct Arguments {
    enum class Form { annotate, check, replace, help, version, usage_error } form = Form::usage_error;
    const char* granules[2] = {nullptr, nullptr};  // 250 m, then 1000 m
};

// Exactly two arguments are always the two granules, whatever they look like, so that every
// call of a pair keeps its meaning. Otherwise options come first, each one of the exact words
// below, and "--" ends them; "--help" and "--version" answer whatever follows them. Anything
// else (another count of granules, an unknown option, "--check" with "--replace", which writes)
// is a usage error.
Arguments parse_arguments(int argc, char** argv);

// The usage error on standard error, naming the program as it was called.
void print_usage_error(int argc, char** argv);

// GNU-style answers on standard output.
void print_help(int argc, char** argv);
void print_version();

}  // namespace calattr
