// SlotPool: the states a search has still to expand and will read once more (breadth- and
// depth-first search, the memory-bounded queue), each in a slot that is freed when the state is
// taken back or dropped, and used again for a later state. Nothing refers from one state to
// another, so a slot holds the state's depth and its whole path (and, when asked for, the hash of
// its values) beside its packed row (PackedRows); a temporal task keeps whole States (WholeStates).
//
// Invariants that matter most:
// - A slot names one state from store() to take() or drop(); freed slots are used again, the last
//   freed first, so ids name slots, not an order. At most 2^32 - 1 slots: one more raises
//   std::bad_alloc and changes nothing.
// - A state taken reads as the state stored: the same values, hash, g, running actions, open
//   conditions and path; its heuristic cache starts empty, and its hash is known at once only where
//   the pool keeps hashes.
// - The newest state stored is also held whole, with its path, until the next one is stored:
//   depth-first search takes it straight back, without rebuilding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/containers/block_array.hpp"
#include "base/search/packed_rows.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/whole_states.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

class SlotPool {
public:
    // What a pool keeps, named at the call: SlotPool({.temporal = t, .hashes = true}).
    struct Options {
        bool temporal = false;  // states carry temporal networks: kept whole
        // The hash of each state's values, so that a taken state and its successors have theirs
        // without summing every fluent (the memory-bounded queue's filter reads them).
        bool hashes = false;
        StoreLimits limits = {};
    };
    explicit SlotPool(Options options);
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;
    ~SlotPool();

    StateId store(State&& state);
    // The stored state, rebuilt (or moved out whole), with its path; its slot is free again.
    State take(StateId id);
    // Frees a slot without reading its state (a state the memory-bounded queue drops).
    void drop(StateId id) noexcept;

    // The slots made so far, free or not.
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Gives the states to the release queue: plain memory at once, states and numbers paced.
    void hand_over(ReleaseQueue& queue) noexcept;

private:
    // A packed slot's header: the depth, then the hash of the values when kept.
    static constexpr size_t kHashOffset = sizeof(uint32_t);
    uint32_t depth(StateId id) const noexcept {
        uint32_t d;
        std::memcpy(&d, rows_.header(id), sizeof d);
        return d;
    }
    // Parts of store() and take(), inlined there: they run for every state.
    [[gnu::always_inline]] void store_packed(StateId id, State&& state, bool reuse);
    [[gnu::always_inline]] State take_packed(StateId id);

    bool temporal_;
    bool with_hashes_;
    bool decided_ = false;  // whether states are packed is known with the first state
    bool packed_ = false;
    size_t max_states_;
    size_t size_ = 0;
    WholeStates whole_;
    PackedRows<false> rows_;
    BlockArray<PlanPath> paths_;  // by slot; empty while the slot's state is the newest
    std::vector<StateId> free_;   // slots to use again, the last first
    struct Newest {
        // Made in place: a State moved once, not twice.
        Newest(StateId slot, State&& newest) noexcept : id(slot), state(std::move(newest)) {}
        StateId id;
        State state;
    };
    std::optional<Newest> newest_;
};

}  // namespace halvex
