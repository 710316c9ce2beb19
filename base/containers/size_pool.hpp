// SizePool: small blocks by size class (8-byte steps up to kMaxBytes) from slabs of the shared slab
// scheme (slab.hpp), one class per slab. A search allocates and frees millions of blocks of a handful
// of sizes (path nodes, packed fluent values, the nodes of general ones); the pool gives each
// exactly its size, with no per-block header, and frees in O(1). Emptied slabs go back to the
// system, so the memory of a finished search is available to any size again. Larger blocks go to
// the global allocator.
//
// Invariants that matter most: a block is freed with the size it was allocated with (the size picks
// the class); like the plain reference counts of the persistent structures, the pool relies on the
// engine's one thread and has no lock. Throws std::bad_alloc when no slab can be had.
#pragma once

#include <cstddef>
#include <new>

namespace halvex {

class SizePool {
public:
    static constexpr size_t kMaxBytes = 1024;

    static void* allocate(size_t bytes) {
        if (bytes > kMaxBytes) return ::operator new(bytes);
        return allocate_small(bytes);
    }
    static void deallocate(void* p, size_t bytes) noexcept {
        if (bytes > kMaxBytes) {
            ::operator delete(p);
            return;
        }
        deallocate_small(p, bytes);
    }
    // Slabs currently held, empty ones included.
    static size_t slab_count() noexcept;

private:
    static void* allocate_small(size_t bytes);
    static void deallocate_small(void* p, size_t bytes) noexcept;
};

}  // namespace halvex
