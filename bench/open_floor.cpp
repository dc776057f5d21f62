// open-floor: opens both granules with the library's defaults and closes them, nothing else.
// Read-write, no tool that writes into a granule in place can do less, so its time and memory
// are the floor fy-calattr is measured against. With --read-only it opens them read-only: the
// floor of anything that only looks at a granule, such as fy-calattr --check.
//
//   open-floor [--read-only] GRANULE GRANULE

#include <hdf5.h>

#include <cstring>

int main(int argc, char** argv)
{
    const bool read_only = argc == 4 && std::strcmp(argv[1], "--read-only") == 0;
    if (argc != 3 && !read_only) return 1;
    int status = 0;
    for (int i = argc - 2; i < argc; ++i) {
        const hid_t file = H5Fopen(argv[i], read_only ? H5F_ACC_RDONLY : H5F_ACC_RDWR, H5P_DEFAULT);
        if (file < 0 || H5Fclose(file) < 0) status = 2;
    }
    return status;
}
