// Lets a test make memory run out at a chosen allocation: operator new fails once
// `allocations_left` more allocations have succeeded (never while it is negative).

#include <cstdlib>
#include <new>

long allocations_left = -1;

void* operator new(std::size_t size)
{
    if (allocations_left == 0) throw std::bad_alloc();
    if (allocations_left > 0) --allocations_left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
