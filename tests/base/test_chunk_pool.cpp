// ChunkPool against a plain map of live chunks: random allocations, copies, retains, releases and
// writes, through many growths of the pool, must never let two live indices share words, must hand
// out zeroed chunks, and must give the memory back once no chunk is live; a pool out of indices
// throws std::bad_alloc and stays usable.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <new>
#include <random>

#include "base/chunk_pool.hpp"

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
    std::mt19937_64 gen(17);
    std::map<uint32_t, Model> live;
    auto pick = [&] {
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(gen() % live.size()));
        return it;
    };
    // Grows through several growths, shrinks to nothing, grows again.
    for (const size_t target : {6000, 0, 2500, 0}) {
        while (live.size() != target) {
            const bool grow = live.size() < target;
            const uint64_t op = gen() % 8;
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
                const size_t w = gen() % kWords;
                it->second.words[w] = pool.words(it->first)[w] = gen();
            } else {
                const auto it = pick();
                pool.release(it->first);
                if (--it->second.refs == 0) live.erase(it);
            }
        }
        expect_matches(pool, live);
        if (target == 0) EXPECT_EQ(pool.capacity(), 0u);
        else EXPECT_GE(pool.capacity(), target);
    }
}

TEST(ChunkPool, OutOfIndicesThrowsAndStaysUsable) {
    Pool pool(3000);
    std::vector<uint32_t> chunks;
    for (size_t i = 0; i < 3000; ++i) {
        chunks.push_back(pool.allocate());
        pool.words(chunks.back())[0] = i;
    }
    EXPECT_THROW(pool.allocate(), std::bad_alloc);
    EXPECT_THROW(pool.copy(chunks[0]), std::bad_alloc);
    EXPECT_EQ(pool.capacity(), 3000u);
    for (size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(pool.words(chunks[i])[0], i);

    // A freed slot is handed out again, zeroed.
    const uint32_t freed = chunks[7];
    pool.release(freed);
    const uint32_t again = pool.allocate();
    EXPECT_EQ(again, freed);
    EXPECT_EQ(pool.words(again)[0], 0u);
    chunks[7] = again;
    for (const uint32_t c : chunks) pool.release(c);
    EXPECT_EQ(pool.capacity(), 0u);
}
