// ChunkPool against a plain map of live chunks: random allocations, copies, retains, releases and
// writes across many slabs must never let two live indices share words, must hand out zeroed
// chunks, and must give emptied slabs back; a pool out of slabs throws std::bad_alloc and stays
// usable.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <new>

#include "base/containers/chunk_pool.hpp"
#include "../random.hpp"

using namespace halvex;

namespace {

constexpr size_t kWords = 4;
using Pool = ChunkPool<kWords>;

struct Model {
    std::array<uint64_t, kWords> words{};
    uint32_t refs = 1;
};

void expect_matches(const Pool& pool, const std::map<uint32_t, Model>& live) {
    for (const auto& [index, m] : live) {
        ASSERT_EQ(pool.refs(index), m.refs) << index;
        for (size_t w = 0; w < kWords; ++w) ASSERT_EQ(pool.words(index)[w], m.words[w]) << index;
    }
}

}  // namespace

TEST(ChunkPool, RandomUseAgreesWithAMapOfLiveChunks) {
    Pool pool;
    halvex::testing::Rng r(17);
    std::map<uint32_t, Model> live;
    auto pick = [&] {
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(r.below(live.size())));
        return it;
    };
    // Grows to a few slabs, shrinks to nothing, grows again: slabs go back and ids come back.
    for (const size_t target : {3 * Pool::kSlabChunks, 0u, 2 * Pool::kSlabChunks + 5, 0u}) {
        while (live.size() != target) {
            const bool grow = live.size() < target;
            const uint64_t op = r.below(8);
            if (live.empty() || (grow && op < 3)) {
                const uint32_t index = pool.allocate();
                ASSERT_NE(index, Pool::kNone);
                ASSERT_FALSE(live.contains(index)) << "a live index handed out twice";
                live[index] = Model{};
            } else if (grow && op == 3) {
                const auto source = pick();
                const uint32_t index = pool.copy(source->first);
                ASSERT_FALSE(live.contains(index));
                live[index] = Model{source->second.words, 1};
            } else if (op == 4) {
                const auto it = pick();
                pool.retain(it->first);
                ++it->second.refs;
            } else if (op == 5 || op == 6) {
                const auto it = pick();
                const size_t w = r.below(kWords);
                it->second.words[w] = pool.words(it->first)[w] = r.gen();
            } else {
                const auto it = pick();
                pool.release(it->first);
                if (--it->second.refs == 0) live.erase(it);
            }
        }
        expect_matches(pool, live);
        if (target == 0) EXPECT_EQ(pool.slab_count(), 1u) << "one empty slab is kept, the others go back";
        else EXPECT_GE(pool.slab_count(), target / Pool::kSlabChunks);
    }
}

TEST(ChunkPool, OutOfSlabsThrowsAndStaysUsable) {
    Pool pool(2);
    std::vector<uint32_t> chunks;
    for (size_t i = 0; i < 2 * Pool::kSlabChunks; ++i) {
        chunks.push_back(pool.allocate());
        pool.words(chunks.back())[0] = i;
    }
    EXPECT_THROW(pool.allocate(), std::bad_alloc);
    EXPECT_THROW(pool.copy(chunks[0]), std::bad_alloc);
    EXPECT_EQ(pool.slab_count(), 2u);
    for (size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(pool.words(chunks[i])[0], i);

    // A freed slot is handed out again, zeroed.
    const uint32_t freed = chunks[7];
    pool.release(freed);
    const uint32_t again = pool.allocate();
    EXPECT_EQ(again, freed);
    EXPECT_EQ(pool.words(again)[0], 0u);
    chunks[7] = again;
    for (const uint32_t c : chunks) pool.release(c);
    EXPECT_EQ(pool.slab_count(), 1u);
}
