#pragma once
// Reads granules back, independently of the tool's own code, for the tests' assertions.

#include <hdf5.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace check {

// Whole file contents, to show that a granule was left byte for byte as it was.
std::string file_bytes(const std::string& path);

// True when the dataset carries none of k0, k1, k2.
bool has_no_coeff_attrs(const std::string& path, const std::string& dataset);

// Adds an attribute of doubles to a dataset, as an earlier tool or a person might have.
void add_double_attr(const std::string& path, const std::string& dataset, const std::string& name,
                     const std::vector<double>& values);

// Removes attribute `name` of a dataset, where it is there, and unless `type` is negative puts
// one of that type and shape (`dims`; empty: scalar) in its place, `value` in every element.
void replace_attr(const std::string& path, const std::string& dataset, const std::string& name,
                  hid_t type = -1, const std::vector<hsize_t>& dims = {}, double value = 0);

// Another program holding a file open through the library's default driver (and its file
// locking) in a process of its own, from construction until destruction.
class HeldOpen {
public:
    HeldOpen(const std::string& path, unsigned flags);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool opened() const { return opened_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool opened_ = false;
};

// Asserts (gtest) that k0, k1, k2 on `dataset` hold triplets first..first+n-1 of the granule's
// "VIR_Cal_Coeff": same datatype, rank-1 dataspace of n with no other maximum, the same bytes.
void expect_coeffs(const std::string& path, const std::string& dataset, int n, int first_triplet);

// Asserts that every reflective dataset of a 250 m or 1000 m granule is fully annotated.
void expect_250m_annotated(const std::string& path);
void expect_1000m_annotated(const std::string& path);

// An attribute's values converted to double; empty when it is missing.
std::vector<double> read_doubles(const std::string& path, const std::string& dataset,
                                 const std::string& name);

// An attribute's elements exactly as stored, read in its own datatype; empty when missing.
std::vector<unsigned char> attr_bytes(const std::string& path, const std::string& object,
                                      const std::string& name);

// Raw data of a dataset as stored, to show it was not touched.
std::vector<unsigned char> dataset_bytes(const std::string& path, const std::string& dataset);

}  // namespace check
