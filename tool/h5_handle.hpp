#pragma once
// One move-only owner for every kind of HDF5 identifier. The close function is part of the
// type, so a dataset can never be closed with H5Fclose by mistake. Predefined types such as
// H5T_NATIVE_DOUBLE and H5P_DEFAULT are never wrapped: they are not ours to close.

#include <hdf5.h>

#include <utility>

namespace calattr {

template <herr_t (*Close)(hid_t)>
class H5Handle {
public:
    explicit H5Handle(hid_t id = H5I_INVALID_HID) noexcept : id_(id) {}
    H5Handle(H5Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
    H5Handle& operator=(H5Handle&& other) noexcept
    {
        reset(std::exchange(other.id_, H5I_INVALID_HID));
        return *this;
    }
    H5Handle(const H5Handle&) = delete;
    H5Handle& operator=(const H5Handle&) = delete;
    ~H5Handle() { reset(); }

    hid_t get() const noexcept { return id_; }
    explicit operator bool() const noexcept { return id_ >= 0; }

    // Closes the held identifier (when valid) and takes `id`. Returns false when the close
    // failed; destructors ignore that, callers that must know (the file) check it.
    bool reset(hid_t id = H5I_INVALID_HID) noexcept
    {
        bool closed = true;
        if (id_ >= 0) closed = Close(id_) >= 0;
        id_ = id;
        return closed;
    }

private:
    hid_t id_;
};

using FileHandle = H5Handle<H5Fclose>;
using DatasetHandle = H5Handle<H5Dclose>;
using AttributeHandle = H5Handle<H5Aclose>;
using DataspaceHandle = H5Handle<H5Sclose>;
using DatatypeHandle = H5Handle<H5Tclose>;
using PlistHandle = H5Handle<H5Pclose>;
using ObjectHandle = H5Handle<H5Oclose>;  // a group, dataset or named datatype

}  // namespace calattr
