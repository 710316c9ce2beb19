// BloomFilter: sizing from the expected items and rate, no false negatives, and false positives
// near the target.
#include "base/containers/bloom_filter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace halvex {
namespace {

TEST(BloomFilter, SizingFollowsTheExpectedItemsAndRate) {
    const auto start = std::chrono::steady_clock::now();
    BloomFilter big(20'000'000, 0.0001, BloomFilter::random_seed());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(big.bit_count(), static_cast<uint64_t>(std::ceil(-20'000'000 * std::log(0.0001) /
                                                                 (std::log(2.0) * std::log(2.0)))));
    EXPECT_EQ(big.hash_count(), 13u);
    EXPECT_FALSE(big.insert_was_present(12345));  // the first key into an empty filter is never "seen"
    EXPECT_TRUE(big.insert_was_present(12345));
    RecordProperty("creation_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));

    BloomFilter small(1000, 0.01, 0);
    EXPECT_EQ(small.bit_count(), 9586u);
    EXPECT_EQ(small.hash_count(), 7u);
    EXPECT_NE(BloomFilter::random_seed(), BloomFilter::random_seed());
}

TEST(BloomFilter, NoFalseNegativesAndFalsePositivesNearTheTarget) {
    constexpr uint64_t n = 20000;
    for (double rate : {0.01, 0.001}) {
        SCOPED_TRACE(rate);
        BloomFilter filter(n, rate, BloomFilter::random_seed());
        // Sequential keys: the filter must spread poorly mixed input itself.
        for (uint64_t key = 0; key < n; ++key) filter.insert_was_present(key);
        for (uint64_t key = 0; key < n; ++key) {
            ASSERT_TRUE(filter.contains(key));
            ASSERT_TRUE(filter.insert_was_present(key));
        }
        uint64_t false_positives = 0;
        constexpr uint64_t probes = 400000;
        for (uint64_t key = n; key < n + probes; ++key) false_positives += filter.contains(key);
        const double measured = static_cast<double>(false_positives) / probes;
        EXPECT_GT(measured, rate / 2);
        EXPECT_LT(measured, rate * 1.5);
    }
}

}  // namespace
}  // namespace halvex
