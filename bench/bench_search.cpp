// Whole breadth-first searches over two generated classical tasks, blocks (k blocks on the table,
// goal: a tower of the first four, six steps deep) and gripper (rooms, balls, hands; every ball to
// the last room), run through basic_search exactly as the Python search function runs it. A thin wrapper around the search space counts what the engine does: generated
// states (non-empty successors, all of which enter the open list since the goal test happens at
// expansion), expansions (one goal test each), the longest open list, and the peak of the heap in
// use, sampled every 4096 generated states and at the goal. The open list only grows until the goal
// is popped, so the peak heap minus the heap before the search is what the open list and the states
// it keeps alive cost; divided by the generated states it gives bytes per generated state.
//
// The Python script bench/bench_search.py runs the same tasks end to end and writes
// bench/RESULTS.md. The heap is sampled with mallinfo2, which is slow, so the sampled search is a
// run of its own after the timed ones.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/search/blind.hpp"
#include "base/search_space.hpp"

namespace halvex {
namespace {

using N = ExpressionNode;

// Fluent numbering of the blocks task: handempty, then clear/ontable/holding per block, then
// on(x, y) for every ordered pair of distinct blocks.
struct BlocksFluents {
    uint64_t k;
    uint64_t handempty() const { return 0; }
    uint64_t clear(uint64_t x) const { return 1 + 3 * x; }
    uint64_t ontable(uint64_t x) const { return 2 + 3 * x; }
    uint64_t holding(uint64_t x) const { return 3 + 3 * x; }
    uint64_t on(uint64_t x, uint64_t y) const { return 1 + 3 * k + x * (k - 1) + (y < x ? y : y - 1); }
    uint64_t count() const { return 1 + 3 * k + k * (k - 1); }
};

// A conjunction of positive fluent literals in post-order.
ExprVec all_of(std::initializer_list<uint64_t> fluents) {
    ExprVec out;
    std::vector<uint64_t> ops;
    for (uint64_t f : fluents) {
        ops.push_back(out.size());
        out.push_back(N::make_fluent(f));
    }
    if (ops.size() > 1) out.push_back(N::make_list(NodeKind::And, ops));
    return out;
}

Effect set_to(uint64_t f, bool v) { return Effect{f, {N::make_bool(v)}}; }

// A task without durations under construction: one untimed event per action, actions numbered in
// the order they are added.
struct ClassicalTask {
    std::vector<Action> actions;
    EventsMap events;

    void add(ExprVec pre, std::vector<Effect> effects) {
        const Action a{actions.size()};
        Event e{a, 0, std::move(pre), {}, {}, std::move(effects)};
        put_action_events(events, a, {{Timing{true, 0}, std::move(e)}});
        actions.push_back(a);
    }

    std::unique_ptr<SearchSpace> search_space(ExprVec init, ExprVec goal) {
        const size_t n = actions.size();
        return std::make_unique<SearchSpace>(std::vector<std::optional<DurationBounds>>(n), std::move(events),
                                             std::move(actions), std::nullopt, std::nullopt, std::nullopt,
                                             std::move(init), std::move(goal), std::nullopt, std::nullopt,
                                             std::nullopt);
    }
};

// The action order is the Python script's: for each block x, pickup(x), putdown(x), then
// stack(x, y) and unstack(x, y) for each other block y.
std::unique_ptr<SearchSpace> blocks_task(uint64_t k, uint64_t tower) {
    const BlocksFluents f{k};
    ClassicalTask task;
    auto add = [&](ExprVec pre, std::vector<Effect> effects) { task.add(std::move(pre), std::move(effects)); };
    for (uint64_t x = 0; x < k; ++x) {
        add(all_of({f.clear(x), f.ontable(x), f.handempty()}),
            {set_to(f.holding(x), true), set_to(f.clear(x), false), set_to(f.ontable(x), false),
             set_to(f.handempty(), false)});
        add(all_of({f.holding(x)}), {set_to(f.ontable(x), true), set_to(f.clear(x), true),
                                     set_to(f.handempty(), true), set_to(f.holding(x), false)});
        for (uint64_t y = 0; y < k; ++y) {
            if (x == y) continue;
            add(all_of({f.holding(x), f.clear(y)}),
                {set_to(f.on(x, y), true), set_to(f.clear(x), true), set_to(f.handempty(), true),
                 set_to(f.holding(x), false), set_to(f.clear(y), false)});
            add(all_of({f.on(x, y), f.clear(x), f.handempty()}),
                {set_to(f.holding(x), true), set_to(f.clear(y), true), set_to(f.on(x, y), false),
                 set_to(f.clear(x), false), set_to(f.handempty(), false)});
        }
    }
    ExprVec init(f.count(), N::make_bool(false));
    init[f.handempty()] = N::make_bool(true);
    for (uint64_t x = 0; x < k; ++x) {
        init[f.clear(x)] = N::make_bool(true);
        init[f.ontable(x)] = N::make_bool(true);
    }
    ExprVec goal;
    std::vector<uint64_t> conjuncts;
    for (uint64_t x = 0; x + 1 < tower; ++x) {
        conjuncts.push_back(goal.size());
        goal.push_back(N::make_fluent(f.on(x, x + 1)));
    }
    goal.push_back(N::make_list(NodeKind::And, conjuncts));
    return task.search_space(std::move(init), std::move(goal));
}

// Gripper: `rooms` rooms, `balls` balls starting in room 0 with the robot, `grippers` hands; goal:
// every ball in the last room. Fluents: robby(r), at(b, r), carry(b, g), free(g), in that order;
// actions: move(r1, r2), then pick(b, r, g), then drop(b, r, g).
std::unique_ptr<SearchSpace> gripper_task(uint64_t rooms, uint64_t balls, uint64_t grippers) {
    auto robby = [&](uint64_t r) { return r; };
    auto at = [&](uint64_t b, uint64_t r) { return rooms + b * rooms + r; };
    auto carry = [&](uint64_t b, uint64_t g) { return rooms + balls * rooms + b * grippers + g; };
    auto free = [&](uint64_t g) { return rooms + balls * rooms + balls * grippers + g; };
    const uint64_t fluents = rooms + balls * rooms + balls * grippers + grippers;
    ClassicalTask task;
    auto add = [&](ExprVec pre, std::vector<Effect> effects) { task.add(std::move(pre), std::move(effects)); };
    for (uint64_t r1 = 0; r1 < rooms; ++r1)
        for (uint64_t r2 = 0; r2 < rooms; ++r2)
            if (r1 != r2) add(all_of({robby(r1)}), {set_to(robby(r1), false), set_to(robby(r2), true)});
    for (uint64_t b = 0; b < balls; ++b)
        for (uint64_t r = 0; r < rooms; ++r)
            for (uint64_t g = 0; g < grippers; ++g)
                add(all_of({at(b, r), robby(r), free(g)}),
                    {set_to(carry(b, g), true), set_to(at(b, r), false), set_to(free(g), false)});
    for (uint64_t b = 0; b < balls; ++b)
        for (uint64_t r = 0; r < rooms; ++r)
            for (uint64_t g = 0; g < grippers; ++g)
                add(all_of({carry(b, g), robby(r)}),
                    {set_to(at(b, r), true), set_to(carry(b, g), false), set_to(free(g), true)});
    ExprVec init(fluents, N::make_bool(false));
    init[robby(0)] = N::make_bool(true);
    for (uint64_t b = 0; b < balls; ++b) init[at(b, 0)] = N::make_bool(true);
    for (uint64_t g = 0; g < grippers; ++g) init[free(g)] = N::make_bool(true);
    ExprVec goal;
    std::vector<uint64_t> conjuncts;
    for (uint64_t b = 0; b < balls; ++b) {
        conjuncts.push_back(goal.size());
        goal.push_back(N::make_fluent(at(b, rooms - 1)));
    }
    goal.push_back(N::make_list(NodeKind::And, conjuncts));
    return task.search_space(std::move(init), std::move(goal));
}

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Forwards to the search space and counts; see the file comment.
class CountingSpace {
public:
    explicit CountingSpace(const SearchSpace& ss, bool sample_heap) : ss_(ss), sample_heap_(sample_heap) {
        if (sample_heap_) heap_before_ = heap_peak_ = heap_in_use();
    }

    State initial_state() const { return ss_.initial_state(); }
    std::optional<State> get_successor_state(const State& state, Action action) {
        std::optional<State> s = ss_.get_successor_state(state, action);
        if (s) {
            ++generated_;
            peak_open_ = std::max(peak_open_, generated_ - expanded_);
            if (sample_heap_ && (generated_ & 4095) == 0) sample();
        }
        return s;
    }
    SuccessorIter get_successor_states_iter(const State& state) const { return ss_.get_successor_states_iter(state); }
    bool goal_reached(const State& state) {
        ++expanded_;
        const bool reached = ss_.goal_reached(state);
        if (reached && sample_heap_) sample();
        return reached;
    }
    const std::vector<Action>& relevant_actions() const { return ss_.relevant_actions(); }
    bool is_temporal() const { return ss_.is_temporal(); }

    uint64_t generated() const { return generated_; }  // the initial state included
    uint64_t expanded() const { return expanded_; }
    uint64_t peak_open() const { return peak_open_; }
    size_t heap_growth() const { return heap_peak_ - heap_before_; }

private:
    void sample() { heap_peak_ = std::max(heap_peak_, heap_in_use()); }

    const SearchSpace& ss_;
    bool sample_heap_;
    uint64_t generated_ = 1;
    uint64_t expanded_ = 0;
    uint64_t peak_open_ = 1;
    size_t heap_before_ = 0;
    size_t heap_peak_ = 0;
};

// One whole search, then the same search again with heap sampling: throughput and memory are
// measured in separate runs so that the sampling does not weigh on the rates.
void run_bfs(benchmark::State& bs, const SearchSpace& space) {
    uint64_t generated = 0;
    uint64_t expanded = 0;
    for (auto _ : bs) {
        CountingSpace counting(space, false);
        SearchResult r = basic_search(counting, true, std::nullopt, false);
        if (!r.plan) bs.SkipWithError("no plan found");
        generated += counting.generated();
        expanded += counting.expanded();
    }
    bs.counters["generated/s"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
    bs.counters["expanded/s"] = benchmark::Counter(static_cast<double>(expanded), benchmark::Counter::kIsRate);

    CountingSpace counting(space, true);
    basic_search(counting, true, std::nullopt, false);
    const double g = static_cast<double>(counting.generated());
    bs.counters["generated"] = g;
    bs.counters["peak_open"] = static_cast<double>(counting.peak_open());
    bs.counters["bytes/generated"] = static_cast<double>(counting.heap_growth()) / g;
    bs.counters["bytes/open_entry"] =
        static_cast<double>(counting.heap_growth()) / static_cast<double>(counting.peak_open());
    bs.counters["sizeof(State)"] = static_cast<double>(sizeof(State));
}

// Arg: the number of blocks (tower of four, six steps).
void BM_BfsBlocks(benchmark::State& bs) {
    const std::unique_ptr<SearchSpace> space = blocks_task(static_cast<uint64_t>(bs.range(0)), 4);
    run_bfs(bs, *space);
}
BENCHMARK(BM_BfsBlocks)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BfsBlocks)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// Args: rooms, balls, grippers.
void BM_BfsGripper(benchmark::State& bs) {
    const std::unique_ptr<SearchSpace> space = gripper_task(static_cast<uint64_t>(bs.range(0)),
                                                            static_cast<uint64_t>(bs.range(1)),
                                                            static_cast<uint64_t>(bs.range(2)));
    run_bfs(bs, *space);
}
BENCHMARK(BM_BfsGripper)->Args({2, 3, 1})->Args({2, 3, 2})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BfsGripper)->Args({3, 3, 2})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace halvex
