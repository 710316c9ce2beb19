// StateStore: the states of one search (weighted best-first, multi-queue), and PhaseStateStore:
// the expanded states of one phase of enforced hill-climbing; held by value in a BlockArray and
// numbered by 32-bit ids, so that seen sets and open lists name a state in 4 bytes and every state
// costs its State and no more.
// StoredState is how a stored state travels through the heuristic's scorers.
//
// Invariants that matter most:
// - A stored state never moves: a `const State&` to one stays valid while more are added, so the
//   expansion in progress reads its state while its successors are stored behind it.
// - Ids are dense and given in storing order, 0 first. Only the newest state can be given back, so
//   a given-back id goes to the very next state stored.
// - At most 2^32 - 1 states can be numbered (ids 0 .. 2^32 - 2): storing one more raises
//   std::bad_alloc (a MemoryError in Python), as running out of memory would, and changes nothing.
// - release_contents frees what a state owns and leaves a husk: the id stays taken, and nothing
//   may read that state again.
// - A finished search (or an abandoned hill-climbing phase) hands its store to the release queue,
//   which frees it newest state first, a slice at a time (drop_one); the emptied store can be used
//   again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/errors.hpp"
#include "base/containers/block_array.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

using StateId = uint32_t;

// The store, in blocks of 2^kBlockShift states.
template <size_t kBlockShift>
class BasicStateStore {
public:
    // Every id but the largest 32-bit value, which stays free as a bound.
    static constexpr size_t kMaxStates = size_t{UINT32_MAX};

    // `max_states` lowers the bound (a test sees the overflow without storing four billion states).
    explicit BasicStateStore(size_t max_states = kMaxStates) noexcept
        : max_states_(std::min(max_states, kMaxStates)) {}

    // Stores the state and gives its id; std::bad_alloc when no id is left (nothing is stored).
    StateId add(State&& state) {
        if (states_.size() >= max_states_) [[unlikely]]
            throw std::bad_alloc();
        states_.push_back(std::move(state));
        return static_cast<StateId>(states_.size() - 1);
    }

    const State& operator[](StateId id) const noexcept { return states_[id]; }

    // Drops the newest state (`id` must be it), whose id the next add gives again.
    void give_back([[maybe_unused]] StateId id) {
#ifndef NDEBUG
        HALVEX_ASSERT(size_t{id} + 1 == states_.size());
#endif
        states_.pop_back();
    }

    // Frees what the state owns (values, path, temporal parts) once the search no longer needs it;
    // the id stays taken by a husk that must not be read.
    void release_contents(StateId id) noexcept { State gone = std::move(states_[id]); }

    // Moves the state out (into another store), leaving a husk as release_contents does.
    State take(StateId id) noexcept { return std::move(states_[id]); }

    size_t size() const noexcept { return states_.size(); }
    bool empty() const noexcept { return states_.empty(); }
    // Frees the newest state: how the release queue takes a finished search's store apart.
    void drop_one() noexcept { states_.pop_back(); }

private:
    BlockArray<State, kBlockShift> states_;
    size_t max_states_;
};

// The store of a whole search: blocks of 1024 states (32 KB).
using StateStore = BasicStateStore<10>;
// The store of one hill-climbing phase: blocks of 16 states (512 bytes), since a search may go
// through many short phases, and a first block of 32 KB each would outweigh their states.
using PhaseStateStore = BasicStateStore<4>;

// A stored state as an item of the heuristic's lazy scorer: scored in place, where it is stored.
struct StoredState {
    const StateStore* store;
    StateId id;

    const State& scored_state() const noexcept { return (*store)[id]; }
};

}  // namespace halvex
