// The seen sets that detect duplicate states: exact (State equality), weak (values and running
// actions only), the per-search choice between them, over shared handles (enforced hill-climbing,
// multi-queue) or over the ids of a state store (weighted best-first search), and the
// memory-bounded search's Bloom filter.
//
// Invariants that matter most:
// - A seen set hashes only a state's fluent values (the hash the State caches), so equal states
//   always meet in one bucket; equality then decides, exactly or weakly.
// - Not temporal: exact. Temporal: weak with weak_equality, else no set at all.
// - Handles and ids meet as duplicates exactly alike: the same hash, the same equality, and the
//   exact kind's identity shortcut (one handle, or one id, matches itself without a comparison).
// - The Bloom filter holds no state and never grows; a false positive drops a state never seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/search/release_queue.hpp"
#include "base/search/state_handles.hpp"
#include "base/search/state_store.hpp"
#include "base/search_state.hpp"
#include "base/containers/bloom_filter.hpp"

namespace halvex {

// Moves the states of a hash table to the release queue, leaving it empty; a table that was never
// used holds nothing to free and is left alone.
template <class Table>
void hand_over_table(ReleaseQueue& queue, Table& table) noexcept {
    if (table.bucket_count() == 0) return;
    queue.defer(table);
    table.clear();
}

// Exact seen set: handles under State equality, hashed by fluent values. The same handle always
// matches itself without a node comparison. Only states of tasks without time are stored here.
class ExactSeenSet {
public:
    // Stores the state unless an equal one is held; true when one was (the held one stays).
    bool insert(const StateRef& state) { return !set_.insert(state).second; }
    bool contains(const StateRef& state) const { return set_.contains(state); }
    void clear() noexcept { set_.clear(); }
    size_t size() const noexcept { return set_.size(); }
    // Moves every held state to the release queue; the set is left empty.
    void hand_over(ReleaseQueue& queue) noexcept { hand_over_table(queue, set_); }

private:
    struct Hash {
        size_t operator()(const StateRef& s) const { return static_cast<size_t>(s->hash()); }
    };
    struct Eq {
        bool operator()(const StateRef& a, const StateRef& b) const { return a == b || a->eq(*b); }
    };
    boost::unordered_flat_set<StateRef, Hash, Eq> set_;
};

// Weak equality: equal fluent values and the same running actions at the same next event
// positions. Instance numbers, g, path, network, open conditions and cached heuristic values are
// ignored, so two runs of the same actions started at different times count as one. Cheapest test
// first: the running-action counts, then the values, then the todo entries.
bool weak_equal(const State& x, const State& y);

// A state seen through weak equality.
class WeakEqState {
public:
    explicit WeakEqState(StateRef state) : state_(std::move(state)) {}

    const StateRef& state() const noexcept { return state_; }
    uint64_t hash() const { return state_->hash(); }

    friend bool operator==(const WeakEqState& a, const WeakEqState& b) { return weak_equal(*a.state_, *b.state_); }

private:
    StateRef state_;
};

struct WeakEqStateHash {
    size_t operator()(const WeakEqState& s) const { return static_cast<size_t>(s.hash()); }
};

// Weak seen set: every candidate with a matching hash is compared with the weak equality (no
// identity shortcut).
class WeakSeenSet {
public:
    bool insert(const StateRef& state) { return !set_.emplace(state).second; }
    bool contains(const StateRef& state) const { return set_.contains(WeakEqState(state)); }
    void clear() noexcept { set_.clear(); }
    size_t size() const noexcept { return set_.size(); }
    // Moves every held state to the release queue; the set is left empty.
    void hand_over(ReleaseQueue& queue) noexcept { hand_over_table(queue, set_); }

private:
    boost::unordered_flat_set<WeakEqState, WeakEqStateHash> set_;
};

// Which set enforced hill-climbing, weighted best-first and the multi-queue search keep.
enum class SeenSetKind : uint8_t { None, Exact, Weak };

// Not temporal: exact (weak_equality has no effect); temporal: weak with weak_equality, else none.
constexpr SeenSetKind seen_set_kind(bool is_temporal, bool weak_equality) noexcept {
    if (!is_temporal) return SeenSetKind::Exact;
    return weak_equality ? SeenSetKind::Weak : SeenSetKind::None;
}

// The seen set of one search of a handle-based engine (enforced hill-climbing, multi-queue), of the
// kind chosen once at its start.
class StateSeenSet {
public:
    explicit StateSeenSet(SeenSetKind kind) noexcept : kind_(kind) {}
    static StateSeenSet for_task(bool is_temporal, bool weak_equality) noexcept {
        return StateSeenSet(seen_set_kind(is_temporal, weak_equality));
    }

    SeenSetKind kind() const noexcept { return kind_; }

    // True when an equal state was already held (the newcomer is then a duplicate). Without a set
    // nothing is ever a duplicate.
    bool insert(const StateRef& state) {
        switch (kind_) {
            case SeenSetKind::Exact: return exact_.insert(state);
            case SeenSetKind::Weak: return weak_.insert(state);
            case SeenSetKind::None: break;
        }
        return false;
    }

    // Whether an equal state is held; stores nothing.
    bool contains(const StateRef& state) const {
        switch (kind_) {
            case SeenSetKind::Exact: return exact_.contains(state);
            case SeenSetKind::Weak: return weak_.contains(state);
            case SeenSetKind::None: break;
        }
        return false;
    }

    // Releases every held state.
    void clear() noexcept {
        exact_.clear();
        weak_.clear();
    }

    size_t size() const noexcept { return exact_.size() + weak_.size(); }

    // Moves every held state to the release queue; the set is left empty, of the same kind.
    void hand_over(ReleaseQueue& queue) noexcept {
        exact_.hand_over(queue);
        weak_.hand_over(queue);
    }

private:
    SeenSetKind kind_;
    ExactSeenSet exact_;
    WeakSeenSet weak_;
};

// The seen set of weighted best-first search: the ids of a StateStore, 4 bytes a slot, hashed and
// compared through the store, with the same duplicate decisions as StateSeenSet of the same kind.
// The store must stay where it is while the set is used (the set keeps its address); a set handed
// to the release queue is only freed, never probed, so it may outlive the store there.
class StoredSeenSet {
public:
    StoredSeenSet(const StateStore& store, SeenSetKind kind)
        : kind_(kind), set_(0, Hash{&store}, Eq{&store, kind == SeenSetKind::Weak}) {}

    SeenSetKind kind() const noexcept { return kind_; }

    // True when an equal state was already held (the newcomer is then a duplicate and not held).
    // Without a set nothing is ever a duplicate.
    bool insert(StateId id) {
        if (kind_ == SeenSetKind::None) return false;
        return !set_.insert(id).second;
    }

    size_t size() const noexcept { return set_.size(); }

    // Moves the table to the release queue in one piece (its slots own nothing, so freeing it is
    // one step); the set is left empty, of the same kind.
    void hand_over(ReleaseQueue& queue) noexcept {
        if (set_.bucket_count() == 0) return;
        OwnedTable table{std::move(set_)};
        queue.defer(table);
        set_.clear();
    }

private:
    struct Hash {
        const StateStore* store;
        size_t operator()(StateId id) const noexcept { return static_cast<size_t>((*store)[id].hash()); }
    };
    struct Eq {
        const StateStore* store;
        bool weak;
        bool operator()(StateId a, StateId b) const {
            if (weak) return weak_equal((*store)[a], (*store)[b]);
            return a == b || (*store)[a].eq((*store)[b]);
        }
    };
    using Table = boost::unordered_flat_set<StateId, Hash, Eq>;
    // The table as the release queue sees it: one element, freed whole.
    struct OwnedTable {
        Table table;
    };

    SeenSetKind kind_;
    Table set_;
};

// The memory-bounded search's seen set: a Bloom filter over the fluent values, sized for 20000000
// states at a false-positive rate of 1e-4 and seeded at random per filter. It holds no state, so it
// never grows; in exchange a false positive drops a state that was never seen.
class BloomSeenSet {
public:
    static constexpr uint64_t kExpectedItems = 20000000;
    static constexpr double kFalsePositiveRate = 0.0001;

    BloomSeenSet() : filter_(kExpectedItems, kFalsePositiveRate, BloomFilter::random_seed()) {}

    // The filter exists when the task is not temporal or weak equality is asked for; it keys on the
    // values alone, so in a temporal task states differing only in running actions are duplicates.
    static std::optional<BloomSeenSet> for_task(bool is_temporal, bool weak_equality) {
        if (is_temporal && !weak_equality) return std::nullopt;
        return std::optional<BloomSeenSet>(std::in_place);
    }

    // Enters the state's values; true when the state was possibly seen before.
    bool insert(const State& state) { return filter_.insert(state.hash()); }

    const BloomFilter& filter() const noexcept { return filter_; }

    // The filter's tens of megabytes hold no state: they go back as soon as the search ends.
    void hand_over(ReleaseQueue& queue) noexcept { queue.destroy_soon(filter_); }

private:
    BloomFilter filter_;
};

}  // namespace halvex
