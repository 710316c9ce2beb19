// The slot pool, against the plain states stored in it: every state taken back reads as stored,
// over slots freed and used again in any order, in every layout, while codes widen.
#include "base/search/slot_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/search/frame.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"
#include "random_states.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

std::vector<uint64_t> path_of(const State& s) {
    std::vector<uint64_t> out;
    for (const PlanStep& step : s.path()) out.insert(out.end(), {step.action.idx, step.pos, step.instance});
    return out;
}

// Slots as breadth-first search and the memory-bounded queue use them: states stored, taken back
// in any order (each taken state's successors stored in turn, packed from its row) or dropped,
// their slots used again. Every state taken reads as the plain state kept: values, hash
// (stored or summed), g, running actions and whole path, and (a packed one) an empty heuristic
// cache.
TEST(SlotPool, FreedSlotsGiveBackThePlainStates) {
    for (uint64_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng rng(seed);
        const RandomLayout layout(seed, rng);
        const size_t fluents = layout.kinds.size();
        const auto random_state = [&] { return layout.random_state(rng); };

        const auto block_shift = static_cast<unsigned>(rng.below(3)) * 4;
        SlotPool r({.temporal = layout.temporal,
                    .hashes = seed % 4 < 2,
                    // codes widen while slots are in use
                    .limits = {.block_shift = block_shift, .max_narrow_interned = seed % 3 == 0 ? 2 : size_t{1} << 15}});
        std::optional<bool> packs;  // known with the first state stored
        std::vector<std::pair<StateId, State>> live;  // stored, with the plain state
        std::vector<State> taken;                     // states taken back, parents of new ones
        size_t most_live = 0;
        const auto store = [&](State s) {
            State plain = s.full_clone();
            if (!packs) packs = RowCodec::packs(layout.temporal, plain);
            const StateId id = r.store(std::move(s));
            for (const auto& [other, unused] : live) ASSERT_NE(other, id);
            live.emplace_back(id, std::move(plain));
            most_live = std::max(most_live, live.size());
        };
        store(random_state());
        for (int step = 0; step < 600; ++step) {
            if (live.empty()) store(random_state());
            // Half the time the newest state stored, which the pool still holds whole.
            const size_t at = rng.chance(0.5) ? live.size() - 1 : rng.below(live.size());
            auto [id, expected] = std::move(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            if (rng.chance(0.2)) {  // dropped unread
                r.drop(id);
                continue;
            }
            State got = r.take(id);
            ASSERT_TRUE(got.value() == expected.value());
            ASSERT_EQ(got.hash(), expected.hash());
            ASSERT_EQ(got.g, expected.g);
            ASSERT_TRUE(got.todo() == expected.todo());
            ASSERT_EQ(path_of(got), path_of(expected));
            if (*packs) {  // a whole state is moved back as it was kept
                ASSERT_TRUE(got.heuristic_cache().empty());
            }
            taken.push_back(std::move(got));

            // Successors, mostly of the state just taken (whose row theirs are packed from), now
            // and then of an older one, or a new first state.
            for (size_t n = rng.below(4) + 1; n-- > 0;) {
                if (rng.chance(0.05)) {
                    store(random_state());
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
                store(std::move(c));
            }
        }
        EXPECT_GT(most_live, 10u);
        ReleaseQueue queue;
        r.hand_over(queue);
        EXPECT_TRUE(r.empty());
        queue.release_all();
    }
}

TEST(SlotPool, NoSlotLeftIsAMemoryError) {
    for (const bool temporal : {false, true}) {
        SlotPool r({.temporal = temporal, .limits = {.max_states = 2}});
        const StateId a = r.store(make_state(0));
        r.store(make_state(1));
        EXPECT_THROW(r.store(make_state(2)), std::bad_alloc);
        // A freed slot serves again.
        EXPECT_EQ(CounterSpace::value(r.take(a)), 0);
        EXPECT_EQ(r.store(make_state(3)), a);
        ReleaseQueue queue;
        r.hand_over(queue);
        queue.release_all();
    }
}

}  // namespace
}  // namespace halvex
