// Translation of C++ exceptions into Python exceptions, and the PythonError carrier.
#include "module/binding/boundary.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>
#include <string_view>

#include "base/errors.hpp"

namespace halvex::py {

PythonError PythonError::fetch() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PythonError(value);
}

void PythonError::restore() const noexcept {
    // PyErr_Restore steals all three references.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc_))), Py_NewRef(exc_),
                  PyException_GetTraceback(exc_));
}

PyObject* panic_exception_type() {
    // Deliberately never released: the type must outlive every module object, and a second exec in
    // the same process must raise the very same class.
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "halvex.PanicException",
            "Raised when the engine detects a broken internal invariant; not meant to be caught.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void add_note_to_pending(const char* note) noexcept {
    PythonError error = PythonError::fetch();
    PyObject* result = PyObject_CallMethod(error.value(), "add_note", "s", note);
    if (!result) return;  // the failure of add_note replaces the original exception
    Py_DECREF(result);
    error.restore();
}

namespace {

PyObject* python_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Exception: return PyExc_Exception;
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::ZeroDivisionError: return PyExc_ZeroDivisionError;
        case ErrorKind::TimeoutError: return PyExc_TimeoutError;
        case ErrorKind::NotImplementedError: return PyExc_NotImplementedError;
        case ErrorKind::OverflowError: return PyExc_OverflowError;
        case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    }
    return PyExc_SystemError;
}

void set_error(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (!text) return;  // the decoding failure is the pending error
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// The report comes first so that it is there even when raising the exception itself fails.
void panic(const char* file, unsigned line, const char* message) noexcept {
    if (file) {
        PySys_FormatStderr("%s:%u: %s\n", file, line, message);
    } else {
        PySys_FormatStderr("halvex: %s\n", message);
    }
    if (PyObject* type = panic_exception_type()) set_error(type, message);
}

}  // namespace

void stop_thread_if_finalizing() noexcept {
    if (!_Py_IsFinalizing()) return;
    // Signals stay with the threads that can still take them; this one only waits for the end of
    // the process, which does not wait for it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError& e) {
        e.restore();
    } catch (const Error& e) {
        set_error(python_type(e.kind), e.message);
    } catch (const InternalError& e) {
        panic(e.where.file_name(), static_cast<unsigned>(e.where.line()), e.message.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        panic(nullptr, 0, e.what());
    } catch (...) {
        panic(nullptr, 0, "unknown C++ exception");
    }
}

}  // namespace halvex::py
