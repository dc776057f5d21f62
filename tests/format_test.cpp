// The coefficients are written in the oldest formats the granule allows, the same on every
// HDF5 the tool builds with: software reading the granules may run an HDF5 older than ours,
// and HDF5 2.0 raised the library's default formats. Read from the file's bytes, so no
// library's reading of them can hide a newer encoding.

#include "granule_builder.hpp"
#include "granule_check.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Format versions of one attribute message found in a file: the attribute message itself and
// the datatype and dataspace messages inside it.
struct AttrMessage {
    std::string name;
    int version = 0, datatype_version = 0, dataspace_version = 0;
    bool operator==(const AttrMessage& o) const
    {
        return name == o.name && version == o.version && datatype_version == o.datatype_version &&
               dataspace_version == o.dataspace_version;
    }
};

std::ostream& operator<<(std::ostream& os, const AttrMessage& m)
{
    return os << m.name << ": attribute v" << m.version << ", datatype v" << m.datatype_version
              << ", dataspace v" << m.dataspace_version;
}

unsigned byte_at(const std::string& b, size_t i) { return static_cast<unsigned char>(b[i]); }
unsigned u16_at(const std::string& b, size_t i) { return byte_at(b, i) | byte_at(b, i + 1) << 8; }

// Every attribute message named k0, k1 or k2 in the file, whether in an object header or in
// dense attribute storage (kept there unfiltered). Version 1 pads the name to 8 bytes after
// an 8-byte header; versions 2 and 3 do not pad, and version 3 has a character set byte
// before the name.
std::vector<AttrMessage> coeff_attr_messages(const std::string& bytes)
{
    std::vector<AttrMessage> found;
    for (size_t name = 9; name + 3 <= bytes.size(); ++name) {
        if (bytes[name] != 'k' || bytes[name + 1] < '0' || bytes[name + 1] > '2' ||
            bytes[name + 2] != '\0')
            continue;
        size_t header = 0, datatype = 0;
        if ((byte_at(bytes, name - 8) == 1 || byte_at(bytes, name - 8) == 2) &&
            u16_at(bytes, name - 6) == 3) {
            header = name - 8;
            datatype = byte_at(bytes, header) == 1 ? name + 8 : name + 3;
        } else if (byte_at(bytes, name - 9) == 3 && u16_at(bytes, name - 7) == 3) {
            header = name - 9;
            datatype = name + 3;
        } else {
            continue;
        }
        const unsigned datatype_size = u16_at(bytes, header + 4);
        const size_t dataspace =
            datatype + (byte_at(bytes, header) == 1 ? (datatype_size + 7) / 8 * 8 : datatype_size);
        if (dataspace >= bytes.size()) continue;
        found.push_back({bytes.substr(name, 2), static_cast<int>(byte_at(bytes, header)),
                         static_cast<int>(byte_at(bytes, datatype) >> 4),
                         static_cast<int>(byte_at(bytes, dataspace))});
    }
    return found;
}

struct FormatCase {
    const char* name;
    bool latest_format;
    int existing_attrs;
    int version, datatype_version, dataspace_version;  // of each k0, k1, k2 message
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CoeffFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CoeffFormats, AreTheOldestTheGranuleAllows)
{
    const TempDir dir;
    fixture::Granule shape;
    shape.latest_format = GetParam().latest_format;
    shape.existing_attrs = GetParam().existing_attrs;
    const fixture::Pair pair = fixture::build_pair(dir.path.string(), shape);
    const RunResult o = run(FY_CALATTR_BIN, {pair.g250, pair.g1000}, dir);
    ASSERT_EQ(o.status, 0) << o.err;

    // 12 attributes on the four 250 m datasets, 6 on the two 1000 m ones.
    const FormatCase& c = GetParam();
    for (const auto& [granule, datasets] : {std::pair{pair.g250, 4}, std::pair{pair.g1000, 2}}) {
        std::vector<AttrMessage> expected;
        for (int d = 0; d < datasets; ++d)
            for (const char* name : {"k0", "k1", "k2"})
                expected.push_back({name, c.version, c.datatype_version, c.dataspace_version});
        std::vector<AttrMessage> found = coeff_attr_messages(check::file_bytes(granule));
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        EXPECT_EQ(found, expected) << granule;
    }
}

// What HDF5 1.10 writes with its default bounds: version 1 of every message in a granule of
// the oldest formats; in a granule of the 1.8 formats and later, the attribute and dataspace
// messages of 1.8, which every reader of such a granule knows anyway.
INSTANTIATE_TEST_SUITE_P(Granules, CoeffFormats,
                         ::testing::Values(FormatCase{"OldFormat", false, 0, 1, 1, 1},
                                           FormatCase{"OldFormatFullHeaders", false, 40, 1, 1, 1},
                                           FormatCase{"LatestFormat", true, 0, 3, 1, 2},
                                           FormatCase{"LatestFormatDenseAttributes", true, 40, 3, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
