// Counts heap allocations in the test binary: every operator new (replaced in
// allocation_counter.cpp) and, while counting, every GMP allocation through its memory hooks. Used
// to check the paths that must not allocate instead of assuming it.
#pragma once

#include <cstddef>

namespace halvex::testing {

size_t allocation_count();
// The bytes asked of operator new so far (GMP's allocations are not among them): a work counter
// for code whose cost must not grow with what came before.
size_t allocated_bytes();

// Routes GMP's allocations through the counter for the lifetime of the object.
class GmpCounting {
public:
    GmpCounting();
    ~GmpCounting();
    GmpCounting(const GmpCounting&) = delete;
    GmpCounting& operator=(const GmpCounting&) = delete;

private:
    void* (*alloc_)(size_t);
    void* (*realloc_)(void*, size_t, size_t);
    void (*free_)(void*, size_t);
};

// Every allocation made through operator new or GMP while `body` runs.
template <class Body>
size_t allocations_during(Body&& body) {
    GmpCounting gmp;
    const size_t before = allocation_count();
    body();
    return allocation_count() - before;
}

}  // namespace halvex::testing
