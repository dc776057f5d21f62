// make_driver_granules DIR old|latest [EXISTING_ATTRS]: writes DIR/granule_250m.h5 and
// DIR/granule_1000m.h5 for the fault-injection script.

#include "driver_granules.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// Checks the arguments, packs them into one shape for the pair builder, and exits with 1 and a
// message on stderr if either step fails.
int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (std::strcmp(argv[2], "old") != 0 && std::strcmp(argv[2], "latest") != 0)) {
        std::fprintf(stderr, "usage: %s DIR old|latest [EXISTING_ATTRS]\n", argv[0]);
        return 1;
    }
    driver_test::GranuleShape shape;
    // Any word but these two was refused above, so not "latest" means "old" here.
    shape.format = std::strcmp(argv[2], "latest") == 0 ? driver_test::Format::latest
                                                       : driver_test::Format::library_default;
    // Without the argument the count is 0, which atoi also gives for text that has no leading
    // number.
    shape.existing_attrs = argc == 4 ? std::atoi(argv[3]) : 0;
    try {
        driver_test::make_granule_pair(argv[1], shape);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
