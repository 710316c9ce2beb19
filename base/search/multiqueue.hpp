// The multi-queue search: one best-first search guided by several (heuristic, weight) pairs at once,
// each pair with its own open list ordered by (1 - w)·g + w·h, and a switch policy that picks the
// open list to draw from in each iteration.
//
// Invariants that matter most:
// - A generated state gets one StateContainer; every open list that queues it holds a copy, so the
//   shared "expanded" flag makes a state expand once, however many lists hold it. A stale entry is
//   dropped without counting an expansion, so the policy then picks the same list again.
// - The initial state is never scored: it waits in every open list with priority 0.0.
// - Successors of one expansion are generated in full (duplicates counted, then dropped by the seen
//   set) before any heuristic runs; then each heuristic scores the whole batch in one pass.
// - The search ends as soon as the list drawn from in the previous iteration is empty, even while
//   other lists still hold states.
// - The time limit is checked at the top of each iteration, after each generated successor that is
//   not returned as an early goal and before each evaluation; the open lists and the seen set go
//   to the release queue however the search ends.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_handles.hpp"

namespace halvex {

// Takes the open lists in turn: list (expansions so far) mod num_queues.
struct RoundRobinSwitchPolicy {
    uint64_t num_queues = 0;

    size_t choose(uint64_t expanded) const noexcept { return static_cast<size_t>(expanded % num_queues); }
};

// What the multi-queue engine needs from a switch policy: the open list of the next iteration,
// given the number of expansions so far.
template <class P>
concept SwitchPolicy = requires(const P& policy, uint64_t expanded) {
    { policy.choose(expanded) } -> std::convertible_to<size_t>;
};

// `heuristics` holds the pairs in the caller's order; open list i belongs to pair i. An empty list
// is outside the engine's contract and ends the first iteration with an internal failure (after
// the parameter line and the early goal test of the initial state).
template <SwitchPolicy Policy, SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult multiqueue_search(SS& ss, const std::vector<std::pair<H, double>>& heuristics, const Policy& policy,
                               std::optional<float> timeout, bool early_termination, bool weak_equality) {
    constexpr std::string_view name = "multiqueue_search";
    HALVEX_LOG_INFO(kMultiqueueLogTarget, "{}",
                    search_text::multiqueue_parameters(heuristics.size(), timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);
    const ActiveSearch active;

    StateRef initial = share_state(ss.initial_state());
    if (early_termination && ss.goal_reached(*initial)) return plan_result(*initial, 0);

    StateSeenSet seen = StateSeenSet::for_task(ss.is_temporal(), weak_equality);
    seen.insert(initial);

    std::vector<MultiQueueOpenList> open(heuristics.size());
    {
        const StateContainer root(std::move(initial));
        for (MultiQueueOpenList& list : open) list.push({root, 0.0});
    }

    uint64_t expanded = 0;
    uint64_t generated = 1;
    size_t previous = 0;
    std::vector<StateContainer> batch;
    const ReleaseOnExit release([&](ReleaseQueue& deferred) noexcept {
        for (MultiQueueOpenList& list : open) deferred.defer(list);
        deferred.defer(seen);
        deferred.defer(batch);
    });

    for (;;) {
        time_limit.check();
        release_some_deferred();
        if (previous >= open.size())
            internal_failure(
                fmt::format("index out of bounds: the len is {} but the index is {}", open.size(), previous));
        if (open[previous].empty()) {
            HALVEX_LOG_INFO(kMultiqueueLogTarget, "{}", search_text::no_solution(name, expanded));
            return no_plan_result(expanded);
        }
        const size_t chosen = policy.choose(expanded);
        previous = chosen;
        HALVEX_ASSERT(chosen < open.size());

        std::optional<MultiQueueItem> entry = open[chosen].pop();
        if (!entry || entry->container.is_expanded()) continue;
        entry->container.set_expanded(true);
        ++expanded;
        if (expanded % kProgressInterval == 0 && log::enabled(log::Level::Debug, kMultiqueueLogTarget)) {
            uint64_t queued = 0;
            for (const MultiQueueOpenList& list : open) queued += list.size();
            HALVEX_LOG_DEBUG(kMultiqueueLogTarget, "{}", search_text::progress(name, expanded, generated, queued));
        }

        const State& state = *entry->container.state;
        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kMultiqueueLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        // The space's successor sequence: what calling get_successor_state for each relevant action
        // in turn gives, in that order, with the applicable-action index skipping the rest.
        auto successors = ss.get_successor_states_iter(state);
        while (std::optional<State> successor = successors.next()) {
            ++generated;
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kMultiqueueLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            // A state may have many successors: the limit is also watched within an expansion.
            time_limit.check();
            StateRef handle = share_state(std::move(*successor));
            if (seen.insert(handle)) continue;
            batch.emplace_back(std::move(handle));
        }

        const std::span<const StateContainer> scored_batch(batch);
        for (size_t i = 0; i < heuristics.size(); ++i) {
            const auto& [heuristic, weight] = heuristics[i];
            auto scored = heuristic.eval_gen_container(scored_batch, ss);
            for (;;) {
                time_limit.check();  // before each evaluation: one may be slow
                const auto item = scored.next();
                if (!item) break;
                const auto& [position, h] = *item;
                if (!h) continue;
                const StateContainer& container = scored_batch[position];
                open[i].push({container, weighted_priority(container.state->g, *h, weight)});
            }
        }
        batch.clear();
    }
}

}  // namespace halvex
