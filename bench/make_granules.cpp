// make-fy-granules: writes a synthetic FY L1B granule pair (250 m and 1000 m) laid out like
// the real ones: every dataset in the root group, uint16 counts, float32 geolocation,
// per-dataset Slope/Intercept/valid_range/units/band_name, and 57 float64 "VIR_Cal_Coeff"
// values in the root group of both files.
//
//   make-fy-granules [--small] OUT_250M OUT_1000M
//
// Full size gives ~650 MB and ~200 MB files, the size the tool meets in an archive; --small
// keeps the same layout with tiny rasters (a few KB per file) for showing
// that the tool's cost does not follow the size of the rasters.

#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Raster {
    const char* name;
    int rank;
    hsize_t dims[3];
    bool geolocation;  // float32 degrees rather than uint16 counts
    int bands;         // entries in Slope/Intercept/band_name
    const char* band_names;
};

bool ok(herr_t status, const char* what)
{
    if (status < 0) std::fprintf(stderr, "make-fy-granules: %s failed\n", what);
    return status >= 0;
}

bool write_string_attr(hid_t obj, const char* name, const std::string& value)
{
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.size() + 1);
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t attr = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool done = attr >= 0 && H5Awrite(attr, type, value.c_str()) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    return ok(done ? 0 : -1, name);
}

bool write_array_attr(hid_t obj, const char* name, hid_t file_type, hid_t mem_type,
                      hsize_t n, const void* values)
{
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t attr = H5Acreate2(obj, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool done = attr >= 0 && H5Awrite(attr, mem_type, values) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    return ok(done ? 0 : -1, name);
}

// The pattern only has to be cheap and not all zeros: the bytes are never inspected, but
// a constant fill could let a file system or copy tool turn them into holes.
void fill_counts(std::vector<std::uint16_t>& buffer, size_t n)
{
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
}

bool write_raster(hid_t file, const Raster& r, std::vector<std::uint16_t>& counts)
{
    hid_t space = H5Screate_simple(r.rank, r.dims, nullptr);
    const hid_t file_type = r.geolocation ? H5T_IEEE_F32LE : H5T_STD_U16LE;
    hid_t dset = H5Dcreate2(file, r.name, file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (dset < 0) {
        H5Sclose(space);
        return ok(-1, r.name);
    }
    size_t n = 1;
    for (int d = 0; d < r.rank; ++d) n *= r.dims[d];

    bool done;
    if (r.geolocation) {
        std::vector<float> degrees(n);
        for (size_t i = 0; i < n; ++i) degrees[i] = static_cast<float>(i % 3600) * 0.05f - 90.0f;
        done = ok(H5Dwrite(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, degrees.data()),
                  r.name);
    } else {
        if (counts.size() < n) {
            counts.resize(n);
            fill_counts(counts, n);
        }
        // One write of the whole raster: the library hands a contiguous dataset straight to
        // the file driver.
        done = ok(H5Dwrite(dset, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts.data()),
                  r.name);
    }

    std::vector<float> slope(r.bands, r.geolocation ? 1.0f : 0.01f);
    std::vector<float> intercept(r.bands, 0.0f);
    done = done &&
           write_array_attr(dset, "Slope", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, r.bands, slope.data()) &&
           write_array_attr(dset, "Intercept", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, r.bands,
                            intercept.data());
    if (r.geolocation) {
        const float range[2] = {-180.0f, 180.0f};
        done = done &&
               write_array_attr(dset, "valid_range", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, 2, range) &&
               write_string_attr(dset, "units", "degree");
    } else {
        const std::uint16_t range[2] = {0, 4095};
        done = done &&
               write_array_attr(dset, "valid_range", H5T_STD_U16LE, H5T_NATIVE_UINT16, 2, range) &&
               write_string_attr(dset, "units", "none") &&
               write_string_attr(dset, "band_name", r.band_names);
    }
    H5Dclose(dset);
    H5Sclose(space);
    return done;
}

bool write_granule(const char* path, const std::vector<Raster>& rasters, const char* resolution)
{
    // The oldest formats, as real granules have them, whatever this library's default.
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0 || H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) < 0) {
        std::fprintf(stderr, "make-fy-granules: cannot set the file format bounds\n");
        if (fapl >= 0) H5Pclose(fapl);
        return false;
    }
    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    if (file < 0) {
        std::fprintf(stderr, "make-fy-granules: cannot create %s\n", path);
        return false;
    }
    // Triplets that differ per band and per coefficient, so a misplaced value shows.
    double coeff[57];
    for (int band = 0; band < 19; ++band) {
        coeff[3 * band] = 0.1 * (band + 1);
        coeff[3 * band + 1] = 0.0001 * (band + 1) + 0.02;
        coeff[3 * band + 2] = 1e-8 * (band + 1);
    }
    bool done = write_array_attr(file, "VIR_Cal_Coeff", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 57,
                                 coeff) &&
                write_string_attr(file, "Satellite Name", "FY-3D") &&
                write_string_attr(file, "Sensor Name", "MERSI") &&
                write_string_attr(file, "Resolution", resolution) &&
                write_string_attr(file, "Data Creating Date", "2019-01-01");
    std::vector<std::uint16_t> counts;
    for (const Raster& r : rasters) done = done && write_raster(file, r, counts);
    done = ok(H5Fclose(file), "closing the granule") && done;
    return done;
}

}  // namespace

int main(int argc, char** argv)
{
    bool small = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--small") == 0) {
        small = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "Usage: %s [--small] OUT_250M OUT_1000M\n", argv[0]);
        return 1;
    }
    // Full size: one 250 m scan swath is 8000 x 8192, its 1000 m counterpart 2000 x 2048.
    const hsize_t rows = small ? 8 : 2000, cols = small ? 8 : 2048;
    const hsize_t fine_rows = 4 * rows, fine_cols = 4 * cols;
    const std::vector<Raster> fine = {
        {"EV_250_RefSB_b1", 2, {fine_rows, fine_cols}, false, 1, "1"},
        {"EV_250_RefSB_b2", 2, {fine_rows, fine_cols}, false, 1, "2"},
        {"EV_250_RefSB_b3", 2, {fine_rows, fine_cols}, false, 1, "3"},
        {"EV_250_RefSB_b4", 2, {fine_rows, fine_cols}, false, 1, "4"},
        {"EV_250_Emissive", 2, {fine_rows, fine_cols}, false, 1, "5"},
    };
    const std::vector<Raster> coarse = {
        {"EV_250_Aggr.1KM_RefSB", 3, {4, rows, cols}, false, 4, "1,2,3,4"},
        {"EV_1KM_RefSB", 3, {15, rows, cols}, false, 15, "6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
        {"EV_250_Aggr.1KM_Emissive", 2, {rows, cols}, false, 1, "5"},
        {"Latitude", 2, {rows, cols}, true, 1, ""},
        {"Longitude", 2, {rows, cols}, true, 1, ""},
    };
    const bool done = write_granule(argv[first], fine, "0250M") &&
                      write_granule(argv[first + 1], coarse, "1000M");
    return done ? 0 : 2;
}
