// ChunkPool<Words>: reference-counted chunks of `Words` 64-bit words, named by 32-bit indices.
// Large packed state values hold one reference per chunk and every successor copies those
// references, so half-width references halve that copy; a chunk costs its words plus a 4-byte count.
//
// Layout: two arrays indexed by chunk, the words and the counts, each one block from malloc (so heap
// accounting that asks malloc sees them) that grows as chunks are needed. Reading a chunk is one
// multiply-add from the index: a search reads chunk words hundreds of times per expansion on a path
// that waits on each read, and a table of slabs in between measurably slowed it. Free chunks are
// linked through their count entries, newest first. When the last live chunk goes, both blocks go
// back to the system, so a finished search leaves nothing behind.
//
// Invariants that matter most:
// - Growing may move the blocks: a words pointer is valid only until the next allocate() or copy().
//   Callers look the words up again after allocating.
// - kNone is never handed out. Indices run out at `max_chunks` (below kNone); running out, or malloc
//   failing, throws std::bad_alloc and leaves every live chunk as it was.
// - No lock: like SizePool, the pool relies on the engine running on one thread at a time.
// - Destroying a pool frees its blocks, live chunks included; the pool that state values use is
//   never destroyed (see ImmortalChunkPool), so values that die at exit still find it whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace halvex {

template <size_t Words>
class ChunkPool {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kMaxChunks = kNone;

    // A pool of at most `max_chunks` live chunks (fewer than kMaxChunks only for tests).
    explicit constexpr ChunkPool(uint32_t max_chunks = kMaxChunks) noexcept : max_chunks_(max_chunks) {}
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool() { clear(); }

    // A new chunk, all words zero, with one reference.
    uint32_t allocate() {
        uint32_t index;
        if (free_ != kNone) {
            index = free_;
            free_ = refs_[index];
        } else {
            if (used_ == capacity_) grow();
            index = used_++;
        }
        ++live_;
        refs_[index] = 1;
        std::memset(words(index), 0, kChunkBytes);
        return index;
    }

    // A new chunk with the words of `index`, with one reference.
    uint32_t copy(uint32_t index) {
        const uint32_t out = allocate();
        std::memcpy(words(out), words(index), kChunkBytes);  // looked up after growing
        return out;
    }

    uint64_t* words(uint32_t index) const noexcept { return words_ + size_t{index} * Words; }
    uint32_t refs(uint32_t index) const noexcept { return refs_[index]; }
    void retain(uint32_t index) noexcept { ++refs_[index]; }

    // Drops one reference; the last one frees the chunk.
    void release(uint32_t index) noexcept {
        if (--refs_[index] != 0) return;
        refs_[index] = free_;
        free_ = index;
        if (--live_ == 0) clear();
    }

    // Chunks the pool has room for without growing; 0 while none is live.
    uint32_t capacity() const noexcept { return capacity_; }

private:
    static constexpr size_t kChunkBytes = sizeof(uint64_t) * Words;
    // Small blocks double; past this size malloc maps them, growing remaps pages without copying,
    // and steps of a 32nd keep the unused tail (which heap accounting counts) small.
    static constexpr size_t kDoublingBytes = size_t{32} << 20;

    void grow() {
        if (capacity_ == max_chunks_) throw std::bad_alloc();
        const size_t bytes = size_t{capacity_} * kChunkBytes;
        const size_t step = capacity_ == 0 ? 1024 : bytes < kDoublingBytes ? capacity_ : capacity_ / 32;
        const auto capacity = static_cast<uint32_t>(std::min<size_t>(size_t{capacity_} + step, max_chunks_));
        // Either block may grow alone: a larger words block with the old capacity is still whole.
        void* w = std::realloc(words_, capacity * kChunkBytes);
        if (!w) throw std::bad_alloc();
        words_ = static_cast<uint64_t*>(w);
        void* r = std::realloc(refs_, capacity * sizeof(uint32_t));
        if (!r) throw std::bad_alloc();
        refs_ = static_cast<uint32_t*>(r);
        capacity_ = capacity;
    }

    void clear() noexcept {
        std::free(words_);
        std::free(refs_);
        words_ = nullptr;
        refs_ = nullptr;
        capacity_ = used_ = live_ = 0;
        free_ = kNone;
    }

    uint64_t* words_ = nullptr;  // Words per chunk
    uint32_t* refs_ = nullptr;   // a live chunk's count, a free one's successor in the free list
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;  // chunks below this have been handed out at least once
    uint32_t live_ = 0;
    uint32_t free_ = kNone;
    uint32_t max_chunks_;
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
