// StateValues against a plain vector of nodes: random writes (hashed, or through assign() unhashed)
// on packed and general values, with copies shared between them, must read, iterate and compare
// exactly as the vector says, whatever form each side is in; the hash kept from what the writes
// return must be the hash of the vector; and a write never shows through another handle.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/state/state_values.hpp"
#include "../random.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;
using halvex::testing::Rng;

N random_value(Rng& r, bool bools_only) {
    const uint64_t k = r.below(10);
    if (bools_only || k < 7) return N::make_bool(r.below(2) == 0);
    if (k == 7) return N::make_int(static_cast<int64_t>(r.below(3)));
    if (k == 8) return N::make_object("o");
    return N::make_rational(BigRational(1, 3));
}

// The hash of these values: the sum of keys, from scratch.
uint64_t fresh_hash(const std::vector<N>& v) { return StateValues(v).compute_hash(); }

}  // namespace

TEST(StateValues, RandomWritesAgreeWithAPlainVector) {
    Rng r(99);
    for (int round = 0; round < 300; ++round) {
        // Across word boundaries and empty; every fifth round past the flat limit, where a packed
        // body shares chunks.
        const size_t size = round % 5 == 4 ? StateValues::kFlatFluents + 1 + r.below(700) : r.below(150);
        const bool bools_only = round % 3 != 0;
        std::vector<std::vector<N>> models;
        std::vector<StateValues> handles;
        // Kept up to date from what each write returns; none for a handle written by assign(),
        // which hashes nothing.
        std::vector<std::optional<uint64_t>> hashes;
        std::vector<N> first;
        for (size_t i = 0; i < size; ++i) first.push_back(random_value(r, round % 2 == 0));
        models.push_back(first);
        handles.emplace_back(first);
        hashes.push_back(handles.back().compute_hash());
        for (int step = 0; step < (size > 150 ? 200 : 60); ++step) {
            const size_t h = r.below(handles.size());
            if (r.below(4) == 0) {  // a copy shares its source's body
                models.push_back(models[h]);
                handles.push_back(handles[h]);
                hashes.push_back(r.below(3) == 0 ? std::nullopt : hashes[h]);
                continue;
            }
            if (size == 0) continue;
            const size_t i = r.below(size);
            const N v = random_value(r, bools_only);
            models[h][i] = v;
            if (hashes[h])
                *hashes[h] += handles[h].set(i, v);
            else
                handles[h].assign(i, v);
        }
        for (size_t h = 0; h < handles.size(); ++h) {
            const StateValues& s = handles[h];
            const std::vector<N>& m = models[h];
            ASSERT_EQ(s.size(), m.size());
            EXPECT_EQ(std::vector<N>(s.begin(), s.end()), m);
            for (size_t i = 0; i < m.size(); ++i) {
                EXPECT_EQ(s[i], m[i]);
                EXPECT_EQ(s.is_bool(i, true), m[i] == N::make_bool(true));
                EXPECT_EQ(s.is_bool(i, false), m[i] == N::make_bool(false));
            }
            if (hashes[h]) {
                EXPECT_EQ(*hashes[h], fresh_hash(m));
            }
            EXPECT_EQ(s.compute_hash(), fresh_hash(m));
            for (size_t o = 0; o < handles.size(); ++o) EXPECT_EQ(s == handles[o], m == models[o]) << h << " vs " << o;
        }
    }
}

TEST(StateValues, FormFollowsTheValuesAndStaysInvisible) {
    const std::vector<N> bools{N::make_bool(true), N::make_bool(false), N::make_bool(true)};
    const StateValues packed(bools);
    EXPECT_TRUE(packed.is_packed());
    EXPECT_FALSE(StateValues({N::make_bool(true), N::make_int(1)}).is_packed());

    // A number written into a packed copy turns that copy general; writing the Bool back leaves it
    // general but equal, with the same hash, to the packed original, which never changed.
    StateValues copy = packed;
    EXPECT_TRUE(copy.same_root(packed));
    uint64_t hash = copy.compute_hash();
    hash += copy.set(1, N::make_int(7));
    EXPECT_FALSE(copy.is_packed());
    EXPECT_FALSE(copy == packed);
    EXPECT_EQ(copy[1], N::make_int(7));
    hash += copy.set(1, N::make_bool(false));
    EXPECT_TRUE(copy == packed);
    EXPECT_TRUE(packed == copy);
    EXPECT_EQ(hash, packed.compute_hash());
    EXPECT_EQ(copy.compute_hash(), packed.compute_hash());
    EXPECT_EQ(std::vector<N>(packed.begin(), packed.end()), bools);

    // Different sizes never compare equal, even when the shorter is a prefix.
    EXPECT_FALSE(StateValues(std::vector<N>(bools.begin(), bools.end() - 1)) == packed);
    // A write of the value already there leaves a shared body shared.
    StateValues same = packed;
    EXPECT_EQ(same.set(0, N::make_bool(true)), 0u);
    EXPECT_TRUE(same.same_root(packed));
}

namespace {

// The same values in the general form: built with a number in the first place, which turns the
// body general for good, and then given its value.
StateValues general_form(const std::vector<N>& values) {
    std::vector<N> v = values;
    v[0] = N::make_int(1);
    StateValues out(v);
    (void)out.set(0, values[0]);
    return out;
}

}  // namespace

// Packed bodies just below, at and above the flat limit, and chunked ones whose last chunk is full,
// short by one or holds one bit, each paired with the general form of the same values and both
// given the same random Bool writes and copies: every handle must read, iterate, hash and compare
// (with either form of every other handle) exactly as the general form says.
TEST(StateValues, ChunkedAndFlatBodiesAgreeWithTheGeneralForm) {
    constexpr size_t flat = StateValues::kFlatFluents;
    constexpr size_t bits = StateValues::kChunkWords * 64;
    Rng r(7);
    for (const size_t size : {flat - 1, flat, flat + 1, flat + 63, flat + 64, 4 * bits - 1, 4 * bits,
                              4 * bits + 1, 21 * bits - 133}) {
        std::vector<N> first;
        for (size_t i = 0; i < size; ++i) first.push_back(N::make_bool(r.below(5) == 0));
        std::vector<StateValues> fast{StateValues(first)};
        std::vector<StateValues> general{general_form(first)};
        ASSERT_TRUE(fast[0].is_packed());
        ASSERT_FALSE(general[0].is_packed());
        std::vector<uint64_t> hashes{fast[0].compute_hash()};
        for (int step = 0; step < 400; ++step) {
            const size_t h = r.below(fast.size());
            if (r.below(3) == 0) {
                fast.push_back(fast[h]);
                general.push_back(general[h]);
                hashes.push_back(hashes[h]);
                continue;
            }
            // Writes bunch up in a few places, so copies often differ in one chunk only.
            const size_t i = r.below(2) == 0 ? r.below(size) : (size - 1 - r.below(8));
            const N v = N::make_bool(r.below(2) == 0);
            hashes[h] += fast[h].set(i, v);
            (void)general[h].set(i, v);
        }
        for (size_t h = 0; h < fast.size(); ++h) {
            const StateValues& s = fast[h];
            const StateValues& g = general[h];
            ASSERT_TRUE(s.is_packed());
            ASSERT_EQ(s.size(), g.size());
            EXPECT_TRUE(std::equal(s.begin(), s.end(), g.begin(), g.end())) << size << " handle " << h;
            for (size_t i = 0; i < size; ++i) {
                ASSERT_EQ(s[i], g[i]) << size << " handle " << h << " value " << i;
                ASSERT_EQ(s.is_bool(i, true), g.is_bool(i, true));
            }
            EXPECT_EQ(hashes[h], g.compute_hash());
            EXPECT_EQ(s.compute_hash(), g.compute_hash());
            EXPECT_TRUE(s == g && g == s);
            for (size_t o = 0; o < fast.size(); ++o) {
                const bool equal = g == general[o];
                EXPECT_EQ(s == fast[o], equal) << size << ": " << h << " vs " << o;
                EXPECT_EQ(s == general[o], equal);
                EXPECT_EQ(general[o] == s, equal);
            }
        }
    }
}
