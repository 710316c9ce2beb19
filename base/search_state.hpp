// State: one node of the forward search, with the small owned pieces it is made of (the running
// actions, the multiset of open durative conditions and the per-state heuristic memo).
//
// Invariants that matter most:
// - `value` and `path` are persistent and shared with the parent; everything else is owned. A child
//   is made only by clone_for_child/full_clone, and writes to its fluents copy just the touched chunk.
// - The hash covers `value` alone and is computed at most once per fluent assignment: it is cached on
//   first use, inherited by copies (which share `value`) and dropped by set_value.
// - Equality asks only the left-hand state about its network: a state carrying one equals nothing,
//   itself included; otherwise two states are equal when their fluent values are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/expressions.hpp"
#include "base/stn.hpp"
#include "base/structures.hpp"
#include "base/task.hpp"

namespace halvex {

// A running action: the position of the event it applies next and that event's instance number.
struct TodoEntry {
    uint64_t next_event = 0;
    uint32_t instance = 0;

    friend bool operator==(const TodoEntry&, const TodoEntry&) = default;
};
using TodoMap = boost::unordered_flat_map<Action, TodoEntry, ActionHash>;

// The open durative conditions: a count per distinct expression vector, plus the total count. Each
// opening adds one occurrence and each closing removes one.
class ConditionMultiset {
public:
    using CountMap = boost::unordered_flat_map<ExprVec, size_t, ExprVecHash>;
    using const_iterator = CountMap::const_iterator;

    // One more occurrence of `condition` (copied when it is new).
    void insert(const ExprVec& condition);
    // One occurrence fewer; a condition that is not held is left alone.
    void remove_one(const ExprVec& condition);

    size_t count(const ExprVec& condition) const;
    size_t total() const noexcept { return total_; }
    size_t distinct() const noexcept { return counts_.size(); }
    bool empty() const noexcept { return total_ == 0; }

    // Each distinct condition once, with its count (a pair of the vector and the count).
    const_iterator begin() const { return counts_.begin(); }
    const_iterator end() const { return counts_.end(); }

    friend bool operator==(const ConditionMultiset& a, const ConditionMultiset& b) {
        return a.total_ == b.total_ && a.counts_ == b.counts_;
    }

private:
    CountMap counts_;
    size_t total_ = 0;
};

// Heuristic values stored in one state, keyed by heuristic name. The names are static texts ("hff",
// "custom", ...), a handful at most, so a short list beats a table. An entry may hold no value: the
// state is a dead end for that heuristic. Every operation is complete in itself and calls out to
// nothing, so the single engine thread never observes the cache half-updated.
class HeuristicCache {
public:
    // The entry for `name`: nullopt when there is none, else the stored (possibly absent) value.
    std::optional<std::optional<double>> lookup(std::string_view name) const;
    // Sets the entry for `name`, replacing an earlier one. `name` must outlive the cache.
    void store(std::string_view name, std::optional<double> value);

    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    std::vector<std::pair<std::string_view, std::optional<double>>> entries_;
};

class State {
public:
    using Values = PersistentVector<ExpressionNode>;

    // A first state: the given fluent values (position = fluent number), nothing running, nothing
    // open, g 0 and an empty path. `stn` is present exactly in a temporal task.
    State(Values value, std::optional<DeltaSTN<double>> stn);
    State(std::span<const ExpressionNode> value, std::optional<DeltaSTN<double>> stn);

    // States are copied only on purpose, through the two clones below.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    State(State&&) noexcept = default;
    State& operator=(State&&) noexcept = default;

    // The starting point of a successor: shares `value` and `path`, copies the network (sharing its
    // constraint lists), `todo`, `active_conditions` and `g`; the heuristic cache starts empty.
    State clone_for_child() const;
    // The same copy, keeping the heuristic cache's entries.
    State full_clone() const;

    const Values& value() const noexcept { return value_; }
    size_t fluent_count() const noexcept { return value_.size(); }
    // The value of a fluent for evaluation; a fluent beyond the state is an internal failure.
    const ExpressionNode& fluent_value(uint64_t fluent) const;
    // The value of a fluent asked for by the caller; a fluent beyond the state raises
    // Exception "Fluent not found!".
    const ExpressionNode& get_value(uint64_t fluent) const;
    // Writes a fluent while successor generation builds the state, copying only the touched chunk
    // of a shared vector. A fluent beyond the state is an internal failure.
    void set_value(uint64_t fluent, ExpressionNode node);

    // Equality as the exact seen set uses it; see the invariants above.
    bool eq(const State& other) const;
    bool operator==(const State& other) const { return eq(other); }
    // FxHash of the fluent values (every node in order, nothing else), cached.
    uint64_t hash() const;

    std::optional<DeltaSTN<double>> stn;
    TodoMap todo;
    ConditionMultiset active_conditions;
    double g = 0.0;
    PersistentList<PlanStep> path;
    // The one part of a finished state that still changes (stored heuristic values), hence mutable.
    mutable HeuristicCache heuristic_cache;

private:
    State(const State& source, bool keep_heuristic_cache);

    Values value_;
    mutable uint64_t hash_ = 0;
    mutable bool hash_known_ = false;
};

struct StateHash {
    size_t operator()(const State& s) const { return static_cast<size_t>(s.hash()); }
};

}  // namespace halvex
