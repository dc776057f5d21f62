#include "coeff_attrs.hpp"

#include "commit_driver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace calattr {

namespace {

constexpr char source_name[] = "VIR_Cal_Coeff";
constexpr char coeff_attr_names[3][3] = {"k0", "k1", "k2"};

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// Says why a granule could not be opened for writing, for the line after the library's report.
std::string open_failure(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return std::string("cannot open the granule: ") + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "cannot open the granule: it is a directory";
    if (access(path, R_OK | W_OK) != 0)
        return std::string("cannot open the granule for writing: ") + std::strerror(errno);
    return "cannot open the granule for writing: not an HDF5 file, or open for writing by "
           "another program";
}

const char* class_name(H5T_class_t cls)
{
    switch (cls) {
    case H5T_STRING: return "a string";
    case H5T_COMPOUND: return "a compound";
    case H5T_ENUM: return "an enumeration";
    case H5T_ARRAY: return "an array";
    case H5T_VLEN: return "a variable-length";
    case H5T_OPAQUE: return "an opaque";
    case H5T_REFERENCE: return "a reference";
    case H5T_BITFIELD: return "a bitfield";
    case H5T_TIME: return "a time";
    default: return "an unknown";
    }
}

// The native type that holds every value of `stored` exactly, or an invalid handle (with the
// reason in `why`) when there is none.
DatatypeHandle exact_memory_type(hid_t stored, std::string& why)
{
    const H5T_class_t cls = H5Tget_class(stored);
    if (cls == H5T_FLOAT) {
        size_t spos, epos, esize, mpos, msize;
        if (H5Tget_fields(stored, &spos, &epos, &esize, &mpos, &msize) < 0) {
            why = "its floating-point layout cannot be read";
            return DatatypeHandle();
        }
        // A double holds 11 exponent and 52 mantissa bits; anything wider would be rounded.
        if (esize > 11 || msize > 52) {
            why = "it is a floating-point type wider than a double and cannot be copied exactly";
            return DatatypeHandle();
        }
        return DatatypeHandle(H5Tcopy(H5T_NATIVE_DOUBLE));
    }
    if (cls == H5T_INTEGER) {
        const size_t size = H5Tget_size(stored);
        const H5T_sign_t sign = H5Tget_sign(stored);
        if (size == 0 || size > 8 || sign == H5T_SGN_ERROR) {
            why = "it is an integer type wider than 64 bits";
            return DatatypeHandle();
        }
        // Integers go through 64-bit integers, never through double, which would round
        // values beyond 2^53.
        return DatatypeHandle(H5Tcopy(sign == H5T_SGN_NONE ? H5T_NATIVE_ULLONG : H5T_NATIVE_LLONG));
    }
    why = std::string("it is ") + (cls == H5T_NO_CLASS ? "an unreadable" : class_name(cls)) +
          " type, not numbers";
    return DatatypeHandle();
}

// True when `attr` is exactly the attribute the tool would write: the stored type, a rank-1
// dataspace of n elements with no other maximum, and the same values bit for bit.
bool same_coeff_attr(hid_t attr, const CoeffSource& source, std::int32_t n,
                     const CoeffValue* expected)
{
    DatatypeHandle type(H5Aget_type(attr));
    if (!type || H5Tequal(type.get(), source.stored_type.get()) <= 0) return false;

    DataspaceHandle space(H5Aget_space(attr));
    if (!space || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE ||
        H5Sget_simple_extent_ndims(space.get()) != 1)
        return false;
    hsize_t dims = 0, maxdims = 0;
    if (H5Sget_simple_extent_dims(space.get(), &dims, &maxdims) != 1 ||
        dims != static_cast<hsize_t>(n) || maxdims != dims)
        return false;

    std::vector<CoeffValue> stored(static_cast<size_t>(n));
    if (H5Aread(attr, source.memory_type.get(), stored.data()) < 0) return false;
    return std::memcmp(stored.data(), expected, stored.size() * sizeof(CoeffValue)) == 0;
}

}  // namespace

void report(const char* granule, const std::string& problem)
{
    std::fprintf(stderr, "[ERROR] %s: %s\n", granule, problem.c_str());
}

// HDF5 2.0 raised the library's default low bound to the 1.8 formats and no longer raises it
// to the formats of the granule's superblock on opening, as 1.10 and 1.14 do; left alone, it
// would write the coefficients of an old granule in formats its older readers may not know.
// The high bound stays the library's latest, as in every version: it only lets objects that
// are already in a newer format stay in it.
bool set_format_bounds_before_open(hid_t fapl)
{
    return H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) >= 0;
}

bool set_format_bounds_after_open(hid_t file)
{
    H5F_info2_t info;
    if (H5Fget_info2(file, &info) < 0) return false;
    const H5F_libver_t low = info.super.version >= 3   ? H5F_LIBVER_V110
                             : info.super.version == 2 ? H5F_LIBVER_V18
                                                       : H5F_LIBVER_EARLIEST;
    return H5Fset_libver_bounds(file, low, H5F_LIBVER_LATEST) >= 0;
}

FileHandle open_granule(const char* path)
{
    // Through the commit driver: the granule changes all at once at the close, or not at all.
    // Closing with an object still open must fail rather than put the commit off to some
    // later moment where no one would see whether it worked.
    const PlistHandle fapl = commit_driver_fapl();
    if (!fapl || H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_SEMI) < 0 ||
        !set_format_bounds_before_open(fapl.get())) {
        report(path, "cannot set up the file driver; granule left unchanged");
        return FileHandle();
    }
    FileHandle file(H5Fopen(path, H5F_ACC_RDWR, fapl.get()));
    if (!file) {
        report(path, open_failure(path) + "; granule left unchanged");
    } else if (!set_format_bounds_after_open(file.get())) {
        // Nothing was written yet: the close commits nothing.
        report(path, "cannot set the file format bounds; granule left unchanged");
        close_granule(file, path);
    }
    return file;
}

bool close_granule(FileHandle& file, const char* path)
{
    const bool closed = file.reset();
    const std::string failure = take_commit_failure();
    if (closed && failure.empty()) return true;
    report(path, "the changes could not be written to the granule" +
                     (failure.empty() ? std::string() : ": " + failure));
    return false;
}

std::optional<CoeffSource> read_coeff_source(hid_t file, const char* path)
{
    const std::string leave = "; granule left unchanged";
    // The file identifier as location designates the root group.
    const htri_t exists = H5Aexists(file, source_name);
    if (exists <= 0) {
        if (exists == 0) report(path, std::string("no attribute ") + quoted(source_name) +
                                          " in the root group" + leave);
        else report(path, "cannot look up " + quoted(source_name) + leave);
        return std::nullopt;
    }
    AttributeHandle attr(H5Aopen(file, source_name, H5P_DEFAULT));
    if (!attr) {
        report(path, "cannot open " + quoted(source_name) + leave);
        return std::nullopt;
    }

    CoeffSource source;
    source.stored_type = DatatypeHandle(H5Aget_type(attr.get()));
    if (!source.stored_type) {
        report(path, "cannot read the datatype of " + quoted(source_name) + leave);
        return std::nullopt;
    }
    std::string why;
    source.memory_type = exact_memory_type(source.stored_type.get(), why);
    if (!source.memory_type) {
        report(path, quoted(source_name) + " cannot be used: " + why + leave);
        return std::nullopt;
    }

    DataspaceHandle space(H5Aget_space(attr.get()));
    const hssize_t count = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
    if (count < 0) {
        report(path, "cannot read the size of " + quoted(source_name) + leave);
        return std::nullopt;
    }
    if (count > INT32_MAX) {
        report(path, quoted(source_name) + " holds " + std::to_string(count) +
                         " values, too many to read" + leave);
        return std::nullopt;
    }
    source.count = static_cast<std::int32_t>(count);

    if (source.count > 0) {
        try {
            source.values.resize(static_cast<size_t>(source.count));
        } catch (const std::bad_alloc&) {
            report(path, "not enough memory to read the " + std::to_string(count) + " values of " +
                             quoted(source_name) + leave);
            return std::nullopt;
        }
        if (H5Aread(attr.get(), source.memory_type.get(), source.values.data()) < 0) {
            report(path, "cannot read the values of " + quoted(source_name) + leave);
            return std::nullopt;
        }
    }
    return source;
}

bool write_coeff_attrs(hid_t file, const char* path, const CoeffSource& source,
                       const char* dataset_name, std::int32_t n, const CoeffValue* k0_values,
                       const CoeffValue* k1_values, const CoeffValue* k2_values)
{
    const std::string where = "dataset " + quoted(dataset_name) + ": ";
    // A plain name resolved from the root group; the full stop in "EV_250_Aggr.1KM_RefSB"
    // is an ordinary character.
    const htri_t linked = H5Lexists(file, dataset_name, H5P_DEFAULT);
    if (linked <= 0) {
        report(path, linked == 0 ? "no dataset " + quoted(dataset_name) + "; not annotated"
                                 : where + "cannot look it up; not annotated");
        return false;
    }
    DatasetHandle dataset(H5Dopen2(file, dataset_name, H5P_DEFAULT));
    if (!dataset) {
        report(path, where + "cannot be opened as a dataset; not annotated");
        return false;
    }
    const hsize_t dims = static_cast<hsize_t>(n);
    DataspaceHandle space(H5Screate_simple(1, &dims, nullptr));
    if (!space) {
        report(path, where + "cannot make the attributes' dataspace; not annotated");
        return false;
    }

    const CoeffValue* const values[3] = {k0_values, k1_values, k2_values};
    bool complete = true;
    for (int k = 0; k < 3; ++k) {
        const char* name = coeff_attr_names[k];
        const htri_t exists = H5Aexists(dataset.get(), name);
        if (exists < 0) {
            report(path, where + "cannot look up attribute " + quoted(name));
            complete = false;
            continue;
        }
        if (exists > 0) {
            // Left from an earlier run: keep it whatever it holds, but say so when it is not
            // what this granule's coefficients give.
            AttributeHandle old(H5Aopen(dataset.get(), name, H5P_DEFAULT));
            if (!old || !same_coeff_attr(old.get(), source, n, values[k])) {
                report(path, where + "attribute " + quoted(name) + " is already there and differs from " +
                                 quoted(source_name) + "; left as it is");
                complete = false;
            }
            continue;
        }
        AttributeHandle attr(H5Acreate2(dataset.get(), name, source.stored_type.get(),
                                        space.get(), H5P_DEFAULT, H5P_DEFAULT));
        if (!attr) {
            report(path, where + "cannot create attribute " + quoted(name));
            complete = false;
            continue;
        }
        if (H5Awrite(attr.get(), source.memory_type.get(), values[k]) < 0) {
            // An attribute left with its fill value would later pass for a coefficient that
            // differs from the source; take it away again.
            attr.reset();
            H5Adelete(dataset.get(), name);
            report(path, where + "cannot write attribute " + quoted(name));
            complete = false;
            continue;
        }
        if (!attr.reset()) {
            report(path, where + "cannot close attribute " + quoted(name));
            complete = false;
        }
    }
    return complete;
}

void release_coeff_source(CoeffSource& source)
{
    source.stored_type.reset();
    source.memory_type.reset();
    std::vector<CoeffValue>().swap(source.values);
    source.count = 0;
}

}  // namespace calattr
