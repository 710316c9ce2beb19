// SizePool's slabs: each is 32 KiB, aligned to its size, so a block finds its slab by masking its
// address. A slab keeps its own free list and count of live blocks; the slabs of a class that have
// room are linked in a list that allocation takes from. Slabs come from malloc (an aligned request of
// 32 KiB stays below its mmap threshold, so it comes from its heap): memory accounting that asks
// malloc sees them.
#include "base/structures.hpp"

namespace halvex {

namespace {

constexpr size_t kSlabBytes = size_t{32} << 10;
constexpr size_t kClasses = SizePool::kMaxBytes / 8 + 1;

struct FreeBlock {
    FreeBlock* next;
};

struct Slab {
    Slab* prev = nullptr;  // in its class's list of slabs with room
    Slab* next = nullptr;
    FreeBlock* free = nullptr;
    char* bump = nullptr;  // never-used room from here to the end of the slab
    size_t live = 0;
    size_t block_bytes = 0;
    bool listed = false;
};

struct SlabClass {
    Slab* with_room = nullptr;
    size_t empty = 0;  // slabs without live blocks: at most one is kept
};

struct Classes {
    SlabClass by_size[kClasses];
    size_t slabs = 0;
};

Classes& classes() noexcept {
    static Classes c;
    return c;
}

size_t class_of(size_t bytes) noexcept { return (std::max<size_t>(bytes, 8) + 7) / 8; }

Slab* slab_of(void* p) noexcept {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kSlabBytes} - 1));
}

char* first_block(Slab* s) noexcept {
    constexpr size_t header = (sizeof(Slab) + 15) / 16 * 16;
    return reinterpret_cast<char*>(s) + header;
}

void link(SlabClass& c, Slab* s) noexcept {
    s->prev = nullptr;
    s->next = c.with_room;
    if (c.with_room) c.with_room->prev = s;
    c.with_room = s;
    s->listed = true;
}

void unlink(SlabClass& c, Slab* s) noexcept {
    if (s->prev) s->prev->next = s->next;
    else c.with_room = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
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
    Slab* s = c.with_room;
    if (!s) {
        s = new_slab(class_of(bytes) * 8);
        link(c, s);
        ++all.slabs;
    } else if (s->live == 0) {
        --c.empty;
    }
    void* out;
    if (s->free) {
        out = s->free;
        s->free = s->free->next;
    } else {
        out = s->bump;
        s->bump += s->block_bytes;
    }
    ++s->live;
    if (!has_room(s)) unlink(c, s);
    return out;
}

void SizePool::deallocate_small(void* p, size_t bytes) noexcept {
    Classes& all = classes();
    SlabClass& c = all.by_size[class_of(bytes)];
    Slab* s = slab_of(p);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = s->free;
    s->free = b;
    --s->live;
    if (!s->listed) link(c, s);
    if (s->live != 0) return;
    // One empty slab per class is kept, so a class whose use goes up and down across a slab
    // boundary (a successor made and dropped as a duplicate) does not map and unmap every time.
    if (c.empty == 0) {
        ++c.empty;
        return;
    }
    unlink(c, s);
    --all.slabs;
    s->~Slab();
    std::free(s);
}

}  // namespace halvex
