// Persistent list sharing and release, persistent vector copy-on-write, the min-max heap against a
// sorted reference, and the Bloom filter's error behaviour.
#include "base/structures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace halvex {
namespace {

// Counts live instances so tests can see exactly when nodes free their elements.
struct Tracked {
    static inline int live = 0;
    int v;
    explicit Tracked(int x) : v(x) { ++live; }
    Tracked(const Tracked& o) : v(o.v) { ++live; }
    Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) noexcept = default;
    ~Tracked() { --live; }
    bool operator==(const Tracked& o) const { return v == o.v; }
};

template <class L>
std::vector<int> list_values(const L& list) {
    std::vector<int> out;
    for (const auto& x : list) out.push_back(x.v);
    return out;
}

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
    std::shuffle(blocks.begin(), blocks.end() - 1, std::mt19937_64(5));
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

TEST(PersistentList, AppendsShareTheTailAndKeepEveryVersion) {
    Tracked::live = 0;
    {
        PersistentList<Tracked> empty;
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty.begin(), empty.end());

        auto abc = empty.append(Tracked(1)).append(Tracked(2)).append(Tracked(3));
        auto left = abc.append(Tracked(10));
        auto right = abc.append(Tracked(20));

        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(list_values(abc), (std::vector<int>{3, 2, 1}));
        EXPECT_EQ(list_values(left), (std::vector<int>{10, 3, 2, 1}));
        EXPECT_EQ(list_values(right), (std::vector<int>{20, 3, 2, 1}));
        EXPECT_EQ(left.size(), 4u);
        EXPECT_EQ(left.front().v, 10);
        // Shared tail: five nodes in total, not eleven.
        EXPECT_EQ(Tracked::live, 5);
        // The shared tail is one chain, not a copy.
        EXPECT_EQ(&*std::next(left.begin()), &*std::next(right.begin()));

        // Dropping the common parent handle keeps the tail alive for both children.
        abc = PersistentList<Tracked>();
        left = right;  // left's own head is freed; right keeps its nodes
        EXPECT_EQ(Tracked::live, 4);
        EXPECT_EQ(list_values(left), (std::vector<int>{20, 3, 2, 1}));
        auto moved = std::move(right);
        EXPECT_TRUE(right.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
        left = left;                 // self-assignment keeps the chain
        EXPECT_EQ(list_values(left), list_values(moved));
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(PersistentList, ReleasingAMillionNodeChainDoesNotRecurse) {
    Tracked::live = 0;
    {
        PersistentList<Tracked> list;
        for (int i = 0; i < 1'000'000; ++i) list = list.append(Tracked(i));
        auto branch = list.append(Tracked(-1));
        EXPECT_EQ(branch.size(), 1'000'001u);
        list = PersistentList<Tracked>();  // still shared by branch: nothing freed
        EXPECT_EQ(Tracked::live, 1'000'001);
    }  // last handle: the whole chain goes in one loop
    EXPECT_EQ(Tracked::live, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(PersistentVector, IndexingIterationAndCopiesAcrossTreeDepths) {
    // Sizes on both sides of a chunk and of a level boundary (32, 32^2, 32^3).
    for (size_t n : {0u, 1u, 31u, 32u, 33u, 1024u, 1025u, 32768u, 32769u}) {
        SCOPED_TRACE(n);
        PersistentVector<uint64_t> v;
        for (size_t i = 0; i < n; ++i) v.push_back(i * 7);
        ASSERT_EQ(v.size(), n);
        size_t k = 0;
        for (uint64_t x : v) ASSERT_EQ(x, 7 * k++);
        ASSERT_EQ(k, n);
        if (n == 0) continue;

        PersistentVector<uint64_t> copy = v;
        for (size_t i : {size_t{0}, n / 2, n - 1}) {
            copy.set(i, 1'000'000 + i);
            EXPECT_EQ(copy[i], 1'000'000 + i);
            EXPECT_EQ(v[i], i * 7);
        }
        // Growing a copy past a full level must not disturb the original either.
        copy.push_back(42);
        EXPECT_EQ(copy.size(), n + 1);
        EXPECT_EQ(copy[n], 42u);
        EXPECT_EQ(v.size(), n);
        EXPECT_EQ(v[n - 1], (n - 1) * 7);
    }
}

TEST(PersistentVector, WriteToACloneCopiesOneChunkAndThenWritesInPlace) {
    Tracked::live = 0;
    {
        PersistentVector<Tracked> a;
        for (int i = 0; i < 1000; ++i) a.push_back(Tracked(i));
        ASSERT_EQ(Tracked::live, 1000);

        PersistentVector<Tracked> b = a;
        EXPECT_TRUE(b.same_root(a));
        b.set(500, Tracked(-500));
        // Exactly one 32-element chunk was copied; everything else is still shared.
        EXPECT_EQ(Tracked::live, 1032);
        EXPECT_EQ(&a[0], &b[0]);
        EXPECT_EQ(&a[999], &b[999]);
        EXPECT_NE(&a[500], &b[500]);
        EXPECT_EQ(a[500].v, 500);
        EXPECT_EQ(b[500].v, -500);

        // b now owns that path alone, so a second write to the chunk copies nothing.
        const Tracked* before = &b[501];
        b.set(501, Tracked(-501));
        EXPECT_EQ(Tracked::live, 1032);
        EXPECT_EQ(&b[501], before);
        EXPECT_EQ(a[501].v, 501);

        // Dropping the original frees only what b does not share.
        a = PersistentVector<Tracked>();
        EXPECT_EQ(Tracked::live, 1000);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(PersistentVector, NarrowTreesGrowAgainAfterWriteCopiesSizedToTheirContents) {
    // Four-wide nodes, as a state's values use: a write to a copy makes every node on its path exactly
    // as large as its contents (a partial root, a partial last leaf), and appending to that copy must
    // regrow those nodes level by level while the original keeps its own.
    for (size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 63u, 64u, 65u, 70u}) {
        SCOPED_TRACE(n);
        PersistentVector<uint64_t, 2> v;
        for (size_t i = 0; i < n; ++i) v.push_back(i);
        PersistentVector<uint64_t, 2> copy = v;
        copy.set(n - 1, 1000);
        copy.set(0, 2000);
        for (size_t i = n; i < n + 80; ++i) copy.push_back(i);
        ASSERT_EQ(copy.size(), n + 80);
        for (size_t i = 0; i < copy.size(); ++i) {
            const uint64_t expected = i == 0 ? 2000 : i == n - 1 ? 1000 : i;
            ASSERT_EQ(copy[i], expected) << i;
        }
        ASSERT_EQ(v.size(), n);
        size_t k = 0;
        for (uint64_t x : v) ASSERT_EQ(x, k++);
    }
}

// Records the word stream a vector feeds into a hasher.
struct RecordingHasher {
    std::vector<uint64_t> words;
    void write_u64(uint64_t w) { words.push_back(w); }
};
struct Hashed {
    int v;
    bool operator==(const Hashed&) const = default;
    void hash(RecordingHasher& h) const { h.write_u64(static_cast<uint64_t>(v) + 100); }
};

TEST(PersistentVector, EqualityAndHashFollowElementsNotSharing) {
    PersistentVector<int> a;
    for (int i = 0; i < 100; ++i) a.push_back(i);
    PersistentVector<int> b = a;
    EXPECT_EQ(a, b);

    b.set(3, -1);
    a.set(90, -1);  // divergent writes in different chunks
    EXPECT_NE(a, b);
    b.set(90, -1);
    a.set(3, -1);  // re-converged through different nodes
    EXPECT_FALSE(b.same_root(a));
    EXPECT_EQ(a, b);

    PersistentVector<int> longer = a;
    longer.push_back(0);
    EXPECT_NE(a, longer);
    EXPECT_EQ(PersistentVector<int>(), PersistentVector<int>());
    EXPECT_NE(PersistentVector<int>({0}), PersistentVector<int>());

    RecordingHasher ha, hb;
    a.feed(ha);
    b.feed(hb);
    EXPECT_EQ(ha.words, hb.words);
    EXPECT_EQ(ha.words.size(), 101u);
    EXPECT_EQ(ha.words[0], 100u);  // the length comes first

    // Element types join through a member hash(H&).
    RecordingHasher hs;
    PersistentVector<Hashed>{{1}, {2}}.feed(hs);
    EXPECT_EQ(hs.words, (std::vector<uint64_t>{2, 101, 102}));
}

// ---------------------------------------------------------------------------------------------

// Random pushes, pops at both ends and replacements checked step by step against a sorted multiset.
template <class Compare>
void check_heap_against_reference(uint64_t seed) {
    std::mt19937_64 rng(seed);
    MinMaxHeap<int, Compare> heap;
    std::multiset<int, Compare> ref;
    heap.reserve(64);
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        const int value = static_cast<int>(rng() % 50);  // small range: many duplicates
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
    std::mt19937_64 rng(7);
    int nans = 0;
    for (int i = 0; i < 1000; ++i) {
        if (rng() % 4 == 0) {
            heap.push(nan);
            ++nans;
        } else {
            heap.push(static_cast<double>(rng() % 100));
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

// ---------------------------------------------------------------------------------------------

TEST(BloomFilter, SizingFollowsTheExpectedItemsAndRate) {
    const auto start = std::chrono::steady_clock::now();
    BloomFilter big(20'000'000, 0.0001, BloomFilter::random_seed());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(big.bit_count(), static_cast<uint64_t>(std::ceil(-20'000'000 * std::log(0.0001) /
                                                                 (std::log(2.0) * std::log(2.0)))));
    EXPECT_EQ(big.hash_count(), 13u);
    EXPECT_FALSE(big.insert(12345));  // the first key into an empty filter is never "seen"
    EXPECT_TRUE(big.insert(12345));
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
        for (uint64_t key = 0; key < n; ++key) filter.insert(key);
        for (uint64_t key = 0; key < n; ++key) {
            ASSERT_TRUE(filter.contains(key));
            ASSERT_TRUE(filter.insert(key));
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
