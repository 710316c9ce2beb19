// SizePool: blocks of mixed classes across many slabs stay distinct and intact, and emptied slabs
// go back.
#include "base/containers/size_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../random.hpp"

namespace halvex {
namespace {

TEST(SizePool, BlocksStayDistinctAndEmptiedSlabsGoBack) {
    const size_t before = SizePool::slab_count();
    // Enough blocks of two classes to fill many slabs, each stamped with its own number, freed in a
    // random order; one block above the pooled sizes goes to the global allocator.
    struct Block {
        uint64_t* p;
        size_t bytes;
    };
    std::vector<Block> blocks;
    for (uint64_t i = 0; i < 60000; ++i) {
        const size_t bytes = i % 3 == 0 ? 40 : 24;
        auto* p = static_cast<uint64_t*>(SizePool::allocate(bytes));
        for (size_t w = 0; w < bytes / 8; ++w) p[w] = i * 8 + w;
        blocks.push_back({p, bytes});
    }
    blocks.push_back({static_cast<uint64_t*>(SizePool::allocate(SizePool::kMaxBytes + 8)), SizePool::kMaxBytes + 8});
    EXPECT_GT(SizePool::slab_count(), before + 4);
    testing::Rng(5).shuffle(blocks.begin(), blocks.end() - 1);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const Block& b = blocks[i];
        const uint64_t stamp = b.p[0] / 8;
        for (size_t w = 0; w < b.bytes / 8; ++w) ASSERT_EQ(b.p[w], stamp * 8 + w);
    }
    std::vector<uint64_t*> addresses;
    for (const Block& b : blocks) addresses.push_back(b.p);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
    for (const Block& b : blocks) SizePool::deallocate(b.p, b.bytes);
    // At most one empty slab per class is kept.
    EXPECT_LE(SizePool::slab_count(), before + 2);
    // Freed room is handed out again.
    void* again = SizePool::allocate(24);
    SizePool::deallocate(again, 24);
    EXPECT_LE(SizePool::slab_count(), before + 2);
}

}  // namespace
}  // namespace halvex
