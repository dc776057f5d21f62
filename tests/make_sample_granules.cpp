// Writes a small sample granule pair into a directory, named as FY L1B granules are.
#include "granule_builder.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argc > 0 ? argv[0] : "make_sample_granules");
        return 1;
    }
    const std::string dir = argv[1];
    const std::string stem = dir + "/FY3D_MERSI_GBAL_L1_20190101_0000_";
    try {
        fixture::build(stem + "0250M_MS.HDF", {fixture::Kind::g250m});
        fixture::build(stem + "1000M_MS.HDF", {fixture::Kind::g1000m});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%s0250M_MS.HDF\n%s1000M_MS.HDF\n", stem.c_str(), stem.c_str());
    return 0;
}
