// WholeStates: the states of a search kept as they are, by id, where rows cannot say them (a
// temporal task: a state's network, running actions and path) or cost more than whole States
// (more than a thousand fluents, all Boolean, whose states share their unchanged chunks of bits).
// StateTree and SlotPool keep their states here in such tasks.
//
// Invariants that matter most:
// - A state stays at its address until it is taken or emptied, or the whole set is freed: a seen
//   set under weak equality and an open list read it in place.
// - A state taken or emptied leaves a husk at its id, which is never read again (a pool writes
//   the slot again first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/containers/block_array.hpp"
#include "base/search/release_queue.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

using StateId = uint32_t;

class WholeStates {
public:
    const State& operator[](StateId id) const noexcept { return states_[id]; }

    // Stores a state under the next id.
    void push_back(State&& state) { states_.push_back(std::move(state)); }
    // Stores a state in the slot of one taken before.
    void put(StateId id, State&& state) noexcept { states_[id] = std::move(state); }
    // Moves the state out; its slot keeps a husk.
    State take(StateId id) noexcept { return std::move(states_[id]); }
    // Frees the state's contents once nothing reads it again; its slot keeps a husk.
    void empty_out(StateId id) noexcept { State gone = std::move(states_[id]); }

    // The states go to the release queue, a slice at a time (each may hold a network).
    void hand_over(ReleaseQueue& queue) noexcept { queue.defer(states_); }
    // Frees every state here and now.
    void clear() noexcept { states_ = BlockArray<State>(); }

private:
    BlockArray<State> states_;
};

}  // namespace halvex
