// Enforced hill-climbing: breadth-first phases from the best state so far.
//
// Invariants that matter most:
// - A phase ends at the first successor whose estimate is strictly lower than the best; that
//   improvement discards the queue, the seen set and the rest of the expansion.
// - A phase that runs dry ends the search, without a fallback.
// - Only expanded states enter the seen set; generated ones are looked up, never inserted.
// - The time limit is checked after each pop and before each successor is scored.
//
// Each phase stores every state it queues in its own StateTree (a packed row in a task without
// time), and its queue and seen set name them by id: a state costs its record while it waits and a
// 4-byte slot more once the seen set holds it; a duplicate or a dead end is never stored. A state is
// rebuilt from its record to be expanded. An improvement hands the abandoned phase's queue, seen set
// and tree to the release queue at once (or, for a phase of at most ReleaseQueue::kStep states,
// frees them there), so nothing of that phase stays alive until the search ends; the last phase's
// go to the release queue however the search ends. The new phase's first state starts a new
// chain of parents: where nothing reads paths it drops its path, and the plan of a state of the
// phase is the plan up to that first state followed by the steps within the phase. Either way a
// phase costs what happens within it, never the plan so far: the plan up to a phase grows at its
// end, and a first state that keeps its path shares it.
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
#include "base/search/state_tree.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex {

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult ehc_search(SS& ss, const H& heuristic, std::optional<float> timeout, bool early_termination,
                        bool weak_equality) {
    // Paths are kept per state only where successor generation reads them; a heuristic that may
    // read them gets a successor's whole path when it asks, from the parent links.
    const bool with_paths = reads_paths(ss);
    const bool heuristic_reads_paths = reads_paths(heuristic);
    // A phase's states, each stored once: queued, then expanded (and held by the seen set) or
    // dropped as a duplicate of one expanded before. Blocks of 16, as phases are often short.
    StateTree tree({.temporal = ss.is_temporal(), .paths_per_state = with_paths, .limits = {.block_shift = 4}});
    StoredSeenSet seen(tree, seen_set_kind(ss.is_temporal(), weak_equality));
    std::deque<StateId> queue;
    // The seen set is freed before the tree, though it never reads the tree while it is freed.
    SearchFrame frame(
        "ehc_search", kSearchLogTarget, timeout,
        [&] { return search_text::ehc_parameters(timeout, early_termination, weak_equality); }, queue, seen, tree);

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return frame.goal_at_start(initial);
    const std::optional<double> initial_h = heuristic.eval(initial, ss);
    if (!initial_h) return frame.dead_end_at_start();
    double best = *initial_h;
    HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_initial_h(best));
    std::vector<Action> phase_plan;
    queue.push_back(tree.admit(std::move(initial), StateTree::kNoParent).id);
    // The states of a phase lead back to its first state. Where nothing reads paths and the tree
    // packs states, that state starts afresh, without its path, and a plan is the actions before it
    // plus those after it; otherwise it keeps its whole path and the tree's plans are whole.
    const bool phase_roots_drop_paths = !with_paths && !heuristic_reads_paths && tree.packed();
    // Successors' paths are completed for the heuristic only where the tree rebuilds states.
    const bool complete_paths = !with_paths && heuristic_reads_paths && tree.packed();
    bool paths_read = false;

    // Only for the plan of the goal: the plan up to the phase is copied once.
    const auto whole_plan = [&](std::vector<Action> within) {
        within.insert(within.begin(), phase_plan.begin(), phase_plan.end());
        return within;
    };
    const auto plan_of = [&](StateId id) { return whole_plan(tree.plan(id)); };
    const auto plan_of_child = [&](StateId parent, const State& child) {
        return whole_plan(tree.plan(parent, child));
    };

    while (!queue.empty()) {
        const StateId current = queue.front();
        queue.pop_front();
        frame.start_iteration();
        frame.count_expansion_quietly();

        // Once the heuristic is seen to read paths, an expanded state gets its path up front, so that
        // its successors carry theirs from their generation.
        const StateTree::View state = paths_read ? tree.view_keeping_path(current) : tree.view(current, with_paths);
        if (!early_termination && ss.goal_reached(*state)) return frame.goal_found(plan_of(current), state->g);
        // Expanded whether or not it was seen: a queued state is always expanded once taken. A
        // duplicate of a state expanded before is not held; its record stays until the phase ends.
        seen.insert_is_duplicate(current);

        std::optional<State> improving;
        std::vector<Action> improving_plan;
        std::optional<StateTree::SuccessorPaths> successor_paths;
        if (complete_paths && !paths_read) successor_paths.emplace(tree, current, state->g);
        {
            auto scored = heuristic.eval_gen_owned(
                unseen_successors(ss, ss.get_successor_states_iter(*state), frame.time_limit(), early_termination,
                                  [&seen](const State& successor) { return seen.contains(successor); }),
                ss, successor_paths ? &successor_paths->completion : nullptr);
            while (auto item = scored.next()) {
                auto& [successor, h] = *item;
                frame.count_generated();
                if (early_termination && ss.goal_reached(successor))
                    return frame.goal_found(plan_of_child(current, successor), successor.g);
                if (!h) continue;
                if (*h < best) {
                    best = *h;
                    if (phase_roots_drop_paths) improving_plan = tree.plan(current, successor);
                    improving = std::move(successor);
                    break;
                }
                // Its row was made when the seen set looked it up (unless the codes widened since).
                queue.push_back(tree.admit(std::move(successor), current, seen.probe_of(successor)).id);
            }
        }
        if (successor_paths && successor_paths->completion.used()) paths_read = true;
        if (improving) {
            // A first state keeps its whole path where the heuristic may read it: made now, while
            // the phase that leads to it is still stored.
            if (successor_paths && successor_paths->completion.partial(*improving))
                successor_paths->completion.complete(*improving);
            successor_paths.reset();
            // The abandoned phase may hold many states: freed later, a slice at a time; a phase of
            // a few states is freed at once (most phases, when most steps improve), which costs
            // less than queueing its containers. Either way the containers stay where they are,
            // empty, and serve the next phase.
            if (tree.size() <= ReleaseQueue::kStep) {
                seen.clear();
                tree.clear();
            } else {
                frame.hand_over();
            }
            queue.clear();
            if (phase_roots_drop_paths) {
                phase_plan.insert(phase_plan.end(), improving_plan.begin(), improving_plan.end());
                improving->set_path(PlanPath());  // its g still counts from the start
            }
            queue.push_back(tree.admit(std::move(*improving), StateTree::kNoParent).id);
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}",
                             search_text::ehc_improved_h(best, frame.expanded(), frame.generated()));
        }
    }
    return frame.no_solution();
}

}  // namespace halvex
