// The per-thread state of the C++ runtime and of the libraries, set up before a thread's first
// call into the engine.
//
// A module loaded after the program started gets its thread-local storage, and so does the C++
// runtime's exception state, the first time a thread touches it; when memory is exhausted at that
// moment the dynamic loader ends the process ("cannot allocate memory for thread-local data"),
// and the first C++ exception a thread throws touches it. So every entry point first makes sure
// that the calling thread has it all, at a point where a failure can still be a MemoryError.
//
// Invariant: a thread that has passed ensure_thread_prepared() (and every thread the last one to
// pass it has been since) touches no thread-local storage that is not already allocated.
#pragma once

#include "module/binding/ref.hpp"

namespace halvex::py {

namespace detail {
// The Python thread state (interpreter and unique id) that last set its thread up.
struct PreparedThread {
    PyInterpreterState* interpreter = nullptr;
    uint64_t id = 0;
};
extern PreparedThread last_prepared;
bool prepare_thread() noexcept;
}  // namespace detail

// False with MemoryError set when the calling thread's state cannot be set up. Cheap when the same
// thread calls again: threads are told apart by their Python thread state's unique id.
inline bool ensure_thread_prepared() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    if (PyThreadState_GetID(thread) == detail::last_prepared.id &&
        PyThreadState_GetInterpreter(thread) == detail::last_prepared.interpreter) [[likely]]
        return true;
    return detail::prepare_thread();
}

// At import: also does the process's first throw and catch, whose one-time set-up then never has
// to happen while memory is short.
bool prepare_process() noexcept;

}  // namespace halvex::py
