// Setting up a thread's runtime state: every module with thread-local storage is touched once.
#include "module/binding/thread_state.hpp"

#include <mpfr.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "base/temporal/thread_scratch.hpp"

namespace halvex::py {

namespace detail {

PreparedThread last_prepared;

namespace {

// This module's own thread-local block is allocated as a whole, so touching one variable of it
// is enough for the block; the engine's scratch objects are constructed here too, so that their
// first use never registers a destructor while memory is short.
thread_local volatile bool touched = false;
volatile long sink;

// Comfortably more than every thread-local block and destructor record together.
constexpr size_t kThreadSetupBytes = size_t{256} << 10;

}  // namespace

bool prepare_thread() noexcept {
    // When even this much cannot be had, the thread must not touch anything new: MemoryError
    // without a C++ exception, whose own state may be what is missing.
    void* probe = std::malloc(kThreadSetupBytes);
    if (!probe) {
        PyErr_NoMemory();
        return false;
    }
    std::free(probe);
    touched = true;
    // Both are declared pure, so their results are kept lest the calls be dropped.
    sink = std::uncaught_exceptions();  // the C++ runtime's exception state
    sink = mpfr_get_emin();             // MPFR's exponent range and caches
    try {
        prepare_thread_scratch();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    PyThreadState* thread = PyThreadState_Get();
    last_prepared = {PyThreadState_GetInterpreter(thread), PyThreadState_GetID(thread)};
    return true;
}

}  // namespace detail

bool prepare_process() noexcept {
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    return detail::prepare_thread();
}

}  // namespace halvex::py
