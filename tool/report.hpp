#pragma once
// The one place where the lines a user reads are worded (words.cpp) and printed (report.cpp):
// the tool's own lines (on standard error, or on standard output for a check), the words that
// end a line about a granule, and the library's error report, with every file name made safe
// to print.

#include "arguments.hpp"
#include "granule_notes.hpp"
#include "lock_wait.hpp"
#include "type_fault.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The library's identifiers, as its headers declare them, without the headers.
typedef int herr_t;
typedef std::int64_t hid_t;

namespace calattr {

namespace commit {
enum class Outcome;  // commit/atomic_commit.hpp
}

// Every line the tool prints, by what it says. Its words are in report.cpp's table of forms,
// and nowhere else: the manual page's MESSAGES lists each form, and a test holds the two
// against each other.
enum class Line : unsigned char {
    // Usage errors, on standard error whatever the mode.
    usage_granule_count,
    usage_unknown_option,
    usage_check_with_replace,
    usage,
    // A failed write to standard output, on standard error.
    output_lost,
    output_lost_unknown,
    // An exception out of the work on a granule, or out of the run.
    granule_stopped,
    granule_stopped_unknown,
    run_stopped,
    run_stopped_unknown,
    // The process that worked on the granule ended while it did.
    process_stopped,
    process_retried_completed,
    process_retried_ran,
    // The pair.
    same_name,
    same_file,
    hint_swapped,
    hint_other_kind,
    // Opening a granule.
    not_looked_at,
    not_a_file,
    not_opened,
    empty_file,
    not_read,
    not_hdf5,
    no_driver,
    record_to_complete,
    record_half_written,
    record_found,
    not_opened_for_writing,
    not_opened_for_reading,
    format_bounds,
    // Its coefficient source, which none of its datasets gets when it cannot be used.
    no_source,
    source_not_looked_up,
    source_not_opened,
    source_type_unread,
    source_unusable,
    source_type_uncopied,
    source_size_unread,
    source_too_large,
    source_no_memory,
    source_unread,
    other_layout,
    other_layout_datasets,
    other_layout_source,
    // Its datasets, looked up before anything is written.
    no_link_lookup,
    aliased,
    no_dataset,
    dataset_not_looked_up,
    dataset_external,
    dataset_not_opened,
    // One dataset's coefficients.
    short_source,
    no_memory_to_split,
    no_dataspace,
    attribute_differs,
    attribute_other_datatype,
    attribute_other_shape,
    attribute_other_datatype_and_shape,
    attribute_not_looked_up,
    attribute_not_removed,
    attribute_not_created,
    attribute_not_written,
    attribute_not_closed,
    run_adds,
    not_replaced,
    // Closing it.
    changes_not_written,
    // A step of a commit that the tool's own bookkeeping does not allow.
    internal_error,
    // What an open found of an update record and left alone: a record that does not belong
    // to the granule, or one it could not look at.
    record_warning,
    count,  // not a line: how many there are
};

// The form of `line`: the whole line, "{}" where it quotes something (a granule, a name, a
// number, a reason, the words that end it), in order.
const char* form_of(Line line);

// A line's words as a value, before the reporter prints it: which line, and what it quotes
// after the granule. Said of a reason that ends the granule's line with what became of it,
// the last quote (that ending) comes only when the line is printed.
struct Said {
    Line line = Line::count;
    std::vector<std::string> quotes;
    explicit operator bool() const { return line != Line::count; }
};

template <typename... Quotes>
Said said(Line line, Quotes&&... quotes)
{
    return {line, {std::string(std::forward<Quotes>(quotes))...}};
}

// `text` with control characters and backslashes escaped the way `ls -b` shows them (\n, \t,
// \033 ...), so that a file name can neither drive the terminal nor forge a line in a log.
std::string printable(const std::string& text);

// The process's standard streams as the tool writes to them. A lost line of a check is a
// finding the caller never reads, so a failed write to standard output (a full disk under the
// audit file, a closed pipe) must fail the run: the first one is noted here.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes `text` to `stream` whole, noting a failed write to standard output.
    void print(std::FILE* stream, const std::string& text);
    // Flushes every stream, noting a failed write to standard output.
    void flush();
    // Flushes, and gives the errno of the first failed write to standard output (-1 when the
    // C library did not say), 0 when everything written so far got there.
    int error();
    // Notes such an errno from elsewhere (the child that annotated, or a standard output the
    // caller left closed).
    void lost(int err);
    // Flushes, and says on standard error when anything written to standard output or noted
    // as lost did not get there; a reader that went away ends the tool by SIGPIPE instead.
    bool written();

private:
    void note();
    std::atomic<int> lost_{0};  // the first failed write to standard output: errno, -1 unknown
};

// Where a Reporter's whole lines go when they are not printed at once: held by whoever orders
// the lines of work that runs side by side, and printed through `out` in their turn.
class LineSink {
public:
    virtual void put(Output& out, std::FILE* stream, std::string text) = 0;

protected:
    ~LineSink() = default;
};

// Words and prints the tool's lines about a run: on `lines` (standard error, or standard
// output for a check), whole, through `sink` when one is given. Chosen once, by main, and
// passed down to whatever reports.
class Reporter {
public:
    Reporter(Output& out, std::FILE* lines, LineSink* sink = nullptr) : out_(out), lines_(lines), sink_(sink) {}

    // The same reporter, with its lines going through `sink`.
    Reporter through(LineSink& sink) const { return Reporter(out_, lines_, &sink); }
    Output& output() const { return out_; }

    // The line `said` about `granule`, every quote escaped, after whatever the library printed.
    // `ending`, when given, is its last quote.
    void say(const char* granule, const Said& said) const;
    void say(const char* granule, const Said& said, const std::string& ending) const;
    template <typename... Quotes>
    void say(const char* granule, Line line, Quotes&&... quotes) const
    {
        say(granule, calattr::said(line, std::forward<Quotes>(quotes)...));
    }

    // An exception that stopped the work on `granule` (or, with none, the whole run).
    void stopped(const char* granule, const char* what) const;
    void stopped_unknown(const char* granule) const;
    static void stopped_run(const char* what);
    static void stopped_run_unknown();

    // The granule on which the process that worked on it ended (`wstatus` as waitpid gives it),
    // at `stage` (0 before anything was told), and what that left of it.
    // `left` words what that left of the granule (fate()).
    void process_stopped(const char* granule, int wstatus, char stage, const std::string& left) const;
    // That process ended so while a commit ran beside, and a second attempt ran the granule
    // through: `completed` when that annotated it.
    void process_retried(const char* granule, int wstatus, char stage, bool completed) const;

    // The two granules given as one file: under one name, or under two.
    void same_name(const char* granule) const;
    void same_file(const char* fine, const char* coarse) const;

    // The last line of a run where granules hold the other kind's datasets: both (swapped), or
    // the one at `granule`, which holds those of a granule of `kind`. `first` and `second` name
    // the kinds the arguments are.
    void hint_swapped(const char* first, const char* second) const;
    void hint_other_kind(const char* granule, const char* kind, const char* first, const char* second) const;

    // The library's error report, whole, on standard error in the order of these lines.
    void library_report(std::string text) const;

private:
    void put(std::FILE* stream, std::string text) const;
    void print(Line line, const std::string* quotes, std::size_t count) const;

    Output& out_;
    std::FILE* lines_;
    LineSink* sink_;
};

// The quotes of the lines that refuse to open a granule: what kind of file it is instead
// (`mode` as stat gives it), who holds the lock the open gave up waiting for and how long it
// waited, and the reason where the library gave none.
const char* kind_of_file(unsigned mode);
std::string lock_words(const LockWait& lock);
const char* library_gave_no_reason();

// How the process that worked on a granule ended ("killed by signal 9 (SIGKILL)", `wstatus`
// as waitpid gives it), and the stage it had reached, as its line says them.
std::string how_it_ended(int wstatus);
const char* stage_words(char stage);

// Why a datatype cannot hold the coefficients, as the line that refuses the source says it.
std::string type_fault_words(const TypeFault& fault);

// The usage error on standard error, naming the program as `program`: what is wrong with the
// call, then the usage line.
void usage_error(const Arguments& args, const char* program);

// GNU-style answers on standard output. False, with a line on standard error, when the answer
// could not be written there whole (a full disk, a closed pipe).
bool help(Output& out, const char* program);
bool version(Output& out);

// The words that end a line about a granule: what became of it. `outcome` is what the run did
// to it, nothing when that cannot be known (its process stopped while the changes were being
// written). `recovered` when its open completed an update an interrupted run left: that one is
// in the granule whatever became of the run's own changes. For `half_written`, the words after
// the refusal of such a granule.
// `record_left` when the granule's own bytes are as before, and yet a record of the run's
// update may end it (commit::Result's record_left).
std::string fate(std::optional<commit::Outcome> outcome, bool recovered = false, bool record_left = false);
// fate() of a granule nothing was written to, and of one whose fate cannot be known.
std::string fate_untouched();
std::string fate_unknown();

// Replaces the library's automatic error report by one of the same form whose messages are
// escaped: they quote file names, which may hold anything. On standard error at once, or,
// while a LibraryReport is in scope, through its reporter. This starts the library up.
void install_error_report();

// While in scope, the library's error report goes through `lines`, in the order of its lines.
class LibraryReport {
public:
    explicit LibraryReport(const Reporter& lines);
    ~LibraryReport();
    LibraryReport(const LibraryReport&) = delete;
    LibraryReport& operator=(const LibraryReport&) = delete;

private:
    // What reported before, put back at the end: only the tool's own report is redirected.
    herr_t (*before_)(hid_t, void*) = nullptr;
    void* before_data_ = nullptr;
};

}  // namespace calattr
