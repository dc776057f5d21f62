#pragma once
// The constant rows of both granules' tables, and the one procedure that applies a table to a
// granule.

#include "coeff_attrs.hpp"
#include "granule_file.hpp"
#include "granule_notes.hpp"

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace calattr {

// Whether a pass over a granule writes, or only finds what a writing pass would do; a replacing
// pass writes and also replaces the coefficient attributes that differ.
enum class Pass { write, check, replace };

// One dataset and the coefficients it receives: triplets first_triplet, first_triplet + 1,
// ..., first_triplet + bands - 1 of "VIR_Cal_Coeff", de-interleaved into k0, k1 and k2 of
// `bands` elements each.
struct Row {
    const char* dataset;
    std::int32_t bands;
    std::int32_t first_triplet;
};

// The rows of one kind of granule, and what tells it from the other kind: the words a line
// names it by, and the other table, whose datasets in its place mean the arguments were
// swapped.
class GranuleTable {
public:
    // The size is the array's, so that a row added is a row applied.
    template <std::size_t N>
    constexpr GranuleTable(const Row (&rows)[N], const char* words, const GranuleTable& other)
        : rows_(rows), count_(N), words_(words), other_(other)
    {
    }
    const Row* begin() const { return rows_; }
    const Row* end() const { return rows_ + count_; }
    const char* words() const { return words_; }
    const GranuleTable& other() const { return other_; }

private:
    const Row* rows_;
    std::size_t count_;
    const char* words_;
    const GranuleTable& other_;
};

// 250 m granule: one single-band dataset per band. 1000 m granule: two multi-band datasets;
// the second starts at triplet 4 whatever happened to the first.
inline constexpr Row granule_250m_rows[] = {{"EV_250_RefSB_b1", 1, 0},
                                            {"EV_250_RefSB_b2", 1, 1},
                                            {"EV_250_RefSB_b3", 1, 2},
                                            {"EV_250_RefSB_b4", 1, 3}};
inline constexpr Row granule_1000m_rows[] = {{"EV_250_Aggr.1KM_RefSB", 4, 0},
                                             {"EV_1KM_RefSB", 15, 4}};
// Each names the other, so they are defined together, out of line.
extern const GranuleTable granule_250m;
extern const GranuleTable granule_1000m;

// Opens the granule, applies `table` and closes it (which writes the changes). Problems are
// reported on `lines` as they are found; every row is still attempted. other_kind when
// none of the table's datasets is there but all of the other table's are. `notes` hears how
// far it got. A replacing pass also replaces the coefficients that differ, in the same commit.
// A check writes nothing, on a granule opened read-only: what a run would add is reported as
// findings, and what it would refuse as it would report it; annotated when a run would find
// the granule complete. Where the granule's changes are to be written, the commit that writes
// them is handed back, to be run by the caller once the library has let go of the granule.
GranuleDone annotate_granule(const char* path, const GranuleTable& table, const Reporter& lines,
                             GranuleNotes& notes = unheard(), Pass pass = Pass::write);

// What applying a table to an open granule did: what writing its rows did, added up (created:
// the library's changes are to be kept; broken: none of them may be kept; complete: every row
// carries its coefficients), and what that makes of the granule.
struct Annotation : CoeffWrite {
    GranuleResult result = GranuleResult::not_annotated;
    Said refused;  // why the granule was left alone as a whole, for a line that ends with
                   // what became of it; not reported here
};

// What the attribute writer does in a pass: the one place where a pass becomes its policy.
CoeffPolicy coeff_policy(Pass pass);

// Applies `table` to a granule the caller has opened (read-write, unless `pass` is a check)
// and closes; `path` names it in reports. Problems with single datasets are reported on
// `lines` as they are found.
Annotation annotate_granule_file(hid_t file, const char* path, const GranuleTable& table, const Reporter& lines,
                                 Pass pass = Pass::write);

}  // namespace calattr
