#include "annotation.hpp"

#include "coeff_attrs.hpp"
#include "granule_file.hpp"
#include "report.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace calattr {

namespace {

std::string short_source(const char* dataset, std::int64_t needed, std::int32_t count)
{
    return std::string("dataset \"") + dataset + "\": \"VIR_Cal_Coeff\" holds " +
           std::to_string(count) + " values, " + std::to_string(needed) +
           " needed; not annotated";
}

// Whether every dataset of `table` is (or, with want == false, none is) linked in the root.
bool all_linked(hid_t file, const GranuleTable& table, bool want)
{
    for (std::size_t r = 0; r < table.row_count; ++r)
        if ((H5Lexists(file, table.rows[r].dataset, H5P_DEFAULT) > 0) != want) return false;
    return true;
}

const GranuleTable& other_table(const GranuleTable& table)
{
    return &table == &granule_250m ? granule_1000m : granule_250m;
}

// Writes one row: k of band b is element 3 * (first_triplet + b) + k of the source.
bool annotate_row(hid_t file, const char* path, const CoeffSource& source, const Row& row)
{
    const std::int64_t needed = 3 * (static_cast<std::int64_t>(row.first_triplet) + row.bands);
    if (source.count < needed) {
        report(path, short_source(row.dataset, needed, source.count));
        return false;
    }
    const std::size_t size = source.element_size;
    std::vector<unsigned char> lists[3];
    try {
        for (auto& list : lists) list.resize(static_cast<std::size_t>(row.bands) * size);
    } catch (const std::bad_alloc&) {
        report(path, std::string("dataset \"") + row.dataset +
                         "\": not enough memory to split \"VIR_Cal_Coeff\"; not annotated");
        return false;
    }
    for (std::int32_t b = 0; b < row.bands; ++b)
        for (int k = 0; k < 3; ++k)
            std::memcpy(&lists[k][b * size], source.element(3 * (row.first_triplet + b) + k), size);
    return write_coeff_attrs(file, path, source, row.dataset, row.bands, lists[0].data(),
                             lists[1].data(), lists[2].data());
}

}  // namespace

GranuleResult annotate_granule_file(hid_t file, const char* path, const GranuleTable& table)
{
    const std::optional<CoeffSource> source = read_coeff_source(file, path);
    if (!source) return GranuleResult::not_annotated;
    bool complete = true;
    for (std::size_t r = 0; r < table.row_count; ++r)
        complete &= annotate_row(file, path, *source, table.rows[r]);
    if (complete) return GranuleResult::annotated;
    // Only looked at when nothing could be annotated, for the hint about swapped arguments.
    if (all_linked(file, table, false) && all_linked(file, other_table(table), true))
        return GranuleResult::other_kind;
    return GranuleResult::not_annotated;
}

GranuleResult annotate_granule(const char* path, const GranuleTable& table, GranuleNotes& notes)
{
    // The changes reach the granule when it is closed, all together or not at all.
    GranuleCommit commit;  // before the file: it outlives the handle
    FileHandle file = open_granule(path, commit, notes);
    if (!file) return GranuleResult::not_annotated;
    const GranuleResult result = annotate_granule_file(file.get(), path, table);
    return close_granule(file, commit, path, notes) ? result : GranuleResult::not_annotated;
}

bool annotate_250m_granule(const char* path)
{
    return annotate_granule(path, granule_250m, unheard()) == GranuleResult::annotated;
}

bool annotate_1000m_granule(const char* path)
{
    return annotate_granule(path, granule_1000m, unheard()) == GranuleResult::annotated;
}

bool annotate_250m_file(hid_t file, const char* path)
{
    return annotate_granule_file(file, path, granule_250m) == GranuleResult::annotated;
}

bool annotate_1000m_file(hid_t file, const char* path)
{
    return annotate_granule_file(file, path, granule_1000m) == GranuleResult::annotated;
}

}  // namespace calattr
