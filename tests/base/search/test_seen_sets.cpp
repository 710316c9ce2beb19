// The three kinds of seen set and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/search/seen_sets.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/state_tree.hpp"
#include "base/temporal/stn.hpp"
#include "base/time_limit.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ================================================================================================
// Seen sets.

StateId add(StateTree& store, State s) { return store.admit(std::move(s), StateTree::kNoParent).id; }

// A stored state of a temporal tree, as weak equality reads it.
const State& whole(const StateTree& store, StateId id) { return (*store.temporal_states())[id]; }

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
    StateTree store({});
    StoredSeenSet seen(store, seen_set_kind(false, false));
    const StateId a = add(store, make_state(1));
    EXPECT_FALSE(seen.insert_is_duplicate(a));
    EXPECT_TRUE(seen.insert_is_duplicate(a));  // the same id again
    // Equal values reached another way, with another g: a duplicate; the held state stays.
    State other = make_state(1);
    other.g = 7.0;
    other.extend_path(PlanStep{Action{2}, 0, 0});
    const StateId b = add(store, std::move(other));
    EXPECT_TRUE(seen.contains(*store.view(b, true)));
    EXPECT_TRUE(seen.insert_is_duplicate(b));
    EXPECT_EQ(seen.size(), 1u);  // not held

    const StateId c = add(store, make_state(2));
    EXPECT_FALSE(seen.contains(*store.view(c, true)));
    EXPECT_EQ(seen.size(), 1u);  // looking up holds nothing
    EXPECT_FALSE(seen.insert_is_duplicate(c));
    EXPECT_EQ(seen.size(), 2u);
    // A state that is not stored is looked up alike.
    EXPECT_TRUE(seen.contains(make_state(2)));
    EXPECT_FALSE(seen.contains(make_state(3)));

    // Handed over, the set is empty and serves the same store again.
    ReleaseQueue queue;
    seen.hand_over(queue);
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_FALSE(seen.contains(*store.view(a, true)));
    EXPECT_FALSE(seen.insert_is_duplicate(a));
    EXPECT_TRUE(seen.contains(*store.view(b, true)));
    queue.release_all();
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
        StateTree store({.temporal = true});
        const StateId a = add(store, temporal_state(c.va, c.ta));
        State sb = temporal_state(c.vb, c.tb);
        sb.g = 42.0;  // g and path never matter
        sb.extend_path(PlanStep{Action{1}, 0, 3});
        const StateId b = add(store, std::move(sb));
        EXPECT_EQ(weak_equal(whole(store, a), whole(store, b)), c.equal);
        EXPECT_EQ(weak_equal(whole(store, b), whole(store, a)), c.equal);
        if (c.equal) {
            EXPECT_EQ(store.hash(a), store.hash(b));
        }

        StoredSeenSet seen(store, seen_set_kind(true, true));
        EXPECT_FALSE(seen.insert_is_duplicate(a));
        EXPECT_EQ(seen.contains(whole(store, b)), c.equal);
        EXPECT_EQ(seen.insert_is_duplicate(b), c.equal);
    }
}

TEST(SeenSet, TemporalWithoutWeakEqualityDetectsNothing) {
    StateTree store({.temporal = true});
    StoredSeenSet seen(store, seen_set_kind(true, false));
    const StateId a = add(store, temporal_state(1, {}));
    EXPECT_FALSE(seen.insert_is_duplicate(a));
    EXPECT_FALSE(seen.insert_is_duplicate(a));
    EXPECT_FALSE(seen.contains(whole(store, a)));
    EXPECT_EQ(seen.size(), 0u);
}

// The id sets against a linear scan over the states held so far (a duplicate is the same id, or
// an equal state under the kind's equality), on one random stream of fresh states and repeats for
// each kind: the same answer every time. Values and running actions come from small ranges so
// that most newcomers meet an earlier state; the states of the exact set carry a network half of
// the time, which makes them unequal to everything but themselves. States with networks are kept
// whole, as a temporal task's are; the others in packed rows (running actions keep a state whole
// beside its row), but for the weak kind's, as the searches do. With little room for 2-byte codes,
// half the values are large enough to be interned, so the rows' codes widen early in the stream
// and the set must find every state held before under its new hash (rows of two values, whose
// hash changes as they widen).
TEST(SeenSet, IdSetsDecideAsALinearScan) {
    for (SeenSetKind kind : {SeenSetKind::Exact, SeenSetKind::Weak, SeenSetKind::None}) {
      for (const bool little_room : {false, true}) {
        for (bool networks : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " networks " << networks
                                              << " little room " << little_room);
            Rng r(static_cast<uint64_t>(kind) * 2 + networks + (little_room ? 100 : 0));
            StateTree store({.temporal = kind == SeenSetKind::Weak || networks,
                             .limits = {.max_narrow_interned = little_room ? 8 : size_t{1} << 15}});
            StoredSeenSet ids(store, kind);
            std::vector<StateId> held;
            std::vector<State> plain;  // every state stored, by id, as it was given
            const auto scan = [&](StateId id) {
                if (kind == SeenSetKind::None) return false;
                for (StateId h : held) {
                    if (h == id) return true;
                    if (kind == SeenSetKind::Exact ? plain[h].eq(plain[id]) : weak_equal(plain[h], plain[id]))
                        return true;
                }
                return false;
            };
            size_t duplicates = 0;
            for (int step = 0; step < 3000; ++step) {
                if (!held.empty() && r.below(8) == 0) {  // the very same state again
                    const StateId id = held[r.below(held.size())];
                    const bool expected = scan(id);
                    ASSERT_EQ(ids.insert_is_duplicate(id), expected);
                    continue;
                }
                std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> running;
                for (uint64_t a = 0; a < 3; ++a)
                    if (r.below(3) == 0) running.emplace_back(a, r.below(2), static_cast<uint32_t>(r.below(4)));
                const int64_t v = static_cast<int64_t>(r.below(40)) + (little_room && r.chance(0.5) ? 20000 : 0);
                // Two values beside each other, so that a row's bytes hash apart once its codes widen.
                const N pair[] = {N::make_int(v), N::make_int(v % 7)};
                State s = networks ? temporal_state(v, running)
                          : little_room ? State(std::span<const N>(pair), std::nullopt)
                                        : make_state(v);
                if (!networks)
                    for (auto [a, next, instance] : running) s.mutable_todo()[Action{a}] = TodoEntry{next, instance};
                s.g = static_cast<double>(step);
                plain.push_back(s.full_clone());
                const auto next = static_cast<StateId>(store.size());
                const bool duplicate = scan(next);
                ASSERT_EQ(ids.contains(plain[next]), duplicate) << "step " << step;
                // As the searches store a successor: looked up, stored and held only if new.
                const std::optional<StateTree::Admitted> admitted =
                    ids.admit_unseen(store, std::move(s), StateTree::kNoParent);
                ASSERT_EQ(!admitted.has_value(), duplicate) << "step " << step;
                if (duplicate) {
                    plain.pop_back();
                    ++duplicates;
                } else {
                    ASSERT_EQ(admitted->id, next);
                    held.push_back(next);
                }
            }
            EXPECT_EQ(store.layout_version() > 0, little_room && kind != SeenSetKind::Weak && !networks);
            EXPECT_EQ(ids.size(), kind == SeenSetKind::None ? 0u : held.size());
            EXPECT_EQ(store.size(), held.size());
            // The stream meets both answers, except where nothing can be a duplicate.
            EXPECT_EQ(duplicates > 0, kind == SeenSetKind::Weak || (kind == SeenSetKind::Exact && !networks));
        }
      }
    }
}

// The exact set against a plain set of the values it holds, over tens of thousands of states, so
// that its table grows past a slice of ids several times and, with fewer 2-byte codes than values,
// the codes widen while the set holds more than a slice. Every long step is cut short once at its
// first watch (as a time limit that has passed does) and the same state is tried again: a growth is
// cut before the state is stored, a re-placing after it (stored, not held), and either way the set
// must answer as before. One stream hands the set over right after its first cut, to be freed as
// after a TimeoutError, and goes on with the emptied set.
TEST(SeenSet, LongStepsCutShortLeaveTheSetAsItWas) {
    struct Case {
        const char* what;
        int64_t values;  // how many distinct values the stream draws from
        size_t narrow_interned;
        bool free_after_first_cut;
        bool widens;
    };
    const Case cases[] = {
        {"growth", 30000, size_t{1} << 15, false, false},
        {"growth and widening", 40000, 24000, false, true},
        {"freed after a cut, then used again", 40000, 24000, true, true},
    };
    const auto state_of = [](int64_t v) {
        const N pair[] = {N::make_int(v), N::make_int(v % 7)};
        return State(std::span<const N>(pair), std::nullopt);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rng r(11);
        StateTree store({.limits = {.max_narrow_interned = c.narrow_interned}});
        StoredSeenSet ids(store, SeenSetKind::Exact);
        std::unordered_set<int64_t> held;  // the values the set holds
        size_t growth_cuts = 0, replacing_cuts = 0;
        bool freed = false;
        std::optional<int64_t> retry;  // the value of a cut step, tried again uncut
        for (int64_t step = 0; step < 4 * c.values; ++step) {
            // From the lowest integer of a 2-byte code up: the values past its highest are
            // interned, and a stream of 40000 meets the 4096 that widen their column only once the
            // set holds more than a slice of ids.
            const int64_t v =
                retry ? *retry : -16384 + static_cast<int64_t>(r.below(static_cast<uint64_t>(c.values)));
            const bool cut = !retry;
            retry.reset();
            const bool duplicate = held.contains(v);
            ASSERT_EQ(ids.contains(state_of(v)), duplicate) << "step " << step;
            const size_t stored = store.size();
            const uint32_t layout = store.layout_version();
            try {
                const std::optional<StateTree::Admitted> admitted =
                    ids.admit_unseen(store, state_of(v), StateTree::kNoParent, [&](const State* being_stored) {
                        ASSERT_TRUE(being_stored != nullptr);
                        if (cut) throw Error(ErrorKind::TimeoutError, "Timeout");
                    });
                ASSERT_EQ(!admitted.has_value(), duplicate) << "step " << step;
                if (admitted) held.insert(v);
            } catch (const Error& e) {
                ASSERT_EQ(e.kind, ErrorKind::TimeoutError);
                ASSERT_FALSE(duplicate);
                if (store.size() == stored) {
                    ++growth_cuts;
                } else {
                    ASSERT_NE(store.layout_version(), layout);  // stored, then the codes widened
                    ++replacing_cuts;
                }
                retry = v;
                if (c.free_after_first_cut && !freed) {
                    ReleaseQueue queue;
                    ids.hand_over(queue);
                    queue.release_all();
                    held.clear();
                    freed = true;
                }
            }
            ASSERT_EQ(ids.size(), held.size()) << "step " << step;
        }
        EXPECT_GE(growth_cuts, 1u);
        EXPECT_EQ(replacing_cuts, c.widens ? 1u : 0u);
        EXPECT_EQ(store.layout_version() > 0, c.widens);
        ReleaseQueue queue;
        ids.hand_over(queue);
        store.hand_over(queue);
        queue.release_all();
    }
}

// The default watch is the time limit of the search the thread runs: with one that has passed, the
// first growth of at least a slice of ids raises TimeoutError (smaller ones never read the clock),
// and the set still holds every id it held.
TEST(SeenSet, PassedLimitCutsTheGrowthOfALargeTable) {
    StateTree store({});
    StoredSeenSet ids(store, SeenSetKind::Exact);
    const TimeLimit limit(-1.0f);
    std::optional<size_t> cut_at;
    // Values that fit a 2-byte code as themselves: the rows never widen (which watches the limit
    // too), so only the set's growth is cut.
    constexpr int64_t kLow = -16384, kHigh = 16384;
    for (int64_t v = kLow; v < kHigh && !cut_at; ++v) {
        const StateId id = add(store, make_state(v));
        try {
            ASSERT_FALSE(ids.insert_is_duplicate(id));
        } catch (const Error& e) {
            ASSERT_EQ(e.kind, ErrorKind::TimeoutError);
            cut_at = ids.size();
        }
    }
    ASSERT_TRUE(cut_at.has_value());
    EXPECT_GT(*cut_at, StoredSeenSet::kPlacementSlice * 13);  // more than one slice of groups
    EXPECT_EQ(ids.size(), *cut_at);
    for (int64_t v = kLow; v < kLow + static_cast<int64_t>(*cut_at) + 10; v += 97)
        EXPECT_EQ(ids.contains(make_state(v)), v < kLow + static_cast<int64_t>(*cut_at)) << v;
    ReleaseQueue queue;
    ids.hand_over(queue);
    store.hand_over(queue);
    queue.release_all();
}

TEST(SeenSet, BloomKeysOnValuesAlone) {
    BloomSeenSet bloom;
    State first = temporal_state(1, {{3, 1, 10}});
    EXPECT_FALSE(bloom.insert_is_duplicate(first));
    EXPECT_TRUE(bloom.insert_is_duplicate(first));
    // Equal values with other running actions count as seen.
    EXPECT_TRUE(bloom.insert_is_duplicate(temporal_state(1, {{5, 2, 1}})));
    // Distinct values are (almost) never taken for seen at this fill.
    int false_positives = 0;
    for (int64_t v = 2; v < 50002; ++v) false_positives += bloom.insert_is_duplicate(make_state(v));
    EXPECT_LE(false_positives, 2);
}

}  // namespace
}  // namespace halvex
