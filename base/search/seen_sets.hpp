// The seen sets that detect duplicate states: exact (State equality) or weak (values and running
// actions only), the per-search choice between them, over the ids of a state tree (enforced
// hill-climbing, weighted best-first and the multi-queue search), and the memory-bounded search's
// Bloom filter.
//
// Invariants that matter most:
// - A seen set hashes only a state's fluent values (through its tree, which keeps a hash that
//   agrees with equality), so equal states always meet in one bucket; equality then decides,
//   exactly or weakly.
// - Not temporal: exact. Temporal: weak with weak_equality, else no set at all.
// - The exact kind matches an id with itself without a comparison; the weak kind always compares.
// - The Bloom filter holds no state and never grows; a false positive drops a state never seen.
// - The id sets' long steps (growing the table, placing every id again after the keys changed)
//   watch the time limit between slices and build a new table beside the old one, which they
//   replace only once it is whole: a TimeoutError inside one leaves the set as it was, to be freed
//   as after any other.
// - A new state is looked up once: the lookup that misses says where its id goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/search/release_queue.hpp"
#include "base/search/state_tree.hpp"
#include "base/search/whole_states.hpp"
#include "base/state/search_state.hpp"
#include "base/containers/bloom_filter.hpp"
#include "base/containers/id_hash_set.hpp"
#include "base/time_limit.hpp"

namespace halvex {

// Weak equality: equal fluent values and the same running actions at the same next event
// positions. Instance numbers, g, path, network, open conditions and cached heuristic values are
// ignored, so two runs of the same actions started at different times count as one. Cheapest test
// first: the running-action counts, then the values, then the todo entries.
bool weak_equal(const State& x, const State& y);

// Which set enforced hill-climbing, weighted best-first and the multi-queue search keep.
enum class SeenSetKind : uint8_t { None, Exact, Weak };

// Not temporal: exact (weak_equality has no effect); temporal: weak with weak_equality, else none.
constexpr SeenSetKind seen_set_kind(bool is_temporal, bool weak_equality) noexcept {
    if (!is_temporal) return SeenSetKind::Exact;
    return weak_equality ? SeenSetKind::Weak : SeenSetKind::None;
}

// The seen set of one search (or hill-climbing phase): the ids of a StateTree, 4 bytes a slot,
// hashed and compared through the tree (packed rows byte by byte, whole states by their equality);
// a state that is not stored is looked up through a probe the set owns, packed once. The tree must
// stay where it is while the set is used (the set keeps its address); a set handed to the release
// queue is only freed, never probed, so it may outlive the tree there, and the emptied set stays
// bound to it.
//
// The set grows its table itself, doubling it when 7/8 of the slots are used, so that the time
// limit is watched while every id is placed again (at millions of states that takes most of a
// second): a watch, by default the limit of the search the thread runs (check_search_time_limit),
// is called between slices of kPlacementSlice groups of the old table. A table of one slice (about
// 13,000 ids) is placed without a look at the clock.
class StoredSeenSet {
public:
    // Groups of the old table placed between two calls of the watch: about a millisecond's work.
    static constexpr size_t kPlacementSlice = 1024;
    // The default watch: the time limit of the search this thread runs, if any.
    struct SearchLimitWatch {
        void operator()(const State* /*being_stored*/) const { check_search_time_limit(); }
    };

    // Weak equality reads running actions, which only a temporal task's whole States keep: a weak
    // set over any other tree is an internal failure.
    StoredSeenSet(const StateTree& tree, SeenSetKind kind)
        : kind_(kind),
          set_(Hash{&tree}, Eq{&tree, kind == SeenSetKind::Weak ? tree.temporal_states() : nullptr}),
          layout_version_(tree.layout_version()) {
        HALVEX_ASSERT(kind != SeenSetKind::Weak || tree.temporal_states() != nullptr);
    }

    SeenSetKind kind() const noexcept { return kind_; }

    // Holds the state unless an equal one is held already, and answers whether it was such a
    // duplicate (then it is not held). Without a set nothing is ever a duplicate.
    bool insert_is_duplicate(StateId id) {
        if (kind_ == SeenSetKind::None) return false;
        SearchLimitWatch watch;
        follow_layout(watch, nullptr);
        make_room(watch, nullptr);
        return !set_.insert(id);
    }

    // Stores `state` (made from `parent`) in the tree the set hashes through, and holds it, unless
    // an equal state is held: then nothing is stored and none comes back. A successor that is a
    // duplicate takes no id, and a packed one is packed once. `watch(const State*)` is called
    // between the slices of a long step, with the state being stored (it may let that state through
    // a limit that has passed, as an early goal is); a TimeoutError from it after the state is
    // stored leaves the state stored but not held, as the search then ends.
    template <class Watch = SearchLimitWatch>
    std::optional<StateTree::Admitted> admit_unseen(StateTree& tree, State&& state, StateId parent,
                                                    Watch&& watch = Watch{}) {
        HALVEX_ASSERT(&tree == set_.hash_function().tree);
        follow_layout(watch, &state);
        std::optional<Table::Lookup> missed = lookup(state);
        if (missed && missed->found) return std::nullopt;
        if (kind_ != SeenSetKind::None && set_.full()) {
            make_room(watch, &state);
            missed.reset();  // the lookup named a slot of the old table
        }
        const bool packed = probed_ && probe_.kind() == StateTree::Probe::Kind::Row;
        std::optional<StateTree::Admitted> admitted(tree.admit(std::move(state), parent, packed ? &probe_ : nullptr));
        probed_ = false;
        if (kind_ != SeenSetKind::None) {
            // Storing may have widened the codes: the ids are placed again (the room made above
            // stays, as re-placing keeps the capacity), and the lookup's slot is of no use.
            if (follow_layout(watch, &admitted->scored_state())) missed.reset();
            // The stored state hashes as it was looked up, so its id goes where the lookup ended.
            if (missed)
                set_.insert_at(*missed, admitted->id);
            else
                set_.insert(admitted->id);
        }
        return admitted;
    }

    // Whether a state equal to `state` (which need not be stored) is held; holds nothing new. The
    // probe keeps the state's values, so that storing it later may copy its row (probe_of).
    bool contains(const State& state) {
        SearchLimitWatch watch;
        follow_layout(watch, &state);
        const bool held = holds_equal(state);
        if (!held && probed_) probe_.hold_values_of(state);
        return held;
    }
    // The probe of the last state looked up, while it holds that state's row (see
    // StateTree::Probe::holds_row_of): storing the state may copy it instead of packing again.
    const StateTree::Probe* probe_of(const State& state) const noexcept {
        return probed_ && probe_.holds_row_of(state, *set_.hash_function().tree) ? &probe_ : nullptr;
    }

    size_t size() const noexcept { return set_.size(); }
    // Holds nothing again, keeping its room (a few ids: cheaper than handing the table over).
    void clear() noexcept { set_.clear(); }

    // Moves the table to the release queue in one piece (its slots own nothing, so freeing it is
    // one step); the set is left empty, of the same kind.
    void hand_over(ReleaseQueue& queue) noexcept {
        if (set_.bucket_count() == 0) return;
        OwnedTable table{std::move(set_)};
        queue.defer(table);
        set_.clear();
    }

private:
    // Places every id again once storing a state has changed the hashes of stored ones (a column
    // of their codes widened, at most twice per fluent in a search), in a table of the same
    // capacity; true when it did.
    template <class Watch>
    bool follow_layout(Watch& watch, const State* being_stored) {
        if (set_.hash_function().tree->layout_version() == layout_version_) [[likely]]
            return false;
        place_all(set_.max_load(), watch, being_stored);
        layout_version_ = set_.hash_function().tree->layout_version();
        return true;
    }
    // Doubles a full table before one more id goes in.
    template <class Watch>
    void make_room(Watch& watch, const State* being_stored) {
        if (!set_.full()) [[likely]]
            return;
        place_all(set_.max_load() + 1, watch, being_stored);
    }
    // Moves every id into a new table with room for `ids` ids, watching the time between slices;
    // the old table stays whole until the new one is, so a watch that throws leaves the set as it
    // was.
    template <class Watch>
    [[gnu::noinline]] void place_all(size_t ids, Watch& watch, const State* being_stored) {
        Table placed(ids, set_.hash_function(), set_.key_eq());
        size_t next = 0;
        while ((next = set_.place_into(placed, next, kPlacementSlice)) < set_.group_count()) watch(being_stored);
        set_ = std::move(placed);
    }

    // A state looked up under weak equality, with its hash.
    struct WeakLookup {
        const State* state;
        uint64_t hash;
    };
    // Both take a held id, a probe (exact equality) or a weak lookup.
    struct Hash {
        const StateTree* tree;
        size_t operator()(StateId id) const noexcept { return static_cast<size_t>(tree->hash(id)); }
        size_t operator()(const StateTree::Probe& probe) const noexcept { return static_cast<size_t>(probe.key()); }
        size_t operator()(const WeakLookup& lookup) const noexcept { return static_cast<size_t>(lookup.hash); }
    };
    struct Eq {
        const StateTree* tree;
        const WholeStates* weak;  // the states weak equality reads; null under exact equality
        bool operator()(StateId a, StateId b) const {
            if (weak) return weak_equal((*weak)[a], (*weak)[b]);
            return a == b || tree->equal(a, b);
        }
        bool operator()(const StateTree::Probe& a, StateId b) const { return tree->equal(b, a); }
        bool operator()(StateId a, const StateTree::Probe& b) const { return tree->equal(a, b); }
        bool operator()(const WeakLookup& a, StateId b) const { return weak_equal(*a.state, (*weak)[b]); }
        bool operator()(StateId a, const WeakLookup& b) const { return weak_equal((*weak)[a], *b.state); }
    };
    using Table = IdHashSet<Hash, Eq>;

    // Whether a state equal to `state` is held.
    bool holds_equal(const State& state) {
        const std::optional<Table::Lookup> at = lookup(state);
        return at && at->found;
    }
    // Looks a state up: where an equal one is held, or where it would go; none without a set, or
    // when the state equals none held without a lookup. Under exact equality the state is packed
    // once into the probe and compared row to row; under weak equality it is compared as it is.
    std::optional<Table::Lookup> lookup(const State& state) {
        probed_ = false;
        if (kind_ == SeenSetKind::None) return std::nullopt;
        if (kind_ == SeenSetKind::Weak) return set_.find(WeakLookup{&state, state.hash()});
        set_.hash_function().tree->probe(state, probe_);
        probed_ = true;
        if (probe_.kind() == StateTree::Probe::Kind::EqualsNone) return std::nullopt;
        return set_.find(probe_);
    }
    // The table as the release queue sees it: one element, freed whole.
    struct OwnedTable {
        Table table;
    };

    SeenSetKind kind_;
    Table set_;
    uint32_t layout_version_;
    // The last lookup's probe, whose row buffer serves every lookup; probed_ while it is that of
    // the last state looked up (until that state is stored).
    StateTree::Probe probe_;
    bool probed_ = false;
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

    // Enters the state's values and answers whether the state was possibly seen before.
    bool insert_is_duplicate(const State& state) { return filter_.insert_was_present(state.hash()); }

    // The filter's tens of megabytes hold no state: they go back as soon as the search ends.
    void hand_over(ReleaseQueue& queue) noexcept { queue.destroy_soon(filter_); }

private:
    BloomFilter filter_;
};

}  // namespace halvex
