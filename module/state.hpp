// The Python class State: a read-only view of one search state.
#pragma once

#include "base/state/search_state.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// A new Python State object owning `state`.
py::Ref wrap_state(State state);

}  // namespace halvex::module
