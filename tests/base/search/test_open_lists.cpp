// The open-list entry order and its three queues, and the narrow entries of a task without time
// against the wide ones.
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
#include <utility>
#include <vector>

#include "base/search/open_lists.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ================================================================================================
// Entry order and the open lists.

// The heap of 16-byte entries that an open list over a temporal task's state tree holds.
using WideOpenList = BinaryHeap<StoredEntry, EntryOrder>;

BoundedEntry entry(double priority, size_t running, uint64_t generation, StateId id = 0) {
    return {priority, generation, id, static_cast<uint32_t>(running)};
}

TEST(EntryOrder, PriorityThenRunningActionsThenGeneration) {
    struct Case {
        const char* what;
        double pa;
        size_t ra;
        uint64_t ga;
        double pb;
        size_t rb;
        uint64_t gb;
        bool a_better;
        bool b_better;
    };
    const Case cases[] = {
        {"priority decides over everything", 2.0, 3, 9, 3.0, 0, 1, true, false},
        {"equal priority: fewer running actions", 1.0, 0, 9, 1.0, 2, 1, true, false},
        {"then the earlier generation", 1.0, 1, 4, 1.0, 1, 5, true, false},
        {"NaN falls through to the generation", kNaN, 0, 1, 1.0, 0, 2, true, false},
        {"NaN falls through to running actions", 1.0, 1, 1, kNaN, 0, 2, false, true},
        {"two NaNs", kNaN, 0, 3, kNaN, 0, 2, false, true},
        {"infinities compare as numbers", kInf, 0, 0, 5.0, 9, 9, false, true},
        {"nothing separates them", 1.0, 1, 4, 1.0, 1, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = entry(c.pa, c.ra, c.ga);
        auto b = entry(c.pb, c.rb, c.gb);
        EXPECT_EQ(EntryOrder{}(a, b), c.a_better);
        EXPECT_EQ(EntryOrder{}(b, a), c.b_better);
        // So do the stored entries of weighted best-first search, whose id is the generation order.
        const StoredEntry sa = StoredEntry::of(c.pa, static_cast<StateId>(c.ga), make_state(0, c.ra));
        const StoredEntry sb = StoredEntry::of(c.pb, static_cast<StateId>(c.gb), make_state(0, c.rb));
        EXPECT_EQ(EntryOrder{}(sa, sb), c.a_better);
        EXPECT_EQ(EntryOrder{}(sb, sa), c.b_better);
    }
}

TEST(MultiQueueEntryOrder, NoGenerationKey) {
    auto item = [](double p, size_t running, StateId id = 0) {
        return StoredEntry::of(p, id, make_state(0, running));
    };
    EXPECT_TRUE(MultiQueueEntryOrder{}(item(1.0, 5), item(2.0, 0)));
    EXPECT_TRUE(MultiQueueEntryOrder{}(item(1.0, 0), item(1.0, 2)));
    EXPECT_FALSE(MultiQueueEntryOrder{}(item(1.0, 2), item(1.0, 0)));
    EXPECT_FALSE(MultiQueueEntryOrder{}(item(1.0, 1), item(1.0, 1)));
    EXPECT_FALSE(MultiQueueEntryOrder{}(item(kNaN, 1), item(1.0, 1)));
    EXPECT_TRUE(MultiQueueEntryOrder{}(item(kNaN, 0), item(1.0, 1)));
    // The id is no generation order here: it separates nothing.
    EXPECT_FALSE(MultiQueueEntryOrder{}(item(1.0, 1, 0), item(1.0, 1, 9)));
    EXPECT_FALSE(MultiQueueEntryOrder{}(item(1.0, 1, 9), item(1.0, 1, 0)));
}

TEST(OpenList, PopsInEntryOrder) {
    // Few distinct priorities and running-action counts, so the tie-breaks do most of the work.
    Rng r(7);
    std::vector<std::tuple<double, size_t, uint64_t>> keys;
    WideOpenList open;
    for (uint64_t g = 0; g < 3000; ++g) {
        const double p = static_cast<double>(r.below(5));
        const size_t running = r.below(3);
        keys.emplace_back(p, running, g);
        open.push({p, static_cast<StateId>(g), static_cast<uint32_t>(running)});
        // Interleave pops with pushes: the popped entry must be the best of those queued.
        if (g % 7 == 6) {
            auto best = std::min_element(keys.begin(), keys.end());
            std::optional<StoredEntry> popped = open.pop();
            ASSERT_TRUE(popped);
            EXPECT_EQ(popped->id, std::get<2>(*best));
            keys.erase(best);
        }
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        std::optional<StoredEntry> popped = open.pop();
        ASSERT_TRUE(popped);
        EXPECT_EQ(popped->id, std::get<2>(k));
        EXPECT_EQ(popped->running, std::get<1>(k));
    }
    EXPECT_FALSE(open.pop().has_value());
    EXPECT_EQ(open.size(), 0u);
}

TEST(OpenList, NaNPrioritiesFollowTheHeapOperations) {
    // (priority, generation) pushed in order -> generations in the order they leave. A NaN entry is
    // ordered against each other entry by generation alone, so where it surfaces depends on the
    // sift steps: these sequences pin the push/pop algorithm down.
    struct Case {
        std::vector<std::pair<double, uint64_t>> pushes;
        std::vector<uint64_t> pops;
    };
    const Case cases[] = {
        {{{1.0, 0}, {kNaN, 1}, {0.5, 2}}, {2, 0, 1}},
        {{{kNaN, 0}, {3.0, 1}, {2.0, 2}}, {0, 2, 1}},
        {{{kNaN, 0}, {1.0, 1}}, {0, 1}},
        // After 1.0 leaves, the NaN entry sits between 2.0 and 3.0 and lets 3.0 and 4.0 pass first.
        {{{4.0, 0}, {3.0, 1}, {kNaN, 2}, {2.0, 3}, {1.0, 4}}, {4, 1, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        WideOpenList open;
        for (auto [p, g] : c.pushes) open.push({p, static_cast<StateId>(g), 0});
        std::vector<uint64_t> popped;
        while (auto e = open.pop()) popped.push_back(e->id);
        EXPECT_EQ(popped, c.pops);
    }
}

// The 12-byte entries of a task without time, whose running-action counts come from the state tree,
// against the 16-byte ones that carry them: over states stored in one state tree (now and then one
// running actions, kept whole beside its row), random priorities with many ties and a NaN now and
// then, and pushes interleaved with pops, both lists hand out the same ids in the same order.
template <bool kIdBreaksTies>
void narrow_entries_pop_as_wide_ones() {
    for (uint64_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng r(seed);
        StateTree states({});
        const double running_chance = seed % 3 == 0 ? 0.0 : 0.2;
        TreeOpenList<kIdBreaksTies> narrow(states, false), wide(states, true);
        for (int step = 0; step < 3000; ++step) {
            const size_t running = r.chance(running_chance) ? r.below(3) + 1 : 0;
            const StateTree::Admitted a = states.admit(make_state(step, running), StateTree::kNoParent);
            const double p = r.chance(0.01) ? kNaN : static_cast<double>(r.below(4));
            narrow.push(p, a.id, a.scored_state());
            wide.push(p, a.id, a.scored_state());
            if (r.chance(0.3)) {
                ASSERT_EQ(narrow.pop(), wide.pop());
            }
        }
        ASSERT_EQ(narrow.size(), wide.size());
        while (!wide.empty()) ASSERT_EQ(narrow.pop(), wide.pop());
        EXPECT_FALSE(narrow.pop().has_value());
        ReleaseQueue queue;
        queue.defer(narrow);
        queue.defer(wide);
        states.hand_over(queue);
        queue.release_all();
    }
}

TEST(OpenList, NarrowEntriesPopAsWideOnes) {
    narrow_entries_pop_as_wide_ones<true>();
    narrow_entries_pop_as_wide_ones<false>();
}

TEST(BoundedPriorityQueue, FullQueueEvictsOnlyForAStrictlyBetterNewcomer) {
    BoundedPriorityQueue queue;
    const size_t cap = BoundedPriorityQueue::kMaxSize;
    ASSERT_EQ(cap, 400000u);
    // Fill with priorities 0 .. cap-1 (the id is the priority); the worst entry also runs one action.
    uint64_t generation = 0;
    for (size_t i = 0; i < cap; ++i) {
        const bool worst = i + 1 == cap;
        EXPECT_FALSE(queue.push(entry(static_cast<double>(i), worst ? 1 : 0, generation++, static_cast<StateId>(i))));
        if (i == 10) {
            EXPECT_EQ(queue.size(), 11u);  // below the bound every push is taken
        }
    }
    ASSERT_EQ(queue.size(), cap);
    const double worst = static_cast<double>(cap - 1);
    const auto id = [&](StateId k) { return static_cast<StateId>(cap) + k; };  // the newcomers' ids

    // Same priority but fewer running actions: strictly better, replaces exactly the worst, which is
    // the one dropped.
    EXPECT_EQ(queue.push(entry(worst, 0, generation++, id(3))), static_cast<StateId>(cap - 1));
    EXPECT_EQ(queue.size(), cap);
    // A far better newcomer evicts the new worst entry, which is the one just pushed.
    EXPECT_EQ(queue.push(entry(-1.0, 0, generation++, id(4))), id(3));
    EXPECT_EQ(queue.size(), cap);

    // The worst entry is now id cap-2 (priority cap-2, nothing running). None of these replace it,
    // so each newcomer is the one dropped:
    const double new_worst = worst - 1.0;
    EXPECT_EQ(queue.push(entry(new_worst, 0, generation++, id(1))), id(1));  // a tie lost on the later generation
    EXPECT_EQ(queue.push(entry(new_worst, 0, cap - 2, id(5))), id(5));       // nothing separates it from the worst
    EXPECT_EQ(queue.push(entry(new_worst + 0.5, 0, generation++, id(2))), id(2));  // worse
    EXPECT_EQ(queue.size(), cap);

    std::vector<StateId> ids;
    double last = -kInf;
    while (auto e = queue.pop()) {
        EXPECT_GE(e->priority, last);
        last = e->priority;
        ids.push_back(e->id);
    }
    ASSERT_EQ(ids.size(), cap);
    EXPECT_EQ(ids.front(), id(4));
    EXPECT_EQ(last, new_worst);
    EXPECT_EQ(ids.back(), static_cast<StateId>(cap - 2));
    for (StateId gone : {static_cast<StateId>(cap - 1), id(1), id(2), id(3), id(5)})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0) << gone;
    EXPECT_FALSE(queue.pop().has_value());
}

}  // namespace
}  // namespace halvex
