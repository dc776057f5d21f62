/*
 * Inspects and edits granules through the HDF5 C API and reports mismatches as gtest failures.
 * Functions that take a path open the file themselves and close it before returning, so no handle
 * outlives a call and a granule can be handed to another process between two checks. Attribute
 * checks go through one raw reader that fetches elements in their stored datatype, which lets
 * comparisons work on bytes instead of converted numbers. A separate class keeps a file open in a
 * forked child, using two pipes to order the child's steps against the caller's.
 */
#include "granule_check.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace check {

namespace {

// Owns one open file. A failed open leaves a negative id, which callers either assert on or pass
// to a following HDF5 call that then fails too.
struct File {
    hid_t id;
    explicit File(const std::string& path, unsigned flags = H5F_ACC_RDONLY)
        : id(H5Fopen(path.c_str(), flags, H5P_DEFAULT))
    {
    }
    ~File()
    {
        if (id >= 0) H5Fclose(id);
    }
};

// Elements of an attribute exactly as stored, with their stored type.
struct Raw {
    // Owned here and closed by the destructor; -1 means there is nothing to close.
    hid_t type = -1;
    size_t size = 0;
    std::vector<unsigned char> bytes;
    H5S_class_t space_class = H5S_NO_CLASS;
    int rank = -1;
    hsize_t dim = 0, maxdim = 0;
    ~Raw()
    {
        if (type >= 0) H5Tclose(type);
    }
};

void read_raw(hid_t attr, Raw& raw)
{
    raw.type = H5Aget_type(attr);
    raw.size = H5Tget_size(raw.type);
    hid_t space = H5Aget_space(attr);
    raw.space_class = H5Sget_simple_extent_type(space);
    raw.rank = H5Sget_simple_extent_ndims(space);
    // The call writes one value per dimension into these single variables, so it is made for rank
    // 1 alone; other ranks keep 0 in both.
    if (raw.rank == 1) H5Sget_simple_extent_dims(space, &raw.dim, &raw.maxdim);
    // A scalar dataspace counts as one point and a null one as none. 57 doubles, for example, give
    // 57 * 8 = 456 bytes.
    raw.bytes.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * raw.size);
    H5Sclose(space);
    // Reading in the stored type itself means no conversion: the bytes are the file's.
    if (!raw.bytes.empty()) { EXPECT_GE(H5Aread(attr, raw.type, raw.bytes.data()), 0); }
}

}  // namespace

// Reads until the end instead of asking for a size, so it also works on a block device. A file
// that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool has_no_coeff_attrs(const std::string& path, const std::string& dataset)
{
    File file(path);
    hid_t dset = H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT);
    // A dataset that cannot be opened counts as carrying none of the attributes.
    if (dset < 0) return true;
    bool none = true;
    // H5Aexists returns a negative value on error, so comparing with 0 makes a failed lookup yield
    // false, not "absent".
    for (const char* name : {"k0", "k1", "k2"}) none &= H5Aexists(dset, name) == 0;
    H5Dclose(dset);
    return none;
}

void add_double_attr(const std::string& path, const std::string& dataset, const std::string& name,
                     const std::vector<double>& values)
{
    File file(path, H5F_ACC_RDWR);
    ASSERT_GE(file.id, 0);
    hid_t dset = H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT);
    ASSERT_GE(dset, 0);
    const hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    // The file type is fixed as little-endian while the write below passes native doubles; HDF5
    // converts between them where they differ.
    hid_t attr = H5Acreate2(dset, name.c_str(), H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(attr, 0);
    EXPECT_GE(H5Awrite(attr, H5T_NATIVE_DOUBLE, values.data()), 0);
    H5Aclose(attr);
    H5Sclose(space);
    H5Dclose(dset);
}

void replace_attr(const std::string& path, const std::string& dataset, const std::string& name, hid_t type,
                  const std::vector<hsize_t>& dims, double value)
{
    File file(path, H5F_ACC_RDWR);
    ASSERT_GE(file.id, 0);
    const hid_t d = H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT);
    ASSERT_GE(d, 0);
    // The old attribute has to go first, because H5Acreate2 fails when the name is already taken.
    if (H5Aexists(d, name.c_str()) > 0) { EXPECT_GE(H5Adelete(d, name.c_str()), 0); }
    if (type >= 0) {
        const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                         : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t a = H5Acreate2(d, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
        EXPECT_GE(a, 0);
        // One value per point of the dataspace: dims {2, 3} need 6, a scalar needs 1. HDF5
        // converts them from double to `type` during the write.
        const std::vector<double> values(static_cast<size_t>(H5Sget_simple_extent_npoints(space)), value);
        EXPECT_GE(H5Awrite(a, H5T_NATIVE_DOUBLE, values.data()), 0);
        H5Aclose(a);
        H5Sclose(space);
    }
    H5Dclose(d);
}

// The child reports over `opened` whether its open worked, then blocks on `release` with the file
// still open. If a pipe cannot be made, the members keep their defaults and the destructor has
// nothing to do.
HeldOpen::HeldOpen(const std::string& path, unsigned flags)
{
    int opened[2], release[2];
    if (pipe(opened) != 0) return;
    if (pipe(release) != 0) {
        close(opened[0]);
        close(opened[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Were the child to keep its own copy of this write end, its read below would never see
        // end of file if the parent went away without writing.
        close(release[1]);
        const hid_t file = H5Fopen(path.c_str(), flags, H5P_DEFAULT);
        char c = file >= 0 ? 'y' : 'n';
        (void)!write(opened[1], &c, 1);
        (void)!read(release[0], &c, 1);
        if (file >= 0) H5Fclose(file);
        // Leaves without running the exit handlers or flushing the stdio buffers inherited from
        // the test process, which would otherwise take effect twice.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has answered, so the file is already held when the constructor
    // returns with opened() true. After a failed fork the read is skipped, as nobody would answer.
    opened_ = pid_ > 0 && read(opened[0], &c, 1) == 1 && c == 'y';
    release_ = release[1];
    for (int fd : {opened[0], opened[1], release[0]}) close(fd);
}

HeldOpen::~HeldOpen()
{
    if (release_ >= 0) {
        (void)!write(release_, "x", 1);
        close(release_);
    }
    // Waiting for the child means its hold on the file is over once the destructor returns.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

// The source is a flat run of triplets (k0, k1, k2), so element t of attribute k is source element
// 3 * (first_triplet + t) + k. With first_triplet 4, element 2 of k1 is 3 * 6 + 1 = 19, at byte
// 152 for 8-byte elements.
void expect_coeffs(const std::string& path, const std::string& dataset, int n, int first_triplet)
{
    SCOPED_TRACE(path + " " + dataset);
    File file(path);
    ASSERT_GE(file.id, 0);
    hid_t src_attr = H5Aopen(file.id, "VIR_Cal_Coeff", H5P_DEFAULT);
    ASSERT_GE(src_attr, 0);
    Raw source;
    read_raw(src_attr, source);
    H5Aclose(src_attr);

    hid_t dset = H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT);
    ASSERT_GE(dset, 0);
    const char* names[3] = {"k0", "k1", "k2"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        hid_t attr = H5Aopen(dset, names[k], H5P_DEFAULT);
        ASSERT_GE(attr, 0);
        Raw got;
        read_raw(attr, got);
        H5Aclose(attr);
        // H5Tequal is positive for equal, 0 for different and negative on error, so only a
        // positive result passes.
        EXPECT_GT(H5Tequal(got.type, source.type), 0) << "datatype differs from the source's";
        EXPECT_EQ(got.space_class, H5S_SIMPLE);
        EXPECT_EQ(got.rank, 1);
        EXPECT_EQ(got.dim, static_cast<hsize_t>(n));
        EXPECT_EQ(got.maxdim, static_cast<hsize_t>(n));
        // Stops here on a wrong size, since the loop below indexes `got.bytes` up to n elements.
        ASSERT_EQ(got.bytes.size(), static_cast<size_t>(n) * source.size);
        for (int t = 0; t < n; ++t) {
            const size_t from = static_cast<size_t>(3 * (first_triplet + t) + k) * source.size;
            ASSERT_LE(from + source.size, source.bytes.size());
            EXPECT_EQ(0, std::memcmp(&got.bytes[t * source.size], &source.bytes[from], source.size))
                << "element " << t << " is not source element " << from / source.size;
        }
    }
    H5Dclose(dset);
}

std::vector<unsigned char> attr_bytes(const std::string& path, const std::string& object,
                                      const std::string& name)
{
    File file(path);
    // A file that does not open, a missing object and a missing attribute all end in an empty
    // result without a test failure.
    if (file.id < 0 || H5Aexists_by_name(file.id, object.c_str(), name.c_str(), H5P_DEFAULT) <= 0)
        return {};
    const hid_t attr = H5Aopen_by_name(file.id, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) return {};
    Raw raw;
    read_raw(attr, raw);
    H5Aclose(attr);
    return raw.bytes;
}

void expect_250m_annotated(const std::string& path)
{
    // Each band's dataset takes a single triplet: b1 has triplet 0, b4 has triplet 3.
    for (int r = 0; r < 4; ++r) expect_coeffs(path, "EV_250_RefSB_b" + std::to_string(r + 1), 1, r);
}

void expect_1000m_annotated(const std::string& path)
{
    // The two datasets split the source between them, triplets 0 to 3 here and 4 to 18 below, so
    // it must hold at least 19 * 3 = 57 elements.
    expect_coeffs(path, "EV_250_Aggr.1KM_RefSB", 4, 0);
    expect_coeffs(path, "EV_1KM_RefSB", 15, 4);
}

std::vector<double> read_doubles(const std::string& path, const std::string& dataset,
                                 const std::string& name)
{
    File file(path);
    std::vector<double> values;
    hid_t attr = H5Aopen_by_name(file.id, dataset.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) return values;
    hid_t space = H5Aget_space(attr);
    values.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
    H5Sclose(space);
    // Asking for native doubles makes HDF5 convert from the stored type, so use attr_bytes where
    // exact bits matter.
    EXPECT_GE(H5Aread(attr, H5T_NATIVE_DOUBLE, values.data()), 0);
    H5Aclose(attr);
    return values;
}

std::vector<unsigned char> dataset_bytes(const std::string& path, const std::string& dataset)
{
    File file(path);
    hid_t dset = H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT);
    if (dset < 0) return {};
    hid_t type = H5Dget_type(dset);
    hid_t space = H5Dget_space(dset);
    std::vector<unsigned char> bytes(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) *
                                     H5Tget_size(type));
    // Passing the dataset's own type as the memory type keeps HDF5 from converting the elements.
    H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(dset);
    return bytes;
}

}  // namespace check
