#pragma once
// The constant rows of both granules' tables, and the one procedure that applies a table to a
// granule.

#include "coeff_attrs.hpp"
#include "granule_file.hpp"
#include "granule_process.hpp"

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace calattr {

// One dataset and the coefficients it receives: triplets first_triplet, first_triplet + 1,
// ..., first_triplet + bands - 1 of "VIR_Cal_Coeff", de-interleaved into k0, k1 and k2 of
// `bands` elements each.
struct Row {
    const char* dataset;
    std::int32_t bands;
    std::int32_t first_triplet;
};

struct GranuleTable {
    const Row* rows;
    std::size_t row_count;
};

// 250 m granule: one single-band dataset per band. 1000 m granule: two multi-band datasets;
// the second starts at triplet 4 whatever happened to the first.
inline constexpr Row granule_250m_rows[] = {{"EV_250_RefSB_b1", 1, 0},
                                            {"EV_250_RefSB_b2", 1, 1},
                                            {"EV_250_RefSB_b3", 1, 2},
                                            {"EV_250_RefSB_b4", 1, 3}};
inline constexpr Row granule_1000m_rows[] = {{"EV_250_Aggr.1KM_RefSB", 4, 0},
                                             {"EV_1KM_RefSB", 15, 4}};
inline constexpr GranuleTable granule_250m{granule_250m_rows, 4};
inline constexpr GranuleTable granule_1000m{granule_1000m_rows, 2};

// Opens the granule, applies `table` and closes it (which writes the changes). Problems are
// reported on standard error as they are found; every row is still attempted. other_kind when
// none of the table's datasets is there but all of the other table's are. `notes` hears how
// far it got. A replacing pass also replaces the coefficients that differ, in the same commit.
GranuleResult annotate_granule(const char* path, const GranuleTable& table, GranuleNotes& notes,
                               Pass pass = Pass::write);

// The same pass without writing anything, on a granule opened read-only: what a run would
// add is reported as findings, and what it would refuse as it would report it. annotated
// when a run would find the granule complete.
GranuleResult check_granule(const char* path, const GranuleTable& table, GranuleNotes& notes);

// What applying a table to an open granule did.
struct Annotation {
    GranuleResult result = GranuleResult::not_annotated;
    bool created = false;  // some coefficient was written: the library's changes are to be kept
    bool broken = false;   // a replacement was cut short: none of them may be kept
    std::string refused;   // why the granule was left alone as a whole, for a line that ends
                           // with what became of it; not reported here
};

// Applies `table` to a granule the caller has opened (read-write, unless `pass` is a check)
// and closes; `path` names it in reports. Problems with single datasets are reported as they
// are found.
Annotation annotate_granule_file(hid_t file, const char* path, const GranuleTable& table,
                                 Pass pass = Pass::write);

// True when every row of the table now carries its coefficients.
bool annotate_250m_granule(const char* path);
bool annotate_1000m_granule(const char* path);
bool annotate_250m_file(hid_t file, const char* path);
bool annotate_1000m_file(hid_t file, const char* path);

}  // namespace calattr
