// Blind breadth-first and depth-first search: one double-ended queue of owned states, used as FIFO
// (breadth-first) or LIFO (depth-first).
//
// Invariants that matter most:
// - No heuristic and no duplicate detection: every successor is queued, as an owned state.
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

#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/release_queue.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

template <SearchSpaceTrait SS>
SearchResult basic_search(SS& ss, bool bfs, std::optional<float> timeout, bool early_termination) {
    const std::string_view name = bfs ? "bfs" : "dfs";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::basic_parameters(name, timeout, early_termination));
    const TimeLimit time_limit(timeout);
    const ActiveSearch active;

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return plan_result(initial, 0);

    std::deque<State> open;
    const ReleaseOnExit release([&open](ReleaseQueue& queue) noexcept { queue.defer(open); });
    open.push_back(std::move(initial));
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (!open.empty()) {
        time_limit.check();
        release_some_deferred();
        State state = [&] {
            State& end = bfs ? open.front() : open.back();
            State taken = std::move(end);
            if (bfs)
                open.pop_front();
            else
                open.pop_back();
            return taken;
        }();
        ++expanded;
        if (expanded % kProgressInterval == 0)
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::progress(name, expanded, generated, open.size()));

        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        auto successors = ss.get_successor_states_iter(state);
        while (std::optional<State> successor = successors.next()) {
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            // A state may have many successors: the limit is also watched within an expansion.
            time_limit.check();
            open.push_back(std::move(*successor));
            ++generated;
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

}  // namespace halvex
