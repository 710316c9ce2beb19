// MinMaxHeap against a sorted reference, for either order, and with NaN priorities.
#include "base/containers/min_max_heap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

#include "../random.hpp"

namespace halvex {
namespace {

// Random pushes, pops at both ends and replacements checked step by step against a sorted multiset.
template <class Compare>
void check_heap_against_reference(uint64_t seed) {
    testing::Rng r(seed);
    MinMaxHeap<int, Compare> heap;
    std::multiset<int, Compare> ref;
    heap.reserve(64);
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(r.below(10));
        const int value = static_cast<int>(r.below(50));  // small range: many duplicates
        if (ref.empty() || op < 4) {
            heap.push(value);
            ref.insert(value);
        } else if (op < 6) {
            ASSERT_EQ(heap.pop_min(), *ref.begin());
            ref.erase(ref.begin());
        } else if (op < 8) {
            ASSERT_EQ(heap.pop_max(), *ref.rbegin());
            ref.erase(std::prev(ref.end()));
        } else {
            heap.replace_max(value);
            ref.erase(std::prev(ref.end()));
            ref.insert(value);
        }
        ASSERT_EQ(heap.size(), ref.size());
        if (!ref.empty()) {
            ASSERT_EQ(heap.peek_min(), *ref.begin());
            ASSERT_EQ(heap.peek_max(), *ref.rbegin());
        }
    }
    while (!ref.empty()) {  // drain: the whole order comes out
        ASSERT_EQ(heap.pop_min(), *ref.begin());
        ref.erase(ref.begin());
    }
    EXPECT_TRUE(heap.empty());
}

TEST(MinMaxHeap, MatchesSortedReferenceForEitherOrder) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        check_heap_against_reference<std::less<int>>(seed);
        // With "greater is better" the best end is the largest value.
        check_heap_against_reference<std::greater<int>>(seed);
    }
}

TEST(MinMaxHeap, NanPrioritiesLoseNoEntries) {
    // NaN makes the order non-transitive; every entry must still come out exactly once.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MinMaxHeap<double> heap;
    testing::Rng r(7);
    int nans = 0;
    for (int i = 0; i < 1000; ++i) {
        if (r.below(4) == 0) {
            heap.push(nan);
            ++nans;
        } else {
            heap.push(static_cast<double>(r.below(100)));
        }
    }
    heap.replace_max(nan);
    int popped_nans = 0;
    size_t popped = 0;
    while (!heap.empty()) {
        const double x = (popped % 2) ? heap.pop_max() : heap.pop_min();
        popped_nans += std::isnan(x);
        ++popped;
    }
    EXPECT_EQ(popped, 1000u);
    EXPECT_GE(popped_nans, nans);  // the replaced entry may itself have been a NaN
    EXPECT_LE(popped_nans, nans + 1);
}

}  // namespace
}  // namespace halvex
