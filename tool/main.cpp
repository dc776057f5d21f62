// fy-calattr: copies each FY L1B granule's calibration triplets ("VIR_Cal_Coeff") onto its
// reflective-band datasets as attributes "k0", "k1" and "k2", in place.

#include "annotation.hpp"

#include <hdf5.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        static const char invalid[] = "[ERROR] Invalid number of input arguments.\n";
        std::fwrite(invalid, 1, sizeof invalid - 1, stderr);
        // Linux hands an empty argument list over as a single empty name.
        const char* program = (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') ? argv[0] : "fy-calattr";
        std::fprintf(stderr, "\tUsage: %s %s\n", program, "<FY L1B 250m file> <FY L1B 1000m file>");
        return 1;
    }
    // Both granules are closed, and so committed, before main returns; the library's own
    // clean-up at exit would only free memory that the exit frees anyway, at the cost of
    // about a tenth of a run.
    H5dont_atexit();
    // The second granule is attempted whatever became of the first.
    const bool first_done = calattr::annotate_250m_granule(argv[1]);
    const bool second_done = calattr::annotate_1000m_granule(argv[2]);
    return first_done && second_done ? 0 : 2;
}
