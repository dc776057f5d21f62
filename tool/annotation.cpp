#include "annotation.hpp"

#include "coeff_attrs.hpp"
#include "granule_file.hpp"
#include "report.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calattr {

const GranuleTable granule_250m{granule_250m_rows, "250 m", granule_1000m};
const GranuleTable granule_1000m{granule_1000m_rows, "1000 m", granule_250m};

namespace {

// Whether every dataset of `table` is (or, with want == false, none is) linked in the root.
bool all_linked(hid_t file, const GranuleTable& table, bool want)
{
    for (const Row& row : table)
        if ((H5Lexists(file, row.dataset, H5P_DEFAULT) > 0) != want) return false;
    return true;
}

// Writes one row onto the dataset its name led to: k of band b is element
// 3 * (first_triplet + b) + k of the source.
CoeffWrite annotate_row(FoundDataset dataset, const char* path, const Reporter& lines, const CoeffSource& source,
                        const Row& row, CoeffPolicy policy)
{
    const std::int64_t needed = 3 * (static_cast<std::int64_t>(row.first_triplet) + row.bands);
    if (source.count < needed) {
        lines.say(path, Line::short_source, row.dataset, std::to_string(source.count), std::to_string(needed));
        return {false, false};
    }
    const std::size_t size = source.element_size;
    std::vector<unsigned char> lists[3];
    try {
        for (auto& list : lists) list.resize(static_cast<std::size_t>(row.bands) * size);
    } catch (const std::bad_alloc&) {
        lines.say(path, Line::no_memory_to_split, row.dataset);
        return {false, false};
    }
    for (std::int32_t b = 0; b < row.bands; ++b)
        for (int k = 0; k < 3; ++k)
            std::memcpy(&lists[k][b * size], source.element(3 * (row.first_triplet + b) + k), size);
    const Coefficients coefficients{row.bands, {lists[0].data(), lists[1].data(), lists[2].data()}};
    return write_coeff_attrs(std::move(dataset), path, lines, source, coefficients, policy);
}

herr_t note_hard_link(hid_t, const char* name, const H5L_info_t* info, void* names)
{
    if (info->type == H5L_TYPE_HARD) static_cast<std::vector<std::string>*>(names)->push_back(name);
    return 0;
}

// Whether `group` has a link named like a dataset of either table.
bool holds_a_dataset(hid_t group)
{
    for (const GranuleTable* table : {&granule_250m, &granule_1000m})
        for (const Row& row : *table)
            if (H5Lexists(group, row.dataset, H5P_DEFAULT) > 0) return true;
    return false;
}

// For a granule whose root group holds neither "VIR_Cal_Coeff" nor any of `table`'s datasets:
// the groups directly under the root where it keeps them instead (other FY products put the
// datasets in "/Data" and the coefficients under "/Calibration"), as the line that says so.
// Only hard links are looked through, so no external link is followed. Empty when no group
// holds either.
Said other_layout(hid_t file, const GranuleTable& table)
{
    if (!all_linked(file, table, false)) return Said();
    std::vector<std::string> names;
    hsize_t next = 0;
    if (H5Literate(file, H5_INDEX_NAME, H5_ITER_INC, &next, note_hard_link, &names) < 0) return Said();
    std::string datasets, source;
    for (const std::string& name : names) {
        const ObjectHandle object(H5Oopen(file, name.c_str(), H5P_DEFAULT));
        if (!object || H5Iget_type(object.get()) != H5I_GROUP) continue;
        if (datasets.empty() && holds_a_dataset(object.get())) datasets = name;
        if (source.empty() && (H5Aexists(object.get(), "VIR_Cal_Coeff") > 0 ||
                               H5Lexists(object.get(), "VIR_Cal_Coeff", H5P_DEFAULT) > 0))
            source = name;
    }
    if (datasets.empty() && source.empty()) return Said();
    if (source.empty()) return said(Line::other_layout_datasets, datasets);
    if (datasets.empty()) return said(Line::other_layout_source, source);
    return said(Line::other_layout, datasets, source);
}

// Looks `table`'s names up in order into `found`, up to two that lead to one dataset (a hard
// link, or a soft link to another of its names): then the line that refuses the granule; empty
// when each leads to a dataset of its own. Such a granule can never be complete: the one
// dataset would receive two rows' coefficients, the second replacing the first, or differing
// from it. A name that leads nowhere, out of the granule or to something else is no dataset
// here: its row says so in its own words.
Said aliased(hid_t file, const GranuleTable& table, DatasetFinder& finder, std::vector<FoundDataset>& found)
{
    for (const Row& row : table) {
        found.push_back(finder.find(file, row.dataset));
        const std::optional<DatasetPlace>& place = found.back().place;
        if (!place) continue;
        for (auto other = found.begin(); other + 1 != found.end(); ++other)
            if (other->place && place->same_as(*other->place, file))
                return said(Line::aliased, other->name, row.dataset);
    }
    return Said();
}

}  // namespace

CoeffPolicy coeff_policy(Pass pass)
{
    switch (pass) {
    case Pass::write: return CoeffPolicy::keep;
    case Pass::replace: return CoeffPolicy::replace;
    case Pass::check: return CoeffPolicy::dry_run;
    }
    return CoeffPolicy::keep;  // no other pass
}

Annotation annotate_granule_file(hid_t file, const char* path, const GranuleTable& table, const Reporter& lines,
                                 Pass pass)
{
    Annotation done;
    // No row is written to a granule left alone as a whole.
    done.complete = false;
    const SourceRead read = read_coeff_source(file);
    if (!read.source) {
        if (read.missing) done.refused = other_layout(file, table);
        if (!done.refused) done.refused = read.refused;
        return done;
    }
    // Each name is looked up once, before anything is written, in every pass: a check must
    // find what a run would refuse.
    DatasetFinder finder;
    if (!finder.ready()) {
        done.refused = said(Line::no_link_lookup);
        return done;
    }
    std::vector<FoundDataset> found;
    found.reserve(static_cast<std::size_t>(table.end() - table.begin()));
    done.refused = aliased(file, table, finder, found);
    if (done.refused) return done;
    const CoeffPolicy policy = coeff_policy(pass);
    done.complete = true;
    for (std::size_t i = 0; i < found.size(); ++i)
        done += annotate_row(std::move(found[i]), path, lines, *read.source, table.begin()[i], policy);
    if (done.complete) done.result = GranuleResult::annotated;
    // Only looked at when nothing could be annotated, for the hint about swapped arguments.
    else if (all_linked(file, table, false) && all_linked(file, table.other(), true))
        done.result = GranuleResult::other_kind;
    return done;
}

namespace {

GranuleResult check_granule(const char* path, const GranuleTable& table, const Reporter& lines, GranuleNotes& notes)
{
    GranuleCommit commit(system_calls(), lock_wait);  // before the file: it outlives the handle
    FileHandle file = open_granule_to_read(path, commit, notes, lines);
    if (!file) return GranuleResult::not_annotated;
    const Annotation done = annotate_granule_file(file.get(), path, table, lines, Pass::check);
    return close_granule(file, commit, path, notes, lines, false, done.refused) ? done.result
                                                                                : GranuleResult::not_annotated;
}

GranuleDone annotate_and_close(const char* path, const GranuleTable& table, const Reporter& lines, GranuleNotes& notes,
                               Pass pass)
{
    if (pass == Pass::check) return {check_granule(path, table, lines, notes), Commit()};
    // The changes reach the granule when it is closed, all together or not at all; and only
    // when the tool made some: what the library rewrites on its own when it closes a file
    // (free-space records, superblock flags) is no reason to touch a granule.
    // Shared with the commit, which may run after this returns: it outlives the handle.
    const auto commit = std::make_shared<GranuleCommit>(system_calls(), lock_wait);
    FileHandle file = open_granule(path, *commit, notes, lines);
    if (!file) return {GranuleResult::not_annotated, Commit()};
    Annotation done = annotate_granule_file(file.get(), path, table, lines, pass);
    if (done.broken) {
        done.result = GranuleResult::not_annotated;
        if (!done.refused) done.refused = said(Line::not_replaced);
    }
    const bool keep = done.created && !done.broken;
    const bool closed = close_library(file, notes);
    Commit settle = [commit, closed, path, done, keep](const Reporter& commit_lines, GranuleNotes& commit_notes) {
        return settle_granule(*commit, closed, path, commit_notes, commit_lines, keep, done.refused)
                   ? done.result
                   : GranuleResult::not_annotated;
    };
    // Only a commit that writes is worth running beside the next granule, and only once the
    // library has let go of the granule: until then it may still read it through the driver.
    if (!keep || !closed) return {settle(lines, notes), Commit()};
    return {done.result, std::move(settle)};
}

}  // namespace

GranuleDone annotate_granule(const char* path, const GranuleTable& table, const Reporter& lines, GranuleNotes& notes,
                             Pass pass)
{
    // The library's report of a failed call comes in the order of the tool's lines.
    const LibraryReport library(lines);
    return annotate_and_close(path, table, lines, notes, pass);
}

}  // namespace calattr
