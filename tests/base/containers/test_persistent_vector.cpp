// PersistentVector: indexing and iteration across tree depths, copy-on-write of shared chunks, and
// equality and hash feeding that follow the elements, not the sharing.
#include "base/containers/persistent_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tracked.hpp"

namespace halvex {
namespace {

using testing::Tracked;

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

}  // namespace
}  // namespace halvex
