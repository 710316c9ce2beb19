// Enforced hill-climbing: breadth-first phases from the best state so far.
//
// Invariants that matter most:
// - A phase ends at the first successor whose estimate is strictly lower than the best; that
//   improvement discards the queue, the seen set and the rest of the expansion.
// - A phase that runs dry ends the search, without a fallback.
// - Only expanded states enter the seen set; generated ones are looked up, never inserted.
// - The time limit is checked after each pop and before each successor is scored. The queue and
//   the seen set go to the release queue when a phase is abandoned and when the search ends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_handles.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex {

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult ehc_search(SS& ss, const H& heuristic, std::optional<float> timeout, bool early_termination,
                        bool weak_equality) {
    constexpr std::string_view name = "ehc_search";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::ehc_parameters(timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);
    const ActiveSearch active;

    StateRef initial = share_state(ss.initial_state());
    if (early_termination && ss.goal_reached(*initial)) return plan_result(*initial, 0);

    const std::optional<double> initial_h = heuristic.eval(*initial, ss);
    if (!initial_h) return no_plan_result(0);
    double best = *initial_h;
    HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_initial_h(best));

    StateSeenSet seen = StateSeenSet::for_task(ss.is_temporal(), weak_equality);
    std::deque<StateRef> queue;
    const ReleaseOnExit release([&](ReleaseQueue& deferred) noexcept {
        deferred.defer(queue);
        deferred.defer(seen);
    });
    queue.push_back(std::move(initial));
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (!queue.empty()) {
        const StateRef current = std::move(queue.front());
        queue.pop_front();
        time_limit.check();
        release_some_deferred();
        ++expanded;

        if (!early_termination && ss.goal_reached(*current)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, current->g));
            return plan_result(*current, expanded);
        }
        // Expanded whether or not it was seen: a queued state is always expanded once taken.
        seen.insert(current);

        auto scored = heuristic.eval_gen(
            filter_successors(ss.get_successor_states_iter(*current),
                              [&](State&& successor) -> std::optional<StateRef> {
                                  StateRef handle = share_state(std::move(successor));
                                  if (seen.contains(handle)) return std::nullopt;
                                  // One evaluation may be slow: the limit is watched before each.
                                  time_limit.check_before_scoring(
                                      [&] { return early_termination && ss.goal_reached(*handle); });
                                  return handle;
                              }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            ++generated;
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            if (!h) continue;
            if (*h < best) {
                best = *h;
                // The abandoned phase may hold many states: freed later, a slice at a time.
                release_queue().defer(queue);
                queue.clear();
                queue.push_back(std::move(successor));
                HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_improved_h(best, expanded, generated));
                release_queue().defer(seen);
                break;
            }
            queue.push_back(std::move(successor));
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

}  // namespace halvex
