// The multi-queue search: one best-first search guided by several (heuristic, weight) pairs at once,
// each pair with its own open list ordered by (1 - w)·g + w·h, and a switch policy that picks the
// open list to draw from in each iteration.
//
// Invariants that matter most:
// - A generated state is stored once and every open list that queues it names it by id; one
//   "expanded" bit per id makes a state expand once, however many lists hold it. A stale entry is
//   dropped without counting an expansion (and without reading its state), so the policy then
//   picks the same list again.
// - The initial state is never scored: it waits in every open list with priority 0.0.
// - Successors of one expansion are generated in full (duplicates counted, then dropped by the seen
//   set) before any heuristic runs; then each heuristic scores the whole batch in one pass.
// - The search ends as soon as the list drawn from in the previous iteration is empty, even while
//   other lists still hold states.
// - The time limit is checked at the top of each iteration, after each generated successor that is
//   not returned as an early goal and before each evaluation; the open lists, the seen set, the
//   expanded bits and the state tree go to the release queue however the search ends.
//
// Without a seen set (a temporal task without weak_equality) nothing reads a state once it has
// been expanded, or once no list queued it (a dead end for every heuristic), so its contents are
// freed then and only a husk stays.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/containers/block_array.hpp"
#include "base/search/seen_sets.hpp"
#include "base/search/state_tree.hpp"

namespace halvex {

// The multi-queue search's "expanded" flags: one bit per id of its tree, all clear at first.
class ExpandedBits {
public:
    // Makes room for ids below `ids`.
    void cover(size_t ids) {
        while (words_.size() * 64 < ids) words_.push_back(0);
    }
    bool test(StateId id) const noexcept { return (words_[id / 64] >> (id % 64)) & 1u; }
    void set(StateId id) noexcept { words_[id / 64] |= uint64_t{1} << (id % 64); }

    // How the release queue frees a finished search's bits, a word at a time.
    bool empty() const noexcept { return words_.empty(); }
    void drop_one() noexcept { words_.pop_back(); }

private:
    BlockArray<uint64_t> words_;
};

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
    // Paths are kept per state only where successor generation reads them; a heuristic that may
    // read them gets a successor's whole path when it asks, from the parent links.
    const bool with_paths = reads_paths(ss);
    StateTree tree({.temporal = ss.is_temporal(), .paths_per_state = with_paths});
    StoredSeenSet seen(tree, seen_set_kind(ss.is_temporal(), weak_equality));
    std::vector<MultiQueueOpenList> open;
    open.reserve(heuristics.size());
    for (size_t i = 0; i < heuristics.size(); ++i) open.emplace_back(tree, ss.is_temporal());
    ExpandedBits expanded_bits;
    std::vector<StateTree::Admitted> batch;
    std::vector<bool> queued;  // per batch position, without a seen set: whether a list took it
    // The seen set is freed before the tree, though it never reads the tree while it is freed.
    SearchFrame frame(
        "multiqueue_search", kMultiqueueLogTarget, timeout,
        [&] { return search_text::multiqueue_parameters(heuristics.size(), timeout, early_termination, weak_equality); },
        open, seen, batch, expanded_bits, tree);
    bool heuristics_read_paths = false;
    for (const auto& pair : heuristics) heuristics_read_paths = heuristics_read_paths || reads_paths(pair.first);

    State first = ss.initial_state();
    if (early_termination && ss.goal_reached(first)) return frame.goal_at_start(first);

    const bool has_seen_set = seen.kind() != SeenSetKind::None;
    const StateTree::Admitted initial = tree.admit(std::move(first), StateTree::kNoParent);
    // Successors' paths are completed for the heuristics only where the tree rebuilds states.
    const bool complete_paths = !with_paths && heuristics_read_paths && tree.packed();
    seen.insert_is_duplicate(initial.id);
    expanded_bits.cover(tree.size());
    for (MultiQueueOpenList& list : open) list.push(0.0, initial.id, initial.scored_state());
    bool paths_read = false;

    size_t previous = 0;
    for (;;) {
        frame.start_iteration();
        if (previous >= open.size()) index_out_of_bounds(open.size(), previous);
        if (open[previous].empty()) return frame.no_solution();
        const size_t chosen = policy.choose(frame.expanded());
        previous = chosen;
        HALVEX_ASSERT(chosen < open.size());

        const std::optional<StateId> popped = open[chosen].pop();
        if (!popped || expanded_bits.test(*popped)) continue;
        const StateId current = *popped;
        expanded_bits.set(current);
        frame.count_expansion([&] {
            uint64_t entries = 0;
            for (const MultiQueueOpenList& list : open) entries += list.size();
            return entries;
        });

        // Once a heuristic is seen to read paths, an expanded state gets its path up front, so that
        // its successors carry theirs from their generation.
        const StateTree::View state =
            paths_read ? tree.view_keeping_path(current) : tree.view(current, with_paths);
        if (!early_termination && ss.goal_reached(*state)) return frame.goal_found(tree.plan(current), state->g);

        // The space's successor sequence: what calling get_successor_state for each relevant action
        // in turn gives, in that order, with the applicable-action index skipping the rest.
        auto successors = ss.get_successor_states_iter(*state);
        while (std::optional<State> successor = successors.next()) {
            frame.count_generated();
            if (early_termination && ss.goal_reached(*successor))
                return frame.goal_found(tree.plan(current, *successor), successor->g);
            // A state may have many successors: the limit is also watched within an expansion.
            frame.check_time();
            std::optional<StateTree::Admitted> admitted = seen.admit_unseen(tree, std::move(*successor), current);
            if (!admitted) continue;
            batch.push_back(std::move(*admitted));
        }
        expanded_bits.cover(tree.size());

        std::optional<StateTree::SuccessorPaths> successor_paths;
        if (complete_paths && !paths_read) successor_paths.emplace(tree, current, state->g);
        // Without a seen set, a state no list queued is read no more (nor is the one expanded).
        if (!has_seen_set) queued.assign(batch.size(), false);
        const std::span<const StateTree::Admitted> scored_batch(batch);
        for (size_t i = 0; i < heuristics.size(); ++i) {
            const auto& [heuristic, weight] = heuristics[i];
            auto scored =
                heuristic.eval_gen_batch(scored_batch, ss, successor_paths ? &successor_paths->completion : nullptr);
            for (;;) {
                frame.check_time();  // before each evaluation: one may be slow
                const auto item = scored.next();
                if (!item) break;
                const auto& [position, h] = *item;
                if (!h) continue;
                const StateId id = scored_batch[position].id;
                const State& child = scored_batch[position].scored_state();
                open[i].push(weighted_priority(child.g, *h, weight), id, child);
                if (!has_seen_set) queued[position] = true;
            }
        }
        if (!has_seen_set) {
            for (size_t k = 0; k < batch.size(); ++k)
                if (!queued[k]) tree.empty_out(batch[k].id);
            tree.empty_out(current);
        }
        if (successor_paths && successor_paths->completion.used()) paths_read = true;
        batch.clear();
    }
}

}  // namespace halvex
