// The counting global operator new of the test binary. Every non-aligned form is replaced, so each
// delete frees what one of these news allocated (the aligned forms stay the runtime's, paired among
// themselves; replacing only the basic form breaks the sanitizer's nothrow pairs).
#include "allocation_counter.hpp"

#include <gmp.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_bytes{0};
}

// GCC inlines the pairs and then mistakes free() of operator new's memory for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace halvex::testing {

size_t allocation_count() { return g_allocations.load(); }
size_t allocated_bytes() { return g_bytes.load(); }

GmpCounting::GmpCounting() {
    mp_get_memory_functions(&alloc_, &realloc_, &free_);
    mp_set_memory_functions(
        [](size_t n) {
            g_allocations.fetch_add(1, std::memory_order_relaxed);
            void* p = std::malloc(n);
            if (!p) std::abort();
            return p;
        },
        [](void* p, size_t, size_t n) {
            g_allocations.fetch_add(1, std::memory_order_relaxed);
            void* q = std::realloc(p, n);
            if (!q) std::abort();
            return q;
        },
        [](void* p, size_t) { std::free(p); });
}

GmpCounting::~GmpCounting() { mp_set_memory_functions(alloc_, realloc_, free_); }

}  // namespace halvex::testing
