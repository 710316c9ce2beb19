// Blind breadth-first and depth-first search: one double-ended queue of states, used as FIFO
// (breadth-first) or LIFO (depth-first). The queue names its states by slot in a SlotPool (a
// packed row and the state's path, in a task without time); a state is rebuilt, and its slot
// freed, when it is taken to be expanded.
//
// Invariants that matter most:
// - No heuristic and no duplicate detection: every successor is queued.
// - The goal is tested when a state is expanded, or (early_termination) when it is generated.
// - Successors come from the space's successor sequence, which yields exactly what asking every
//   relevant action in order would (the same successors, errors and instance numbers), only
//   without asking the actions whose start cannot hold.
// - The time limit is checked before each expansion and after each successor that is not returned
//   as an early goal; the open list goes to the release queue however the search ends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "base/search/frame.hpp"
#include "base/search/slot_pool.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

template <SearchSpaceTrait SS>
SearchResult basic_search(SS& ss, bool bfs, std::optional<float> timeout, bool early_termination) {
    const std::string_view name = bfs ? "bfs" : "dfs";
    SlotPool pool({.temporal = ss.is_temporal()});  // nothing here reads a state's hash
    std::deque<StateId> open;
    // The open list goes first: it names the states, which hold nothing of it.
    SearchFrame frame(
        name, kSearchLogTarget, timeout, [&] { return search_text::basic_parameters(name, timeout, early_termination); },
        open, pool);

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return frame.goal_at_start(initial);
    open.push_back(pool.store(std::move(initial)));

    while (!open.empty()) {
        frame.start_iteration();
        const StateId id = bfs ? open.front() : open.back();
        if (bfs)
            open.pop_front();
        else
            open.pop_back();
        const State state = pool.take(id);
        frame.count_expansion([&] { return open.size(); });

        if (!early_termination && ss.goal_reached(state)) return frame.goal_found(state);

        auto successors = ss.get_successor_states_iter(state);
        while (std::optional<State> successor = successors.next()) {
            if (early_termination && ss.goal_reached(*successor)) return frame.goal_found(*successor);
            // A state may have many successors: the limit is also watched within an expansion.
            frame.check_time();
            open.push_back(pool.store(std::move(*successor)));
            frame.count_generated();
        }
    }
    return frame.no_solution();
}

}  // namespace halvex
