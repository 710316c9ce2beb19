// Memory for exact numbers: GMP's allocation functions and the guard that keeps a number that
// outgrows memory from ending the process.
//
// GMP cannot report a failed allocation: its allocation functions must return memory or never
// return, and unwinding or jumping out of them is undefined. So GMP is never left to meet the
// failure itself:
// - before an operation that may need much memory (an estimate above kProbeBytes), our code
//   obtains that much and gives it back (the probe); when that fails it throws std::bad_alloc
//   before GMP runs. With the interpreter lock held nothing else allocates in between, so GMP then
//   finds the memory that the probe found.
// - a smaller operation that finds memory exhausted is served from an emergency reserve: GMP's
//   allocation function releases the reserve and tries again. The guard after the operation (or
//   the next one before another) sees the reserve gone and throws std::bad_alloc; the reserve is
//   obtained again by the first guard that finds memory for it.
// Invariant: whenever a guarded number operation starts, the reserve is held (or the guard has
// thrown), and every operation whose need may exceed the reserve was probed first.
#pragma once

#include <gmp.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace halvex::number_memory {

// Estimates above this many bytes are probed; below it the reserve covers a failure.
inline constexpr size_t kProbeBytes = size_t{1} << 20;
// The emergency reserve: address space only (never written), so it costs no physical memory.
inline constexpr size_t kReserveBytes = size_t{32} << 20;

// Installs the allocation functions (once per process, and only over GMP's own defaults: another
// library's functions are left alone) and obtains the reserve. Static initialisation does it.
void install() noexcept;

namespace detail {
extern std::atomic<void*> reserve;  // null while spent
void before_slow(size_t bytes);
[[noreturn]] void reserve_spent();
}  // namespace detail

// Before an operation that may need `bytes`: obtains a spent reserve again and probes a large
// need; throws std::bad_alloc when either fails. Inline for the common case of neither.
inline void before(size_t bytes) {
    if (bytes > kProbeBytes || !detail::reserve.load(std::memory_order_relaxed)) [[unlikely]]
        detail::before_slow(bytes);
}
// After the operation: throws std::bad_alloc when the reserve was spent meanwhile.
inline void after() {
    if (!detail::reserve.load(std::memory_order_relaxed)) [[unlikely]]
        detail::reserve_spent();
}

// Runs `operation` between before(bytes) and after().
template <class F>
decltype(auto) guarded(size_t bytes, F&& operation) {
    before(bytes);
    if constexpr (std::is_void_v<decltype(operation())>) {
        operation();
        after();
    } else {
        auto result = operation();
        after();
        return result;
    }
}

// The bytes of a number's limbs (about the size of a copy of it).
inline size_t bytes_of(mpz_srcptr z) { return (mpz_size(z) + 1) * sizeof(mp_limb_t); }
inline size_t bytes_of(mpq_srcptr q) { return bytes_of(mpq_numref(q)) + bytes_of(mpq_denref(q)); }

// Frees a block that GMP allocated for the caller (mpz_export, mpz_get_str without a buffer).
void free_gmp_block(void* block, size_t bytes) noexcept;

}  // namespace halvex::number_memory
