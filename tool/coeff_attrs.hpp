#pragma once
// Reading a granule's coefficient source ("VIR_Cal_Coeff"), finding its datasets without
// leaving the granule, and writing the coefficient attributes "k0", "k1", "k2" onto one of
// them. Values travel as raw elements of the source's own datatype: no conversion ever runs,
// so every bit (NaN payloads included) is kept.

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
    Said refused;          // without a source: why, as the granule's line says it
};

// Reads the source. None when it is missing or its datatype is not a plain integer or
// floating-point type whose layout fits its size.
SourceRead read_coeff_source(hid_t file);

// Where a dataset is: its file and its address in it, to tell whether two names lead to one.
struct DatasetPlace {
    unsigned long fileno = 0;
#if H5_VERSION_GE(1, 12, 0)
    H5O_token_t token{};
#else
    haddr_t address = HADDR_UNDEF;
#endif
    // `file` is where both were looked up: the library compares tokens the way its storage of
    // that file defines them.
    bool same_as(const DatasetPlace& other, hid_t file) const;
};

// The library's report of a call that failed while its automatic report was held back, kept
// to be given beside the line that says what the failure means.
class HeldReport {
public:
    HeldReport() = default;
    // Takes the library's current error stack.
    static HeldReport take();
    HeldReport(HeldReport&& other) noexcept;
    HeldReport& operator=(HeldReport&& other) noexcept;
    HeldReport(const HeldReport&) = delete;
    HeldReport& operator=(const HeldReport&) = delete;
    ~HeldReport();
    // Gives the report as the library's automatic report would have at the call; nothing when
    // that is off, or when nothing was taken.
    void give();

private:
    hid_t stack_ = H5I_INVALID_HID;
};

// Where one of a granule's dataset names led, looked up once, before anything is written.
struct FoundDataset {
    const char* name = nullptr;
    DatasetHandle handle;  // open, when the name leads to a dataset inside the granule
    // Where that dataset is; also for a dataset the library cannot open. None for a name that
    // leads to no dataset inside the granule.
    std::optional<DatasetPlace> place;
    Said problem;               // without a handle: why, as its line says it
    HeldReport library_report;  // the library's report of that failure, to go before the line
};

// Looks dataset names up from a granule's root group without leaving the granule. Every write
// must stay in it: an external link, met directly or behind a soft link, would open another
// file read-write and annotate that, or turn whatever the link names (an empty file, a device)
// into an HDF5 file. Such a link is refused, and where it led is noted for the line.
class DatasetFinder {
public:
    DatasetFinder();
    DatasetFinder(const DatasetFinder&) = delete;
    DatasetFinder& operator=(const DatasetFinder&) = delete;
    // Whether the library could set up the lookup.
    bool ready() const { return ready_; }
    // Looks `name` up in `file`. A name the library cannot look up is reported by the library
    // at once, and its report kept to be given again with the name's line.
    FoundDataset find(hid_t file, const char* name);

private:
    struct ExternalLink {
        bool seen = false;
        std::string file, object;
    };
    static herr_t refuse_external_link(const char* parent_file, const char* parent_group,
                                       const char* child_file, const char* child_object,
                                       unsigned* flags, hid_t fapl, void* link);
    ExternalLink external_;
    PlistHandle lapl_;  // a link access list, also good for opening datasets
    bool ready_ = false;
};

// What writing coefficients did: to one dataset, or, added up, to several.
struct CoeffWrite {
    bool complete = true;  // the datasets carry all three coefficients
    bool created = false;  // at least one of them was written now
    // A replacement failed after it began removing an attribute: none of the granule's changes
    // may be kept, or it could lose a coefficient instead of having it replaced.
    bool broken = false;

    CoeffWrite& operator+=(const CoeffWrite& other)
    {
        complete &= other.complete;
        created |= other.created;
        broken |= other.broken;
        return *this;
    }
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

// Writes "k0", "k1", "k2" onto `dataset` from `coefficients`, and closes it. An attribute that
// is already there with exactly these bytes is kept as it is; one that differs is dealt with as
// `policy` says. A dataset that was not found is reported as not annotated. A dry run leaves
// the dataset not complete where a run would write.
CoeffWrite write_coeff_attrs(FoundDataset dataset, const char* path, const Reporter& lines,
                             const CoeffSource& source, const Coefficients& coefficients, CoeffPolicy policy);

}  // namespace calattr
