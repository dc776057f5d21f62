#pragma once
// One child process per granule, so that a granule on which the HDF5 library crashes costs
// only itself, and the truth about what the crash left.

namespace calattr {

enum class GranuleResult {
    annotated,      // every row of its table carries its coefficients
    not_annotated,  // something failed; reported
    other_kind,     // not annotated, and it holds the other table's datasets instead
};

// Where the granule's process stands; a crash is reported in these words.
enum class Stage : char { opening = 'o', annotating = 'a', writing = 'w', done = 'd' };

// Runs `annotate` on `path` in a child process and waits for it. A child that dies or exits
// abnormally is reported, naming the granule and what stopped it, and whether the granule
// was left unchanged; its result is then not_annotated. Runs in this process when no child
// can be made.
GranuleResult run_in_child(const char* path, GranuleResult (*annotate)(const char*));

// Tells the parent, when there is one, that the granule's process has reached `stage`.
void note_stage(Stage stage);

}  // namespace calattr
