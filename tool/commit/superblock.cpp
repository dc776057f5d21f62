#include "commit/superblock.hpp"

#include <cstring>

namespace calattr::commit {

namespace {

constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// An address of `width` bytes, little-endian; nothing when it does not fit 64 bits or is the
// undefined address (all ones).
std::optional<std::uint64_t> decode_address(const unsigned char* p, unsigned width)
{
    std::uint64_t v = 0;
    bool all_ones = true;
    for (unsigned i = 0; i < width; ++i) {
        all_ones = all_ones && p[i] == 0xff;
        if (i >= 8) {
            if (p[i] != 0) return std::nullopt;
            continue;
        }
        v |= std::uint64_t(p[i]) << (8 * i);
    }
    if (all_ones) return std::nullopt;
    return v;
}

bool valid_width(unsigned w) { return w == 2 || w == 4 || w == 8 || w == 16 || w == 32; }

}  // namespace

std::optional<std::uint64_t> find_signature(FileIo& io, std::uint64_t file_size, int& err)
{
    err = 0;
    for (std::uint64_t at = 0; at + sizeof signature <= file_size; at = at == 0 ? 512 : 2 * at) {
        unsigned char bytes[sizeof signature];
        if ((err = read_exactly(io, at, bytes, sizeof bytes)) != 0) return std::nullopt;
        if (std::memcmp(bytes, signature, sizeof signature) == 0) return at;
    }
    return std::nullopt;
}

std::optional<SuperblockBytes> read_superblock(FileIo& io, std::uint64_t file_size, int& err)
{
    const std::optional<std::uint64_t> at = find_signature(io, file_size, err);
    if (!at) return std::nullopt;
    SuperblockBytes sb;
    sb.at = *at;
    if ((err = io.read(sb.at, sb.bytes, sizeof sb.bytes, sb.got)) != 0) return std::nullopt;
    return sb;
}

std::optional<Superblock> parse_superblock(const unsigned char* p, std::size_t n, std::uint64_t at)
{
    if (n < 16 || std::memcmp(p, signature, sizeof signature) != 0) return std::nullopt;
    const unsigned version = p[8];
    unsigned width = 0, lengths = 0;
    std::size_t base_at = 0, size = 0;
    if (version == 0 || version == 1) {
        width = p[13];
        lengths = p[14];
        // Base, free space, end of allocation, driver information, then the root group's
        // symbol table entry.
        base_at = version == 0 ? 24 : 28;
        size = base_at + 6 * std::size_t(width) + 24;
    } else if (version == 2 || version == 3) {
        width = p[9];
        lengths = p[10];
        // Base, extension, end of allocation, root group, then a checksum.
        base_at = 12;
        size = base_at + 4 * std::size_t(width) + 4;
    } else {
        return std::nullopt;
    }
    if (!valid_width(width) || !valid_width(lengths) || size > n) return std::nullopt;
    const std::optional<std::uint64_t> base = decode_address(p + base_at, width);
    const std::optional<std::uint64_t> eoa = decode_address(p + base_at + 2 * std::size_t(width), width);
    if (!base || !eoa) return std::nullopt;
    // The stored end of allocation counts from where the base address field says the file's
    // data begins; the library writes there the superblock's own offset, so with or without
    // a user block it is the file offset itself. A file whose bytes moved since (a user block
    // put in front of it, or taken away) keeps its old base, and the library then takes the
    // superblock's position as the new base and moves the end of allocation by as much: so
    // does this.
    std::uint64_t end = 0;
    if (*eoa >= *base) {
        if (*eoa - *base > UINT64_MAX - at) return std::nullopt;
        end = at + (*eoa - *base);
    } else {
        if (*base - *eoa > at) return std::nullopt;
        end = at - (*base - *eoa);
    }
    return Superblock{at, size, end};
}

}  // namespace calattr::commit
