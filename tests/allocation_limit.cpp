// Lets a test make memory run out at a chosen allocation: operator new fails once
// `allocations_left` more allocations have succeeded (never while it is negative).
//
// Every non-aligned form of new and delete is replaced, not only the plain ones: a sanitizer
// runtime supplies its own operator new for any form left out, and a block it handed out
// would then be freed here with free(), which AddressSanitizer reports as a mismatch. Some
// GoogleTest builds allocate with the nothrow form. The aligned forms are left to the
// runtime whole, new and delete alike, so they still pair up.

#include <cstdlib>
#include <new>

long allocations_left = -1;

namespace {

// Null when the budget is spent or malloc fails.
void* allocate(std::size_t size) noexcept
{
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) --allocations_left;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size)
{
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
