// State: one node of the forward search, with the small owned pieces it is made of (the running
// actions, the multiset of open durative conditions and the per-state heuristic memo).
//
// Invariants that matter most:
// - `value` and `path` are persistent and shared with the parent; everything else is owned. A child
//   is made only by clone_for_child/full_clone, and its first write to a fluent copies the values
//   (a few words when they are packed Bools, the touched chunk otherwise).
// - A search holds hundreds of thousands of states, most of them in tasks without time, so the parts
//   that such tasks leave empty (the temporal network, the running actions, the open durative
//   conditions, the heuristic memo) live together in one block, made on the first write to any of
//   them. Reading an absent block sees empty parts and no network, so reads go through the const
//   accessors and never make it; the mutable_ accessors are for writes.
// - One word holds either the path's newest node (no block) or the block, which then holds the
//   path: a State is 32 bytes. Making the block moves the path into it without touching its nodes,
//   so a view of the path taken before stays valid.
// - The hash covers `value` alone and is kept up to date by every write, so asking for it costs
//   nothing; a state rebuilt from a search's compact store (and the children made from it) sums it
//   at the first request instead.
// - Equality (eq) asks only the left-hand state about its network: a state carrying one equals
//   nothing, itself included; otherwise two states are equal when their fluent values are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/expressions/expressions.hpp"
#include "base/records/records.hpp"
#include "base/state/plan_path.hpp"
#include "base/state/state_values.hpp"
#include "base/temporal/stn.hpp"
#include "base/containers/size_pool.hpp"

namespace halvex {

// A running action: the position of the event it applies next and that event's instance number.
struct TodoEntry {
    uint64_t next_event = 0;
    uint32_t instance = 0;

    friend bool operator==(const TodoEntry&, const TodoEntry&) = default;
};

// An optional value kept in a heap block of its own: an empty one is a single null pointer, a full
// one costs an allocation. Copies are deep, as std::optional's; the interface is the part of
// std::optional's that the state's users need.
template <class T>
class HeapOptional {
public:
    HeapOptional() noexcept = default;
    HeapOptional(std::nullopt_t) noexcept {}
    HeapOptional(std::optional<T> value) {
        if (value) box_ = std::make_unique<T>(std::move(*value));
    }
    HeapOptional(const HeapOptional& o) : box_(o.box_ ? std::make_unique<T>(*o.box_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& o) {
        if (this != &o) box_ = o.box_ ? std::make_unique<T>(*o.box_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) noexcept {
        box_.reset();
        return *this;
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        box_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *box_;
    }
    void reset() noexcept { box_.reset(); }

    bool has_value() const noexcept { return box_ != nullptr; }
    explicit operator bool() const noexcept { return box_ != nullptr; }
    T& operator*() noexcept { return *box_; }
    const T& operator*() const noexcept { return *box_; }
    T* operator->() noexcept { return box_.get(); }
    const T* operator->() const noexcept { return box_.get(); }
    T& value() {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }
    const T& value() const {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }

private:
    std::unique_ptr<T> box_;
};

// The running actions of a state: a hash map from action to TodoEntry with the usual map interface.
// The table is allocated only while some action runs and is freed when the last entry is erased, so
// a state of a task without durations pays one pointer. Erasing the last entry therefore ends every
// iterator of the map, not only the erased one.
class TodoMap {
public:
    using Map = boost::unordered_flat_map<Action, TodoEntry, FxHash>;
    using value_type = Map::value_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    TodoMap() noexcept = default;
    TodoMap(std::initializer_list<value_type> entries) {
        for (const value_type& e : entries) insert_or_assign(e.first, e.second);
    }

    size_t size() const noexcept { return map_ ? map_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

    iterator begin() noexcept { return map_ ? map_->begin() : none().begin(); }
    iterator end() noexcept { return map_ ? map_->end() : none().end(); }
    const_iterator begin() const noexcept { return map_ ? map_->cbegin() : none().cbegin(); }
    const_iterator end() const noexcept { return map_ ? map_->cend() : none().cend(); }

    iterator find(Action a) { return map_ ? map_->find(a) : none().end(); }
    const_iterator find(Action a) const { return map_ ? const_iterator(map_->find(a)) : none().cend(); }
    bool contains(Action a) const { return map_ && map_->contains(a); }
    // Throws std::out_of_range for an action that is not running, as the map does.
    TodoEntry& at(Action a) { return map_ ? map_->at(a) : none().at(a); }
    const TodoEntry& at(Action a) const { return map_ ? map_->at(a) : none().at(a); }

    TodoEntry& operator[](Action a) { return table()[a]; }
    std::pair<iterator, bool> insert_or_assign(Action a, TodoEntry e) { return table().insert_or_assign(a, e); }

    // The number of entries erased (0 or 1).
    size_t erase(Action a) {
        if (!map_) return 0;
        const size_t n = map_->erase(a);
        if (map_->empty()) map_.reset();
        return n;
    }
    void erase(const_iterator it) {
        map_->erase(it);
        if (map_->empty()) map_.reset();
    }
    void erase(iterator it) { erase(const_iterator(it)); }
    void clear() noexcept { map_.reset(); }

    friend bool operator==(const TodoMap& a, const TodoMap& b) {
        if (a.empty() || b.empty()) return a.empty() == b.empty();
        return *a.map_ == *b.map_;
    }

private:
    Map& table() {
        return map_ ? *map_ : map_.emplace();
    }
    // The iterators and failed look-ups of a map without a table come from this one, which stays empty:
    // nothing is ever inserted through it.
    static Map& none() noexcept { return none_; }
    static inline Map none_;

    HeapOptional<Map> map_;  // empty exactly when no action runs (an empty table is freed)
};

// The open durative conditions: a count per distinct expression vector, plus the total count. Each
// opening adds one occurrence and each closing removes one. The table exists only while something
// is open.
class ConditionMultiset {
public:
    using CountMap = boost::unordered_flat_map<ExprVec, size_t, FxHash>;
    using const_iterator = CountMap::const_iterator;

    // One more occurrence of `condition` (copied when it is new).
    void insert(const ExprVec& condition);
    // One occurrence fewer; a condition that is not held is left alone.
    void remove_one(const ExprVec& condition);

    size_t count(const ExprVec& condition) const;
    size_t total() const noexcept { return body_ ? body_->total : 0; }
    size_t distinct() const noexcept { return body_ ? body_->counts.size() : 0; }
    bool empty() const noexcept { return total() == 0; }

    // Each distinct condition once, with its count (a pair of the vector and the count).
    const_iterator begin() const { return counts().begin(); }
    const_iterator end() const { return counts().end(); }

    friend bool operator==(const ConditionMultiset& a, const ConditionMultiset& b) {
        return a.total() == b.total() && a.counts() == b.counts();
    }

private:
    struct Body {
        CountMap counts;
        size_t total = 0;
    };
    const CountMap& counts() const noexcept;

    HeapOptional<Body> body_;  // empty exactly when nothing is open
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

    size_t size() const noexcept { return entries_ ? entries_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

private:
    using Entries = std::vector<std::pair<std::string_view, std::optional<double>>>;
    HeapOptional<Entries> entries_;  // empty until the first store
};

class State {
public:
    // Packed Bools, or four-wide persistent nodes for anything else. In the general form a
    // successor copies every node on the paths to the fluents it writes, and those lie in different
    // chunks more often than not (a blocks move writes five fluents spread over the vector), so
    // narrow chunks keep that copy small: on the breadth-first benchmark a state cost about 400
    // bytes of copied nodes with four-wide nodes against 460 with eight-wide and 720 with 32-wide.
    using Values = StateValues;

    // A first state: the given fluent values (position = fluent number), nothing running, nothing
    // open, g 0 and an empty path. `stn` is present exactly in a temporal task.
    State(Values value, std::optional<DeltaSTN<double>> stn);
    State(std::span<const ExpressionNode> value, std::optional<DeltaSTN<double>> stn);
    // A state rebuilt from what a search stored of it: its values and g; nothing running, nothing
    // open, no network, an empty path. Its hash is summed only if someone asks for it.
    State(Values value, double g) noexcept : g(g), value_(std::move(value)), hash_(kUnknownHash) {}
    // The same with the hash of the values as it was stored (the caller vouches for it).
    State(Values value, uint64_t hash, double g) noexcept : g(g), value_(std::move(value)), hash_(hash) {}

    // States are copied only on purpose, through the two clones below.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    State(State&& other) noexcept
        : g(other.g), word_(std::exchange(other.word_, 0)), value_(std::move(other.value_)), hash_(other.hash_) {}
    State& operator=(State&& other) noexcept {
        State taken(std::move(other));
        std::swap(g, taken.g);
        std::swap(word_, taken.word_);
        std::swap(value_, taken.value_);
        std::swap(hash_, taken.hash_);
        return *this;
    }
    ~State() { free_word(word_); }

    // The starting point of a successor: shares `value` and `path`, copies the network (sharing its
    // constraint lists), `todo`, `active_conditions` and `g`; the heuristic cache starts empty.
    State clone_for_child() const;
    // The same copy, keeping the heuristic cache's entries.
    State full_clone() const;

    const Values& value() const noexcept { return value_; }
    size_t fluent_count() const noexcept { return value_.size(); }
    // The value of a fluent for evaluation; a fluent beyond the state is an internal failure. Inline:
    // evaluation reads every fluent of every condition through it.
    const ExpressionNode& fluent_value(uint64_t fluent) const {
        if (fluent >= value_.size()) [[unlikely]]
            fluent_out_of_range(fluent, value_.size());
        return value_[fluent];
    }
    // Whether a fluent holds Bool(value): the test of a compiled literal, same bounds rule.
    bool fluent_is(uint64_t fluent, bool value) const {
        if (fluent >= value_.size()) [[unlikely]]
            fluent_out_of_range(fluent, value_.size());
        return value_.is_bool(fluent, value);
    }
    // The value of a fluent asked for by the caller; a fluent beyond the state raises
    // Exception "Fluent not found!".
    const ExpressionNode& get_value(uint64_t fluent) const;
    // Writes a fluent while successor generation builds the state, copying shared values first. A
    // fluent beyond the state is an internal failure.
    void set_value(uint64_t fluent, const ExpressionNode& node);

    // Equality as the exact seen set uses it; see the invariants above. Not an operator==: it is
    // not reflexive for a state with a network, which standard algorithms and test macros assume.
    bool eq(const State& other) const { return !stn() && hash() == other.hash() && value_ == other.value_; }
    // The hash of the fluent values alone (the sum of StateValues keys), always up to date: kept as
    // the values are written, or summed at the first request for a rebuilt state (and its children).
    uint64_t hash() const noexcept {
        if (hash_ == kUnknownHash) [[unlikely]]
            hash_ = value_.compute_hash();
        return hash_;
    }
    // Forgets the sum (it is summed again if asked), so that neither this state's writes nor its
    // children's hash anything: for a state whose hash nothing is expected to read.
    void forget_hash() noexcept { hash_ = kUnknownHash; }

    // The temporal network: present exactly in a temporal task, from the first state on.
    const HeapOptional<DeltaSTN<double>>& stn() const noexcept { return parts().stn; }
    // The network for writing, or null when the state has none (a network is only ever given to a
    // first state, so there is nothing to make here).
    DeltaSTN<double>* mutable_stn() noexcept {
        Extras* b = block();
        return b && b->stn ? &*b->stn : nullptr;
    }
    // Nothing but values, g and path: no running actions, open conditions or network (the usual
    // state of a task without time, told without looking into the extras when there are none).
    bool only_values() const noexcept {
        const Extras* b = block();
        return !b || (!b->stn && b->todo.empty() && b->active_conditions.empty());
    }
    // The running actions.
    const TodoMap& todo() const noexcept { return parts().todo; }
    TodoMap& mutable_todo() { return extras().todo; }
    // The open durative conditions.
    const ConditionMultiset& active_conditions() const noexcept { return parts().active_conditions; }
    ConditionMultiset& mutable_active_conditions() { return extras().active_conditions; }
    // The stored heuristic values: the one part of a finished state that still changes, so writing
    // it is allowed through a const state.
    const HeuristicCache& heuristic_cache() const noexcept { return parts().heuristic_cache; }
    HeuristicCache& mutable_heuristic_cache() const { return extras().heuristic_cache; }

    // The plan steps that led here, newest first, shared with the parent. The view stays valid as
    // long as the state keeps this path, whatever else is written to it.
    PlanPathView path() const noexcept {
        const Extras* b = block();
        return b ? b->path.view() : PlanPath::view_raw(word_);
    }
    void set_path(PlanPath path) {
        if (Extras* b = block()) {
            b->path = std::move(path);
            return;
        }
        free_word(std::exchange(word_, std::move(path).release_raw()));
    }
    // Moves the path out, leaving the state an empty one (no count traffic).
    PlanPath take_path() noexcept {
        if (Extras* b = block()) return std::exchange(b->path, PlanPath());
        return PlanPath::adopt_raw(std::exchange(word_, 0));
    }
    // Puts `step` in front of the path in place (the successor's own step), without the count
    // traffic of set_path(path().append(step)).
    void extend_path(const PlanStep& step) {
        if (Extras* b = block())
            b->path.push_front(step);
        else
            word_ = PlanPath::push_front_raw(word_, step);
    }

    double g = 0.0;

private:
    // The parts a task without time leaves empty, in the size pool so the block costs its size.
    struct Extras {
        HeapOptional<DeltaSTN<double>> stn;
        TodoMap todo;
        ConditionMultiset active_conditions;
        HeuristicCache heuristic_cache;
        PlanPath path;  // the state's path once the block exists

        static void* operator new(size_t bytes) { return SizePool::allocate(bytes); }
        static void operator delete(void* p, size_t bytes) noexcept { SizePool::deallocate(p, bytes); }
    };
    // What the readers of a state without the block see: every part empty, no network.
    static constinit const Extras kNoExtras;
    // Set in word_ when it holds the block (8-aligned, like a path node, so the bit is free).
    static constexpr uintptr_t kBlockTag = 1;

    State(const State& source, bool keep_heuristic_cache);
    [[noreturn]] static void fluent_out_of_range(uint64_t fluent, size_t count);

    Extras* block() const noexcept {
        return (word_ & kBlockTag) ? reinterpret_cast<Extras*>(word_ & ~kBlockTag) : nullptr;
    }
    const Extras& parts() const noexcept {
        const Extras* b = block();
        return b ? *b : kNoExtras;
    }
    // The block, made (taking over the path) if the state has none yet.
    Extras& extras() const {
        if (Extras* b = block()) return *b;
        return make_block();
    }
    Extras& make_block() const;
    static void free_word(uintptr_t word) noexcept;

    // The path's raw head (see PlanPath) or the block tagged with kBlockTag. Mutable only so that a
    // const state can store heuristic values, which may make the block; nothing else writes through
    // a const state.
    mutable uintptr_t word_ = 0;
    Values value_;
    // The sum of value_'s (fluent, value) keys (see StateValues), kept by set_value. Held here
    // rather than with the values so that a seen-set probe settles most mismatches on the state
    // object it has already loaded.
    mutable uint64_t hash_ = 0;
    // "Not summed yet". A sum that happens to take this value is summed again at each request:
    // slower, never wrong, since the unknown hash is always recomputed from the values.
    static constexpr uint64_t kUnknownHash = 0x8000'0000'0000'0000ULL;
};
static_assert(sizeof(State) == 32, "a search stores one State per state: keep it at four words");

}  // namespace halvex
