// Enforced hill-climbing: breadth-first phases from the best state so far.
//
// Invariants that matter most:
// - A phase ends at the first successor whose estimate is strictly lower than the best; that
//   improvement discards the queue, the seen set and the rest of the expansion.
// - A phase that runs dry ends the search, without a fallback.
// - Only expanded states enter the seen set; generated ones are looked up, never inserted.
// - The time limit is checked after each pop and before each successor is scored.
//
// Each phase keeps the states its seen set holds in its own PhaseStateStore, named there by id, and
// its queue holds the states waiting for expansion by value. A state therefore costs its State
// while it waits, its State and a 4-byte slot once the seen set holds it, and nothing once it is
// expanded without being held (an equal state was expanded before, or there is no seen set); a
// duplicate or a dead end is never kept. An improvement hands the abandoned phase's queue, seen
// set and store to the release queue at once, so nothing of that phase stays alive until the search
// ends; the last phase's go there however the search ends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_store.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex {

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult ehc_search(SS& ss, const H& heuristic, std::optional<float> timeout, bool early_termination,
                        bool weak_equality) {
    PhaseStateStore expanded_states;
    PhaseSeenSet seen(expanded_states, seen_set_kind(ss.is_temporal(), weak_equality));
    std::deque<State> queue;
    // The seen set is freed before the store, though it never reads the store while it is freed.
    SearchFrame frame(
        "ehc_search", kSearchLogTarget, timeout,
        [&] { return search_text::ehc_parameters(timeout, early_termination, weak_equality); },
        [&](ReleaseQueue& deferred) noexcept {
            deferred.defer(queue);
            deferred.defer(seen);
            deferred.defer(expanded_states);
        });

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return frame.goal_at_start(initial);

    const std::optional<double> initial_h = heuristic.eval(initial, ss);
    if (!initial_h) return frame.dead_end_at_start();
    double best = *initial_h;
    HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_initial_h(best));
    queue.push_back(std::move(initial));

    while (!queue.empty()) {
        State popped = std::move(queue.front());
        queue.pop_front();
        frame.start_iteration();
        frame.count_expansion_quietly();

        if (!early_termination && ss.goal_reached(popped)) return frame.goal_found(popped);
        // Expanded whether or not it was seen: a queued state is always expanded once taken. The
        // seen set holds it in the store, so it is expanded from there; a duplicate is taken back.
        const State* current = &popped;
        if (seen.kind() != SeenSetKind::None) {
            const StateId id = expanded_states.add(std::move(popped));
            if (seen.insert_is_duplicate(id)) {
                popped = expanded_states.take(id);
                expanded_states.give_back(id);
            } else {
                current = &expanded_states[id];
            }
        }

        std::optional<State> improving;
        {
            auto scored = heuristic.eval_gen_owned(
                unseen_successors(ss, ss.get_successor_states_iter(*current), frame.time_limit(), early_termination,
                                  [&seen](const State& successor) { return seen.contains(successor); }),
                ss);
            while (auto item = scored.next()) {
                auto& [successor, h] = *item;
                frame.count_generated();
                if (early_termination && ss.goal_reached(successor)) return frame.goal_found(successor);
                if (!h) continue;
                if (*h < best) {
                    best = *h;
                    improving = std::move(successor);
                    break;
                }
                queue.push_back(std::move(successor));
            }
        }
        if (improving) {
            // The abandoned phase may hold many states: freed later, a slice at a time. The
            // containers stay where they are, empty, and serve the next phase.
            frame.hand_over();
            queue.clear();
            queue.push_back(std::move(*improving));
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}",
                             search_text::ehc_improved_h(best, frame.expanded(), frame.generated()));
        }
    }
    return frame.no_solution();
}

}  // namespace halvex
