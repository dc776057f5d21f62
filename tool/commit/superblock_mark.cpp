/*
 * Works in memory alone: the superblock image is parsed to prove its version and length, copied,
 * flagged in the copy and only then hashed, since the sum covers the flag byte.
 */
#include "commit/superblock_mark.hpp"

#include "commit/superblock.hpp"

namespace calattr::commit {

namespace {

// Version 2 and 3 superblocks: signature, version, sizes of offsets and lengths, then the
// file consistency flags, whose bit 0 says "open for writing".
constexpr std::size_t flags_at = 11;
constexpr unsigned char open_for_writing = 0x01;
constexpr std::size_t checksum_size = 4;

// Needs k from 1 to 31, as a shift by 32 is undefined.
std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

std::uint32_t le32(const unsigned char* p, std::size_t n)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n && i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint32_t lookup3(const unsigned char* p, std::size_t n)
{
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(n);
    // Leaves one to twelve bytes for the final mix: of 24 bytes, 12 are mixed here and 12 below.
    // Only empty input gets there with n at 0.
    for (; n > 12; n -= 12, p += 12) {
        a += le32(p, 4);
        b += le32(p + 4, 4);
        c += le32(p + 8, 4);
        a -= c; a ^= rot(c, 4);  c += b;
        b -= a; b ^= rot(a, 6);  a += c;
        c -= b; c ^= rot(b, 8);  b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4);  b += a;
    }
    if (n == 0) return c;
    // The last one to twelve bytes, read as three little-endian words padded with zeros.
    a += le32(p, n);
    if (n > 4) b += le32(p + 4, n - 4);
    if (n > 8) c += le32(p + 8, n - 8);
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

Bytes marked_superblock(const unsigned char* p, std::size_t n)
{
    const std::optional<Superblock> sb = parse_superblock(p, n, 0);
    // The sum's place is counted back from n, so trailing bytes would misplace it. With 8-byte
    // addresses the size is 12 + 4 * 8 + 4 = 48, and the sum fills bytes 44 to 47.
    if (!sb || p[8] != 3 || sb->size != n) return Bytes();
    Bytes marked(p, p + n);
    marked[flags_at] |= open_for_writing;
    const std::uint32_t sum = lookup3(marked.data(), n - checksum_size);
    for (std::size_t i = 0; i < checksum_size; ++i)
        marked[n - checksum_size + i] = static_cast<unsigned char>(sum >> (8 * i));
    return marked;
}

}  // namespace calattr::commit
