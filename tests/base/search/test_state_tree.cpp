// The state tree: dense ids in storing order, the bound on the number of ids, and, against the
// plain State it was given, every stored state read back (values, hash, g, running actions, path,
// plan) and compared (equality, probes and hash agreeing with State equality), over random trees of
// states of every layout; codes that widen; a hand-over paced a slice at a time.
#include "base/search/state_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/search/frame.hpp"
#include "base/time_limit.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"
#include "random_states.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

StateId add(StateTree& r, State s, StateId parent = StateTree::kNoParent) {
    return r.admit(std::move(s), parent).id;
}

std::vector<uint64_t> path_of(PlanPathView path) {
    std::vector<uint64_t> out;
    for (const PlanStep& step : path) out.insert(out.end(), {step.action.idx, step.pos, step.instance});
    return out;
}
std::vector<uint64_t> path_of(const State& s) { return path_of(s.path()); }

TEST(StateTree, IdsAreDenseInStoringOrder) {
    for (const bool temporal : {false, true}) {
        SCOPED_TRACE(temporal);
        StateTree r({.temporal = temporal});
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

TEST(StateTree, NoIdLeftIsAMemoryError) {
    // The full 32-bit bound cannot be stored in a test; a lowered one takes the same path.
    for (const bool temporal : {false, true}) {
        StateTree r({.temporal = temporal, .limits = {.max_states = 3}});
        for (int64_t v = 0; v < 3; ++v) add(r, make_state(v));
        EXPECT_THROW(add(r, make_state(3)), std::bad_alloc);
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(CounterSpace::value(*r.view(2, false)), 2);
    }
}

// Random trees: each state is the first one or a child of a stored state as view() hands it out,
// with one or more new plan steps (g one per step), a few values changed, now and then running
// actions or a value that breaks the layout (a temporal layout gives every state a network), and
// now and then a state's path kept. Every read and comparison of the tree must agree with the
// plain states.
TEST(StateTree, ReadsAndComparesAsThePlainStates) {
    for (uint64_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng rng(seed);
        const RandomLayout layout(seed, rng);
        const bool temporal = layout.temporal;
        const size_t fluents = layout.kinds.size();

        // A third of the seeds leave room for two interned values in 2-byte codes: the codes
        // widen while states are stored.
        const auto block_shift = static_cast<unsigned>(rng.below(3)) * 4;
        const bool with_path = rng.chance(0.5);  // parents handed out with their paths
        StateTree r({.temporal = temporal,
                     .paths_per_state = with_path && rng.chance(0.5),
                     .limits = {.block_shift = block_shift,
                                .max_narrow_interned = seed % 3 == 0 ? 2 : size_t{1} << 15}});
        std::vector<State> plain;  // by id, with its whole path
        for (int step = 0; step < 400; ++step) {
            State s = layout.random_state(rng);
            StateId parent = StateTree::kNoParent;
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
            if (temporal && rng.chance(0.02)) {  // a network, which makes a state equal to none
                State networked(std::span<const N>(std::vector<N>(fluents, N::make_bool(false))), DeltaSTN<double>(1e-5));
                networked.g = child.g;
                networked.set_path(PlanPath(child.path()));
                child = std::move(networked);
            }

            // The plain state with its whole path: the parent's, then the new steps (a packed
            // tree hands out a parent without its path when not asked for it).
            State whole = child.full_clone();
            if (parent != StateTree::kNoParent && !with_path && RowCodec::packs(temporal, plain[0])) {
                std::vector<PlanStep> fresh;
                for (const PlanStep& p : child.path()) fresh.push_back(p);
                PlanPath full(plain[parent].path());
                for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) full.push_front(*it);
                whole.set_path(full);
            }

            const StateId id = add(r, std::move(child), parent);
            ASSERT_EQ(id, plain.size());
            plain.push_back(std::move(whole));

            const StateTree::View v = r.view(id, true);
            const State& expected = plain[id];
            ASSERT_TRUE(v->value() == expected.value());
            ASSERT_EQ(v->hash(), expected.hash());
            ASSERT_EQ(v->g, expected.g);
            ASSERT_TRUE(v->todo() == expected.todo());
            ASSERT_EQ(r.running(id), expected.todo().size());
            ASSERT_EQ(path_of(*v), path_of(expected));
            // Now and then a state's path is kept, as for a heuristic that reads its successors'
            // paths: every later path made through it must read the same.
            if (rng.chance(0.1)) {
                const auto kept = static_cast<StateId>(rng.below(plain.size()));
                ASSERT_EQ(path_of(r.keep_path(kept).view()), path_of(plain[kept]));
            }
            ASSERT_EQ(plan_indices(r.plan(id)), plan_indices(extract_path(expected)));
            ASSERT_EQ(r.view(id, false)->value() == expected.value(), true);

            // Against a few stored states: equality as State equality says, hashes agreeing, and
            // the same through a probe of the plain state (packed once).
            StateTree::Probe probe;
            r.probe(expected, probe);
            for (int k = 0; k < 4; ++k) {
                const auto other = static_cast<StateId>(rng.below(plain.size()));
                if (other != id) {
                    ASSERT_EQ(r.equal(id, other), expected.eq(plain[other]));
                }
                ASSERT_EQ(r.equal(other, probe), plain[other].eq(expected));
                if (r.equal(id, other)) {
                    ASSERT_EQ(r.hash(id), r.hash(other));
                }
                if (plain[other].eq(expected)) {
                    ASSERT_EQ(r.hash(other), probe.key());
                }
            }
            ASSERT_NE(probe.kind(), StateTree::Probe::Kind::EqualsNone);  // it equals itself at least
        }
        ReleaseQueue queue;
        r.hand_over(queue);
        EXPECT_TRUE(r.empty());
        queue.release_all();
    }
}

TEST(StateTree, ValuesBeyondTheNarrowCodesWidenThem) {
    // One integer fluent, every value beyond the inline range: the first 4096 are interned for
    // 2-byte codes, the next widens every row's codes. Reads, equality and hashes stay those of the
    // plain states across the change, and values met before keep their codes.
    StateTree r({});
    constexpr int64_t kBase = 100000, kCount = 5000;
    for (int64_t k = 0; k < kCount; ++k) ASSERT_EQ(add(r, make_state(kBase + k)), static_cast<StateId>(k));
    const auto probe_of = [&](const State& state) {
        StateTree::Probe probe;
        r.probe(state, probe);
        return probe;
    };
    for (const int64_t k : {int64_t{0}, int64_t{4095}, int64_t{4096}, kCount - 1}) {
        SCOPED_TRACE(k);
        const auto id = static_cast<StateId>(k);
        const State plain = make_state(kBase + k);
        EXPECT_EQ(CounterSpace::value(*r.view(id, false)), kBase + k);
        const StateTree::Probe probe = probe_of(plain);
        EXPECT_TRUE(r.equal(id, probe));
        EXPECT_EQ(r.hash(id), probe.key());
        EXPECT_FALSE(r.equal(id, probe_of(make_state(kBase + k + 1))));
        EXPECT_FALSE(r.equal(id, probe_of(make_state(-kBase))));  // never stored
    }
    EXPECT_FALSE(r.equal(0, StateId{4096}));
    EXPECT_FALSE(r.equal(StateId{4096}, StateId{4097}));
    const StateId late = add(r, make_state(kBase + 5));
    EXPECT_TRUE(r.equal(late, StateId{5}));
    EXPECT_EQ(r.hash(late), r.hash(5));
    ReleaseQueue queue;
    r.hand_over(queue);
    queue.release_all();
}

// A time limit that passes while the codes widen: TimeoutError after the first block, with blocks
// of both layouts left. Every state's plan still reads (headers are readable in either layout),
// and the tree is freed as after any other TimeoutError (the sanitizers watch that build).
TEST(StateTree, AWideningCutShortByTheTimeLimitIsFreed) {
    for (const bool hand_over : {true, false}) {
        SCOPED_TRACE(hand_over);
        std::optional<StateTree> r(std::in_place, StateTree::Options{.limits = {.block_shift = 4, .max_narrow_interned = 8}});
        // b is a fraction: interned, never inline, so that the ninth one outgrows 2-byte codes.
        const auto fraction = [](int64_t b) { return N::make_rational(BigRational(2 * static_cast<long>(b) + 1, 2)); };
        const auto state = [&](int64_t a, int64_t b) {
            const N values[] = {N::make_int(a), N::make_bool(a % 2 == 0), fraction(b)};
            return State(std::span<const N>(values), std::nullopt);
        };
        StateId parent = add(*r, state(0, 0));
        std::vector<std::vector<size_t>> plans{{}};
        const auto child = [&](int64_t a, int64_t b, uint64_t action) {
            State c = r->view(parent, false)->clone_for_child();
            c.set_value(0, N::make_int(a));
            c.set_value(2, fraction(b));
            c.extend_path(PlanStep{Action{action}, 0, 0});
            c.g += 1.0;
            return c;
        };
        // Values that stay within the narrow codes, over a few blocks of records.
        for (int64_t k = 1; k < 200; ++k) {
            parent = add(*r, child(k % 50, k % 8, static_cast<uint64_t>(k % 5)), parent);
            plans.push_back(plans.back());
            plans.back().push_back(static_cast<size_t>(k % 5));
        }
        const uint32_t version = r->layout_version();
        {
            TimeLimit limit(0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto outgrown = [&] { add(*r, child(1, 100, 1), parent); };
            EXPECT_THROW(
                try { outgrown(); } catch (const Error& e) {
                    EXPECT_EQ(e.kind, ErrorKind::TimeoutError);
                    throw;
                },
                Error);
        }
        EXPECT_EQ(r->layout_version(), version);  // the widening did not finish
        EXPECT_EQ(r->size(), plans.size());
        for (StateId id = 0; id < plans.size(); ++id) ASSERT_EQ(plan_indices(r->plan(id)), plans[id]);
        if (hand_over) {
            ReleaseQueue queue;
            r->hand_over(queue);
            queue.release_all();
        }
        r.reset();
    }
}

TEST(StateTree, AHandOverFreesKeptStatesAndValuesASliceAtATime) {
    // States that run actions are kept whole beside their rows, and values beyond the inline range
    // are interned: both are nodes that only the lock may free, a few per slice, never in one piece
    // (which would hold the lock for as long as millions of them take).
    StateTree r({});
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
