// The Python class State: a read-only view of one search state.
#pragma once

#include "base/state/path_completion.hpp"
#include "base/state/search_state.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// A new Python State object owning `state`.
py::Ref wrap_state(State state);

// A Python State handed to a heuristic callable while its path holds only the steps since the
// state being expanded (see PathCompletion): the path is made whole when Python reads it, when
// the state is passed where successors are made from it, or when the callable keeps the object
// beyond the call, and not otherwise. Scopes nest on one thread, as calls do.
class PendingPath {
public:
    // Pends `obj` (a State) unless `completion` is null.
    PendingPath(PyObject* obj, const PathCompletion* completion) noexcept;
    PendingPath(const PendingPath&) = delete;
    PendingPath& operator=(const PendingPath&) = delete;
    ~PendingPath();

    // After the call: an object that something else still holds gets its whole path now, while
    // the search can still make it.
    void settle();

private:
    friend const State& with_whole_path(const State& state);
    PyObject* obj_;
    State* state_;  // null when not pending (any more)
    const PathCompletion* completion_;
    PendingPath* outer_;
};

// The value of a Python State, given its whole path first if it is pending.
const State& with_whole_path(const State& state);

}  // namespace halvex::module
