#pragma once
// The command line: what the user asked for, and of which granules.

namespace calattr {

// What the user asked for.
enum class Mode { annotate, replace, check, help, version };

struct Arguments {
    bool usable = false;  // false: a usage error, `misuse` says which
    Mode mode = Mode::annotate;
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

// The name the program was called by, for its usage lines: Linux hands an empty argument list
// over as a single empty name.
const char* program_name(int argc, char** argv);

}  // namespace calattr
