// The deferred release of finished searches' containers: every kind of container an engine hands
// over is freed completely, in slices of the size asked for, re-entrant use is safe, and the
// engines hand their containers over however they end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "../search_fixtures.hpp"
#include "base/search/basic_search.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/enforced_hill_climbing.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/state_tree.hpp"
#include "base/search/wastar.hpp"
#include "base/search/wastar_memory_bounded.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

struct FunctionEstimator {
    std::function<std::optional<double>(const State&)> f;
    std::optional<double> eval(const State& s) const { return f(s); }
};

struct ConstantEstimator {
    static constexpr bool kReadsPaths = false;  // so the engines keep no paths beside their rows
    double value;
    std::optional<double> eval(const State&) const { return value; }
};

// Each test starts and ends with an empty queue (it is process-wide) and no hook.
class ReleaseQueueTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        release_queue().set_schedule_hook(nullptr);
        release_queue().set_destroy_hook(nullptr);
        release_queue().release_all();
    }
    ReleaseQueue& queue = release_queue();
};

// A counted element: `live` counts the elements that still own their count.
struct Counted {
    int* live;
    std::function<void()> on_destroy;
    explicit Counted(int* l, std::function<void()> f = {}) : live(l), on_destroy(std::move(f)) { ++*live; }
    Counted(Counted&& o) noexcept : live(std::exchange(o.live, nullptr)), on_destroy(std::move(o.on_destroy)) {}
    Counted& operator=(Counted&& o) noexcept {
        std::swap(live, o.live);
        std::swap(on_destroy, o.on_destroy);
        return *this;
    }
    ~Counted() {
        if (!live) return;
        --*live;
        if (on_destroy) on_destroy();
    }
};

// Every container of ids an engine hands over, filled with `n` elements: the hand-over empties the
// container at once, and the queue frees exactly the elements asked for, then the rest.
TEST_F(ReleaseQueueTest, EveryContainerKindIsFreedCompletelyAndOnlyWhenReleased) {
    constexpr size_t n = 300;
    const StateTree tree({});  // holds nothing: the narrow order never reads it
    struct Case {
        const char* what;
        std::function<void()> fill_and_hand_over;
        size_t elements;
    };
    const Case cases[] = {
        {"deque of ids (hill-climbing queue)",
         [&] {
             std::deque<StateId> c;
             for (size_t i = 0; i < n; ++i) c.push_back(static_cast<StateId>(i));
             queue.defer(c);
             EXPECT_TRUE(c.empty());
         },
         n},
        {"open list (16-byte entries)",
         [&] {
             BinaryHeap<StoredEntry, EntryOrder> c;
             for (size_t i = 0; i < n; ++i) c.push({static_cast<double>(i % 7), static_cast<StateId>(i), 0});
             queue.defer(c);
             EXPECT_TRUE(c.empty());
         },
         n},
        {"multi-queue open list (12-byte entries)",
         [&] {
             BinaryHeap<NarrowEntry, NarrowEntryOrder<MultiQueueEntryOrder>> c(NarrowEntryOrder<MultiQueueEntryOrder>{&tree});
             for (size_t i = 0; i < n; ++i) c.push({static_cast<double>(i % 5), static_cast<StateId>(i)});
             queue.defer(c);
             EXPECT_TRUE(c.empty());
         },
         n},
        {"multi-queue expanded bits, a word of 64 ids at a time",
         [&] {
             ExpandedBits c;
             c.cover(64 * n);
             c.set(64 * n - 1);
             queue.defer(c);
             EXPECT_TRUE(c.empty());
         },
         n},
        {"state tree of whole states",
         [&] {
             StateTree c({.temporal = true});
             for (size_t i = 0; i < n; ++i) c.admit(make_state(static_cast<int64_t>(i)), StateTree::kNoParent);
             queue.defer(c);
             EXPECT_TRUE(c.empty());
             // still usable, and empty
             EXPECT_EQ(c.admit(make_state(0), StateTree::kNoParent).id, 0u);
         },
         n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fill_and_hand_over();
        EXPECT_EQ(queue.pending(), 1u);  // handed over, nothing freed yet
        EXPECT_EQ(queue.release(100), 100u);
        EXPECT_EQ(queue.pending(), 1u);
        EXPECT_EQ(queue.release(1000), c.elements - 100);
        EXPECT_TRUE(queue.empty());
    }
}

// Elements slow to free (as a temporal state's network can be): after one step of them, a slice
// takes no more than fit in a quarter of it per step, so it ends near its time bound instead of a
// whole step of slow elements past it.
TEST_F(ReleaseQueueTest, SlowElementsAreFreedInSmallerSteps) {
    using namespace std::chrono_literals;
    int live = 0;
    std::vector<Counted> slow;
    for (int i = 0; i < 200; ++i)
        slow.emplace_back(&live, [] {
            const auto until = std::chrono::steady_clock::now() + 1ms;
            while (std::chrono::steady_clock::now() < until) {
            }
        });
    queue.defer(slow);
    EXPECT_EQ(queue.release(1000, 5ms), ReleaseQueue::kStep);  // the first step is whole
    const size_t second = queue.release(1000, 5ms);
    EXPECT_GE(second, 1u);
    EXPECT_LT(second, ReleaseQueue::kStep / 2);
    queue.release_all();
    EXPECT_EQ(live, 0);
}

// Containers of owned elements: the blind searches' deque of states, the memory-bounded queue, a
// plain vector, and a container freed as one piece.
TEST_F(ReleaseQueueTest, OwnedElementsAreFreedInSlices) {
    int live = 0;
    std::deque<Counted> deque;
    std::vector<Counted> vector;
    for (int i = 0; i < 150; ++i) deque.emplace_back(&live);
    for (int i = 0; i < 150; ++i) vector.emplace_back(&live);
    std::optional<Counted> single(std::in_place, &live);
    queue.defer(deque);
    queue.defer(vector);
    queue.defer(single);
    EXPECT_EQ(live, 301);
    EXPECT_EQ(queue.pending(), 3u);

    // Slices stop at the count asked for, across containers, oldest first.
    EXPECT_EQ(queue.release(100), 100u);
    EXPECT_EQ(live, 201);
    EXPECT_EQ(queue.release(100), 100u);  // the deque's last 50, then 50 of the vector
    EXPECT_EQ(live, 101);
    EXPECT_EQ(queue.pending(), 2u);
    // A slice with no time left still makes one step of progress.
    EXPECT_EQ(queue.release(1000, std::chrono::nanoseconds(0)), ReleaseQueue::kStep);
    queue.release_all();
    EXPECT_EQ(live, 0);

    // A tree of whole states is freed newest state first, a slice at a time; its seen set in
    // one piece.
    StateTree store({.temporal = true});
    StoredSeenSet seen(store, SeenSetKind::Exact);
    for (int i = 0; i < 150; ++i)
        EXPECT_FALSE(seen.insert_is_duplicate(store.admit(make_state(i), StateTree::kNoParent).id));
    queue.defer(seen);
    queue.defer(store);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_EQ(queue.release(101), 101u);  // the whole table, then 100 states
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_EQ(queue.release(100), 50u);
    EXPECT_TRUE(queue.empty());

    // A packed tree's records are plain memory, freed at once; it keeps nothing else when its
    // values are small integers and no state runs actions, so nothing waits.
    StateTree packed({});
    for (int i = 0; i < 150; ++i) packed.admit(make_state(i), StateTree::kNoParent);
    queue.defer(packed);
    EXPECT_TRUE(packed.empty());
    EXPECT_EQ(queue.pending(), 0u);
    queue.release_all();
    EXPECT_TRUE(queue.empty());

    // The memory-bounded queue names its states by slot; its entries leave it worst first.
    BoundedPriorityQueue bounded;
    for (int i = 0; i < 50; ++i) bounded.push({static_cast<double>(i), static_cast<uint64_t>(i), static_cast<StateId>(i), 0});
    queue.defer(bounded);
    EXPECT_TRUE(bounded.empty());
    EXPECT_EQ(queue.release(20), 20u);
    queue.release_all();
    EXPECT_TRUE(queue.empty());
}

// An element whose destructor ends another search (hands a container over) or asks for a slice,
// as a Python heuristic or logging handler running a search might while states are freed.
TEST_F(ReleaseQueueTest, ReentrantHandOverAndReleaseAreSafe) {
    int live = 0;
    int hook_calls = 0;
    static int* hook_counter = nullptr;
    hook_counter = &hook_calls;
    queue.set_schedule_hook([]() noexcept { ++*hook_counter; });

    std::vector<Counted> outer;
    for (int i = 0; i < 200; ++i) {
        outer.emplace_back(&live, [this, &live] {
            // A nested slice does nothing while one is running.
            EXPECT_EQ(queue.release(10), 0u);
            std::deque<Counted> inner;
            for (int k = 0; k < 3; ++k) inner.emplace_back(&live);
            queue.defer(inner);
        });
    }
    queue.defer(outer);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(queue.release(50), 50u);
    EXPECT_EQ(hook_calls, 51);  // one hand-over per destroyed element
    EXPECT_EQ(live, 150 + 50 * 3);
    queue.release_all();
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(queue.empty());
}

// Every part of a finished search that holds nodes is freed a few elements per step, whatever the
// engine: over values beyond the inline codes (each state's value is interned, a node of its own),
// the elements freed number at least the states the search generated. A part handed over as one
// element (a table of interned values, a map of states kept whole) would hold the lock for as long
// as freeing all of them takes, and counts as one.
TEST_F(ReleaseQueueTest, EveryPartOfAFinishedSearchIsFreedASliceAtATime) {
    const auto h = BasicHeuristic<NoEstimator, NoEstimator, ConstantEstimator>::custom(ConstantEstimator{1.0}, false);
    // A line from 100000 by +1 up to 103000, no goal: 3001 states, every value interned. (A line,
    // because breadth- and depth-first search detect no duplicates.)
    CounterSpace far(
        100000, 1,
        [](int64_t v, uint64_t) -> std::optional<int64_t> {
            if (v >= 103000) return std::nullopt;
            return v + 1;
        },
        [](int64_t) { return false; });
    const std::vector<std::pair<decltype(h), double>> pairs = {{h, 1.0}, {h, 0.5}};
    const std::vector<std::pair<std::string, std::function<SearchResult()>>> engines = {
        {"bfs", [&] { return basic_search(far, true, kTestTimeLimit, false); }},
        {"dfs", [&] { return basic_search(far, false, kTestTimeLimit, false); }},
        {"wastar", [&] { return wastar_search(far, h, 1.0, kTestTimeLimit, false, false); }},
        {"memory-bounded", [&] { return wastar_search_memory_bounded(far, h, 1.0, kTestTimeLimit, false, false); }},
        {"ehc", [&] { return ehc_search(far, h, kTestTimeLimit, false, false); }},
        {"multiqueue",
         [&] { return multiqueue_search(far, pairs, RoundRobinSwitchPolicy{2}, kTestTimeLimit, false, false); }},
    };
    for (const auto& [name, run] : engines) {
        SCOPED_TRACE(name);
        const SearchResult done = run();
        EXPECT_FALSE(done.plan.has_value());
        size_t freed = 0;
        while (!queue.empty()) {
            const size_t step = queue.release(ReleaseQueue::kStep);
            ASSERT_LE(step, ReleaseQueue::kStep);
            freed += step;
        }
        // Breadth- and depth-first search hold one state at a time here, yet met 3001 values.
        EXPECT_GE(freed, 3000u);
    }
}

// The engines hand their containers over on every way out, and a later search frees an earlier
// one's backlog in its expansions.
TEST_F(ReleaseQueueTest, EnginesHandOverTheirContainersAndLaterSearchesFreeThem) {
    const auto h = BasicHeuristic<NoEstimator, NoEstimator, ConstantEstimator>::custom(ConstantEstimator{1.0}, false);
    // 0 .. 2000 reachable by +1 and +3; no goal, so everything is generated and held.
    CounterSpace wide = CounterSpace::adder({1, 3}, 2000, -1);

    static int hook_calls = 0;
    hook_calls = 0;
    queue.set_schedule_hook([]() noexcept { ++hook_calls; });

    EXPECT_EQ(queue.searches_running(), 0u);
    const SearchResult done = wastar_search(wide, h, 1.0, kTestTimeLimit, false, false);
    EXPECT_EQ(queue.searches_running(), 0u);
    EXPECT_FALSE(done.plan.has_value());
    EXPECT_EQ(queue.pending(), 2u);  // the open list and the seen set (the rows are freed at once)
    EXPECT_EQ(hook_calls, 1);        // once, when the search has ended

    // A timed-out search hands over too.
    EXPECT_THROW(basic_search(wide, true, -1.0f, false), Error);
    EXPECT_EQ(queue.pending(), 4u);  // its open list, and its states' paths

    // Hill-climbing that never improves hands over its queue, seen set and state tree; its 2001
    // expansions free the backlog first. (It looks generated states up without holding them, so it
    // runs over a line: over the wide space its queue would fill with repeats.)
    CounterSpace line = CounterSpace::adder({1}, 2000, -1);
    EXPECT_FALSE(ehc_search(line, h, kTestTimeLimit, false, false).plan.has_value());
    EXPECT_EQ(queue.pending(), 2u);  // its queue and seen set
    // The multi-queue search: its two open lists, seen set, batch, expanded bits and state tree.
    const std::vector<std::pair<decltype(h), double>> pairs = {{h, 1.0}, {h, 0.5}};
    EXPECT_FALSE(
        multiqueue_search(wide, pairs, RoundRobinSwitchPolicy{2}, kTestTimeLimit, false, false).plan.has_value());
    EXPECT_EQ(queue.pending(), 5u);

    // 3000 expansions free well over the 2001 states and their husks, however slow the machine:
    // every slice makes at least one step.
    CounterSpace chain = CounterSpace::adder({1}, 3000, 3000);
    const SearchResult later = basic_search(chain, true, kTestTimeLimit, false);
    EXPECT_TRUE(later.plan.has_value());
    EXPECT_EQ(queue.pending(), 2u);  // only the later search's own open list and paths
    EXPECT_EQ(hook_calls, 5);
    queue.release_all();
    EXPECT_TRUE(queue.empty());
}

// An abandoned hill-climbing phase goes to the release queue at the improvement, not when the search
// ends: its records (plain memory) are destroyed at once, the rest is freed by the later phase's
// expansions while the search still runs.
TEST_F(ReleaseQueueTest, AbandonedHillClimbingPhasesAreFreedWhileTheSearchRuns) {
    // Along 0 .. 20000 by +1 the first phase holds every value below 6000 before it meets 6000,
    // the one improvement; the second phase runs on until the estimator stops it.
    CounterSpace line = CounterSpace::adder({1}, 20000, -1);
    static size_t destroyed = 0;
    destroyed = 0;
    queue.set_destroy_hook([](void*, void (*)(void*) noexcept) noexcept {
        ++destroyed;
        return false;  // destroyed by the caller, at once
    });
    size_t calls = 0;
    std::optional<size_t> destroyed_after_improvement;
    size_t pending_late = 0;
    bool improved = false;
    const auto h = BasicHeuristic<NoEstimator, NoEstimator, FunctionEstimator>::custom(
        FunctionEstimator{[&](const State& s) -> std::optional<double> {
            ++calls;
            if (improved && !destroyed_after_improvement) destroyed_after_improvement = destroyed;
            if (calls == 12000) {
                pending_late = queue.pending();
                throw Error(ErrorKind::ValueError, "enough");
            }
            if (CounterSpace::value(s) == 6000) {
                improved = true;
                return 0.0;
            }
            return 1.0;
        }},
        false);
    EXPECT_THROW(ehc_search(line, h, kTestTimeLimit, false, false), Error);
    ASSERT_TRUE(destroyed_after_improvement);
    EXPECT_EQ(*destroyed_after_improvement, 1u);  // the first phase's records, at the improvement
    EXPECT_EQ(pending_late, 0u);                  // the rest freed long before the search ends
    EXPECT_EQ(destroyed, 2u);                     // and the last phase's records at the end
    // The last phase's queue and seen set: its estimator may read paths but never does, so none
    // was made; its values are small integers, so it interned none.
    EXPECT_EQ(queue.pending(), 2u);
}

// The memory-bounded search's filter and its states' records hold no reference: they are not paced
// with the queue but destroyed at once, by the embedding program's thread when that takes them,
// else by the search.
TEST_F(ReleaseQueueTest, StatelessContainersAreDestroyedAtOnceNotPaced) {
    const auto h = BasicHeuristic<NoEstimator, NoEstimator, ConstantEstimator>::custom(ConstantEstimator{1.0}, false);
    CounterSpace wide = CounterSpace::adder({1, 3}, 200, -1);

    struct Job {
        void* held;
        void (*destroy)(void*) noexcept;
    };
    static std::vector<Job> taken;
    static bool take = true;
    taken.clear();
    queue.set_destroy_hook([](void* held, void (*destroy)(void*) noexcept) noexcept {
        if (take) taken.push_back({held, destroy});
        return take;
    });
    for (const bool taking : {true, false}) {
        take = taking;
        const SearchResult done = wastar_search_memory_bounded(wide, h, 1.0, kTestTimeLimit, false, false);
        EXPECT_FALSE(done.plan.has_value());
        // The open list and its states' paths wait for slices; the filter went to the thread only
        // when it was taken, and the states' records (one block of a few kilobytes) were freed
        // here, which costs less than waking the thread.
        EXPECT_EQ(queue.pending(), 2u);
        EXPECT_EQ(taken.size(), 1u);  // the first search's filter
        queue.release_all();
    }
    for (const Job& job : taken) job.destroy(job.held);
}

}  // namespace
}  // namespace halvex
