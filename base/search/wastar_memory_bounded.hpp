// Weighted best-first search in bounded memory, the engine behind the *_memory_bounded searches.
//
// Invariants that matter most:
// - The open list (a BoundedPriorityQueue) holds at most 400000 states, each in a slot of a
//   SlotPool (a packed row and its path, in a task without time) that is freed when the state is
//   taken or dropped; the seen set is a Bloom filter over the fluent values. A full queue or a
//   false positive may drop a state for good, so the search is incomplete.
// - Otherwise the search expands, counts, logs and checks its time limit exactly as the unbounded
//   one, and hands its open list and filter to the release queue when it ends (the filter holds no
//   state, so it is freed at once, not paced).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/heuristics/heuristic.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/slot_pool.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex {

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult wastar_search_memory_bounded(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                                          bool early_termination, bool weak_equality) {
    std::optional<BloomSeenSet> seen;
    SlotPool pool({.temporal = ss.is_temporal(), .hashes = true});  // the filter hashes every successor
    BoundedPriorityQueue open;
    SearchFrame frame(
        "wastar_search_memory_bounded", kSearchLogTarget, timeout,
        [&] {
            return search_text::wastar_parameters("wastar_search_memory_bounded", weight, timeout, early_termination,
                                                  weak_equality);
        },
        open, seen, pool);
    // Queues a scored state; a state the full queue drops frees its slot at once.
    const auto queue = [&](State&& state, double priority, uint64_t generation) {
        const auto running = static_cast<uint32_t>(state.todo().size());
        if (const std::optional<StateId> dropped = open.push({priority, generation, pool.store(std::move(state)), running}))
            pool.drop(*dropped);
    };

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return frame.goal_at_start(initial);

    seen = BloomSeenSet::for_task(ss.is_temporal(), weak_equality);
    if (seen) seen->insert_is_duplicate(initial);
    const std::optional<double> initial_h = heuristic.eval(initial, ss);
    if (!initial_h) return frame.dead_end_at_start();
    queue(std::move(initial), *initial_h, 0);

    while (std::optional<BoundedEntry> entry = open.pop()) {
        frame.start_iteration();
        frame.count_expansion([&] { return open.size(); });

        const State state = pool.take(entry->id);
        if (!early_termination && ss.goal_reached(state)) return frame.goal_found(state);

        auto scored = heuristic.eval_gen_owned(
            unseen_successors(ss, ss.get_successor_states_iter(state), frame.time_limit(), early_termination,
                              [&seen](const State& successor) { return seen && seen->insert_is_duplicate(successor); }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            if (early_termination && ss.goal_reached(successor)) return frame.goal_found(successor);
            if (h) queue(std::move(successor), weighted_priority(successor.g, *h, weight), frame.generated());
            frame.count_generated();
        }
    }
    return frame.no_solution();
}

}  // namespace halvex
