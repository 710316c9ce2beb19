// SizePool's slabs: each is kSlabBytes, aligned to its size, so a block finds its slab by masking
// its address. A slab keeps its own free list (linked through the free blocks) and bump position;
// each size class has its own list of slabs with room. An aligned request of 32 KiB stays below
// malloc's mmap threshold, so the slabs come from its heap.
#include "base/containers/size_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/containers/slab.hpp"

namespace halvex {

namespace {

constexpr size_t kClasses = SizePool::kMaxBytes / 8 + 1;

struct FreeBlock {
    FreeBlock* next;
};

struct Slab {
    SlabLinks<Slab*> links{};
    FreeBlock* free = nullptr;
    char* bump = nullptr;  // never-used room from here to the end of the slab
    size_t block_bytes = 0;
};

using SlabClass = SlabList<Slab*, nullptr>;

struct Classes {
    SlabClass by_size[kClasses];
    size_t slabs = 0;
};

Classes& classes() noexcept {
    static Classes c;
    return c;
}

constexpr auto links_of = [](Slab* s) noexcept -> SlabLinks<Slab*>& { return s->links; };

size_t class_of(size_t bytes) noexcept { return (std::max<size_t>(bytes, 8) + 7) / 8; }

Slab* slab_of(void* p) noexcept {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kSlabBytes} - 1));
}

char* first_block(Slab* s) noexcept {
    constexpr size_t header = (sizeof(Slab) + 15) / 16 * 16;
    return reinterpret_cast<char*>(s) + header;
}

// A fresh slab, aligned to its size.
Slab* new_slab(size_t block_bytes) {
    void* mem = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (!mem) throw std::bad_alloc();
    Slab* s = new (mem) Slab;
    s->block_bytes = block_bytes;
    s->bump = first_block(s);
    return s;
}

bool has_room(const Slab* s) noexcept {
    return s->free || s->bump + s->block_bytes <= reinterpret_cast<const char*>(s) + kSlabBytes;
}

}  // namespace

size_t SizePool::slab_count() noexcept { return classes().slabs; }

void* SizePool::allocate_small(size_t bytes) {
    Classes& all = classes();
    SlabClass& c = all.by_size[class_of(bytes)];
    Slab* s = c.with_room();
    if (!s) {
        s = new_slab(class_of(bytes) * 8);
        c.add(s, links_of);
        ++all.slabs;
    }
    void* out;
    if (s->free) {
        out = s->free;
        s->free = s->free->next;
    } else {
        out = s->bump;
        s->bump += s->block_bytes;
    }
    c.taken(s, has_room(s), links_of);
    return out;
}

void SizePool::deallocate_small(void* p, size_t bytes) noexcept {
    Classes& all = classes();
    SlabClass& c = all.by_size[class_of(bytes)];
    Slab* s = slab_of(p);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = s->free;
    s->free = b;
    if (!c.freed(s, links_of)) return;
    --all.slabs;
    s->~Slab();
    std::free(s);
}

}  // namespace halvex
