// Successor generation over generated tasks: a classical task (256 Boolean fluents, 120 actions) and
// a temporal one (48 fluents, 40 two-event durative actions with over-all conditions). Each benchmark
// first collects a pool of a few thousand states breadth-first, then expands every state of the pool
// per iteration. Reported: successors per second, expansions per second, and the heap bytes a
// successor holds on its own (measured once while the pool is built).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/task/search_space.hpp"

namespace halvex {
namespace {

using N = ExpressionNode;

// f_a and not f_b
ExprVec pos_and_neg(uint64_t a, uint64_t b) {
    const uint64_t ops[] = {0, 2};
    return {N::make_fluent(a), N::make_fluent(b), N::make_not(1), N::make_list(NodeKind::And, ops)};
}
ExprVec literal(uint64_t f) { return {N::make_fluent(f)}; }
Effect set(uint64_t f, bool v) { return Effect{f, {N::make_bool(v)}}; }

std::unique_ptr<SearchSpace> classical_task(size_t fluents, size_t actions, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> pick(0, fluents - 1);
    std::vector<Action> list;
    EventsMap events;
    for (size_t i = 0; i < actions; ++i) {
        const Action a{i};
        const uint64_t p = pick(rng), q = pick(rng);
        Event e{a, 0, pos_and_neg(p, q), {}, {}, {set(q, true), set(pick(rng), false), set(pick(rng), true)}};
        put_action_events(events, a, {{Timing{true, 0}, std::move(e)}});
        list.push_back(a);
    }
    ExprVec init;
    for (size_t f = 0; f < fluents; ++f) init.push_back(N::make_bool(rng() % 2 == 0));
    return std::make_unique<SearchSpace>(std::vector<std::optional<DurationBounds>>(actions), std::move(events),
                                         std::move(list), std::nullopt, std::nullopt, std::nullopt,
                                         std::move(init), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::unique_ptr<SearchSpace> temporal_task(size_t fluents, size_t actions, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> pick(0, fluents - 1);
    std::uniform_int_distribution<int64_t> length(1, 4);
    std::vector<Action> list;
    EventsMap events;
    std::vector<std::optional<DurationBounds>> durations;
    for (size_t i = 0; i < actions; ++i) {
        const Action a{i};
        const uint64_t p = pick(rng), q = pick(rng), keep = pick(rng);
        // Start: needs p and not q, sets q, holds `keep` until the end; end: clears q, sets another.
        Event start{a, 0, pos_and_neg(p, q), {literal(keep)}, {}, {set(q, true)}};
        Event end{a, 1, {N::make_bool(true)}, {}, {literal(keep)}, {set(q, false), set(pick(rng), true)}};
        put_action_events(events, a, {{Timing{true, 0}, std::move(start)}, {Timing{false, 0}, std::move(end)}});
        const int64_t d = length(rng);
        durations.push_back(DurationBounds{{N::make_int(d)}, {N::make_int(d + 1)}, false, false});
        list.push_back(a);
    }
    ExprVec init;
    for (size_t f = 0; f < fluents; ++f) init.push_back(N::make_bool(rng() % 3 != 0));
    return std::make_unique<SearchSpace>(std::move(durations), std::move(events), std::move(list), std::nullopt,
                                         std::nullopt, std::nullopt, std::move(init), std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
}

struct Pool {
    std::vector<State> states;
    double bytes_per_successor = 0;
};

// Breadth-first from the initial state until `target` states are held (classical duplicates are
// skipped by value hash). The heap growth over all successors made, divided by their number, is
// what one successor costs beyond what it shares with its parent.
Pool collect(const SearchSpace& space, size_t target) {
    Pool pool;
    pool.states.reserve(target);
    boost::unordered_flat_set<uint64_t> seen;
    seen.reserve(2 * target);  // so that the measurement below sees only the states
    pool.states.push_back(space.initial_state());
    seen.insert(pool.states.back().hash());
    const size_t before = mallinfo2().uordblks;
    for (size_t next = 0; next < pool.states.size() && pool.states.size() < target; ++next) {
        for (State& s : space.get_successor_states(pool.states[next])) {
            if (pool.states.size() >= target) break;
            if (!space.is_temporal() && !seen.insert(s.hash()).second) continue;
            pool.states.push_back(std::move(s));
        }
    }
    const size_t after = mallinfo2().uordblks;
    const size_t kept = pool.states.size() - 1;
    pool.bytes_per_successor = kept ? static_cast<double>(after - before) / static_cast<double>(kept) : 0;
    return pool;
}

void expand_pool(benchmark::State& bs, const SearchSpace& space, const Pool& pool) {
    int64_t successors = 0;
    int64_t expansions = 0;
    for (auto _ : bs) {
        for (const State& s : pool.states) {
            SuccessorIter it = space.get_successor_states_iter(s);
            while (std::optional<State> child = it.next()) {
                benchmark::DoNotOptimize(child->g);
                ++successors;
            }
            ++expansions;
        }
    }
    bs.counters["successors/s"] = benchmark::Counter(static_cast<double>(successors), benchmark::Counter::kIsRate);
    bs.counters["expansions/s"] = benchmark::Counter(static_cast<double>(expansions), benchmark::Counter::kIsRate);
    bs.counters["succ/expansion"] =
        static_cast<double>(successors) / static_cast<double>(expansions ? expansions : 1);
    bs.counters["bytes/state"] = pool.bytes_per_successor;
    bs.counters["pool"] = static_cast<double>(pool.states.size());
}

void BM_ClassicalSuccessors(benchmark::State& bs) {
    static const std::unique_ptr<SearchSpace> space = classical_task(256, 120, 7);
    static const Pool pool = collect(*space, 4000);
    expand_pool(bs, *space, pool);
}
BENCHMARK(BM_ClassicalSuccessors)->Unit(benchmark::kMillisecond);

void BM_TemporalSuccessors(benchmark::State& bs) {
    static const std::unique_ptr<SearchSpace> space = temporal_task(48, 40, 11);
    static const Pool pool = collect(*space, 3000);
    expand_pool(bs, *space, pool);
}
BENCHMARK(BM_TemporalSuccessors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvex
