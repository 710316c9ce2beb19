// Weighted best-first search, the engine behind wastar_search, astar_search and gbfs_search.
//
// Invariants that matter most:
// - The initial state is queued with its plain estimate, every successor with (1 - w)·g + w·h.
// - A duplicate is dropped before it is scored and counted nowhere; a dead end is counted (and
//   stays in the seen set) but never queued.
// - The time limit is checked after each pop and before each successor is scored (and while the
//   seen set grows, with the same excuse for an early goal); the open list, the seen set and the
//   state tree go to the release queue however the search ends.
//
// The states live in one StateTree; the seen set and the open list name them by id, and a popped
// state is rebuilt from its row to be expanded (with its path when successor generation reads
// paths; a heuristic that may read them is handed, with each successor, the completion of its path,
// StateTree::SuccessorPaths, and makes it whole only when it needs it). A state's id is its
// generation order, the last tie-break of the open list: the initial state is stored first (id 0,
// generation 0); after it, a successor is looked up in the seen set and stored only if it is no
// duplicate, so the states stored are exactly those that are scored, in the order they are scored,
// and each of them takes the next generation number. Nothing else is stored, and nothing is stored
// between a successor's storing and its scoring (the pipeline is lazy), so the k-th scored
// successor has id k and generation number k. A search that ends early (a goal, an error, the time
// limit) stops numbering altogether.
//
// Without a seen set (a temporal task without weak_equality) nothing refers to a state once it
// has been expanded, or found a dead end, so its contents are freed then and only a husk stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/heuristics/heuristic.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_tree.hpp"
#include "base/search/successor_filter.hpp"

namespace halvex {

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult wastar_search(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                           bool early_termination, bool weak_equality) {
    // Paths are kept per state only where successor generation reads them; a heuristic that may
    // read them gets a successor's whole path when it asks, from the parent links.
    const bool with_paths = reads_paths(ss);
    StateTree tree({.temporal = ss.is_temporal(), .paths_per_state = with_paths});
    StoredSeenSet seen(tree, seen_set_kind(ss.is_temporal(), weak_equality));
    OpenList open(tree, ss.is_temporal());
    // The seen set is freed before the tree, though it never reads the tree while it is freed.
    SearchFrame frame(
        "wastar_search", kSearchLogTarget, timeout,
        [&] { return search_text::wastar_parameters("wastar_search", weight, timeout, early_termination, weak_equality); },
        open, seen, tree);

    State first = ss.initial_state();
    if (early_termination && ss.goal_reached(first)) return frame.goal_at_start(first);

    const bool has_seen_set = seen.kind() != SeenSetKind::None;
    const StateTree::Admitted initial = tree.admit(std::move(first), StateTree::kNoParent);
    // Successors' paths are completed for the heuristic only where the tree rebuilds states.
    const bool complete_paths = !with_paths && reads_paths(heuristic) && tree.packed();
    seen.insert_is_duplicate(initial.id);
    const std::optional<double> initial_h = heuristic.eval(initial.scored_state(), ss);
    if (!initial_h) return frame.dead_end_at_start();
    open.push(*initial_h, initial.id, initial.scored_state());
    bool paths_read = false;

    while (const std::optional<StateId> popped = open.pop()) {
        const StateId current = *popped;
        frame.start_iteration();
        frame.count_expansion([&] { return open.size(); });

        // Once the heuristic is seen to read paths, an expanded state gets its path up front, so that
        // its successors carry theirs from their generation.
        const StateTree::View state =
            paths_read ? tree.view_keeping_path(current) : tree.view(current, with_paths);
        if (!early_termination && ss.goal_reached(*state)) return frame.goal_found(tree.plan(current), state->g);

        std::optional<StateTree::SuccessorPaths> successor_paths;
        if (complete_paths && !paths_read) successor_paths.emplace(tree, current, state->g);
        auto scored = heuristic.eval_gen(
            filter_successors(ss.get_successor_states_iter(*state),
                              [&](State&& successor) -> std::optional<StateTree::Admitted> {
                                  // The set's growth watches the limit as the check below does.
                                  std::optional<StateTree::Admitted> admitted = seen.admit_unseen(
                                      tree, std::move(successor), current, [&](const State* stored) {
                                          frame.time_limit().check_before_scoring([&] {
                                              return early_termination && stored && ss.goal_reached(*stored);
                                          });
                                      });
                                  if (!admitted) return std::nullopt;
                                  // One evaluation may be slow: the limit is watched before each.
                                  frame.time_limit().check_before_scoring(
                                      [&] { return early_termination && ss.goal_reached(admitted->scored_state()); });
                                  return admitted;
                              }),
            ss, successor_paths ? &successor_paths->completion : nullptr);
        while (auto item = scored.next()) {
            const auto& [successor, h] = *item;
            // A broken numbering would reorder ties silently; one comparison per successor is cheap.
            HALVEX_ASSERT(successor.id == frame.generated());
            const State& child = successor.scored_state();
            if (early_termination && ss.goal_reached(child)) return frame.goal_found(tree.plan(successor.id), child.g);
            if (h) {
                open.push(weighted_priority(child.g, *h, weight), successor.id, child);
            } else if (!has_seen_set) {
                tree.empty_out(successor.id);
            }
            frame.count_generated();
        }
        if (successor_paths && successor_paths->completion.used()) paths_read = true;
        if (!has_seen_set) tree.empty_out(current);
    }
    return frame.no_solution();
}

}  // namespace halvex
