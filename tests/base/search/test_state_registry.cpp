// The state registry: dense ids in storing order, the bound on the number of ids,
// and, against the plain State it was given, every stored state read back (values, hash, g,
// running actions, path, plan) and compared (equality and hash agreeing with State equality), over
// random trees of states of every layout; and the slots of a recycling registry, taken back and
// dropped in any order, against the plain states kept in them.
#include "base/search/state_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/search/frame.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

StateId add(StateRegistry& r, State s, StateId parent = StateRegistry::kNoParent) {
    return r.admit(std::move(s), parent).id;
}

std::vector<uint64_t> path_of(const State& s) {
    std::vector<uint64_t> out;
    for (const PlanStep& step : s.path()) out.insert(out.end(), {step.action.idx, step.pos, step.instance});
    return out;
}

TEST(StateRegistry, IdsAreDenseInStoringOrder) {
    for (const bool temporal : {false, true}) {
        SCOPED_TRACE(temporal);
        StateRegistry r(temporal);
        std::vector<int64_t> kept;
        for (int64_t v = 0; v < 5000; ++v) {
            const StateId id = add(r, make_state(v));
            ASSERT_EQ(id, kept.size());
            kept.push_back(v);
        }
        ASSERT_EQ(r.size(), kept.size());
        for (StateId id = 0; id < kept.size(); ++id) ASSERT_EQ(CounterSpace::value(*r.view(id, false)), kept[id]);
    }
}

TEST(StateRegistry, NoIdLeftIsAMemoryError) {
    // The full 32-bit bound cannot be stored in a test; a lowered one takes the same path.
    for (const bool temporal : {false, true}) {
        StateRegistry r(temporal, 10, 3);
        for (int64_t v = 0; v < 3; ++v) add(r, make_state(v));
        EXPECT_THROW(add(r, make_state(3)), std::bad_alloc);
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(CounterSpace::value(*r.view(2, false)), 2);
    }
}

// A random value for a fluent of the given kind, from small pools so that equal states recur.
N random_value(Rng& rng, int kind) {
    switch (kind) {
        case 0: return N::make_bool(rng.chance(0.5));
        case 1: {
            switch (rng.below(6)) {
                case 0: return N::make_int(BigInt("123456789012345678901234567890") + BigInt(static_cast<long>(rng.below(3))));
                case 1: return N::make_rational(BigRational(static_cast<long>(rng.below(3)) + 1, 7));
                case 2: return N::make_object(rng.chance(0.5) ? "truck" : "plane");
                case 3: {  // at and beyond the bounds of the integers coded inline
                    const int64_t edges[] = {16383, 16384, -16384, -16385};
                    return N::make_int(edges[rng.below(4)]);
                }
                case 4: return N::make_bool(rng.chance(0.5));
                default: return N::make_int(rng.between(-3, 3));
            }
        }
        default: return N::make_int(rng.between(-2, 2));
    }
}

// What a seed picks: every sixth a temporal registry; 0 to 1100 fluents, all Booleans or (odd
// seeds) Booleans beside other values; and states of random values of those kinds.
struct RandomLayout {
    bool temporal;
    std::vector<int> kinds;  // per fluent, for random_value

    RandomLayout(uint64_t seed, Rng& rng)
        : temporal(seed % 6 == 5), kinds(std::vector<size_t>{0, 1, 9, 64, 70, 1100}[seed % 6]) {
        for (int& k : kinds) k = seed % 2 == 1 ? static_cast<int>(rng.below(3)) : 0;
    }
    State random_state(Rng& rng) const {
        std::vector<N> values;
        for (int k : kinds) values.push_back(random_value(rng, k));
        return State(std::span<const N>(values), std::nullopt);
    }
};

// Random trees: each state is the first one or a child of a stored state as view() hands it out,
// with one or more new plan steps (g one per step), a few values changed, now and then running
// actions, a value that breaks the layout, or a network. Every read and comparison of the registry
// must agree with the plain states.
TEST(StateRegistry, ReadsAndComparesAsThePlainStates) {
    for (uint64_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng rng(seed);
        const RandomLayout layout(seed, rng);
        const bool temporal = layout.temporal;
        const size_t fluents = layout.kinds.size();

        // A third of the seeds leave room for two interned values in 2-byte codes: the codes
        // widen while states are stored.
        StateRegistry r(temporal, static_cast<unsigned>(rng.below(3)) * 4, StateRegistry::kMaxStates,
                        seed % 3 == 0 ? 2 : size_t{1} << 15);
        std::vector<State> plain;  // by id, with its whole path
        const bool with_path = rng.chance(0.5);
        r.keep_paths(with_path && rng.chance(0.5));  // parents handed out with their paths
        for (int step = 0; step < 400; ++step) {
            State s = layout.random_state(rng);
            StateId parent = StateRegistry::kNoParent;
            State child = [&] {
                if (plain.empty() || rng.chance(0.05)) return std::move(s);
                parent = static_cast<StateId>(rng.below(plain.size()));
                State c = r.view(parent, with_path)->clone_for_child();
                const size_t steps = rng.chance(0.8) ? 1 : rng.below(3) + 1;
                for (size_t k = 0; k < steps; ++k) {
                    c.extend_path(PlanStep{Action{rng.below(5) + (rng.chance(0.05) ? (uint64_t{1} << 33) : 0)},
                                           rng.chance(0.9) ? 0 : rng.below(3), static_cast<uint32_t>(rng.chance(0.9) ? 0 : 7)});
                    c.g += 1.0;
                }
                for (size_t i = 0; i < fluents; ++i)
                    if (rng.chance(0.2)) c.set_value(i, s.fluent_value(i));
                return c;
            }();
            if (fluents > 0 && rng.chance(0.03)) child.set_value(0, N::make_int(99));  // a number where a Bool was
            if (rng.chance(0.05)) child.mutable_todo()[Action{rng.below(3)}] = TodoEntry{1, 4};
            if (!temporal && rng.chance(0.02)) {  // a network, which makes a state equal to none
                State networked(std::span<const N>(std::vector<N>(fluents, N::make_bool(false))), DeltaSTN<double>(1e-5));
                networked.g = child.g;
                networked.set_path(PlanPath(child.path()));
                child = std::move(networked);
            }

            // The plain state with its whole path: the parent's, then the new steps (a packed
            // registry hands out a parent without its path when not asked for it).
            State whole = child.full_clone();
            if (parent != StateRegistry::kNoParent && !with_path && r.packed()) {
                std::vector<PlanStep> fresh;
                for (const PlanStep& p : child.path()) fresh.push_back(p);
                PlanPath full(plain[parent].path());
                for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) full.push_front(*it);
                whole.set_path(full);
            }

            const StateId id = add(r, std::move(child), parent);
            ASSERT_EQ(id, plain.size());
            plain.push_back(std::move(whole));

            const StateRegistry::View v = r.view(id, true);
            const State& expected = plain[id];
            ASSERT_TRUE(v->value() == expected.value());
            ASSERT_EQ(v->hash(), expected.hash());
            ASSERT_EQ(v->g, expected.g);
            ASSERT_TRUE(v->todo() == expected.todo());
            ASSERT_EQ(r.running(id), expected.todo().size());
            ASSERT_EQ(path_of(*v), path_of(expected));
            ASSERT_EQ(plan_indices(r.plan(id)), plan_indices(extract_path(expected)));
            ASSERT_EQ(r.view(id, false)->value() == expected.value(), true);

            // Against a few stored states: equality as State equality says, hashes agreeing.
            for (int probe = 0; probe < 4; ++probe) {
                const auto other = static_cast<StateId>(rng.below(plain.size()));
                if (other != id) {
                    ASSERT_EQ(r.equal(id, other), expected.eq(plain[other]));
                }
                ASSERT_EQ(r.equal(other, expected), plain[other].eq(expected));
                if (const std::optional<StateRegistry::Probe> probe = r.probe(expected)) {  // packed once
                    ASSERT_EQ(r.equal(other, *probe), plain[other].eq(expected));
                    if (!probe->equals_none) {
                        ASSERT_EQ(probe->key, r.hash_of(expected));
                    }
                }
                if (r.equal(id, other)) {
                    ASSERT_EQ(r.hash(id), r.hash(other));
                }
                if (plain[other].eq(expected)) {
                    ASSERT_EQ(r.hash(other), r.hash_of(expected));
                }
            }
        }
        ReleaseQueue queue;
        r.hand_over(queue);
        EXPECT_TRUE(r.empty());
        queue.release_all();
    }
}

// Recycling slots, as breadth-first search and the memory-bounded queue use them: states kept,
// taken back in any order (each taken state's successors kept in turn, packed from its row) or
// dropped, their slots used again. Every state taken reads as the plain state kept: values, hash
// (stored or summed), g, running actions and whole path, and (a packed one) an empty heuristic
// cache.
TEST(StateRegistry, RecycledSlotsGiveBackThePlainStates) {
    for (uint64_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng rng(seed);
        const RandomLayout layout(seed, rng);
        const size_t fluents = layout.kinds.size();
        const auto random_state = [&] { return layout.random_state(rng); };

        StateRegistry r(layout.temporal, static_cast<unsigned>(rng.below(3)) * 4, StateRegistry::kMaxStates,
                        seed % 3 == 0 ? 2 : size_t{1} << 15);  // codes widen while slots are in use
        r.recycle_slots(seed % 4 < 2);
        std::vector<std::pair<StateId, State>> live;  // kept, with the plain state
        std::vector<State> taken;                     // states taken back, parents of new ones
        size_t most_live = 0;
        const auto keep = [&](State s) {
            State plain = s.full_clone();
            const StateId id = r.keep(std::move(s));
            for (const auto& [other, unused] : live) ASSERT_NE(other, id);
            live.emplace_back(id, std::move(plain));
            most_live = std::max(most_live, live.size());
        };
        keep(random_state());
        for (int step = 0; step < 600; ++step) {
            if (live.empty()) keep(random_state());
            // Half the time the newest state kept, which the registry still holds whole.
            const size_t at = rng.chance(0.5) ? live.size() - 1 : rng.below(live.size());
            auto [id, expected] = std::move(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            if (rng.chance(0.2)) {  // dropped unread
                r.release(id);
                continue;
            }
            State got = r.take(id);
            ASSERT_TRUE(got.value() == expected.value());
            ASSERT_EQ(got.hash(), expected.hash());
            ASSERT_EQ(got.g, expected.g);
            ASSERT_TRUE(got.todo() == expected.todo());
            ASSERT_EQ(path_of(got), path_of(expected));
            if (r.packed()) {  // a whole state is moved back as it was kept
                ASSERT_TRUE(got.heuristic_cache().empty());
            }
            taken.push_back(std::move(got));

            // Successors, mostly of the state just taken (whose row theirs are packed from), now
            // and then of an older one, or a new first state.
            for (size_t n = rng.below(4) + 1; n-- > 0;) {
                if (rng.chance(0.05)) {
                    keep(random_state());
                    continue;
                }
                const State& parent = rng.chance(0.8) ? taken.back() : taken[rng.below(taken.size())];
                State c = parent.clone_for_child();
                c.extend_path(PlanStep{Action{rng.below(5)}, 0, 0});
                c.g += 1.0;
                const State s = random_state();
                for (size_t i = 0; i < fluents; ++i)
                    if (rng.chance(0.1)) c.set_value(i, s.fluent_value(i));
                if (fluents > 0 && rng.chance(0.03)) c.set_value(0, N::make_int(99));  // a number where a Bool was
                if (rng.chance(0.05)) c.mutable_todo()[Action{rng.below(3)}] = TodoEntry{1, 4};
                if (rng.chance(0.1)) c.mutable_heuristic_cache().store("h", 2.0);  // scored, as by a queue
                keep(std::move(c));
            }
        }
        EXPECT_GT(most_live, 10u);
        ReleaseQueue queue;
        r.hand_over(queue);
        EXPECT_TRUE(r.empty());
        queue.release_all();
    }
}

TEST(StateRegistry, ValuesBeyondTheNarrowCodesWidenThem) {
    // One integer fluent, every value beyond the inline range: the first 32768 get 2-byte codes,
    // the next widens every row's codes. Reads, equality and hashes stay those of the plain states
    // across the change, and values met before keep their codes.
    StateRegistry r(false);
    constexpr int64_t kBase = 100000, kCount = 33000;
    for (int64_t k = 0; k < kCount; ++k) ASSERT_EQ(add(r, make_state(kBase + k)), static_cast<StateId>(k));
    for (const int64_t k : {int64_t{0}, int64_t{32767}, int64_t{32768}, kCount - 1}) {
        SCOPED_TRACE(k);
        const auto id = static_cast<StateId>(k);
        const State plain = make_state(kBase + k);
        EXPECT_EQ(CounterSpace::value(*r.view(id, false)), kBase + k);
        EXPECT_TRUE(r.equal(id, plain));
        EXPECT_EQ(r.hash(id), r.hash_of(plain));
        EXPECT_FALSE(r.equal(id, make_state(kBase + k + 1)));
        EXPECT_FALSE(r.equal(id, make_state(-kBase)));  // never interned
    }
    EXPECT_FALSE(r.equal(0, StateId{32768}));
    EXPECT_FALSE(r.equal(StateId{32768}, StateId{32769}));
    const StateId late = add(r, make_state(kBase + 5));
    EXPECT_TRUE(r.equal(late, StateId{5}));
    EXPECT_EQ(r.hash(late), r.hash(5));
    ReleaseQueue queue;
    r.hand_over(queue);
    queue.release_all();
}

TEST(StateRegistry, AHandOverFreesKeptStatesAndValuesASliceAtATime) {
    // States that run actions are kept whole beside their rows, and values beyond the inline range
    // are interned: both are nodes that only the lock may free, a few per slice, never in one piece
    // (which would hold the lock for as long as millions of them take).
    StateRegistry r(false);
    constexpr int64_t kStates = 3000;
    for (int64_t v = 0; v < kStates; ++v) add(r, make_state(100000 + v, 1));
    ReleaseQueue queue;
    r.hand_over(queue);
    size_t slices = 0;
    for (; !queue.empty(); ++slices) ASSERT_LE(queue.release(ReleaseQueue::kStep), ReleaseQueue::kStep);
    EXPECT_GE(slices, 2 * kStates / ReleaseQueue::kStep);
}

}  // namespace
}  // namespace halvex
