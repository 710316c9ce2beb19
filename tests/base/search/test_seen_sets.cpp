// The three kinds of seen set and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/search/seen_sets.hpp"
#include "base/search/state_handles.hpp"
#include "base/stn.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ================================================================================================
// Seen sets.

State temporal_state(int64_t v, std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> running) {
    const N values[] = {N::make_int(v)};
    State s(std::span<const N>(values), DeltaSTN<double>(1e-5));
    for (auto [action, next_event, instance] : running) s.mutable_todo()[Action{action}] = TodoEntry{next_event, instance};
    return s;
}

TEST(SeenSet, ChoiceRule) {
    EXPECT_EQ(seen_set_kind(false, false), SeenSetKind::Exact);
    EXPECT_EQ(seen_set_kind(false, true), SeenSetKind::Exact);
    EXPECT_EQ(seen_set_kind(true, true), SeenSetKind::Weak);
    EXPECT_EQ(seen_set_kind(true, false), SeenSetKind::None);
    EXPECT_TRUE(BloomSeenSet::for_task(false, false).has_value());
    EXPECT_TRUE(BloomSeenSet::for_task(false, true).has_value());
    EXPECT_TRUE(BloomSeenSet::for_task(true, true).has_value());
    EXPECT_FALSE(BloomSeenSet::for_task(true, false).has_value());
}

TEST(SeenSet, ExactSetComparesFluentValues) {
    StateSeenSet seen = StateSeenSet::for_task(false, false);
    StateRef a = share_state(make_state(1));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_TRUE(seen.insert(a));  // the same handle again
    // Equal values reached another way, with another g: a duplicate; the held state stays.
    State other = make_state(1);
    other.g = 7.0;
    other.extend_path(PlanStep{Action{2}, 0, 0});
    StateRef b = share_state(std::move(other));
    EXPECT_TRUE(seen.contains(b));
    EXPECT_TRUE(seen.insert(b));
    EXPECT_EQ(b.use_count(), 1u);  // not stored
    EXPECT_EQ(a.use_count(), 2u);  // stored once

    StateRef c = share_state(make_state(2));
    EXPECT_FALSE(seen.contains(c));
    EXPECT_EQ(seen.size(), 1u);  // looking up stores nothing
    EXPECT_FALSE(seen.insert(c));
    EXPECT_EQ(seen.size(), 2u);

    seen.clear();
    EXPECT_EQ(a.use_count(), 1u);  // clearing releases the held handles
    EXPECT_FALSE(seen.contains(a));
    EXPECT_FALSE(seen.insert(a));
}

TEST(SeenSet, WeakEquality) {
    using Todo = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;
    struct Case {
        const char* what;
        int64_t va;
        Todo ta;
        int64_t vb;
        Todo tb;
        bool equal;
    };
    const Case cases[] = {
        {"nothing running", 1, {}, 1, {}, true},
        {"other instance numbers", 1, {{3, 1, 10}, {4, 2, 20}}, 1, {{4, 2, 99}, {3, 1, 50}}, true},
        {"other values", 1, {{3, 1, 10}}, 2, {{3, 1, 10}}, false},
        {"other next event", 1, {{3, 1, 10}}, 1, {{3, 2, 10}}, false},
        {"another action", 1, {{3, 1, 10}}, 1, {{5, 1, 10}}, false},
        {"one more running action", 1, {{3, 1, 10}}, 1, {{3, 1, 10}, {4, 1, 11}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WeakEqState a(share_state(temporal_state(c.va, c.ta)));
        State sb = temporal_state(c.vb, c.tb);
        sb.g = 42.0;  // g and path never matter
        sb.extend_path(PlanStep{Action{1}, 0, 3});
        WeakEqState b(share_state(std::move(sb)));
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        if (c.equal) {
            EXPECT_EQ(a.hash(), b.hash());
        }

        StateSeenSet seen = StateSeenSet::for_task(true, true);
        EXPECT_FALSE(seen.insert(a.state()));
        EXPECT_EQ(seen.contains(b.state()), c.equal);
        EXPECT_EQ(seen.insert(b.state()), c.equal);
    }
}

TEST(SeenSet, TemporalWithoutWeakEqualityDetectsNothing) {
    StateSeenSet seen = StateSeenSet::for_task(true, false);
    StateRef a = share_state(temporal_state(1, {}));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_FALSE(seen.contains(a));
    EXPECT_EQ(a.use_count(), 1u);
}

TEST(SeenSet, BloomKeysOnValuesAlone) {
    BloomSeenSet bloom;
    State first = temporal_state(1, {{3, 1, 10}});
    EXPECT_FALSE(bloom.insert(first));
    EXPECT_TRUE(bloom.insert(first));
    // Equal values with other running actions count as seen.
    EXPECT_TRUE(bloom.insert(temporal_state(1, {{5, 2, 1}})));
    // Distinct values are (almost) never taken for seen at this fill.
    int false_positives = 0;
    for (int64_t v = 2; v < 50002; ++v) false_positives += bloom.insert(make_state(v));
    EXPECT_LE(false_positives, 2);
}

}  // namespace
}  // namespace halvex
