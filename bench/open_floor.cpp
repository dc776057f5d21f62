// open-floor: opens both granules read-write with the library's defaults and closes them,
// nothing else. No tool that writes into a granule in place can do less, so its time and
// memory are the floor fy-calattr is measured against.

#include <hdf5.h>

int main(int argc, char** argv)
{
    if (argc != 3) return 1;
    int status = 0;
    for (int i = 1; i <= 2; ++i) {
        const hid_t file = H5Fopen(argv[i], H5F_ACC_RDWR, H5P_DEFAULT);
        if (file < 0 || H5Fclose(file) < 0) status = 2;
    }
    return status;
}
