// The frame every search engine shares (result and statistics, wall-clock time limit, plan
// extraction, log targets and log texts), blind breadth-first/depth-first search, the open lists
// with their one entry order, the seen sets that detect duplicate states, and the two informed
// engines of one heuristic: enforced hill-climbing and weighted best-first search (unbounded and
// memory-bounded).
//
// Invariants that matter most:
// - Entries leave an open list best first: smaller priority, then fewer running actions, then (in
//   the single-heuristic lists) the earlier generation. The comparison is applied literally, so a
//   NaN priority falls through to the tie-breaks and the heaps stay well-formed but not sorted.
// - A seen set hashes only a state's fluent values (the hash the State caches), so equal states
//   always meet in one bucket; equality then decides, exactly or weakly.
// - Every engine is a template over the search space and the heuristic; nothing here knows the
//   concrete classes (SearchSpaceTrait, HeuristicTrait). An absent estimate is a dead end.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/errors.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search_state.hpp"
#include "base/structures.hpp"
#include "base/task.hpp"
#include "base/utils.hpp"

namespace halvex {

// ------------------------------------------------------------------------------------------------
// Shared<T>: a reference-counted handle with a plain (non-atomic) count. Everything runs on one
// thread, so the count needs no atomics; copies share the one object, which dies with its last
// handle. The value and the count live in one allocation.
template <class T>
class Shared {
    struct Box {
        template <class... Args>
        explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
        T value;
        size_t refs = 1;
    };

public:
    Shared() noexcept = default;
    Shared(const Shared& o) noexcept : box_(o.box_) {
        if (box_) ++box_->refs;
    }
    Shared(Shared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Shared& operator=(const Shared& o) noexcept {
        Shared copy(o);
        std::swap(box_, copy.box_);
        return *this;
    }
    Shared& operator=(Shared&& o) noexcept {
        Shared taken(std::move(o));
        std::swap(box_, taken.box_);
        return *this;
    }
    ~Shared() {
        if (box_ && --box_->refs == 0) delete box_;
    }

    template <class... Args>
    static Shared make(Args&&... args) {
        Shared out;
        out.box_ = new Box(std::forward<Args>(args)...);
        return out;
    }

    T& operator*() const noexcept { return box_->value; }
    T* operator->() const noexcept { return &box_->value; }
    T* get() const noexcept { return box_ ? &box_->value : nullptr; }
    explicit operator bool() const noexcept { return box_ != nullptr; }
    size_t use_count() const noexcept { return box_ ? box_->refs : 0; }

    // Identity, not value: two handles are equal when they share one object.
    friend bool operator==(const Shared& a, const Shared& b) noexcept { return a.box_ == b.box_; }

private:
    Box* box_ = nullptr;
};

// The shared state handle of the informed engines: open lists, seen sets and the expansion in
// progress hold the same state without copying it.
using StateRef = Shared<State>;

inline StateRef share_state(State&& state) { return StateRef::make(std::move(state)); }

// The multi-queue search's handle on one generated state: the state and an "expanded" flag, both
// shared, so marking any copy expanded marks all the copies that sit in the other open lists.
struct StateContainer {
    StateRef state;
    Shared<bool> expanded;

    explicit StateContainer(StateRef s) : state(std::move(s)), expanded(Shared<bool>::make(false)) {}

    void set_expanded(bool value) const noexcept { *expanded = value; }
    bool is_expanded() const noexcept { return *expanded; }
};

// ------------------------------------------------------------------------------------------------
// Search result and statistics.

using SearchStatistics = boost::unordered_flat_map<std::string, std::string, FxTextHash, std::equal_to<>>;

inline constexpr std::string_view kExpandedStatesKey = "expanded_states";
inline constexpr std::string_view kGoalDepthKey = "goal_depth";

struct SearchResult {
    // The actions of the goal state's path, oldest first, one per applied event; none without a plan.
    std::optional<std::vector<Action>> plan;
    // "expanded_states" always; "goal_depth" (the goal's g as shortest_double_text) with a plan.
    SearchStatistics statistics;
};

// The actions of the state's path, oldest first: one entry per applied event.
std::vector<Action> extract_path(const State& state);

// The result for a goal state reached after `expanded` expansions.
SearchResult plan_result(const State& goal, uint64_t expanded);
// The result of an exhausted search (or of a dead-end initial state).
SearchResult no_plan_result(uint64_t expanded);

// ------------------------------------------------------------------------------------------------
// Time limit. Measured on the wall clock (not a monotonic one) and compared in single precision,
// the way the limit itself is held.

struct WallTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;  // 0 .. 999999999
};

// clock_gettime(CLOCK_REALTIME).
WallTime wall_clock_now();

// Seconds from `start` to `now` as whole seconds plus nanoseconds / 1e9, each converted to float and
// added in float. A `now` before `start` (the clock was set back) is an internal failure.
float elapsed_seconds(WallTime start, WallTime now);

class TimeLimit {
public:
    // Takes the start time now.
    explicit TimeLimit(std::optional<float> timeout) : timeout_(timeout), start_(wall_clock_now()) {}

    // Raises TimeoutError "Timeout" once strictly more than the limit has passed. Without a limit the
    // clock is not read; a NaN limit never fires, a negative one fires at once.
    void check() const {
        if (timeout_) check_against(*timeout_);
    }

    std::optional<float> timeout() const noexcept { return timeout_; }

private:
    void check_against(float limit) const;

    std::optional<float> timeout_;
    WallTime start_;
};

// ------------------------------------------------------------------------------------------------
// Log targets and the text of every engine's log lines. The builders are only called once the
// facade has admitted the level, so a silenced logger costs no formatting.

inline constexpr std::string_view kSearchLogTarget = "halvex_base::search";
inline constexpr std::string_view kMultiqueueLogTarget = "halvex_base::multiqueue";

// Expansions between two progress lines.
inline constexpr uint64_t kProgressInterval = 10000;

namespace search_text {

// "bfs: timeout=None early_termination=false"
std::string basic_parameters(std::string_view name, std::optional<float> timeout, bool early_termination);
// "ehc_search: timeout=Some(60.0) early_termination=false weak_equality=true"
std::string ehc_parameters(std::optional<float> timeout, bool early_termination, bool weak_equality);
// "wastar_search: weight=0.5 timeout=None early_termination=false weak_equality=false"; the name is
// "wastar_search" or "wastar_search_memory_bounded".
std::string wastar_parameters(std::string_view name, double weight, std::optional<float> timeout,
                              bool early_termination, bool weak_equality);
// "multiqueue_search: queues=2 timeout=None early_termination=false weak_equality=false"
std::string multiqueue_parameters(uint64_t queues, std::optional<float> timeout, bool early_termination,
                                  bool weak_equality);
// "wastar_search: expanded=10000 generated=31234 open=2001"
std::string progress(std::string_view name, uint64_t expanded, uint64_t generated, uint64_t open);
// "bfs: goal found — expanded=12 depth=3" (U+2014 between single spaces)
std::string goal_found(std::string_view name, uint64_t expanded, double depth);
// "dfs: no solution found — expanded=7"
std::string no_solution(std::string_view name, uint64_t expanded);
// "ehc_search: initial h=12.0000"
std::string ehc_initial_h(double h);
// "ehc_search: improved h=3.5000 expanded=4 generated=9"
std::string ehc_improved_h(double h, uint64_t expanded, uint64_t generated);

}  // namespace search_text

// ------------------------------------------------------------------------------------------------
// What an engine needs from a search space. Failures are exceptions (halvex::Error or a module-side
// exception) and end the search unchanged:
// - initial_state(): the first state;
// - get_successor_state(state, action): the successor by one action (compression on), or none;
// - get_successor_states_iter(state): a lazy sequence whose next() gives the successor of the next
//   relevant action that has one, or none when the actions are used up;
// - goal_reached(state): the goal test with the stored goal;
// - relevant_actions(): the actions successor generation tries, in order;
// - is_temporal(): whether states carry a temporal network.
// The engines take the space as SS& with SS deduced, so a const space works when these are const.
template <class SS>
concept SearchSpaceTrait = requires(SS& ss, const State& state, Action action) {
    { ss.initial_state() } -> std::convertible_to<State>;
    { ss.get_successor_state(state, action) } -> std::convertible_to<std::optional<State>>;
    { ss.get_successor_states_iter(state).next() } -> std::convertible_to<std::optional<State>>;
    { ss.goal_reached(state) } -> std::convertible_to<bool>;
    requires std::ranges::input_range<decltype(ss.relevant_actions())>;
    requires std::convertible_to<std::ranges::range_reference_t<decltype(ss.relevant_actions())>, Action>;
    { ss.is_temporal() } -> std::convertible_to<bool>;
};

// ------------------------------------------------------------------------------------------------
// Breadth-first and depth-first search: no heuristic and no duplicate detection. One double-ended
// queue of owned states serves as FIFO (breadth-first) or LIFO (depth-first).

template <SearchSpaceTrait SS>
SearchResult basic_search(SS& ss, bool bfs, std::optional<float> timeout, bool early_termination) {
    const std::string_view name = bfs ? "bfs" : "dfs";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::basic_parameters(name, timeout, early_termination));
    const TimeLimit time_limit(timeout);

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return plan_result(initial, 0);

    std::deque<State> open;
    open.push_back(std::move(initial));
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (!open.empty()) {
        time_limit.check();
        State state = [&] {
            State& end = bfs ? open.front() : open.back();
            State taken = std::move(end);
            if (bfs)
                open.pop_front();
            else
                open.pop_back();
            return taken;
        }();
        ++expanded;
        if (expanded % kProgressInterval == 0)
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::progress(name, expanded, generated, open.size()));

        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        for (const Action action : ss.relevant_actions()) {
            std::optional<State> successor = ss.get_successor_state(state, action);
            if (!successor) continue;
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            open.push_back(std::move(*successor));
            ++generated;
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

// ------------------------------------------------------------------------------------------------
// Open-list entries and their order.

// An entry of the single-heuristic open lists. `Item` is a StateRef (weighted best-first search) or
// a State held by value (the memory-bounded search). `generation_order` is the engine's generation
// count when the entry was made: 0 for the initial state, larger for every later entry.
template <class Item>
struct PrioritizedItem {
    Item item;
    double priority = 0.0;
    uint64_t generation_order = 0;
};

// An entry of one multi-queue open list; the same container may sit in several lists at once.
struct MultiQueueItem {
    StateContainer container;
    double priority = 0.0;
};

inline const State& entry_state(const PrioritizedItem<State>& e) noexcept { return e.item; }
inline const State& entry_state(const PrioritizedItem<StateRef>& e) noexcept { return *e.item; }
inline const State& entry_state(const MultiQueueItem& e) noexcept { return *e.container.state; }

// The entry order: `operator()(a, b)` is true when a is better, i.e. leaves its queue first.
// Priorities are compared both ways before the tie-breaks, so equal priorities and a NaN on either
// side both fall through to the running-action count.
struct EntryOrder {
    template <class Item>
    bool operator()(const PrioritizedItem<Item>& a, const PrioritizedItem<Item>& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        const size_t ra = entry_state(a).todo.size();
        const size_t rb = entry_state(b).todo.size();
        if (ra != rb) return ra < rb;
        return a.generation_order < b.generation_order;
    }

    // No generation order here: equal priority and running-action count leave neither better.
    bool operator()(const MultiQueueItem& a, const MultiQueueItem& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        return entry_state(a).todo.size() < entry_state(b).todo.size();
    }
};

// A binary heap in the usual array layout whose root is the best entry under `Better`. A push sifts
// the newcomer up while it is better than its parent; a pop moves the last entry into the root, walks
// that hole down to a leaf along the better child (the right one unless the left is strictly better)
// and sifts it back up. The comparison is used as given, so a non-transitive order (NaN priorities)
// changes which entry leaves first but never breaks the array.
template <class T, class Better = EntryOrder>
class BinaryHeap {
public:
    BinaryHeap() = default;

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void reserve(size_t n) { items_.reserve(n); }
    // The best entry; the heap must not be empty.
    const T& top() const noexcept { return items_.front(); }

    void push(T value) {
        items_.push_back(std::move(value));
        sift_up(0, items_.size() - 1);
    }

    // The best entry, or none when the heap is empty.
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T out = std::move(items_.back());
        items_.pop_back();
        if (!items_.empty()) {
            std::swap(out, items_.front());
            sift_down_to_bottom(0);
        }
        return out;
    }

private:
    void sift_up(size_t start, size_t pos) {
        T moving = std::move(items_[pos]);
        while (pos > start) {
            const size_t parent = (pos - 1) / 2;
            if (!better_(moving, items_[parent])) break;
            items_[pos] = std::move(items_[parent]);
            pos = parent;
        }
        items_[pos] = std::move(moving);
    }

    void sift_down_to_bottom(size_t pos) {
        const size_t end = items_.size();
        const size_t start = pos;
        T moving = std::move(items_[pos]);
        size_t child = 2 * pos + 1;
        while (child + 1 < end) {
            if (!better_(items_[child], items_[child + 1])) ++child;
            items_[pos] = std::move(items_[child]);
            pos = child;
            child = 2 * pos + 1;
        }
        if (child + 1 == end) {
            items_[pos] = std::move(items_[child]);
            pos = child;
        }
        items_[pos] = std::move(moving);
        sift_up(start, pos);
    }

    std::vector<T> items_;
    [[no_unique_address]] Better better_{};
};

// The open list of weighted best-first search and those of the multi-queue search.
using OpenList = BinaryHeap<PrioritizedItem<StateRef>>;
using MultiQueueOpenList = BinaryHeap<MultiQueueItem>;

// The open list of the memory-bounded search: at most 400000 entries that own their states. The
// storage for all of them is reserved when the queue is made, so it never grows; once full, a
// newcomer replaces the worst entry only when it is strictly better, and is dropped otherwise. Since
// a newcomer's generation order exceeds every queued one, a full tie never evicts.
class BoundedPriorityQueue {
public:
    using Entry = PrioritizedItem<State>;
    static constexpr size_t kMaxSize = 400000;

    BoundedPriorityQueue() { heap_.reserve(kMaxSize); }

    void push(Entry entry) {
        if (heap_.size() < kMaxSize) {
            heap_.push(std::move(entry));
            return;
        }
        // The min end holds the best entry, the max end the worst.
        if (EntryOrder{}(entry, heap_.peek_max())) heap_.replace_max(std::move(entry));
    }

    // The best entry, or none when the queue is empty.
    std::optional<Entry> pop() {
        if (heap_.empty()) return std::nullopt;
        return heap_.pop_min();
    }

    size_t size() const noexcept { return heap_.size(); }
    bool empty() const noexcept { return heap_.empty(); }
    size_t max_size() const noexcept { return kMaxSize; }

private:
    MinMaxHeap<Entry, EntryOrder> heap_;
};

// ------------------------------------------------------------------------------------------------
// Duplicate detection.

// Exact seen set: handles under State equality, hashed by fluent values. The same handle always
// matches itself without a node comparison. Only states of tasks without time are stored here.
class ExactSeenSet {
public:
    // Stores the state unless an equal one is held; true when one was (the held one stays).
    bool insert(const StateRef& state) { return !set_.insert(state).second; }
    bool contains(const StateRef& state) const { return set_.contains(state); }
    void clear() noexcept { set_.clear(); }
    size_t size() const noexcept { return set_.size(); }

private:
    struct Hash {
        size_t operator()(const StateRef& s) const { return static_cast<size_t>(s->hash()); }
    };
    struct Eq {
        bool operator()(const StateRef& a, const StateRef& b) const { return a == b || a->eq(*b); }
    };
    boost::unordered_flat_set<StateRef, Hash, Eq> set_;
};

// A state seen through weak equality: equal fluent values and the same running actions at the same
// next event positions. Instance numbers, g, path, network, open conditions and cached heuristic
// values are ignored, so two runs of the same actions started at different times count as one.
class WeakEqState {
public:
    explicit WeakEqState(StateRef state) : state_(std::move(state)) {}

    const StateRef& state() const noexcept { return state_; }
    uint64_t hash() const { return state_->hash(); }

    // Cheapest test first: the running-action counts, then the values, then the todo entries.
    friend bool operator==(const WeakEqState& a, const WeakEqState& b);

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

private:
    boost::unordered_flat_set<WeakEqState, WeakEqStateHash> set_;
};

// Which set the handle-based engines (enforced hill-climbing, weighted best-first, multi-queue) keep.
enum class SeenSetKind : uint8_t { None, Exact, Weak };

// Not temporal: exact (weak_equality has no effect); temporal: weak with weak_equality, else none.
constexpr SeenSetKind seen_set_kind(bool is_temporal, bool weak_equality) noexcept {
    if (!is_temporal) return SeenSetKind::Exact;
    return weak_equality ? SeenSetKind::Weak : SeenSetKind::None;
}

// The seen set of one search of a handle-based engine, of the kind chosen once at its start.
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

private:
    SeenSetKind kind_;
    ExactSeenSet exact_;
    WeakSeenSet weak_;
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

private:
    BloomFilter filter_;
};

// ------------------------------------------------------------------------------------------------
// Successor pipelines of enforced hill-climbing and weighted best-first search: the search space's
// lazy successors, passed one at a time through the engine's filter, which returns the survivor (a
// shared handle or an owned state) or nothing to drop it. The heuristic's lazy scorer (eval_gen or
// eval_gen_owned) wraps this, so a successor is built, filtered and scored only when the engine
// pulls the next item, and an engine that stops early never builds the rest. Errors are exceptions
// and pass through unchanged.

template <class Successors, class Filter>
class FilteredSuccessors {
public:
    using Item = typename std::invoke_result_t<Filter&, State&&>::value_type;

    FilteredSuccessors(Successors successors, Filter filter)
        : successors_(std::move(successors)), filter_(std::move(filter)) {}

    std::optional<Item> next() {
        while (std::optional<State> successor = successors_.next()) {
            if (std::optional<Item> kept = filter_(std::move(*successor))) return kept;
        }
        return std::nullopt;
    }

private:
    Successors successors_;
    Filter filter_;
};

template <class Successors, class Filter>
FilteredSuccessors<Successors, Filter> filter_successors(Successors successors, Filter filter) {
    return FilteredSuccessors<Successors, Filter>(std::move(successors), std::move(filter));
}

// The open-list priority of a scored state: (1 - w)·g + w·h, in this order, so w = 0 with an
// infinite h gives NaN (ordered by the tie-breaks alone), exactly as the caller's weight says.
inline double weighted_priority(double g, double h, double weight) noexcept { return ((1.0 - weight) * g) + (h * weight); }

// ------------------------------------------------------------------------------------------------
// Enforced hill-climbing: breadth-first phases from the best state so far, each ended by the first
// successor whose estimate is strictly lower than the best. An improvement discards the queue, the
// seen set and the rest of the expansion; a phase that runs dry ends the search without a fallback.
// Only expanded states enter the seen set; generated ones are looked up, never inserted.

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult ehc_search(SS& ss, const H& heuristic, std::optional<float> timeout, bool early_termination,
                        bool weak_equality) {
    constexpr std::string_view name = "ehc_search";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::ehc_parameters(timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);

    StateRef initial = share_state(ss.initial_state());
    if (early_termination && ss.goal_reached(*initial)) return plan_result(*initial, 0);

    const std::optional<double> initial_h = heuristic.eval(*initial, ss);
    if (!initial_h) return no_plan_result(0);
    double best = *initial_h;
    HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_initial_h(best));

    StateSeenSet seen = StateSeenSet::for_task(ss.is_temporal(), weak_equality);
    std::deque<StateRef> queue;
    queue.push_back(std::move(initial));
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (!queue.empty()) {
        const StateRef current = std::move(queue.front());
        queue.pop_front();
        time_limit.check();
        ++expanded;

        if (!early_termination && ss.goal_reached(*current)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, current->g));
            return plan_result(*current, expanded);
        }
        // Expanded whether or not it was seen: a queued state is always expanded once taken.
        seen.insert(current);

        auto scored = heuristic.eval_gen(
            filter_successors(ss.get_successor_states_iter(*current),
                              [&seen](State&& successor) -> std::optional<StateRef> {
                                  StateRef handle = share_state(std::move(successor));
                                  if (seen.contains(handle)) return std::nullopt;
                                  return handle;
                              }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            ++generated;
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            if (!h) continue;
            if (*h < best) {
                best = *h;
                queue.clear();
                queue.push_back(std::move(successor));
                HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::ehc_improved_h(best, expanded, generated));
                seen.clear();
                break;
            }
            queue.push_back(std::move(successor));
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

// ------------------------------------------------------------------------------------------------
// Weighted best-first search. The initial state is queued with its plain estimate, every successor
// with (1 - w)·g + w·h; a duplicate is dropped before it is scored and counted nowhere, a dead end
// is counted (and stays in the seen set) but never queued.

template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult wastar_search(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                           bool early_termination, bool weak_equality) {
    constexpr std::string_view name = "wastar_search";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}",
                    search_text::wastar_parameters(name, weight, timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);

    StateRef initial = share_state(ss.initial_state());
    if (early_termination && ss.goal_reached(*initial)) return plan_result(*initial, 0);

    StateSeenSet seen = StateSeenSet::for_task(ss.is_temporal(), weak_equality);
    seen.insert(initial);
    const std::optional<double> initial_h = heuristic.eval(*initial, ss);
    if (!initial_h) return no_plan_result(0);

    OpenList open;
    open.push({std::move(initial), *initial_h, 0});
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (std::optional<PrioritizedItem<StateRef>> entry = open.pop()) {
        time_limit.check();
        ++expanded;
        if (expanded % kProgressInterval == 0)
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::progress(name, expanded, generated, open.size()));

        const State& state = *entry->item;
        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        auto scored = heuristic.eval_gen(
            filter_successors(ss.get_successor_states_iter(state),
                              [&seen](State&& successor) -> std::optional<StateRef> {
                                  StateRef handle = share_state(std::move(successor));
                                  if (seen.insert(handle)) return std::nullopt;
                                  return handle;
                              }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            if (early_termination && ss.goal_reached(*successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor->g));
                return plan_result(*successor, expanded);
            }
            if (h) {
                const double priority = weighted_priority(successor->g, *h, weight);
                open.push({std::move(successor), priority, generated});
            }
            ++generated;
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}

// The same search in bounded memory: states held by value in a BoundedPriorityQueue of 400000
// entries, duplicates detected by the Bloom filter over fluent values. A full queue or a false
// positive may drop a state for good, so the search is incomplete.
template <SearchSpaceTrait SS, HeuristicTrait<SS> H>
SearchResult wastar_search_memory_bounded(SS& ss, const H& heuristic, double weight, std::optional<float> timeout,
                                          bool early_termination, bool weak_equality) {
    constexpr std::string_view name = "wastar_search_memory_bounded";
    HALVEX_LOG_INFO(kSearchLogTarget, "{}",
                    search_text::wastar_parameters(name, weight, timeout, early_termination, weak_equality));
    const TimeLimit time_limit(timeout);

    State initial = ss.initial_state();
    if (early_termination && ss.goal_reached(initial)) return plan_result(initial, 0);

    std::optional<BloomSeenSet> seen = BloomSeenSet::for_task(ss.is_temporal(), weak_equality);
    if (seen) seen->insert(initial);
    const std::optional<double> initial_h = heuristic.eval(initial, ss);
    if (!initial_h) return no_plan_result(0);

    BoundedPriorityQueue open;
    open.push({std::move(initial), *initial_h, 0});
    uint64_t expanded = 0;
    uint64_t generated = 1;

    while (std::optional<PrioritizedItem<State>> entry = open.pop()) {
        time_limit.check();
        ++expanded;
        if (expanded % kProgressInterval == 0)
            HALVEX_LOG_DEBUG(kSearchLogTarget, "{}", search_text::progress(name, expanded, generated, open.size()));

        const State& state = entry->item;
        if (!early_termination && ss.goal_reached(state)) {
            HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, state.g));
            return plan_result(state, expanded);
        }

        auto scored = heuristic.eval_gen_owned(
            filter_successors(ss.get_successor_states_iter(state),
                              [&seen](State&& successor) -> std::optional<State> {
                                  if (seen && seen->insert(successor)) return std::nullopt;
                                  return std::optional<State>(std::move(successor));
                              }),
            ss);
        while (auto item = scored.next()) {
            auto& [successor, h] = *item;
            if (early_termination && ss.goal_reached(successor)) {
                HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::goal_found(name, expanded, successor.g));
                return plan_result(successor, expanded);
            }
            if (h) {
                const double priority = weighted_priority(successor.g, *h, weight);
                open.push({std::move(successor), priority, generated});
            }
            ++generated;
        }
    }

    HALVEX_LOG_INFO(kSearchLogTarget, "{}", search_text::no_solution(name, expanded));
    return no_plan_result(expanded);
}


}  // namespace halvex
