// ChunkPool<Words>: reference-counted chunks of `Words` 64-bit words, named by 32-bit indices.
// Large packed state values hold one reference per chunk and every successor copies those
// references, so half-width references halve that copy; a chunk costs its words plus a 4-byte count.
//
// Layout: slabs of the shared slab scheme (containers/slab.hpp), kSlabChunks chunks each, found
// through a table of slab pointers: index = slab id * kSlabChunks + slot. A slab keeps its chunks'
// counts in one array and their words in another, so each word stays 8-byte aligned and a chunk
// carries no padding. Free slots are linked through their count entries. A slab that goes back to
// the system leaves its id free for reuse.
//
// Invariants that matter most:
// - An index names the same words for as long as it is live: slabs never move (only the table of
//   pointers to them grows), so a words pointer stays valid across later allocations.
// - kNone is never handed out. An exhausted index space, or malloc failing, throws std::bad_alloc
//   and leaves the pool unchanged.
// - No lock: like SizePool, the pool relies on the engine running on one thread at a time.
// - Destroying a pool frees every slab it holds, live chunks included; the pool that state values
//   use is never destroyed (see ImmortalChunkPool), so values that die at exit still find it whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/containers/slab.hpp"

namespace halvex {

template <size_t Words>
class ChunkPool {
    static_assert(Words > 0 && (Words & (Words - 1)) == 0, "a power of two keeps slabs near 32 KiB of words");

public:
    static constexpr uint32_t kNone = UINT32_MAX;
    // About kSlabBytes of words per slab.
    static constexpr uint32_t kSlabWords = kSlabBytes / sizeof(uint64_t);
    static constexpr uint32_t kSlabChunks = Words <= kSlabWords / 64 ? kSlabWords / Words : 64;
    static constexpr uint32_t kSlotBits = std::countr_zero(kSlabChunks);
    // Slab ids below this; the top id is left out so that no index equals kNone.
    static constexpr uint32_t kMaxSlabs = (uint32_t{1} << (32 - kSlotBits)) - 1;

    // A pool that holds at most `max_slabs` slabs at once (fewer than kMaxSlabs only for tests).
    explicit constexpr ChunkPool(uint32_t max_slabs = kMaxSlabs) noexcept : max_slabs_(max_slabs) {}
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool() {
        for (uint32_t id = 0; id < table_size_; ++id) std::free(table_[id]);
        std::free(table_);
        std::free(free_ids_);
    }

    // A new chunk, all words zero, with one reference.
    uint32_t allocate() {
        uint32_t id = slabs_.with_room();
        if (id == kNoSlab) id = new_slab();
        Slab* s = table_[id];
        uint32_t slot;
        if (s->free != kNoSlot) {
            slot = s->free;
            s->free = s->refs[slot];
        } else {
            slot = s->bump++;
        }
        slabs_.taken(id, has_room(s), links_of());
        s->refs[slot] = 1;
        std::memset(s->words[slot], 0, sizeof(s->words[slot]));
        return id << kSlotBits | slot;
    }

    // A new chunk with the words of `index`, with one reference.
    uint32_t copy(uint32_t index) {
        const uint32_t out = allocate();
        std::memcpy(words(out), words(index), sizeof(uint64_t) * Words);
        return out;
    }

    uint64_t* words(uint32_t index) const noexcept { return slab(index)->words[index & kSlotMask]; }
    uint32_t refs(uint32_t index) const noexcept { return slab(index)->refs[index & kSlotMask]; }
    void retain(uint32_t index) noexcept { ++slab(index)->refs[index & kSlotMask]; }

    // Drops one reference; the last one frees the chunk.
    void release(uint32_t index) noexcept {
        Slab* s = slab(index);
        const uint32_t slot = index & kSlotMask;
        if (--s->refs[slot] != 0) return;
        s->refs[slot] = s->free;
        s->free = slot;
        if (!slabs_.freed(s->id, links_of())) return;
        table_[s->id] = nullptr;
        free_ids_[free_id_count_++] = s->id;
        --slab_count_;
        std::free(s);
    }

    // Slabs currently held, empty ones included.
    uint32_t slab_count() const noexcept { return slab_count_; }

private:
    static constexpr uint32_t kSlotMask = kSlabChunks - 1;
    static constexpr uint32_t kNoSlab = UINT32_MAX;
    static constexpr uint32_t kNoSlot = UINT32_MAX;

    struct Slab {
        SlabLinks<uint32_t> links;  // by slab id
        uint32_t id;
        uint32_t free;  // first free slot, its successor in refs[slot]; kNoSlot when none
        uint32_t bump;  // slots from here on were never used
        uint32_t refs[kSlabChunks];
        uint64_t words[kSlabChunks][Words];
    };

    Slab* slab(uint32_t index) const noexcept { return table_[index >> kSlotBits]; }
    auto links_of() const noexcept {
        return [table = table_](uint32_t id) noexcept -> SlabLinks<uint32_t>& { return table[id]->links; };
    }
    static bool has_room(const Slab* s) noexcept { return s->free != kNoSlot || s->bump < kSlabChunks; }

    // A fresh slab's id, the slab linked as having room. Nothing changes when it throws.
    uint32_t new_slab() {
        uint32_t id;
        if (free_id_count_ != 0) {
            id = free_ids_[free_id_count_ - 1];
        } else {
            if (table_size_ >= max_slabs_) throw std::bad_alloc();
            if (table_size_ == table_capacity_) grow_table();
            id = table_size_;
        }
        auto* s = static_cast<Slab*>(std::malloc(sizeof(Slab)));
        if (!s) throw std::bad_alloc();
        // Only the header is set: counts and words are written as slots are handed out.
        new (&s->links) SlabLinks<uint32_t>{};
        s->id = id;
        s->free = kNoSlot;
        s->bump = 0;
        if (free_id_count_ != 0) --free_id_count_;
        else ++table_size_;
        table_[id] = s;
        ++slab_count_;
        slabs_.add(id, links_of());
        return id;
    }

    void grow_table() {
        const uint32_t capacity = table_capacity_ == 0 ? 64 : table_capacity_ * 2;
        auto* table = static_cast<Slab**>(std::malloc(sizeof(Slab*) * capacity));
        auto* ids = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * capacity));
        if (!table || !ids) {
            std::free(table);
            std::free(ids);
            throw std::bad_alloc();
        }
        if (table_size_ != 0) std::memcpy(table, table_, sizeof(Slab*) * table_size_);
        if (free_id_count_ != 0) std::memcpy(ids, free_ids_, sizeof(uint32_t) * free_id_count_);
        std::free(table_);
        std::free(free_ids_);
        table_ = table;
        free_ids_ = ids;
        table_capacity_ = capacity;
    }

    Slab** table_ = nullptr;        // by slab id; null for an id that is free
    uint32_t* free_ids_ = nullptr;  // ids below table_size_ whose slab went back to the system
    uint32_t table_size_ = 0;
    uint32_t table_capacity_ = 0;
    uint32_t free_id_count_ = 0;
    SlabList<uint32_t, kNoSlab> slabs_;
    uint32_t slab_count_ = 0;
    uint32_t max_slabs_;
};

// A pool in static storage that is built at compile time and never destroyed.
template <size_t Words>
struct ImmortalChunkPool {
    union {
        ChunkPool<Words> pool;
    };
    constexpr ImmortalChunkPool() : pool() {}
    ~ImmortalChunkPool() {}
};

}  // namespace halvex
