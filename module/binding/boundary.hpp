// The one place where C++ exceptions become Python exceptions. Every entry point that the interpreter
// calls (functions, methods, constructors, getters, setters, the module's exec step) runs its body
// through guarded() or guarded_status(), so no C++ exception ever crosses into the interpreter.
//
//   halvex::Error          -> its Python type (Exception, ValueError, ...) with the message
//   halvex::InternalError  -> "file:line: message" on standard error, then PanicException(message)
//   PythonError            -> the held exception, restored unchanged
//   std::bad_alloc         -> MemoryError
//   anything else          -> PanicException (a broken invariant we did not name)
//
// A thread can also be unwound by something that is not an exception: while the interpreter
// finalizes, a daemon thread that asks for the interpreter lock back is ended by a forced unwind.
// That unwind is never caught for good (the C++ runtime aborts the process when a caught forced
// unwind is not rethrown), so the entry points are not noexcept and every catch-all rethrows it.
// Where our code calls Python code, it stops the thread instead (call_python()), so that no frame of
// ours unwinds without the interpreter lock.
#pragma once

#include <cxxabi.h>

#include <type_traits>

#include "module/binding/ref.hpp"
#include "module/binding/thread_state.hpp"

namespace halvex::py {

// Sets the Python error for the exception being handled. Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// The process-wide PanicException type (derived directly from BaseException), made on first use
// and never released: it must outlive every module object and every interpreter exec.
PyObject* panic_exception_type();

// Appends `note` to the pending exception's notes (the 3.11 add_note protocol).
void add_note_to_pending(const char* note) noexcept;

// Stops the calling thread for good when the interpreter is finalizing (it never returns then), and
// returns otherwise. Call only while handling a forced unwind that came out of a call into Python.
void stop_thread_if_finalizing() noexcept;

// Runs `call`, a C API call that may run Python code, and returns its result. Python code may give
// the interpreter lock away; a daemon thread that asks for it back while the interpreter finalizes
// is ended by a forced unwind, and unwinding our frames then would free states and release
// references without the lock while the main thread tears the interpreter down. So the thread
// stops right here instead: the process is ending, and nothing above this frame runs again.
// Keep `call` free of objects with destructors: they would run before the thread stops.
template <class F>
decltype(auto) call_python(F&& call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        stop_thread_if_finalizing();
        throw;
    }
}

// Runs `body` (returning a Ref, or a PyObject* new reference) and returns the new reference, or
// null with the Python error set.
template <class F>
PyObject* guarded(F&& body) {
    if (!ensure_thread_prepared()) return nullptr;
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<F&>, Ref>) {
            return body().release();
        } else {
            return body();
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// As guarded(), for slots that report success as 0 and failure as -1 (setters, exec steps).
template <class F>
int guarded_status(F&& body) {
    if (!ensure_thread_prepared()) return -1;
    try {
        body();
        return 0;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace halvex::py
