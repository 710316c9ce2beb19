// BlockArray against a vector: entries, their order and their lifetimes across block boundaries.
#include "base/containers/block_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../random.hpp"

namespace halvex {
namespace {

using halvex::testing::Rng;

TEST(BlockArray, GrowsAndShrinksAcrossBlocksLikeAVector) {
    // Sizes that rise and fall over several 1024-entry blocks; every entry holds a shared token, so an
    // entry lost, doubled or left alive when its block goes shows in the counts.
    const auto token = std::make_shared<int>(7);
    Rng r(11);
    BlockArray<std::pair<uint64_t, std::shared_ptr<int>>> blocks;
    std::vector<uint64_t> oracle;
    for (const size_t target : {3000u, 900u, 2049u, 0u, 1025u, 1023u, 5000u}) {
        while (oracle.size() < target) {
            oracle.push_back(r.gen());
            blocks.push_back({oracle.back(), token});
        }
        while (oracle.size() > target) {
            ASSERT_EQ(blocks.back().first, oracle.back());
            oracle.pop_back();
            blocks.pop_back();
        }
        ASSERT_EQ(blocks.size(), oracle.size());
        ASSERT_EQ(static_cast<size_t>(token.use_count()), 1 + oracle.size());
        for (size_t i = 0; i < oracle.size(); ++i) ASSERT_EQ(blocks[i].first, oracle[i]);
    }
    BlockArray<std::pair<uint64_t, std::shared_ptr<int>>> moved(std::move(blocks));
    EXPECT_EQ(moved.size(), 5000u);
    EXPECT_TRUE(blocks.empty());
    { BlockArray<std::pair<uint64_t, std::shared_ptr<int>>> dropped(std::move(moved)); }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace halvex
