#pragma once
// Coefficient attributes as another writer may have left them: other values, another
// datatype, another shape, a null dataspace, a string; a replacing run writes the
// coefficients in their place.

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <string>
#include <vector>

namespace stale_attr {

// Puts attribute `name` on a dataset in place of any there: of datatype `type`, on `space`,
// with every element `value` where the type takes numbers and a short text where it is a string.
inline void put_attr(const std::string& path, const std::string& dataset, const std::string& name, hid_t type,
                     hid_t space, double value = 0)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t d = H5Dopen2(file, dataset.c_str(), H5P_DEFAULT);
    ASSERT_GE(d, 0);
    if (H5Aexists(d, name.c_str()) > 0) {
        EXPECT_GE(H5Adelete(d, name.c_str()), 0);
    }
    const hid_t a = H5Acreate2(d, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(a, 0);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (H5Tget_class(type) == H5T_STRING) {
        // "old coef" in every element, each as wide as the type.
        std::string text;
        for (hssize_t i = 0; i < std::max<hssize_t>(n, 1); ++i) text += std::string("old coef").substr(0, H5Tget_size(type));
        text.resize(static_cast<size_t>(std::max<hssize_t>(n, 1)) * H5Tget_size(type), '\0');
        EXPECT_GE(H5Awrite(a, type, text.data()), 0);
    } else if (n > 0) {
        const std::vector<double> values(static_cast<size_t>(n), value);
        EXPECT_GE(H5Awrite(a, H5T_NATIVE_DOUBLE, values.data()), 0);
    }
    H5Aclose(a);
    H5Dclose(d);
    H5Fclose(file);
}

// An attribute's stand-in as another writer may have left it.
struct Stale {
    enum Space { simple, scalar, null } space = simple;
    std::vector<hsize_t> dims;
    hid_t type = H5T_IEEE_F64LE;
    double value = 0;
    bool text = false;  // an 8-character string instead of numbers
};

inline void put_stale(const std::string& path, const std::string& dataset, const std::string& name, const Stale& s)
{
    const hid_t space = s.space == Stale::scalar ? H5Screate(H5S_SCALAR)
                        : s.space == Stale::null ? H5Screate(H5S_NULL)
                                                 : H5Screate_simple(static_cast<int>(s.dims.size()), s.dims.data(), nullptr);
    hid_t type = H5Tcopy(s.text ? H5T_C_S1 : s.type);
    if (s.text) H5Tset_size(type, 8);
    put_attr(path, dataset, name, type, space, s.value);
    H5Tclose(type);
    H5Sclose(space);
}

}  // namespace stale_attr
