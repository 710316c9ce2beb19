// The open lists of the informed engines: their entries, the two entry orders, the binary heap of
// weighted best-first search and of each multi-queue list, the bounded queue of the memory-bounded
// search, and the weighted priority an entry is queued with.
//
// Invariants that matter most:
// - Entries leave an open list best first: smaller priority, then fewer running actions, then (in
//   the single-heuristic lists) the earlier generation. The comparison is applied literally, so a
//   NaN priority falls through to the tie-breaks and the heaps stay well-formed but not sorted.
// - Weighted best-first search and the multi-queue search queue the same entries, which name a
//   stored state by its id; only the order differs. In weighted best-first search a state's id is
//   its generation order (see wastar.hpp), so the id breaks the last tie; the multi-queue order has
//   no generation tie-break and ignores the id.
// - In a temporal task an entry is 16 bytes and carries the state's running-action count, so that
//   ordering never reads a state. Elsewhere states seldom run actions (only an action of several
//   events makes them), and an entry is 12 bytes: the count comes from the state tree, which answers
//   0 without reading a state until some state runs actions. Both give the same order.
// - The bounded queue never holds more than 400000 entries, nor storage for more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/containers/block_array.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/state_tree.hpp"
#include "base/state/search_state.hpp"
#include "base/containers/min_max_heap.hpp"

namespace halvex {

// Open-list entries and their order.

// An entry of the memory-bounded queue: a state kept in a SlotPool, named by its
// slot, with its running-action count copied in (for the order) and `generation_order`, the
// engine's generation count when the entry was made: 0 for the initial state, larger for every
// later entry.
struct BoundedEntry {
    double priority = 0.0;
    uint64_t generation_order = 0;
    StateId id = 0;
    uint32_t running = 0;
};
static_assert(sizeof(BoundedEntry) == 24);

// An entry of an open list over the search's StateTree (weighted best-first search's, or one of
// the multi-queue lists, which may queue a state several times): a stored state named by its id.
// The running-action count is the state's, copied in when the entry is made (a stored state never
// changes it), so that ties are broken without reading the state; it fills what would otherwise be
// padding.
struct StoredEntry {
    double priority = 0.0;
    StateId id = 0;
    uint32_t running = 0;

    // The entry of a stored state. More than 2^32 - 1 running actions cannot be held in memory.
    static StoredEntry of(double priority, StateId id, const State& state) noexcept {
        return {priority, id, static_cast<uint32_t>(state.todo().size())};
    }
};
static_assert(sizeof(StoredEntry) == 16);

// The entry orders: `operator()(a, b)` is true when a is better, i.e. leaves its queue first.
// Priorities are compared both ways before the tie-breaks, so equal priorities and a NaN on either
// side both fall through to the running-action count.

// With the generation order as the last tie-break: the memory-bounded search's entries, and
// weighted best-first search's.
struct EntryOrder {
    static constexpr bool kIdBreaksTies = true;

    bool operator()(const BoundedEntry& a, const BoundedEntry& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        if (a.running != b.running) return a.running < b.running;
        return a.generation_order < b.generation_order;
    }

    // The same order, with the id as the generation order.
    bool operator()(const StoredEntry& a, const StoredEntry& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        if (a.running != b.running) return a.running < b.running;
        return a.id < b.id;
    }
};

// The multi-queue lists' order: no generation tie-break and the id is ignored, so equal priority
// and running-action count leave neither better.
struct MultiQueueEntryOrder {
    static constexpr bool kIdBreaksTies = false;

    bool operator()(const StoredEntry& a, const StoredEntry& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        return a.running < b.running;
    }
};

// The entry of a task without time: the running-action count is the tree's. Packed to 12
// bytes (the priority is read unaligned).
struct [[gnu::packed, gnu::aligned(4)]] NarrowEntry {
    double priority = 0.0;
    StateId id = 0;
};
static_assert(sizeof(NarrowEntry) == 12);

// One of the orders above (`WideOrder`) over narrow entries: the tree gives the running-action
// counts, asked for only when the priorities do not settle it and some state runs actions (equal
// counts of 0 otherwise, which leave the id, or nothing, to break the tie).
template <class WideOrder>
struct NarrowEntryOrder {
    const StateTree* states = nullptr;

    bool operator()(const NarrowEntry& a, const NarrowEntry& b) const noexcept {
        if (a.priority < b.priority) return true;
        if (b.priority < a.priority) return false;
        if (!states->any_running()) [[likely]]
            return WideOrder::kIdBreaksTies && a.id < b.id;
        return WideOrder{}(widened(a), widened(b));
    }
    StoredEntry widened(const NarrowEntry& e) const noexcept {
        return {e.priority, e.id, static_cast<uint32_t>(states->running(e.id))};
    }
};

// A binary heap in the usual array layout whose root is the best entry under `Better`. A push sifts
// the newcomer up while it is better than its parent; a pop moves the last entry into the root, walks
// that hole down to a leaf along the better child (the right one unless the left is strictly better)
// and sifts it back up. The comparison is used as given, so a non-transitive order (NaN priorities)
// changes which entry leaves first but never breaks the array.
template <class T, class Better>
class BinaryHeap {
public:
    BinaryHeap() = default;
    explicit BinaryHeap(Better better) : better_(better) {}

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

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

    // Drops the last entry of the array, which leaves the heap well-formed: how a finished search's
    // heap is freed a piece at a time.
    void drop_one() noexcept { items_.pop_back(); }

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

    BlockArray<T> items_;
    [[no_unique_address]] Better better_{};
};

// An open list over the search's StateTree: weighted best-first search's (kIdBreaksTies) or one
// of the multi-queue lists. It holds 16-byte entries in a temporal task and 12-byte ones elsewhere
// (see above), and hands out the ids of the states it queued, best first.
template <bool kIdBreaksTies>
class TreeOpenList {
public:
    using WideOrder = std::conditional_t<kIdBreaksTies, EntryOrder, MultiQueueEntryOrder>;

    TreeOpenList(const StateTree& states, bool temporal)
        : wide_(temporal), narrow_(NarrowEntryOrder<WideOrder>{&states}) {}

    size_t size() const noexcept { return wide_ ? wide_heap_.size() : narrow_.size(); }
    bool empty() const noexcept { return size() == 0; }

    void push(double priority, StateId id, const State& state) {
        if (wide_)
            wide_heap_.push(StoredEntry::of(priority, id, state));
        else
            narrow_.push(NarrowEntry{priority, id});
    }
    std::optional<StateId> pop() {
        if (wide_) {
            const std::optional<StoredEntry> entry = wide_heap_.pop();
            return entry ? std::optional<StateId>(entry->id) : std::nullopt;
        }
        const std::optional<NarrowEntry> entry = narrow_.pop();
        return entry ? std::optional<StateId>(entry->id) : std::nullopt;
    }

    void hand_over(ReleaseQueue& queue) noexcept {
        if (wide_)
            queue.defer(wide_heap_);
        else
            queue.defer(narrow_);
    }

private:
    bool wide_;
    BinaryHeap<StoredEntry, WideOrder> wide_heap_;
    BinaryHeap<NarrowEntry, NarrowEntryOrder<WideOrder>> narrow_;
};

using OpenList = TreeOpenList<true>;
using MultiQueueOpenList = TreeOpenList<false>;

// The open list of the memory-bounded search: at most 400000 entries that own their states; once
// full, a newcomer replaces the worst entry only when it is strictly better, and is dropped
// otherwise. Since a newcomer's generation order exceeds every queued one, a full tie never evicts.
// The storage grows with the entries, doubling up to exactly the bound: a search that ends early
// holds, and leaves to the release queue, no more than about twice what its states need.
class BoundedPriorityQueue {
public:
    using Entry = BoundedEntry;
    static constexpr size_t kMaxSize = 400000;

    // Queues the entry; when the queue is full, the entry or the worst one is dropped, and the id of
    // the state dropped is returned (its slot is for the caller to free).
    std::optional<StateId> push(Entry entry) {
        if (heap_.size() < kMaxSize) {
            if (heap_.size() == heap_.capacity())
                heap_.reserve(std::min(std::max<size_t>(2 * heap_.capacity(), 64), kMaxSize));
            heap_.push(entry);
            return std::nullopt;
        }
        // The min end holds the best entry, the max end the worst.
        if (!EntryOrder{}(entry, heap_.peek_max())) return entry.id;
        const StateId dropped = heap_.peek_max().id;
        heap_.replace_max(entry);
        return dropped;
    }

    // The best entry, or none when the queue is empty.
    std::optional<Entry> pop() {
        if (heap_.empty()) return std::nullopt;
        return heap_.pop_min();
    }

    size_t size() const noexcept { return heap_.size(); }
    bool empty() const noexcept { return heap_.empty(); }

    // Drops the worst entry: how a finished search's queue is freed a piece at a time.
    void drop_one() noexcept { heap_.pop_max(); }

private:
    MinMaxHeap<Entry, EntryOrder> heap_;
};

// The open-list priority of a scored state: (1 - w)·g + w·h, in this order, so w = 0 with an
// infinite h gives NaN (ordered by the tie-breaks alone), exactly as the caller's weight says.
inline double weighted_priority(double g, double h, double weight) noexcept {
    return ((1.0 - weight) * g) + (h * weight);
}

}  // namespace halvex
