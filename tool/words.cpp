// Every sentence the tool prints, in one place: the forms of its lines, the words they quote
// (what became of a granule, why a commit failed, how a process ended), --help and --version.
// report.cpp prints them.

#include "report.hpp"

#include "commit/atomic_commit.hpp"
#include "commit_words.hpp"
#include "system_calls.hpp"

#include <hdf5.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>  // sigabbrev_np

namespace calattr {

// The "{}" in a form are filled by position, so their number and order are part of the contract
// with whoever reports that Line; changing a form means checking its arguments too. The result
// points to a string literal, so it stays valid for the whole run and must not be freed.
const char* form_of(Line line)
{
    // There is no default on purpose of the check it allows: a compiler that warns about unhandled
    // enumerators can then point at a new Line that has no form yet.
    switch (line) {
    case Line::usage_granule_count: return "[ERROR] Invalid number of input arguments.";
    case Line::usage_unknown_option: return "[ERROR] Unknown option '{}'.";
    case Line::usage_check_with_replace: return "[ERROR] --check and --replace cannot be used together.";
    case Line::usage: return "\tUsage: {} <FY L1B 250m file> <FY L1B 1000m file>";
    case Line::output_lost: return "[ERROR] write error on standard output: {}";
    case Line::output_lost_unknown: return "[ERROR] write error on standard output";
    case Line::granule_stopped: return "[ERROR] {}: stopped: {}";
    case Line::granule_stopped_unknown: return "[ERROR] {}: stopped by an unknown exception";
    case Line::run_stopped: return "[ERROR] stopped: {}";
    case Line::run_stopped_unknown: return "[ERROR] stopped by an unknown exception";
    // The places after the path fit how_it_ended(), stage_words() and fate(), in that order. With
    // signal 9 during a write, the line reads "the tool's process was killed by signal 9 (SIGKILL)
    // while writing the changes to the granule; the granule may be partly updated: ...".
    case Line::process_stopped: return "[ERROR] {}: the tool's process was {} {}; {}";
    case Line::process_retried_completed:
        return "[WARNING] {}: the tool's process was {} {}; a second attempt completed the granule";
    case Line::process_retried_ran:
        return "[WARNING] {}: the tool's process was {} {}; a second attempt ran it through; its lines say what "
               "became of the granule";
    // One place is enough here, since both arguments are the same name; same_file has two, because
    // two different names can lead to one file.
    case Line::same_name: return "[ERROR] {}: given as both the 250 m and the 1000 m granule; nothing written";
    case Line::same_file:
        return "[ERROR] {} and {}: one and the same file, given as both the 250 m and the 1000 m granule; nothing "
               "written";
    case Line::hint_swapped:
        return "[HINT] the two granules seem to be swapped: give the {} granule first, then the {} granule";
    case Line::hint_other_kind:
        return "[HINT] {} holds the datasets of a {} granule: give the {} granule first, then the {} granule";
    case Line::not_looked_at: return "[ERROR] {}: cannot open the granule: {}; nothing written";
    // The second place takes a noun with its article, such as "a directory" from kind_of_file(),
    // and the ending is fixed.
    case Line::not_a_file: return "[ERROR] {}: not a granule: it is {}; nothing written to it";
    // From here on, many granule-wide errors end in a place for the granule's fate, because the
    // same failure can come after an interrupted update was completed; "nothing written" would
    // then be untrue.
    case Line::not_opened: return "[ERROR] {}: cannot open the granule: {}; {}";
    case Line::empty_file: return "[ERROR] {}: not a granule: it is an empty file (0 bytes); {}";
    case Line::not_read: return "[ERROR] {}: cannot read the granule: {}; {}";
    case Line::not_hdf5:
        // An HDF5 file may begin with a user block, so its signature can stand at byte 0, at 512,
        // or at a further doubling of that offset.
        return "[ERROR] {}: not a granule: it is not an HDF5 file (no HDF5 signature at byte 0, 512, 1024, ...); {}";
    case Line::no_driver: return "[ERROR] {}: cannot set up the file driver; {}";
    // The ending is fixed instead of a fate: an update record is there and can still be applied.
    // record_half_written below leaves its ending open.
    case Line::record_to_complete: return "[ERROR] {}: cannot open the granule: {}; the next run completes it";
    case Line::record_half_written: return "[ERROR] {}: cannot open the granule: {}; {}";
    case Line::record_found: return "[CHECK] {}: an interrupted run left an update; the next run completes it";
    case Line::not_opened_for_writing: return "[ERROR] {}: cannot open the granule for writing: {}; {}";
    case Line::not_opened_for_reading: return "[ERROR] {}: cannot open the granule for reading: {}; {}";
    case Line::format_bounds: return "[ERROR] {}: cannot set the file format bounds; {}";
    case Line::no_source: return "[ERROR] {}: no attribute \"VIR_Cal_Coeff\" in the root group; {}";
    case Line::source_not_looked_up: return "[ERROR] {}: cannot look up \"VIR_Cal_Coeff\"; {}";
    case Line::source_not_opened: return "[ERROR] {}: cannot open \"VIR_Cal_Coeff\"; {}";
    case Line::source_type_unread: return "[ERROR] {}: cannot read the datatype of \"VIR_Cal_Coeff\"; {}";
    // The middle place fits type_fault_words(), which gives for instance "it is a string type, not
    // numbers".
    case Line::source_unusable: return "[ERROR] {}: \"VIR_Cal_Coeff\" cannot be used: {}; {}";
    case Line::source_type_uncopied: return "[ERROR] {}: cannot copy the datatype of \"VIR_Cal_Coeff\"; {}";
    case Line::source_size_unread: return "[ERROR] {}: cannot read the size of \"VIR_Cal_Coeff\"; {}";
    case Line::source_too_large: return "[ERROR] {}: \"VIR_Cal_Coeff\" holds {} values, too many to read; {}";
    case Line::source_no_memory: return "[ERROR] {}: not enough memory to read the {} values of \"VIR_Cal_Coeff\"; {}";
    case Line::source_unread: return "[ERROR] {}: cannot read the values of \"VIR_Cal_Coeff\"; {}";
    // Three forms cover what was found outside the root group: both the datasets and the
    // attribute, which may lie in different groups, the datasets alone, or the attribute alone.
    // The slash before the group is part of the form, so the group's name is given without a
    // leading one.
    case Line::other_layout:
        return "[ERROR] {}: found the reflective-band datasets in group \"/{}\" and \"VIR_Cal_Coeff\" in group "
               "\"/{}\", not in the root group: only the root-group layout is supported (\"VIR_Cal_Coeff\" as a "
               "root attribute, the datasets in the root group); {}";
    case Line::other_layout_datasets:
        return "[ERROR] {}: found the reflective-band datasets in group \"/{}\", not in the root group: only the "
               "root-group layout is supported (\"VIR_Cal_Coeff\" as a root attribute, the datasets in the root "
               "group); {}";
    case Line::other_layout_source:
        return "[ERROR] {}: found \"VIR_Cal_Coeff\" in group \"/{}\", not in the root group: only the root-group "
               "layout is supported (\"VIR_Cal_Coeff\" as a root attribute, the datasets in the root group); {}";
    case Line::no_link_lookup: return "[ERROR] {}: cannot set up the link lookup; {}";
    case Line::aliased:
        return "[ERROR] {}: datasets \"{}\" and \"{}\" are one and the same dataset (linked under both names); {}";
    // The errors about one dataset end in fixed words such as "not annotated", not in a fate: they
    // speak of that dataset only, and other datasets of the granule may still be annotated.
    case Line::no_dataset: return "[ERROR] {}: no dataset \"{}\"; not annotated";
    case Line::dataset_not_looked_up: return "[ERROR] {}: dataset \"{}\": cannot look it up; not annotated";
    case Line::dataset_external:
        return "[ERROR] {}: dataset \"{}\": it leads out of the granule, through an external link to \"{}\" in "
               "\"{}\"; links to other files are not followed; not annotated";
    case Line::dataset_not_opened: return "[ERROR] {}: dataset \"{}\": cannot be opened as a dataset; not annotated";
    case Line::short_source:
        // The first number is what the attribute holds, the second what this dataset needs.
        return "[ERROR] {}: dataset \"{}\": \"VIR_Cal_Coeff\" holds {} values, {} needed; not annotated";
    case Line::no_memory_to_split:
        return "[ERROR] {}: dataset \"{}\": not enough memory to split \"VIR_Cal_Coeff\"; not annotated";
    case Line::no_dataspace:
        return "[ERROR] {}: dataset \"{}\": cannot make the attributes' dataspace; not annotated";
    // This form is for other values. The three after it are for equal values stored in another
    // datatype, another shape, or both, so the reader learns whether the numbers themselves
    // disagree.
    case Line::attribute_differs:
        return "[ERROR] {}: dataset \"{}\": attribute \"{}\" is already there and differs from \"VIR_Cal_Coeff\"; "
               "left as it is";
    case Line::attribute_other_datatype:
        return "[ERROR] {}: dataset \"{}\": attribute \"{}\" is already there with the values of "
               "\"VIR_Cal_Coeff\", but in another datatype; left as it is";
    case Line::attribute_other_shape:
        return "[ERROR] {}: dataset \"{}\": attribute \"{}\" is already there with the values of "
               "\"VIR_Cal_Coeff\", but in another shape; left as it is";
    case Line::attribute_other_datatype_and_shape:
        return "[ERROR] {}: dataset \"{}\": attribute \"{}\" is already there with the values of "
               "\"VIR_Cal_Coeff\", but in another datatype and shape; left as it is";
    case Line::attribute_not_looked_up:
        return "[ERROR] {}: dataset \"{}\": cannot look up attribute \"{}\"; left as it is";
    case Line::attribute_not_removed:
        return "[ERROR] {}: dataset \"{}\": cannot remove attribute \"{}\" to replace it; left as it is";
    case Line::attribute_not_created: return "[ERROR] {}: dataset \"{}\": cannot create attribute \"{}\"; not written";
    case Line::attribute_not_written: return "[ERROR] {}: dataset \"{}\": cannot write attribute \"{}\"; not written";
    // Unlike the two failures before it, a failed close comes after the values were written, so
    // this form must not say "not written".
    case Line::attribute_not_closed:
        return "[ERROR] {}: dataset \"{}\": cannot close attribute \"{}\"; it was written, and the next run checks it";
    case Line::run_adds: return "[CHECK] {}: dataset \"{}\": a run adds {}";
    case Line::not_replaced:
        return "[ERROR] {}: an attribute could not be replaced, so none of the changes are kept; {}";
    // The last place has room for a cause and a fate together, as settled_words() joins them with
    // a semicolon.
    case Line::changes_not_written: return "[ERROR] {}: the changes could not be written to the granule: {}";
    // The only places here are the two phases; no granule is named.
    case Line::internal_error: return "fy-calattr: internal error: the commit of a granule went from phase {} to {}";
    case Line::record_warning: return "[WARNING] {}: {}";
    // Not a line to print but the end mark of the enumeration; it has a case only to keep the
    // switch complete.
    case Line::count: break;
    }
    // Also reached by a value outside the enumeration, so the caller gets an empty form and never
    // a null pointer.
    return "";
}

// "killed by signal 9 (SIGKILL)", "ended abnormally with exit status 3".
std::string how_it_ended(int wstatus)
{
    // `wstatus` is a status as waitpid() gives it, for a process that has ended. A status of 9
    // means signal 9, and 768 (3 times 256) means exit status 3. The words follow "was" in the
    // process lines.
    if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        // sigabbrev_np gives the name without its "SIG", such as "KILL", and null for a number it
        // has no name for. A real-time signal such as 40 therefore reads just "killed by signal
        // 40".
        const char* abbrev = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) +
               (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    return "ended abnormally with exit status " + std::to_string(WEXITSTATUS(wstatus));
}

// Takes the stage as a plain char and casts it back. A value that matches no case, as before any
// stage was told, falls out of the switch and counts as "before opening the granule".
const char* stage_words(char stage)
{
    switch (static_cast<Stage>(stage)) {
    case Stage::opening: return "while opening the granule";
    case Stage::annotating: return "while reading and annotating the granule";
    // Both stages share one wording: for the reader, either means that the granule's bytes may
    // have been in the middle of changing.
    case Stage::writing:
    case Stage::committing: return "while writing the changes to the granule";
    case Stage::done: return "after the granule was closed";
    }
    return "before opening the granule";
}

// `mode` is the st_mode of a stat call. A regular file would also get the last answer, so the
// caller has to rule that out before asking. The answers carry their article to fit after "it is".
const char* kind_of_file(unsigned mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Says who holds the lock, and adds how long the tool waited for it if it waited at all. The
// holder's words come first, so the time can simply be appended.
std::string lock_words(const LockWait& lock)
{
    std::string words;
    switch (lock.holder) {
    case LockWait::Holder::writer: words = "it is open for writing by another program or run"; break;
    case LockWait::Holder::readers: words = "it is open for reading by another program"; break;
    // `err` is read for this holder only; it is the errno value of the failed look at the lock.
    case LockWait::Holder::unknown: words = "its lock could not be examined: " + error_message(lock.err); break;
    case LockWait::Holder::none: break;
    }
    const long long ms = lock.waited.count();
    // Without a wait there is no time to tell, so the words end here.
    if (ms <= 0) return words;
    if (ms < 1000) return words + " (waited " + std::to_string(ms) + " ms)";
    // Rounds to the nearest tenth of a second in whole numbers: 1500 ms gives 15 tenths and prints
    // "1.5 s", while 1960 ms gives 20 and prints "2 s", since a zero tenth is dropped. Below 1000
    // ms the exact milliseconds were already returned.
    const long long tenths = (ms + 50) / 100;
    return words + " (waited " + std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s)";
}

const char* library_gave_no_reason() { return "the library gave no reason"; }

namespace {

// Returns the class with its article but without the word "type", which type_fault_words() adds.
const char* class_words(int type_class)
{
    // TypeFault keeps the class as a plain int, hence the cast. Its initial value -1 is
    // H5T_NO_CLASS, so a fault whose class was never set reads "an unreadable type".
    switch (static_cast<H5T_class_t>(type_class)) {
    case H5T_NO_CLASS: return "an unreadable";
    case H5T_STRING: return "a string";
    case H5T_COMPOUND: return "a compound";
    case H5T_ENUM: return "an enumeration";
    case H5T_ARRAY: return "an array";
    case H5T_VLEN: return "a variable-length";
    case H5T_OPAQUE: return "an opaque";
    case H5T_REFERENCE: return "a reference";
    case H5T_BITFIELD: return "a bitfield";
    case H5T_TIME: return "a time";
    // Integer and floating-point classes would land here too, but the fault not_numbers is meant
    // for the other classes.
    default: return "an unknown";
    }
}

}  // namespace

// Words that follow the attribute's name and "cannot be used:", so they start in lower case and
// end without a full stop. A value without a fault gives an empty string.
std::string type_fault_words(const TypeFault& fault)
{
    using What = TypeFault::What;
    const auto n = [](std::size_t value) { return std::to_string(value); };
    switch (fault.what) {
    case What::none: break;
    case What::not_numbers: return std::string("it is ") + class_words(fault.type_class) + " type, not numbers";
    case What::unreadable: return "its datatype cannot be read";
    // The range names its last bit, hence the minus 1: offset 4, precision 16 and size 2 give
    // "bits 4 to 19 of a 2-byte element", which shows the fault, as such an element has only bits
    // 0 to 15.
    case What::malformed:
        return "its datatype is malformed: bits " + n(fault.offset) + " to " + n(fault.offset + fault.precision - 1) +
               " of a " + n(fault.size) + "-byte element";
    case What::float_unreadable: return "its floating-point layout cannot be read";
    // A field is written as first bit + number of bits. The fields of an IEEE single in a type of
    // only 16 bits would read "sign at bit 31, exponent bits 23+8, mantissa bits 0+23 in 16 bits
    // of precision".
    case What::float_malformed:
        return "its floating-point layout is malformed: sign at bit " + n(fault.sign) + ", exponent bits " +
               n(fault.exponent) + "+" + n(fault.exponent_bits) + ", mantissa bits " + n(fault.mantissa) + "+" +
               n(fault.mantissa_bits) + " in " + n(fault.precision) + " bits of precision";
    }
    return std::string();
}

std::string fate_untouched() { return fate(commit::Outcome::as_before); }

// An empty optional equals no Outcome, so fate() passes over every comparison and gives its last,
// most careful sentence.
std::string fate_unknown() { return fate(std::nullopt); }

// Turns the outcome of a commit into the words that end a line. `recovered` says that an earlier
// run's update was completed before this one's work, and `record_left` that an update record is
// still on storage; both change the words only for as_before and pending.
std::string fate(std::optional<commit::Outcome> outcome, bool recovered, bool record_left)
{
    const char* completed = "the update an interrupted run left was completed";
    // "As before" refers to this run's own changes. If an earlier update was completed first, the
    // granule did change, so "granule left unchanged" would be false and the recovery is named
    // instead. A record that is left adds the remark in brackets to either wording.
    if (outcome == commit::Outcome::as_before)
        return std::string(recovered ? completed : "granule left unchanged") +
               (record_left ? " (after a power loss the next run may complete the update)" : "");
    if (outcome == commit::Outcome::updated) return "the granule was updated";
    // Must come before the plain pending case below, which would otherwise catch these results and
    // lose the mention of the record.
    if (outcome == commit::Outcome::pending && record_left)
        return recovered ? std::string(completed) + "; this run's update record remains, and the next run completes that update"
                         : "the granule is unchanged, but its update record remains, and the next run completes the update";
    if (outcome == commit::Outcome::pending) return "the next run completes the update";
    // The one outcome that sends the user to a copy: here another run is not said to complete the
    // update.
    if (outcome == commit::Outcome::half_written)
        return "nothing written, the record kept: restore the granule from a copy";
    // Reached when the outcome is not known, as after a process died during a write. It claims
    // neither success nor an untouched granule.
    return "the granule may be partly updated: run the tool again on it to complete the update";
}

// The words of the commit's causes (commit_words.hpp).

namespace {

// Rule 7 of atomic_commit.cpp: why a record does not belong to the granule as it is.
std::string mismatch_words(const commit::Cause& cause)
{
    using Why = commit::Cause::Why;
    // `why` matters only for the causes half_written and ignored, whose words end in a colon that
    // this text follows.
    switch (cause.why) {
    case Why::no_superblock: return "no superblock before or after it";
    case Why::cuts_off: return "it would cut off part of the updated granule";
    case Why::blocks_over_used: return "it writes new blocks over space the granule uses";
    // The only reason that uses `offset`, the place in the granule where neither the old nor the
    // new bytes were found.
    case Why::neither_image:
        return "the bytes it replaces at offset " + std::to_string(cause.offset) +
               " are neither what it replaces nor what it writes";
    case Why::binds_nothing: return "it leaves none of the granule's old bytes unchanged";
    case Why::other_granule: return "it was written for another granule: the bytes it leaves unchanged differ";
    case Why::earlier_none: return "an earlier release wrote it, and nothing of its update is in the granule";
    case Why::earlier_whole: return "an earlier release wrote it, and the granule holds its update whole";
    case Why::none: break;
    }
    return std::string();
}

}  // namespace

// Gives the reason alone, without what became of the granule; settled_words() adds that. No cause
// gives an empty string.
std::string cause_words(const commit::Cause& cause)
{
    using What = commit::Cause::What;
    // For causes that come from a failed system call. The text passed in must end in a comma and a
    // space, because the errno text is appended directly: with `err` 5, update_unwritten reads
    // "unable to write the update, errno = 5, error message = 'Input/output error'". The other
    // causes do not look at `err`.
    const auto failed = [&](const char* what) { return what + errno_text(cause.err); };
    switch (cause.what) {
    case What::none: break;
    case What::unchecked: return failed("unable to check the granule for other writers, ");
    case What::changed: return "another program changed the granule while it was open";
    case What::too_large: return "the update is too large to record";
    case What::record_unwritten: return failed("unable to write the update record, ");
    case What::update_unwritten: return failed("unable to write the update, ");
    case What::size_unset: return failed("unable to set the granule's new size, ");
    case What::granule_unread:
        return failed("unable to read the granule to look for an update an interrupted run left, ");
    case What::record_unread: return failed("unable to read the update record an interrupted run left, ");
    case What::record_unapplied: return failed("unable to complete the update an interrupted run left, ");
    // This cause and the next share their reasons and differ in what they mean for the granule:
    // here it holds part of an update that the record cannot finish, while an ignored record is
    // merely passed over.
    case What::half_written:
        return "an interrupted run left its update half written, and the update record does not belong to "
               "the granule as it is: " + mismatch_words(cause);
    case What::ignored:
        return "ignored an update record that does not belong to the granule as it is: " + mismatch_words(cause);
    case What::replaced_unread: return failed("unable to read the bytes the update replaces, ");
    case What::no_memory_to_look: return "not enough memory to check for an interrupted update";
    case What::library_unfinished: return "the library could not finish its changes";
    case What::no_memory_to_commit: return "not enough memory to commit the update";
    case What::already_closed: return "the granule was already closed";
    }
    return std::string();
}

// Joins cause and fate into one phrase, for instance "the update is too large to record; granule
// left unchanged" for a result as_before with nothing recovered and no record left.
std::string settled_words(const commit::Result& result, bool recovered)
{
    // An empty string tells the caller that there is nothing to report, so it has to be tested
    // before it is put into a line.
    if (!result.cause) return std::string();
    // Settled before: there is no granule whose fate this call could tell.
    if (result.cause.what == commit::Cause::What::already_closed) return cause_words(result.cause);
    return cause_words(result.cause) + "; " + fate(result.outcome, recovered, result.record_left);
}

// Writes to standard output through stdio directly and not through `out`, which is asked only at
// the end whether the text was written; the caller gets that answer.
bool help(Output& out, const char* program)
{
    // The program's name comes from outside and may hold any bytes, so it goes through printable()
    // and is passed as an argument, never as part of the format.
    std::printf("Usage: %s [OPTION] [--] GRANULE_250M GRANULE_1000M\n", printable(program).c_str());
    // fputs takes the text as it is, so a percent sign added to it later needs no doubling. The
    // exit statuses listed here are a promise to scripts and have to change together with the code
    // that returns them.
    std::fputs("Copy the calibration coefficients of an FY L1B granule pair (the root attribute\n"
               "VIR_Cal_Coeff of each granule) onto its reflective-band datasets, as the\n"
               "attributes k0, k1 and k2, in place.\n"
               "\n"
               "  --check    write nothing: report, one line per finding on standard output, what\n"
               "             a run would do to each granule; status 0 when both are complete\n"
               "  --replace  replace k0, k1 and k2 that are already there with other values,\n"
               "             datatype or shape; without it they are kept and reported\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and the HDF5 version it was built with, and exit\n"
               "  --         end of options: the two arguments after it are the granules\n"
               "\n"
               "Exactly two arguments are always the two granules, whatever they look like.\n"
               "\n"
               "Exit status:\n"
               "  0  every reflective dataset of both granules carries its coefficients\n"
               "  1  wrong arguments; no file was opened\n"
               "  2  something could not be annotated (with --check: a run has something to do,\n"
               "     or cannot annotate something); the messages say what and where\n",
               stdout);
    return out.written();
}

// Like help(), prints through stdio and returns whether `out` finds it written.
bool version(Output& out)
{
    // The H5_VERS numbers are macros of the HDF5 header, fixed when the tool is compiled; a shared
    // library loaded at run time may be another release, hence "Built with". CALATTR_VERSION has
    // to be defined as a string, since it is printed with %s.
    std::printf("fy-calattr %s\nBuilt with HDF5 %d.%d.%d\n"
                "Copyright (c) the fy-calattr authors\n"
                "License: BSD-3-Clause (the BSD 3-Clause License)\n",
                CALATTR_VERSION, H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
    return out.written();
}

}  // namespace calattr
