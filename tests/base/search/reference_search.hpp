// Reference versions of the informed searches, the oracles of their randomised differential tests:
// weighted best-first search, enforced hill-climbing and the multi-queue search, written for
// plain reading rather than speed. They share nothing with the engines' storage: states are owned
// in one std::deque (which never moves an element), named by their position; a duplicate is found
// by looking at every held state with the same hash under the kind's equality; the "expanded"
// marks are a vector<bool>. What they take from the library is what the engines' contract names:
// the frame (time limit, counters, records, results), the heuristic's eval, weak_equal, and the binary
// heap, whose pop order is pinned down by its own tests, with the entry order written out here.
// The heap stays because its order is not a sort where ties are broken by nothing (the multi-queue
// lists) or where a NaN priority makes the order non-transitive: only the same sift steps give
// the same pops there.
//
// They log, count, test goals, score and check the time limit at the same points as the engines,
// so that a run can be compared line by line.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/seen_sets.hpp"

namespace halvex::testing {

// The references own their states outright: their frames are given no containers.

// Every state a reference search has kept, by position.
using ReferenceStates = std::deque<State>;

// Duplicate detection by hash bucket and the kind's equality, over positions in ReferenceStates.
class ReferenceSeen {
public:
    ReferenceSeen(const ReferenceStates& states, SeenSetKind kind) : states_(&states), kind_(kind) {}

    SeenSetKind kind() const { return kind_; }

    // Whether a held state equals `state`; the held state at `self` (if any) is that state itself.
    bool contains(const State& state, std::optional<size_t> self = std::nullopt) const {
        if (kind_ == SeenSetKind::None) return false;
        const auto [from, to] = held_.equal_range(state.hash());
        for (auto it = from; it != to; ++it) {
            if (self && it->second == *self) return true;
            const State& other = (*states_)[it->second];
            if (kind_ == SeenSetKind::Exact ? other.eq(state) : weak_equal(other, state)) return true;
        }
        return false;
    }

    // Whether an equal state was held already; if not, the state at `at` is held from now on.
    bool insert_is_duplicate(size_t at) {
        if (kind_ == SeenSetKind::None) return false;
        const State& state = (*states_)[at];
        if (contains(state, at)) return true;
        held_.emplace(state.hash(), at);
        return false;
    }

    void clear() { held_.clear(); }

private:
    const ReferenceStates* states_;
    SeenSetKind kind_;
    std::unordered_multimap<uint64_t, size_t> held_;
};

// An open-list entry of the references: the state's position, its running-action count and (in
// weighted best-first search) its generation order.
struct ReferenceEntry {
    double priority;
    size_t at;
    size_t running;
    uint64_t generation;
};

// ------------------------------------------------------------------------------------------------
// Weighted best-first search.

// Smaller priority, then fewer running actions, then the earlier generation.
struct ReferenceEntryOrder {
    bool operator()(const ReferenceEntry& a, const ReferenceEntry& b) const {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        if (a.running != b.running) return a.running < b.running;
        return a.generation < b.generation;
    }
};

template <class SS, class H>
SearchResult reference_wastar(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                              bool early_termination, bool weak_equality) {
    SearchFrame frame(
        "wastar_search", kSearchLogTarget, timeout,
        [&] { return search_text::wastar_parameters("wastar_search", weight, timeout, early_termination, weak_equality); });

    ReferenceStates states;
    states.push_back(ss.initial_state());
    if (early_termination && ss.goal_reached(states[0])) return frame.goal_at_start(states[0]);
    ReferenceSeen seen(states, seen_set_kind(ss.is_temporal(), weak_equality));
    seen.insert_is_duplicate(0);
    const std::optional<double> initial_h = heuristic.eval(states[0], ss);
    if (!initial_h) return frame.dead_end_at_start();

    BinaryHeap<ReferenceEntry, ReferenceEntryOrder> open;
    open.push({*initial_h, 0, states[0].todo().size(), 0});
    while (std::optional<ReferenceEntry> entry = open.pop()) {
        frame.start_iteration();
        frame.count_expansion([&] { return open.size(); });
        const State& state = states[entry->at];
        if (!early_termination && ss.goal_reached(state)) return frame.goal_found(state);
        auto successors = ss.get_successor_states_iter(state);
        while (std::optional<State> successor = successors.next()) {
            if (seen.contains(*successor)) continue;
            frame.time_limit().check_before_scoring([&] { return early_termination && ss.goal_reached(*successor); });
            const std::optional<double> h = heuristic.eval(*successor, ss);
            if (early_termination && ss.goal_reached(*successor)) return frame.goal_found(*successor);
            states.push_back(std::move(*successor));
            const size_t at = states.size() - 1;
            seen.insert_is_duplicate(at);
            if (h)
                open.push({weighted_priority(states[at].g, *h, weight), at, states[at].todo().size(), frame.generated()});
            // Without a seen set nothing looks at a dead end again.
            if (!h && seen.kind() == SeenSetKind::None) State gone = std::move(states[at]);
            frame.count_generated();
        }
        // Nor at an expanded state.
        if (seen.kind() == SeenSetKind::None) State gone = std::move(states[entry->at]);
    }
    return frame.no_solution();
}

// ------------------------------------------------------------------------------------------------
// Enforced hill-climbing: breadth-first phases; a phase starts afresh (states, queue, seen set)
// from the first successor that beats the best estimate.

template <class SS, class H>
SearchResult reference_ehc(SS& ss, const H& heuristic, std::optional<float> timeout, bool early_termination,
                           bool weak_equality) {
    SearchFrame frame(
        "ehc_search", kSearchLogTarget, timeout,
        [&] { return search_text::ehc_parameters(timeout, early_termination, weak_equality); });

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return frame.goal_at_start(initial);
    const std::optional<double> initial_h = heuristic.eval(initial, ss);
    if (!initial_h) return frame.dead_end_at_start();
    double best = *initial_h;
    HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_initial_h(best));

    const SeenSetKind kind = seen_set_kind(ss.is_temporal(), weak_equality);
    ReferenceStates states;
    ReferenceSeen seen(states, kind);
    std::deque<size_t> queue;
    states.push_back(std::move(initial));
    queue.push_back(0);
    while (!queue.empty()) {
        const size_t current = queue.front();
        queue.pop_front();
        frame.start_iteration();
        frame.count_expansion_quietly();
        if (!early_termination && ss.goal_reached(states[current])) return frame.goal_found(states[current]);
        seen.insert_is_duplicate(current);
        std::optional<State> improving;
        auto successors = ss.get_successor_states_iter(states[current]);
        while (std::optional<State> successor = successors.next()) {
            if (seen.contains(*successor)) continue;
            frame.time_limit().check_before_scoring([&] { return early_termination && ss.goal_reached(*successor); });
            const std::optional<double> h = heuristic.eval(*successor, ss);
            frame.count_generated();
            if (early_termination && ss.goal_reached(*successor)) return frame.goal_found(*successor);
            if (!h) continue;
            if (*h < best) {
                best = *h;
                improving = std::move(*successor);
                break;
            }
            states.push_back(std::move(*successor));
            queue.push_back(states.size() - 1);
        }
        if (improving) {
            seen.clear();
            states.clear();
            queue.clear();
            states.push_back(std::move(*improving));
            queue.push_back(0);
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}",
                             search_text::ehc_improved_h(best, frame.expanded(), frame.generated()));
        }
    }
    return frame.no_solution();
}

// ------------------------------------------------------------------------------------------------
// The multi-queue search.

// Smaller priority, then fewer running actions; nothing else separates two entries (the
// generation is left at 0).
struct ReferenceQueueOrder {
    bool operator()(const ReferenceEntry& a, const ReferenceEntry& b) const {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        return a.running < b.running;
    }
};

template <class Policy, class SS, class H>
SearchResult reference_multiqueue(SS& ss, const std::vector<std::pair<H, double>>& heuristics, const Policy& policy,
                                  std::optional<float> timeout, bool early_termination, bool weak_equality) {
    SearchFrame frame(
        "multiqueue_search", kMultiqueueLogTarget, timeout,
        [&] { return search_text::multiqueue_parameters(heuristics.size(), timeout, early_termination, weak_equality); });

    ReferenceStates states;
    states.push_back(ss.initial_state());
    if (early_termination && ss.goal_reached(states[0])) return frame.goal_at_start(states[0]);
    ReferenceSeen seen(states, seen_set_kind(ss.is_temporal(), weak_equality));
    seen.insert_is_duplicate(0);
    std::vector<BinaryHeap<ReferenceEntry, ReferenceQueueOrder>> open(heuristics.size());
    for (auto& list : open) list.push({0.0, 0, states[0].todo().size(), 0});
    std::vector<bool> done(1, false);

    size_t previous = 0;
    for (;;) {
        frame.start_iteration();
        if (previous >= open.size())
            internal_failure(
                fmt::format("index out of bounds: the len is {} but the index is {}", open.size(), previous));
        if (open[previous].empty()) return frame.no_solution();
        const size_t chosen = policy.choose(frame.expanded());
        previous = chosen;
        std::optional<ReferenceEntry> entry = open[chosen].pop();
        if (!entry || done[entry->at]) continue;
        done[entry->at] = true;
        frame.count_expansion([&] {
            uint64_t queued = 0;
            for (const auto& list : open) queued += list.size();
            return queued;
        });
        const State& state = states[entry->at];
        if (!early_termination && ss.goal_reached(state)) return frame.goal_found(state);

        std::vector<size_t> batch;
        auto successors = ss.get_successor_states_iter(state);
        while (std::optional<State> successor = successors.next()) {
            frame.count_generated();
            if (early_termination && ss.goal_reached(*successor)) return frame.goal_found(*successor);
            frame.check_time();
            if (seen.contains(*successor)) continue;
            states.push_back(std::move(*successor));
            done.push_back(false);
            batch.push_back(states.size() - 1);
            seen.insert_is_duplicate(states.size() - 1);
        }
        // The limit is checked before each evaluation and once more after each heuristic's last.
        for (size_t i = 0; i < heuristics.size(); ++i) {
            const auto& [heuristic, weight] = heuristics[i];
            for (size_t k = 0;; ++k) {
                frame.check_time();
                if (k == batch.size()) break;
                const size_t at = batch[k];
                const std::optional<double> h = heuristic.eval(states[at], ss);
                if (h) open[i].push({weighted_priority(states[at].g, *h, weight), at, states[at].todo().size(), 0});
            }
        }
    }
}

}  // namespace halvex::testing
