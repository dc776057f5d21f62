#pragma once
// Reading a granule's coefficient source ("VIR_Cal_Coeff") and writing the coefficient
// attributes "k0", "k1", "k2" onto one dataset.

#include "h5_handle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calattr {

// One element of a coefficient source as it travels between the tool and the library, in the
// source's memory_type: a native double for floating-point sources, a native 64-bit integer
// for integer sources. Every supported stored type converts to it and back without loss.
union CoeffValue {
    double real;
    long long sint;
    unsigned long long uint;
};
static_assert(sizeof(CoeffValue) == 8, "a coefficient value is one 8-byte native number");

struct CoeffSource {
    DatatypeHandle stored_type;      // copy of the stored type; every k0/k1/k2 gets it
    DatatypeHandle memory_type;      // native type the values are read and written in
    std::int32_t count = 0;          // number of elements of "VIR_Cal_Coeff"
    std::vector<CoeffValue> values;  // the elements, in storage (row-major) order
};

// "[ERROR] <granule>: <problem>" on standard error, after whatever the library printed.
void report(const char* granule, const std::string& problem);

// The format bounds the tool writes a granule with, whichever HDF5 this is: those of HDF5
// 1.10, so that every object comes out in the oldest format the granule allows. The first is
// set on the file access list, the second on the granule once it is open. False when the
// library refused (it has printed why).
bool set_format_bounds_before_open(hid_t fapl);
bool set_format_bounds_after_open(hid_t file);

// Opens an existing granule read-write. On failure reports why and returns an invalid handle.
FileHandle open_granule(const char* path);

// Closes the granule, which is when the library writes its changes. False (reported) when
// the changes could not be written.
bool close_granule(FileHandle& file, const char* path);

// Reads "VIR_Cal_Coeff" from the root group. Nothing (reported) when it is missing or cannot
// be copied exactly; the granule must then be left alone.
std::optional<CoeffSource> read_coeff_source(hid_t file, const char* path);

// Writes "k0", "k1", "k2" onto dataset `dataset_name`, n values each. An attribute that is
// already there with exactly this content is kept as it is; one that differs is kept too, but
// reported. True when the dataset ends up carrying all three coefficients.
bool write_coeff_attrs(hid_t file, const char* path, const CoeffSource& source,
                       const char* dataset_name, std::int32_t n, const CoeffValue* k0_values,
                       const CoeffValue* k1_values, const CoeffValue* k2_values);

// Closes the source's datatypes, then frees its values.
void release_coeff_source(CoeffSource& source);

}  // namespace calattr
