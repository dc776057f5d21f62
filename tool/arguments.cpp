/*
 * Parses the command line in one left-to-right pass: leading options set the mode, the index where
 * they stop locates the two granules, and a usage error returns a fresh Arguments whose `usable`
 * is still false.
 */
#include "arguments.hpp"

#include <cstring>

namespace calattr {

const char* program_name(int argc, char** argv)
{
    return argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "fy-calattr";
}

Arguments parse_arguments(int argc, char** argv)
{
    Arguments parsed;
    bool asked = false;  // an option named the mode
    int first = 1;
    if (argc != 3) {
        for (; first < argc; ++first) {
            const char* arg = argv[first];
            if (std::strcmp(arg, "--") == 0) {
                ++first;
                break;
            }
            const bool check = std::strcmp(arg, "--check") == 0;
            if (check || std::strcmp(arg, "--replace") == 0) {
                const Mode mode = check ? Mode::check : Mode::replace;
                // Without `asked`, the default annotate mode would look like a conflict; repeating
                // the same option is accepted.
                if (asked && parsed.mode != mode) {
                    Arguments misused;
                    misused.misuse = Arguments::Misuse::check_with_replace;
                    return misused;
                }
                parsed.mode = mode;
                asked = true;
                continue;
            }
            // Overrides a mode set earlier and returns usable with both granules still null.
            if (std::strcmp(arg, "--help") == 0) parsed.mode = Mode::help;
            else if (std::strcmp(arg, "--version") == 0) parsed.mode = Mode::version;
            // Any other word that looks like an option is not taken for a granule: a file of
            // that name is given after "--".
            else if (arg[0] == '-' && arg[1] != '\0') {
                Arguments misused;
                misused.misuse = Arguments::Misuse::unknown_option;
                // Points into argv, not a copy.
                misused.unknown_option = arg;
                return misused;
            } else break;
            parsed.usable = true;
            return parsed;
        }
    }
    // With "--check a b", argc is 4 and first is 2, leaving two; an argc of 0 gives -1 and fails
    // here.
    if (argc - first != 2) return Arguments();
    parsed.usable = true;
    parsed.granules[0] = argv[first];
    parsed.granules[1] = argv[first + 1];
    return parsed;
}

}  // namespace calattr
