// Writes a small sample granule pair, named as FY L1B granules are when given a directory.
//
//   make_sample_granules DIRECTORY
//   make_sample_granules OUT_250M OUT_1000M
#include "granule_builder.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    std::string fine, coarse;
    if (argc == 2) {
        const std::string stem = std::string(argv[1]) + "/FY3D_MERSI_GBAL_L1_20190101_0000_";
        fine = stem + "0250M_MS.HDF";
        coarse = stem + "1000M_MS.HDF";
    } else if (argc == 3) {
        fine = argv[1];
        coarse = argv[2];
    } else {
        std::fprintf(stderr, "usage: make_sample_granules DIRECTORY | OUT_250M OUT_1000M\n");
        return 1;
    }
    try {
        fixture::build(fine, {fixture::Kind::g250m});
        fixture::build(coarse, {fixture::Kind::g1000m});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (argc == 2) std::printf("%s\n%s\n", fine.c_str(), coarse.c_str());
    return 0;
}
