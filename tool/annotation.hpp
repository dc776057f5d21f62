#pragma once
// The fixed tables of which datasets receive which coefficients, and the two procedures that
// apply them to a granule.

#include <hdf5.h>

#include <cstdint>

namespace calattr {

// 250 m granule: one single-band dataset per band; row r takes triplet r.
inline constexpr char granule_250m_datasets[4][20] = {
    "EV_250_RefSB_b1", "EV_250_RefSB_b2", "EV_250_RefSB_b3", "EV_250_RefSB_b4"};

// 1000 m granule: two multi-band datasets. Row r starts at triplet 4 * r, whatever happened to
// the rows before it.
inline constexpr char granule_1000m_datasets[2][25] = {"EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB"};
inline constexpr std::int32_t granule_1000m_bands[2] = {4, 15};

// Each returns true when every row of its table now carries its coefficients. Problems are
// reported on standard error as they are found; every row is still attempted.
bool annotate_250m_granule(const char* path);
bool annotate_1000m_granule(const char* path);

// The same on a granule the caller has opened read-write and closes; `path` names it in
// reports.
bool annotate_250m_file(hid_t file, const char* path);
bool annotate_1000m_file(hid_t file, const char* path);

}  // namespace calattr
