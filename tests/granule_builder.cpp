/*
 * Writes HDF5 granules for the tests, shaped by a Granule description, using the HDF5 C API. build
 * sets the format bounds and creation properties, creates the file, places the calibration source
 * attribute before or between the datasets, and writes the datasets in the order dataset_names
 * returns. HDF5 calls that can fail on a bad shape go through check, which turns a negative result
 * into an exception. Contents depend only on the shape, position and index, so a test can work out
 * the expected values again.
 */
#include "granule_builder.hpp"

#include <fstream>
#include <stdexcept>

namespace fixture {

namespace {

// Hands the identifier back so that a create or open call can be wrapped in place.
hid_t check(hid_t id, const char* what)
{
    if (id < 0) throw std::runtime_error(std::string("fixture: ") + what);
    return id;
}

// The unused int selects this overload: callers pass 0 when the result is a status and not an
// identifier to keep.
void check(herr_t status, const char* what, int)
{
    if (status < 0) throw std::runtime_error(std::string("fixture: ") + what);
}

void write_source(hid_t file, const Source& src)
{
    // Empty dims mean a scalar, which counts as one element; a dimension of 0 gives a count of 0.
    hid_t space = src.dims.empty()
                      ? check(H5Screate(H5S_SCALAR), "scalar space")
                      : check(H5Screate_simple(static_cast<int>(src.dims.size()), src.dims.data(), nullptr),
                              "source space");
    const hssize_t count = H5Sget_simple_extent_npoints(space);
    // Text sources ignore src.type and src.raw: each element is an 8-byte string of x, so 3
    // elements take a 24-byte buffer.
    if (src.text) {
        hid_t type = check(H5Tcopy(H5T_C_S1), "string type");
        check(H5Tset_size(type, 8), "string size", 0);
        std::string text(static_cast<size_t>(count) * 8, 'x');
        hid_t attr = check(H5Acreate2(file, "VIR_Cal_Coeff", type, space, H5P_DEFAULT, H5P_DEFAULT), "source");
        check(H5Awrite(attr, type, text.data()), "source write", 0);
        H5Aclose(attr);
        H5Tclose(type);
        H5Sclose(space);
        return;
    }
    hid_t attr = check(H5Acreate2(file, "VIR_Cal_Coeff", src.type, space, H5P_DEFAULT, H5P_DEFAULT), "source");
    // An attribute without elements is still created, but no values are written to it.
    if (count == 0) {
    } else if (!src.raw.empty()) {
        // H5Awrite takes no buffer length and reads count times the type size, so 4 elements of an
        // 8-byte type need exactly 32 raw bytes. Memory and file type are the same here, so the
        // bytes are stored unconverted.
        if (src.raw.size() != static_cast<size_t>(count) * H5Tget_size(src.type))
            throw std::runtime_error("fixture: raw source of the wrong size");
        check(H5Awrite(attr, src.type, src.raw.data()), "source write", 0);
    } else if (H5Tget_class(src.type) == H5T_INTEGER) {
        // One long long buffer serves both signs, because sample_int returns no negative value for
        // unsigned types. HDF5 converts from the native 64-bit type to src.type on writing.
        const bool is_signed = H5Tget_sign(src.type) != H5T_SGN_NONE;
        std::vector<long long> values(static_cast<size_t>(count));
        for (hssize_t i = 0; i < count; ++i)
            values[i] = sample_int(static_cast<int>(i), H5Tget_size(src.type), is_signed);
        check(H5Awrite(attr, is_signed ? H5T_NATIVE_LLONG : H5T_NATIVE_ULLONG, values.data()),
              "source write", 0);
    } else {
        std::vector<double> values(static_cast<size_t>(count));
        for (hssize_t i = 0; i < count; ++i) values[i] = sample_real(static_cast<int>(i));
        check(H5Awrite(attr, H5T_NATIVE_DOUBLE, values.data()), "source write", 0);
    }
    H5Aclose(attr);
    H5Sclose(space);
}

void add_text_attr(hid_t obj, const char* name, const char* value)
{
    hid_t type = check(H5Tcopy(H5T_C_S1), "string type");
    // The extra byte holds the terminator: "none" gets a 5-byte type.
    check(H5Tset_size(type, std::string(value).size() + 1), "string size", 0);
    hid_t space = check(H5Screate(H5S_SCALAR), "scalar space");
    hid_t attr = check(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), name);
    check(H5Awrite(attr, type, value), name, 0);
    H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
}

void write_dataset(hid_t file, const std::string& name, hsize_t bands, const Granule& g,
                   unsigned seed)
{
    const hsize_t rows = g.rows, cols = g.cols;
    std::vector<hsize_t> dims = {rows, cols};
    // Bands become the leading dimension; a single band gives a plain rows by cols dataset.
    if (bands > 1) dims.insert(dims.begin(), bands);
    hid_t space = check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), "space");
    hid_t dcpl = check(H5Pcreate(H5P_DATASET_CREATE), "dcpl");
    // With tracking off, the object header holds no timestamps, so the time of the build leaves no
    // trace there.
    check(H5Pset_obj_track_times(dcpl, g.track_times), "time tracking", 0);
    hid_t dset = check(H5Dcreate2(file, name.c_str(), H5T_STD_U16LE, space, H5P_DEFAULT, dcpl,
                                  H5P_DEFAULT),
                       name.c_str());
    H5Pclose(dcpl);
    std::vector<unsigned short> data(static_cast<size_t>(bands * rows * cols));
    // Values count up from seed * 1000 and wrap at 65536: seed 2 starts 2000, 2001, 2002.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned short>(seed * 1000 + i);
    check(H5Dwrite(dset, H5T_NATIVE_USHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), "data", 0);
    add_text_attr(dset, "units", "none");
    add_text_attr(dset, "band_name", name.c_str());
    // These come on top of the two text attributes, so 40 here makes 42 on the dataset. Lengths
    // cycle from 1 to 5 to vary the message sizes: with seed 2, note_7 holds three values of 9.
    for (int a = 0; a < g.existing_attrs; ++a) {
        const std::vector<int> values(static_cast<size_t>(a % 5 + 1), static_cast<int>(seed) + a);
        const hsize_t n = values.size();
        hid_t note_space = check(H5Screate_simple(1, &n, nullptr), "note space");
        const std::string note = "note_" + std::to_string(a);
        hid_t attr = check(H5Acreate2(dset, note.c_str(), H5T_STD_I32LE, note_space, H5P_DEFAULT,
                                      H5P_DEFAULT),
                           note.c_str());
        check(H5Awrite(attr, H5T_NATIVE_INT, values.data()), note.c_str(), 0);
        H5Aclose(attr);
        H5Sclose(note_space);
    }
    H5Dclose(dset);
    H5Sclose(space);
}

}  // namespace

// The order matters to build: a dataset's position sets its seed, and the Emissive entry, last in
// each list, is where a late source is inserted. Other kinds get both lists.
std::vector<std::string> dataset_names(Kind kind)
{
    const std::vector<std::string> fine = {"EV_250_RefSB_b1", "EV_250_RefSB_b2", "EV_250_RefSB_b3",
                                           "EV_250_RefSB_b4", "EV_250_Emissive"};
    const std::vector<std::string> coarse = {"EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB",
                                             "EV_250_Aggr.1KM_Emissive"};
    if (kind == Kind::g250m) return fine;
    if (kind == Kind::g1000m) return coarse;
    std::vector<std::string> all = fine;
    all.insert(all.end(), coarse.begin(), coarse.end());
    return all;
}

hsize_t band_count(const std::string& dataset)
{
    if (dataset == "EV_250_Aggr.1KM_RefSB") return 4;
    if (dataset == "EV_1KM_RefSB") return 15;
    return 1;
}

double sample_real(int i)
{
    // Distinct values that use the whole mantissa, with both signs.
    return (i % 2 ? -1.0 : 1.0) * (0.1 + i) / 3.0;
}

// Values must fit the type or HDF5 clamps them on conversion: signed bytes start at -57 and fit up
// to index 92, unsigned ones up to index 63. At 8 bytes neighbours are 7 apart near 2^60, where
// doubles are 256 apart.
long long sample_int(int i, size_t size, bool is_signed)
{
    if (size == 1) return is_signed ? 2LL * i - 57 : 4LL * i;
    if (size < 8) return is_signed ? 500LL * i - 10000 : 500LL * i + 1;
    // Beyond 2^53, where a trip through double would round.
    return (1LL << 60) + 7LL * i + 1;
}

void build(const std::string& path, const Granule& g)
{
    hid_t fapl = check(H5Pcreate(H5P_FILE_ACCESS), "fapl");
    // Both bounds explicit: the library's default low bound differs between versions (2.0
    // raised it), and the granules must be the same whichever HDF5 the tests run on.
    H5F_libver_t low = g.latest_format ? H5F_LIBVER_LATEST : H5F_LIBVER_EARLIEST;
    // A superblock of 0 or more overrides latest_format; 0 and 1 both use the earliest bound.
    if (g.superblock >= 0) low = g.superblock == 3 ? H5F_LIBVER_V110 : g.superblock == 2 ? H5F_LIBVER_V18 : H5F_LIBVER_EARLIEST;
    check(H5Pset_libver_bounds(fapl, low, H5F_LIBVER_LATEST), "libver", 0);
    hid_t fcpl = check(H5Pcreate(H5P_FILE_CREATE), "fcpl");
    // A B-tree rank other than the default of 32 makes HDF5 write superblock version 1 instead of
    // 0 under the earliest bound.
    if (g.superblock == 1) check(H5Pset_istore_k(fcpl, 64), "istore_k", 0);
    if (g.persist_free_space)
        check(H5Pset_file_space_strategy(fcpl, H5F_FSPACE_STRATEGY_FSM_AGGR, 1, 1), "free space", 0);
    // HDF5 accepts 0 or a power of two from 512 up; other sizes throw here.
    check(H5Pset_userblock(fcpl, g.userblock), "user block", 0);
    hid_t file = check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl), path.c_str());
    H5Pclose(fcpl);
    // A group of the given name under the root, or the root itself.
    const auto place = [&file](const std::string& group) {
        if (group.empty()) return check(H5Gopen2(file, "/", H5P_DEFAULT), "root");
        // Source and data may share a group, and a reopened file already has its groups, so an
        // existing one is opened. The file handle is captured by reference because the reopening
        // below replaces it.
        const htri_t there = H5Lexists(file, group.c_str(), H5P_DEFAULT);
        return check(there > 0 ? H5Gopen2(file, group.c_str(), H5P_DEFAULT)
                               : H5Gcreate2(file, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                     group.c_str());
    };
    // Created ahead of the datasets so that its 4096 bytes of data do not end up last in the file,
    // where deleting them could just shorten it.
    if (g.persist_free_space) {
        const std::vector<double> filler(512, 1.0);
        const hsize_t n = filler.size();
        hid_t space = check(H5Screate_simple(1, &n, nullptr), "filler space");
        hid_t dset = check(H5Dcreate2(file, "filler", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                           "filler");
        check(H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, filler.data()), "filler write", 0);
        H5Dclose(dset);
        H5Sclose(space);
    }
    const auto source = [&] {
        const hid_t at = place(g.source_group);
        write_source(at, g.source);
        H5Gclose(at);
    };
    if (g.with_source && !g.source_after_data) source();
    hid_t data = place(g.data_group);
    unsigned seed = 1;
    for (const std::string& name : dataset_names(g.kind)) {
        // Counted for omitted datasets too, so leaving one out does not change the values of the
        // others.
        ++seed;
        bool omitted = false;
        for (const std::string& o : g.omit) omitted |= o == name;
        if (g.with_source && g.source_after_data && name.find("Emissive") != std::string::npos) {
            // A later step of the writer adds them: the file opened again, the root group's
            // header grows at its end, past the raw data written so far.
            H5Gclose(data);
            // The group is closed first, since by default HDF5 keeps a file open while objects in
            // it are. The new handle uses the same fapl, and so the same format bounds.
            check(H5Fclose(file), "close", 0);
            file = check(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl), "reopen");
            source();
            data = place(g.data_group);
        }
        // Tested only after the reopening, so a late source is written even when the Emissive
        // dataset is omitted.
        if (!omitted) write_dataset(data, name, band_count(name), g, seed);
    }
    H5Gclose(data);
    H5Pclose(fapl);
    // Freed in the middle of the file, so that the records have something to hold.
    if (g.persist_free_space) check(H5Ldelete(file, "filler", H5P_DEFAULT), "filler delete", 0);
    check(H5Fclose(file), "close", 0);
    // Appended with a plain stream once HDF5 has closed the file, so its metadata does not account
    // for these bytes. The pattern starts a5, a8, bf.
    if (g.trailing > 0) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (size_t i = 0; i < g.trailing; ++i) out.put(static_cast<char>(0xa5 ^ (i * 13)));
        // A failed open or write also shows up here, because the stream stays in its failed state.
        if (!out.flush()) throw std::runtime_error("fixture: trailing bytes");
    }
}

// Takes the shape by value because it sets kind itself; the caller's kind is ignored, and both
// granules share every other setting.
Pair build_pair(const std::string& dir, Granule shape, const std::string& stem)
{
    Pair pair{dir + "/" + stem + "_250m.h5", dir + "/" + stem + "_1000m.h5"};
    shape.kind = Kind::g250m;
    build(pair.g250, shape);
    shape.kind = Kind::g1000m;
    build(pair.g1000, shape);
    return pair;
}

}  // namespace fixture
