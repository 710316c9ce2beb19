// The one place where C++ exceptions become Python exceptions. Every entry point that the interpreter
// calls (functions, methods, constructors, getters, setters, the module's exec step) runs its body
// through guarded() or guarded_status(), so no C++ exception ever crosses into the interpreter.
//
//   halvex::Error          -> its Python type (Exception, ValueError, ...) with the message
//   halvex::InternalError  -> "file:line: message" on standard error, then PanicException(message)
//   PythonError            -> the held exception, restored unchanged
//   std::bad_alloc         -> MemoryError
//   anything else          -> PanicException (a broken invariant we did not name)
#pragma once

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

// Runs `body` (returning a Ref, or a PyObject* new reference) and returns the new reference, or
// null with the Python error set.
template <class F>
PyObject* guarded(F&& body) noexcept {
    if (!ensure_thread_prepared()) return nullptr;
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<F&>, Ref>) {
            return body().release();
        } else {
            return body();
        }
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// As guarded(), for slots that report success as 0 and failure as -1 (setters, exec steps).
template <class F>
int guarded_status(F&& body) noexcept {
    if (!ensure_thread_prepared()) return -1;
    try {
        body();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace halvex::py
