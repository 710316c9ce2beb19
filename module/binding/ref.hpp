// Owning references to Python objects, and the C++ exception that carries a Python
// exception through C++ code (the engines included) back to the interpreter.
//
// Invariant: every strong reference that feature code holds lives in a Ref, so no path (errors and
// unwinding included) leaks or double-releases one. Everything here runs with the interpreter lock
// held, which is why the reference counts need no further care.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace halvex::py {

// A strong reference, released on destruction. Move-only: copying a reference is an explicit
// `Ref::borrow(r.get())`.
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A Python exception taken out of the interpreter's error indicator, travelling as a C++ exception.
// Thrown wherever a C API call failed or a Python callable raised; restored at the boundary.
// Copyable only because the language requires thrown types to be; copies share the exception object.
class PythonError : public std::exception {
public:
    // Takes the pending Python exception (normalised, traceback attached). Without a pending one it
    // holds a SystemError, so a forgotten error indicator never turns into a silent success.
    static PythonError fetch() noexcept;

    PythonError(const PythonError& other) noexcept : exc_(other.exc_) { Py_XINCREF(exc_); }
    PythonError& operator=(const PythonError& other) noexcept {
        Py_XINCREF(other.exc_);
        Py_XDECREF(exc_);
        exc_ = other.exc_;
        return *this;
    }
    ~PythonError() override { Py_XDECREF(exc_); }

    const char* what() const noexcept override { return "Python exception"; }
    // The exception object (borrowed).
    PyObject* value() const noexcept { return exc_; }
    // Makes this the interpreter's pending exception again.
    void restore() const noexcept;

private:
    explicit PythonError(PyObject* exc) noexcept : exc_(exc) {}
    PyObject* exc_;  // owned, never null
};

// The result of a C API call that returns a new reference or null with an exception set.
inline Ref owned(PyObject* p) {
    if (!p) throw PythonError::fetch();
    return Ref::steal(p);
}

// A C API status (-1 with an exception set on failure) as a C++ exception.
inline void check_status(int status) {
    if (status < 0) throw PythonError::fetch();
}

}  // namespace halvex::py
