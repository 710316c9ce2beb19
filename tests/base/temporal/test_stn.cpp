// DeltaSTN over both weight types: the search's doubles with a tolerance and the exact rationals of
// plan building. Every behaviour is checked for both; a randomised comparison with a from-scratch
// shortest-path computation covers propagation and negative-cycle detection in general.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/numbers.hpp"
#include "base/temporal/stn.hpp"
#include "../random.hpp"

namespace halvex {
namespace {

constexpr StnKey A = stn_key(10, 0);
constexpr StnKey B = stn_key(11, 0);
constexpr StnKey C = stn_key(12, 0);
constexpr StnKey D = stn_key(12, 1);

template <class W>
W num(long n, long d = 1);
template <>
double num<double>(long n, long d) {
    return static_cast<double>(n) / static_cast<double>(d);
}
template <>
BigRational num<BigRational>(long n, long d) {
    BigRational q(n, d);
    q.canonicalize();
    return q;
}

template <class W>
W time_of(const DeltaSTN<W>& stn, StnKey k) {
    const W* d = stn.distance(k);
    if (!d) ADD_FAILURE() << "node " << k << " is not in the network";
    return d ? W(-*d) : W(0);
}

// The constraint list of a node as (destination, weight) pairs, newest first.
template <class W>
std::vector<std::pair<StnKey, W>> list_of(const DeltaSTN<W>& stn, StnKey k) {
    std::vector<std::pair<StnKey, W>> out;
    if (const auto* l = stn.neighbors(k))
        for (const auto& e : *l) out.emplace_back(e.destination, e.weight);
    return out;
}

template <class W>
class StnTest : public ::testing::Test {
protected:
    static DeltaSTN<W> exact() { return DeltaSTN<W>(W(0)); }
    // The tolerance 1/1000, exact for rationals and nearest for doubles.
    static W tol() { return num<W>(1, 1000); }
    static DeltaSTN<W> loose() { return DeltaSTN<W>(tol()); }
};

struct WeightName {
    template <class W>
    static std::string GetName(int) {
        return std::is_same_v<W, double> ? "Double" : "BigRational";
    }
};
using WeightTypes = ::testing::Types<double, BigRational>;
TYPED_TEST_SUITE(StnTest, WeightTypes, WeightName);

TYPED_TEST(StnTest, ZeroWeightCycleIsStoredAndChangesNoTime) {
    using W = TypeParam;
    auto stn = this->exact();
    stn.add(A, B, num<W>(-1));
    EXPECT_EQ(time_of(stn, A), num<W>(0));
    EXPECT_EQ(time_of(stn, B), num<W>(1));

    stn.add(B, A, num<W>(1));
    EXPECT_TRUE(stn.consistent());
    EXPECT_EQ(list_of(stn, B), (std::vector<std::pair<StnKey, W>>{{A, num<W>(1)}}));
    EXPECT_EQ(time_of(stn, A), num<W>(0));
    EXPECT_EQ(time_of(stn, B), num<W>(1));
}

TYPED_TEST(StnTest, NegativeCycleFreezesTheNetwork) {
    using W = TypeParam;
    auto stn = this->exact();
    stn.add(A, B, num<W>(-1));
    stn.add(B, A, num<W>(0));
    ASSERT_FALSE(stn.consistent());

    const auto before_nodes = stn.size();
    const W da = *stn.distance(A), db = *stn.distance(B);
    const auto la = list_of(stn, A), lb = list_of(stn, B);
    stn.add(C, D, num<W>(-3));  // new nodes
    stn.add(A, B, num<W>(-7));  // known nodes, tighter
    EXPECT_FALSE(stn.consistent());
    EXPECT_EQ(stn.size(), before_nodes);
    EXPECT_FALSE(stn.contains(C));
    EXPECT_FALSE(stn.contains(D));
    EXPECT_EQ(*stn.distance(A), da);
    EXPECT_EQ(*stn.distance(B), db);
    EXPECT_EQ(list_of(stn, A), la);
    EXPECT_EQ(list_of(stn, B), lb);
}

TYPED_TEST(StnTest, SelfConstraint) {
    using W = TypeParam;
    const W t = this->tol();
    // (tolerance, weight, consistent afterwards)
    const std::vector<std::tuple<W, W, bool>> cases = {
        {W(0), num<W>(-1), false}, {W(0), num<W>(0), true},  {W(0), num<W>(5), true},
        {t, W(-t), true},          {t, W(-2 * t), false},    {t, W(-t / 2), true},
    };
    for (const auto& [tolerance, w, ok] : cases) {
        SCOPED_TRACE(::testing::Message() << "tolerance " << tolerance << ", weight " << w);
        DeltaSTN<W> stn(tolerance);
        stn.add(A, A, w);
        EXPECT_EQ(stn.consistent(), ok);
        EXPECT_EQ(stn.size(), 1u);
        if (ok) {
            EXPECT_EQ(time_of(stn, A), num<W>(0));
        }
    }
}

TYPED_TEST(StnTest, OnlyTighterConstraintsAreStoredAndOlderOnesStayBehind) {
    using W = TypeParam;
    using List = std::vector<std::pair<StnKey, W>>;
    auto stn = this->exact();
    stn.add(A, B, num<W>(5));
    stn.add(A, B, num<W>(5));  // same again
    EXPECT_EQ(list_of(stn, A), (List{{B, num<W>(5)}}));
    stn.add(A, B, num<W>(7));  // looser
    EXPECT_EQ(list_of(stn, A), (List{{B, num<W>(5)}}));
    stn.add(A, C, num<W>(9));  // another destination is not compared with B's
    stn.add(A, B, num<W>(2));  // tighter: prepended, the older ones kept behind it
    EXPECT_EQ(list_of(stn, A), (List{{B, num<W>(2)}, {C, num<W>(9)}, {B, num<W>(5)}}));
    stn.add(A, B, num<W>(3));  // looser than the newest, though tighter than an older one
    EXPECT_EQ(list_of(stn, A).size(), 3u);
    EXPECT_TRUE(list_of(stn, B).empty());
}

TYPED_TEST(StnTest, NewNodesStartAtTimeZero) {
    using W = TypeParam;
    auto stn = this->exact();
    stn.add(A, B, num<W>(5));
    EXPECT_EQ(stn.size(), 2u);
    EXPECT_EQ(time_of(stn, A), num<W>(0));
    EXPECT_EQ(time_of(stn, B), num<W>(0));
    EXPECT_EQ(list_of(stn, A).size(), 1u);

    // Two fresh nodes per constraint while the map keeps growing: each constraint lands on its own
    // source node.
    auto grown = this->exact();
    for (uint32_t i = 0; i < 300; ++i) grown.add(stn_key(100 + i, 0), stn_key(100 + i, 1), num<W>(-1));
    ASSERT_EQ(grown.size(), 600u);
    for (uint32_t i = 0; i < 300; ++i) {
        const std::vector<std::pair<StnKey, W>> expected{{stn_key(100 + i, 1), num<W>(-1)}};
        EXPECT_EQ(list_of(grown, stn_key(100 + i, 0)), expected);
        EXPECT_EQ(time_of(grown, stn_key(100 + i, 1)), num<W>(1));
    }
}

TYPED_TEST(StnTest, ToleranceGovernsStoringMovingAndCycles) {
    using W = TypeParam;
    const W t = this->tol();
    {
        SCOPED_TRACE("a cycle of weight -t/2 is within the tolerance");
        auto stn = this->loose();
        stn.add(A, B, num<W>(-1));
        stn.add(B, A, W(num<W>(1) - t / 2));
        EXPECT_TRUE(stn.consistent());
        EXPECT_EQ(time_of(stn, A), num<W>(0));
        EXPECT_EQ(time_of(stn, B), num<W>(1));
    }
    {
        SCOPED_TRACE("a cycle of weight -2t is not");
        auto stn = this->loose();
        stn.add(A, B, num<W>(-1));
        stn.add(B, A, W(num<W>(1) - 2 * t));
        EXPECT_FALSE(stn.consistent());
    }
    {
        SCOPED_TRACE("a bound tighter by no more than t is not stored; by more, it is");
        auto stn = this->loose();
        stn.add(A, B, num<W>(5));
        stn.add(A, B, W(num<W>(5) - t / 2));
        EXPECT_EQ(list_of(stn, A).size(), 1u);
        stn.add(A, B, W(num<W>(5) - 2 * t));
        EXPECT_EQ(list_of(stn, A).size(), 2u);
    }
    {
        SCOPED_TRACE("a time moves only when it gains more than t");
        auto stn = this->loose();
        stn.add(A, B, W(-t / 2));
        EXPECT_EQ(time_of(stn, B), num<W>(0));
        stn.add(A, C, W(-2 * t));
        EXPECT_EQ(time_of(stn, C), W(2 * t));
    }
    {
        SCOPED_TRACE("also when the gain is passed on by propagation");
        auto stn = this->loose();
        stn.add(A, D, num<W>(-2));
        stn.add(B, D, W(num<W>(-1) - t / 2));
        stn.add(B, C, num<W>(-1));
        stn.add(A, B, num<W>(-1));  // B moves to 1: C to 2, D would gain only t/2
        EXPECT_EQ(time_of(stn, B), num<W>(1));
        EXPECT_EQ(time_of(stn, C), num<W>(2));
        EXPECT_EQ(time_of(stn, D), num<W>(2));
    }
}

TYPED_TEST(StnTest, ExactWeightsCompareExactly) {
    using W = TypeParam;
    // With tolerance 0 the smallest improvement counts: a cycle of weight -1/1024 is negative.
    auto stn = this->exact();
    stn.add(A, B, num<W>(-1, 4));
    stn.add(B, C, num<W>(-1, 4));
    stn.add(C, A, num<W>(1, 2));
    EXPECT_TRUE(stn.consistent());
    EXPECT_EQ(time_of(stn, C), num<W>(1, 2));
    stn.add(C, A, W(num<W>(1, 2) - num<W>(1, 1024)));
    EXPECT_FALSE(stn.consistent());
}

TYPED_TEST(StnTest, PropagatesEarliestTimesOfARun) {
    using W = TypeParam;
    // The shape successor generation builds: a deadline, a run with duration in [2, 5] that starts
    // after an earlier event, and an event 1 after the run's start.
    constexpr StnKey origin = 1, horizon = 2;
    const StnKey earlier = stn_key(7, 0), s = stn_key(3, 1), e = stn_key(4, 1), ev = stn_key(5, 2);
    auto stn = this->exact();
    stn.add(horizon, origin, num<W>(10));
    stn.add(origin, horizon, num<W>(-10));
    stn.add(origin, earlier, num<W>(-3));  // the earlier event at 3 or later
    stn.add(s, e, num<W>(-2));
    stn.add(e, s, num<W>(5));
    stn.add(origin, s, num<W>(0));
    stn.add(e, horizon, num<W>(0));
    stn.add(s, ev, num<W>(-1));
    stn.add(ev, s, num<W>(1));
    EXPECT_EQ(time_of(stn, s), num<W>(0));
    stn.add(earlier, ev, num<W>(0));  // ev after the earlier event pulls the whole run along
    ASSERT_TRUE(stn.consistent());
    EXPECT_EQ(time_of(stn, horizon), num<W>(10));
    EXPECT_EQ(time_of(stn, ev), num<W>(3));
    EXPECT_EQ(time_of(stn, s), num<W>(2));
    EXPECT_EQ(time_of(stn, e), num<W>(4));
    stn.add(horizon, e, num<W>(-7));  // the end at least 7 before the deadline: impossible
    EXPECT_FALSE(stn.consistent());
}

TYPED_TEST(StnTest, CopySharesListsAndGrowsIndependently) {
    using W = TypeParam;
    auto parent = this->exact();
    parent.add(A, B, num<W>(-1));
    parent.add(B, C, num<W>(-1));

    auto child = parent;
    EXPECT_TRUE(child.neighbors(A)->same_nodes(*parent.neighbors(A)));
    EXPECT_TRUE(child.neighbors(B)->same_nodes(*parent.neighbors(B)));

    const auto la = list_of(parent, A), lb = list_of(parent, B), lc = list_of(parent, C);
    child.add(C, D, num<W>(-4));
    child.add(A, B, num<W>(-3));
    EXPECT_TRUE(child.consistent());
    EXPECT_EQ(time_of(child, C), num<W>(4));
    EXPECT_EQ(time_of(child, D), num<W>(8));

    EXPECT_EQ(list_of(parent, A), la);
    EXPECT_EQ(list_of(parent, B), lb);
    EXPECT_EQ(list_of(parent, C), lc);
    EXPECT_FALSE(parent.contains(D));
    EXPECT_EQ(time_of(parent, B), num<W>(1));
    EXPECT_EQ(time_of(parent, C), num<W>(2));
    // The untouched node still shares its list with the parent.
    EXPECT_TRUE(child.neighbors(B)->same_nodes(*parent.neighbors(B)));

    child.add(C, A, num<W>(0));  // a negative cycle in the child only
    EXPECT_FALSE(child.consistent());
    EXPECT_TRUE(parent.consistent());
    parent.add(A, D, num<W>(-1));
    EXPECT_TRUE(parent.consistent());
    EXPECT_EQ(time_of(parent, D), num<W>(1));
}

// Bellman-Ford from a virtual source over every constraint ever offered: the distances, or nothing
// when a negative cycle exists. With tolerance 0 the network must agree after every addition.
template <class W>
std::optional<std::map<StnKey, W>> shortest_distances(
    const std::vector<std::tuple<StnKey, StnKey, W>>& constraints) {
    std::map<StnKey, W> dist;
    for (const auto& [x, y, w] : constraints) {
        dist.emplace(x, W(0));
        dist.emplace(y, W(0));
    }
    for (size_t round = 0; round <= dist.size(); ++round) {
        bool changed = false;
        for (const auto& [x, y, w] : constraints) {
            if (dist[x] + w < dist[y]) {
                dist[y] = dist[x] + w;
                changed = true;
            }
        }
        if (!changed) return dist;
    }
    return std::nullopt;
}

TYPED_TEST(StnTest, AgreesWithShortestPathsFromScratch) {
    using W = TypeParam;
    testing::Rng r(20240611);
    // Eight nodes; weights n / d with n in -3 .. 24 and d in {1, 2, 4}.
    const auto node = [&] { return stn_key(static_cast<uint32_t>(r.below(8)), 0); };
    const long denoms[] = {1, 2, 4};  // exact in doubles too
    int inconsistent_runs = 0;
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        auto stn = this->exact();
        std::vector<std::tuple<StnKey, StnKey, W>> offered;
        for (int step = 0; step < 25; ++step) {
            const StnKey x = node(), y = node();
            const W w = num<W>(r.between(-3, 24), denoms[r.below(3)]);
            stn.add(x, y, w);
            offered.emplace_back(x, y, w);
            const auto expected = shortest_distances(offered);
            if (!expected) {
                ASSERT_FALSE(stn.consistent()) << "missed a negative cycle at step " << step;
                ++inconsistent_runs;
                break;
            }
            ASSERT_TRUE(stn.consistent()) << "false negative cycle at step " << step;
            ASSERT_EQ(stn.size(), expected->size());
            for (const auto& [k, d] : *expected) ASSERT_EQ(*stn.distance(k), d) << "node " << (k >> 32);
            for (const auto& [k, n] : stn.nodes()) {
                // The newest constraint towards each destination is the tightest offered.
                std::map<StnKey, W> first_seen;
                for (const auto& e : n.neighbors) first_seen.emplace(e.destination, e.weight);
                for (const auto& [x2, y2, w2] : offered)
                    if (x2 == k) {
                        ASSERT_LE(first_seen.at(y2), w2);
                    }
            }
        }
    }
    // The generator must exercise both outcomes for the comparison to mean anything.
    EXPECT_GT(inconsistent_runs, 30);
    EXPECT_LT(inconsistent_runs, 270) << inconsistent_runs;
}

}  // namespace
}  // namespace halvex
