// The weighted best-first engine as it was before its states moved into a StateStore: every state
// behind a shared handle, the seen set over handles, open-list entries {handle, priority,
// generation order}. Kept as the oracle of the store-based engine's differential test; it logs
// under the same name and must behave exactly alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_handles.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex::testing {

using HandleOpenList = BinaryHeap<PrioritizedItem<StateRef>>;

// Weighted best-first search over shared state handles that returns the plan of the first goal
// state it finds, or no plan once the open list runs dry.
template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult wastar_search_handles(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                           bool early_termination, bool weak_equality) {
    constexpr std::string_view name = "wastar_search";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}",
                    search_text::wastar_parameters(name, weight, timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);
    const ActiveSearch active;

    StateRef initial = share_state(ss.initial_state());
    // With early termination the goal test runs when a state is generated, so the initial state is
    // tested here, before any heuristic call, and its plan reports 0 expansions.
    if (early_termination && ss.goal_reached(*initial)) return plan_result(*initial, 0);

    StateSeenSet seen = StateSeenSet::for_task(ss.is_temporal(), weak_equality);
    // The initial state enters the seen set first, so a successor equal to it is dropped like any
    // other repeat.
    seen.insert(initial);
    const std::optional<double> initial_h = heuristic.eval(*initial, ss);
    // An initial state the heuristic gives no value ends the search with no plan and 0 expansions.
    if (!initial_h) return no_plan_result(0);

    HandleOpenList open;
    // Whichever path returns, the open list and seen set are handed to the deferred release queue
    // instead of being freed inline.
    const ReleaseOnExit release([&](ReleaseQueue& deferred) noexcept {
        deferred.defer(open);
        deferred.defer(seen);
    });
    open.push({std::move(initial), *initial_h, 0});
    uint64_t expanded = 0;
    // The initial state counts as generated, so the first successor gets generation order 1.
    uint64_t generated = 1;

    while (std::optional<PrioritizedItem<StateRef>> entry = open.pop()) {
        time_limit.check();
        release_some_deferred();
        ++expanded;
        if (expanded % kProgressInterval == 0)
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::progress(name, expanded, generated, open.size()));

        const State& state = *entry->item;
        // Without early termination the goal test waits until a state is popped, so the plan can
        // count many expansions.
        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        auto scored = heuristic.eval_gen(
            filter_successors(ss.get_successor_states_iter(state),
                              [&](State&& successor) -> std::optional<StateRef> {
                                  StateRef handle = share_state(std::move(successor));
                                  // A true result from insert drops the successor: it is neither
                                  // scored nor counted in generated.
                                  if (seen.insert(handle)) return std::nullopt;
                                  // One evaluation may be slow: the limit is watched before each.
                                  time_limit.check_before_scoring(
                                      [&] { return early_termination && ss.goal_reached(*handle); });
                                  return handle;
                              }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            // Each scored successor is goal-tested before its value is looked at, so a goal with
            // no heuristic value still ends the search.
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            // A successor with no heuristic value is never queued, yet it still counts as
            // generated.
            if (h) {
                const double priority = weighted_priority(successor->g, *h, weight);
                open.push({std::move(successor), priority, generated});
            }
            ++generated;
        }
    }

    // Reached only when every queued entry has been expanded without meeting a goal.
    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

}  // namespace halvex::testing
