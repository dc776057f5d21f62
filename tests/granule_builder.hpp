#pragma once
// Builds small FY L1B-like granules with the HDF5 C API, in every form the tests need. The
// demo's sample pair comes from here too.

#include <hdf5.h>

#include <string>
#include <vector>

namespace fixture {

enum class Kind { g250m, g1000m, both };

struct Source {
    hid_t type = H5T_IEEE_F64LE;       // stored datatype (a predefined type, not owned)
    std::vector<hsize_t> dims = {57};  // empty: a scalar attribute
    bool text = false;                 // a fixed-length string instead of numbers
    // The elements' bytes exactly as stored, in `type` (which may then be any type, owned by
    // the caller); empty: the sample values, converted by the library.
    std::vector<unsigned char> raw{};
};

struct Granule {
    Kind kind = Kind::g250m;
    bool with_source = true;
    Source source{};
    std::vector<std::string> omit{};  // datasets to leave out
    bool latest_format = false;     // newest object formats instead of the oldest
    // 0 to 3: a superblock of that version, with the object formats of its library release
    // (version 1 through a non-default B-tree K); otherwise as latest_format says.
    int superblock = -1;
    hsize_t rows = 8, cols = 8;     // size of one band
    // Attributes each dataset already carries; many of them fill the object headers, so the
    // coefficients need new header space (continuation blocks, dense attribute storage).
    int existing_attrs = 0;
    // A modification time on each dataset, which every attribute change rewrites: two runs a
    // second apart then differ there. Off unless a test wants it.
    bool track_times = false;
    // Free-space records kept in the file (newest formats only), with some free space in them:
    // the library then rewrites them at every read-write close.
    bool persist_free_space = false;
    // The source attribute written after the reflective datasets and their raw data, before
    // the emissive one: the root group's object header grows into a continuation block
    // amid the raw data, as in granules whose writer adds the coefficients last.
    bool source_after_data = false;
    // Groups under the root for the datasets and for the source attribute, as other FY
    // products lay them out; empty: the root group.
    std::string data_group{}, source_group{};
    // A user block of this many bytes before the superblock (0, or a power of two from 512).
    hsize_t userblock = 0;
    // Bytes appended after the library closed the file, past its end of allocation: the
    // padding some writers leave, or an old trailer.
    size_t trailing = 0;
};

struct Pair {
    std::string g250, g1000;
};

// The datasets a granule of this kind holds, reflective and emissive.
std::vector<std::string> dataset_names(Kind kind);

// Bands of a dataset: 4 or 15 for the 1000 m reflective sets, 1 for every other.
hsize_t band_count(const std::string& dataset);

// Writes a fresh granule at `path`, replacing any file there. Throws on failure.
void build(const std::string& path, const Granule& granule);

// Writes "<dir>/<stem>_250m.h5" and "<dir>/<stem>_1000m.h5", both shaped as `shape` says.
Pair build_pair(const std::string& dir, Granule shape, const std::string& stem = "granule");

// Source element i as the builder writes it: floats get sample_real(i), integers sample_int(i)
// clipped into the type's range by construction.
double sample_real(int i);
long long sample_int(int i, size_t size, bool is_signed);

}  // namespace fixture
