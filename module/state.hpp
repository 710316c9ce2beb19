// The Python class State: a read-only view of one search state. Its value is a StateObject: the
// state, and while the heuristic call that received it runs, how to finish its path.
//
// Invariants that matter most:
// - A State handed to a heuristic callable may hold only the steps since the state being expanded
//   (see PathCompletion). The object itself then holds that expanded state's completion, so the
//   path is made whole wherever it is needed (read as `path`, made successors from, scored by
//   another heuristic that reads paths), on any thread, nested searches included: nothing ambient
//   tells an object's completion.
// - The completion lives only while the call runs: the call settles the object before it returns
//   or raises, making the path whole if anything else still holds the object, and forgetting the
//   completion either way. An object never reads a partial path as if it were whole: if making it
//   whole runs out of memory after the call, reading it raises MemoryError from then on.
#pragma once

#include "base/state/path_completion.hpp"
#include "base/state/search_state.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

class StateObject {
public:
    // `pending`, if given, completes `state`'s partial path until the object is settled.
    explicit StateObject(State state, const PathCompletion* pending = nullptr) noexcept
        : state_(std::move(state)), pending_(pending) {}

    // The state's values, g and running actions; its path may still be partial.
    const State& values() const noexcept { return state_; }
    // The state with its whole path, made now if it was pending: std::bad_alloc when that fails
    // (the object stays pending and a later read tries again), or when it failed at settling.
    const State& whole() const;
    // The completion a copy of this state must carry to read its whole path (null when whole),
    // checked like whole(): a copy never gets a partial path without it.
    const PathCompletion* pending() const;

    // At the end of the call that handed the object out: with `referenced`, something besides the
    // caller holds it, and its path is made whole now, while the search can still make it. The
    // completion is forgotten either way. std::bad_alloc if that fails (the path is then lost);
    // settle_quietly() swallows it, for a call that is already failing.
    void settle(bool referenced) const;
    void settle_quietly(bool referenced) const noexcept;

private:
    // Completing writes only the path, which reads the same before and after: allowed through a
    // const object, as Python's views of it are const.
    mutable State state_;
    mutable const PathCompletion* pending_;
    mutable bool path_lost_ = false;
};

// A new Python State object owning `state`, pending on `completion` when it is given and `state`'s
// path is partial for it.
py::Ref wrap_state(State state, const PathCompletion* completion = nullptr);

// Converters for State arguments: the values alone (a goal test, an evaluation), or the state with
// its whole path (anything that copies it or extends its path).
inline constexpr struct StateValuesOf {
    const State& operator()(PyObject* obj) const { return py::value_of<StateObject>(obj).values(); }
} state_values{};
inline constexpr struct WholeStateOf {
    const State& operator()(PyObject* obj) const { return py::value_of<StateObject>(obj).whole(); }
} whole_state{};

}  // namespace halvex::module
