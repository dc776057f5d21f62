#pragma once
// Small FY-like granule pairs for the driver's tests: a 250 m granule with four single-band
// datasets and a 1000 m granule with the two multi-band ones, each carrying "VIR_Cal_Coeff".
// Raw data differs per dataset so a mixed-up or damaged dataset shows in a dump.

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace driver_test {

enum class Format {
    library_default,  // what most granules in the wild have: version 0 superblock
    latest,           // H5Pset_libver_bounds(latest): version 3 superblock, v2 object headers
};

struct GranuleShape {
    Format format = Format::library_default;
    // Attributes each dataset already carries; many of them fill the object headers so the
    // coefficients need new header space (continuation blocks, dense attribute storage).
    int existing_attrs = 0;
    // Datasets carry a modification time that every attribute change rewrites, so two runs a
    // second apart differ there. Off by default, for byte-for-byte comparisons.
    bool track_times = false;
};

struct GranulePair {
    std::string g250;
    std::string g1000;
};

namespace detail {

inline void check(bool ok, const std::string& what)
{
    if (!ok) throw std::runtime_error("making a test granule: " + what);
}

// Closes an identifier on scope exit.
struct Id {
    hid_t id;
    herr_t (*close)(hid_t);
    Id(hid_t i, herr_t (*c)(hid_t), const std::string& what) : id(i), close(c) { check(i >= 0, what); }
    ~Id() { close(id); }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
};

inline void write_attr(hid_t obj, const char* name, hid_t type, std::vector<hsize_t> dims,
                       const void* values)
{
    Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose,
             std::string("dataspace of ") + name);
    Id attr(H5Acreate2(obj, name, type, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
            std::string("attribute ") + name);
    check(H5Awrite(attr.id, type, values) >= 0, std::string("writing attribute ") + name);
}

inline void write_dataset(hid_t file, const char* name, std::vector<hsize_t> dims,
                          std::uint16_t seed, const GranuleShape& shape)
{
    hsize_t n = 1;
    for (hsize_t d : dims) n *= d;
    std::vector<std::uint16_t> values(n);
    for (hsize_t i = 0; i < n; ++i) values[i] = static_cast<std::uint16_t>((i * 7 + seed) % 4096);
    Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose,
             std::string("dataspace of ") + name);
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "dataset creation property list");
    check(H5Pset_obj_track_times(dcpl.id, shape.track_times) >= 0, "time tracking");
    Id dset(H5Dcreate2(file, name, H5T_STD_U16LE, space.id, H5P_DEFAULT, dcpl.id, H5P_DEFAULT),
            H5Dclose, std::string("dataset ") + name);
    check(H5Dwrite(dset.id, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0,
          std::string("writing dataset ") + name);
    for (int a = 0; a < shape.existing_attrs; ++a) {
        std::vector<std::int32_t> attr_values(static_cast<size_t>(a % 5 + 1), seed + a);
        const std::string attr_name = "note_" + std::to_string(a);
        write_attr(dset.id, attr_name.c_str(), H5T_STD_I32LE, {attr_values.size()},
                   attr_values.data());
    }
}

inline void write_granule(const std::string& path, const GranuleShape& shape, bool is_1000m)
{
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "file access property list");
    if (shape.format == Format::latest)
        check(H5Pset_libver_bounds(fapl.id, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0,
              "format bounds");
    Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.id), H5Fclose, path);
    // 19 triplets: enough for both granules' tables.
    std::vector<float> coeff(57);
    for (size_t i = 0; i < coeff.size(); ++i) coeff[i] = 0.25f + 0.5f * static_cast<float>(i);
    write_attr(file.id, "VIR_Cal_Coeff", H5T_IEEE_F32LE, {19, 3}, coeff.data());
    if (is_1000m) {
        write_dataset(file.id, "EV_250_Aggr.1KM_RefSB", {4, 10, 16}, 11, shape);
        write_dataset(file.id, "EV_1KM_RefSB", {15, 10, 16}, 12, shape);
    } else {
        for (int b = 1; b <= 4; ++b) {
            const std::string name = "EV_250_RefSB_b" + std::to_string(b);
            write_dataset(file.id, name.c_str(), {40, 64}, static_cast<std::uint16_t>(b), shape);
        }
    }
}

}  // namespace detail

// Writes "<dir>/<stem>_250m.h5" and "<dir>/<stem>_1000m.h5". Throws std::runtime_error when
// the library refuses.
inline GranulePair make_granule_pair(const std::string& dir, const GranuleShape& shape,
                                     const std::string& stem = "granule")
{
    GranulePair pair{dir + "/" + stem + "_250m.h5", dir + "/" + stem + "_1000m.h5"};
    detail::write_granule(pair.g250, shape, false);
    detail::write_granule(pair.g1000, shape, true);
    return pair;
}

}  // namespace driver_test
