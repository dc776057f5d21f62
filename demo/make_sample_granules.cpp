// Writes a small sample granule pair, named as FY L1B granules are when given a directory.
//
//   make_sample_granules [--latest] [--attrs N] DIRECTORY
//   make_sample_granules [--latest] [--attrs N] OUT_250M OUT_1000M
//
// --latest writes the newest object formats instead of the library's defaults; --attrs N gives
// every dataset N attributes of its own, enough to fill its object header.
#include "granule_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    fixture::Granule shape;
    while (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') {
        if (std::strcmp(argv[1], "--latest") == 0) {
            shape.latest_format = true;
        } else if (std::strcmp(argv[1], "--attrs") == 0 && argc > 2) {
            shape.existing_attrs = std::atoi(argv[2]);
            --argc, ++argv;
        } else {
            break;
        }
        --argc, ++argv;
    }
    std::string fine, coarse;
    if (argc == 2) {
        const std::string stem = std::string(argv[1]) + "/FY3B_MERSI_GBAL_L1_20110101_0000_";
        fine = stem + "0250M_MS.HDF";
        coarse = stem + "1000M_MS.HDF";
    } else if (argc == 3) {
        fine = argv[1];
        coarse = argv[2];
    } else {
        std::fprintf(stderr, "usage: make_sample_granules [--latest] [--attrs N] DIRECTORY | OUT_250M OUT_1000M\n");
        return 1;
    }
    try {
        shape.kind = fixture::Kind::g250m;
        fixture::build(fine, shape);
        shape.kind = fixture::Kind::g1000m;
        fixture::build(coarse, shape);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (argc == 2) std::printf("%s\n%s\n", fine.c_str(), coarse.c_str());
    return 0;
}
