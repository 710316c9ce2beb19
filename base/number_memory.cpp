// GMP's allocation functions with an emergency reserve, and the probe of large needs.
#include "base/number_memory.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

// GMP's own allocation functions, exported by the library: ours replace only these.
extern "C" {
void* __gmp_default_allocate(size_t);
void* __gmp_default_reallocate(void*, size_t, size_t);
void __gmp_default_free(void*, size_t);
}

namespace halvex::number_memory {

namespace detail {
std::atomic<void*> reserve{nullptr};
}  // namespace detail

namespace {

using detail::reserve;

[[noreturn]] void out_of_memory() {
    std::fputs("GNU MP: Cannot allocate memory (the reserve is spent)\n", stderr);
    std::abort();
}

// Releases the reserve so that a failed allocation can be tried once more; false when it was
// already spent.
bool spend_reserve() noexcept {
    void* block = reserve.exchange(nullptr);
    std::free(block);
    return block != nullptr;
}

void* allocate(size_t bytes) {
    void* p = std::malloc(bytes);
    while (!p && spend_reserve()) p = std::malloc(bytes);
    if (!p) out_of_memory();
    return p;
}

void* reallocate(void* old, size_t, size_t bytes) {
    void* p = std::realloc(old, bytes);
    while (!p && spend_reserve()) p = std::realloc(old, bytes);
    if (!p) out_of_memory();
    return p;
}

void release(void* block, size_t) { std::free(block); }

bool obtain_reserve() noexcept {
    if (reserve.load(std::memory_order_relaxed)) return true;
    void* block = std::malloc(kReserveBytes);
    if (!block) return false;
    void* expected = nullptr;
    if (!reserve.compare_exchange_strong(expected, block)) std::free(block);
    return true;
}

[[maybe_unused]] const bool installed = (install(), true);

}  // namespace

void install() noexcept {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    void* (*current_allocate)(size_t);
    void* (*current_reallocate)(void*, size_t, size_t);
    void (*current_free)(void*, size_t);
    mp_get_memory_functions(&current_allocate, &current_reallocate, &current_free);
    // The defaults are malloc, realloc and free too, so numbers made before this call stay valid.
    if (current_allocate == &__gmp_default_allocate && current_reallocate == &__gmp_default_reallocate &&
        current_free == &__gmp_default_free) {
        mp_set_memory_functions(&allocate, &reallocate, &release);
    }
    obtain_reserve();
}

void detail::before_slow(size_t bytes) {
    if (!obtain_reserve()) throw std::bad_alloc();
    if (bytes > kProbeBytes) {
        void* probe = std::malloc(bytes);
        if (!probe) throw std::bad_alloc();
        std::free(probe);
    }
}

void detail::reserve_spent() { throw std::bad_alloc(); }

void free_gmp_block(void* block, size_t bytes) noexcept {
    void (*free_function)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_function);
    free_function(block, bytes);
}

}  // namespace halvex::number_memory
