#pragma once
// Reading a granule's coefficient source ("VIR_Cal_Coeff") and writing the coefficient
// attributes "k0", "k1", "k2" onto one dataset. Values travel as raw elements of the source's
// own datatype: no conversion ever runs, so every bit (NaN payloads included) is kept.

#include "h5_handle.hpp"
#include "report.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calattr {

struct CoeffSource {
    DatatypeHandle stored_type;        // the source's datatype as stored; every k0/k1/k2 gets it
    DatatypeHandle memory_type;        // a transient copy of it: equal types convert by copying
    std::int32_t count = 0;            // number of elements of "VIR_Cal_Coeff"
    std::size_t element_size = 0;      // bytes of one element
    std::vector<unsigned char> values; // the elements as stored, in storage (row-major) order

    const unsigned char* element(std::int64_t i) const { return values.data() + i * element_size; }
};

// What reading "VIR_Cal_Coeff" from the root group gave: the source, or why the granule must
// be left alone. The reason is not reported here: its line ends with what became of the
// granule, which is known only once the granule is closed.
struct SourceRead {
    std::optional<CoeffSource> source;
    bool missing = false;  // no "VIR_Cal_Coeff" in the root group at all
    std::string problem;   // without a source: why, in the words of the granule's line
};

// Reads the source. None when it is missing or its datatype is not a plain integer or
// floating-point type whose layout fits its size.
SourceRead read_coeff_source(hid_t file);

// What writing one dataset's coefficients did.
struct CoeffWrite {
    bool complete = true;  // the dataset carries all three coefficients
    bool created = false;  // at least one of them was written now
    // A replacement failed after it began removing an attribute: none of the granule's changes
    // may be kept, or it could lose a coefficient instead of having it replaced.
    bool broken = false;
};

// What becomes of a coefficient attribute that is already there and is not the one the tool
// would write: kept as it is and reported, or replaced (removed and created again, as a first
// run would write it). A dry run writes nothing: it reports what it would keep as a run would,
// and what a run would write as a finding. Missing attributes are written unless it is a dry run.
enum class CoeffPolicy { keep, replace, dry_run };

// One dataset's coefficients: n elements each of k0, k1 and k2, raw in the source's type.
struct Coefficients {
    std::int32_t n = 0;
    std::array<const unsigned char*, 3> k{};
};

// Writes "k0", "k1", "k2" onto dataset `dataset_name` from `coefficients`. An attribute that is
// already there with exactly these bytes is kept as it is; one that differs is dealt with as
// `policy` says. The dataset is found without leaving the granule: an external link is refused.
// A dry run leaves the dataset not complete where a run would write.
CoeffWrite write_coeff_attrs(hid_t file, const char* path, const Reporter& lines, const CoeffSource& source,
                             const char* dataset_name, const Coefficients& coefficients,
                             CoeffPolicy policy = CoeffPolicy::keep);

}  // namespace calattr
