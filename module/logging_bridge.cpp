// The logging facade's sink into Python's `logging`: a record of target "a::b" goes to the Python
// logger "a.b" with the record's level, message, source file and line.
//
// Invariant: each target's logger and its effective level are looked up once and kept for the
// life of the process; a level set on the Python logger afterwards is not seen. Trace records are
// never forwarded. An error (an `Exception`) inside Python's logging never ends the engine's call:
// it is reported as an unraisable exception and the record is dropped. Anything else raised there
// (KeyboardInterrupt from Ctrl-C, SystemExit) ends the engine's call and reaches its caller, as it
// would from Python's own logging.
//
// Any call into Python may log again before it returns (a record factory, filter or handler that
// searches, or another Python thread taking over the interpreter lock), adding targets to the
// cache. So cached entries never move, and no reference into the cache is held across a call into
// Python: a record holds its own references to the logger and its name.
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "module/binding/py.hpp"
#include "module/module.hpp"

namespace halvex::module {
namespace {

using py::Ref;

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
        case log::Level::Off: break;
    }
    return 0;
}

// A log statement may run while a Python exception is pending (between a failed call and the
// boundary); it is set aside for the calls into `logging` and put back afterwards, unless those
// calls end the engine's call with an exception of their own, which then replaces it.
class PendingErrorGuard {
public:
    PendingErrorGuard() noexcept : exceptions_(std::uncaught_exceptions()) {
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    ~PendingErrorGuard() {
        if (std::uncaught_exceptions() > exceptions_) {
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(traceback_);
        } else if (type_) {
            PyErr_Restore(type_, value_, traceback_);
        }
    }
    PendingErrorGuard(const PendingErrorGuard&) = delete;
    PendingErrorGuard& operator=(const PendingErrorGuard&) = delete;

private:
    int exceptions_;  // in flight when the guard was made
    PyObject *type_, *value_, *traceback_;
};

class LoggingBridge {
public:
    LoggingBridge() {
        Ref logging = Ref::steal(PyImport_ImportModule("logging"));
        if (logging) get_logger_ = Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
        if (!get_logger_) {
            PyErr_Clear();
            internal_failure("failed to import the logging module");
        }
        make_record_ = py::owned(PyUnicode_InternFromString("makeRecord"));
        handle_ = py::owned(PyUnicode_InternFromString("handle"));
        get_effective_level_ = py::owned(PyUnicode_InternFromString("getEffectiveLevel"));
    }

    static bool enabled(void* context, log::Level level, std::string_view target) {
        if (level > log::Level::Debug || level == log::Level::Off) return false;
        const PendingErrorGuard pending;
        const Entry* entry = static_cast<LoggingBridge*>(context)->lookup(target);
        return entry && python_level(level) >= entry->level;
    }

    static void write(void* context, const log::Record& record) {
        const PendingErrorGuard pending;
        auto* self = static_cast<LoggingBridge*>(context);
        const Entry* entry = self->lookup(record.target);
        if (!entry) return;
        // Own references: the record's handlers may run anything, but they cannot take these away.
        Ref logger = Ref::borrow(entry->logger.get());
        Ref name = Ref::borrow(entry->name.get());
        try {
            self->forward(logger, name, record);
        } catch (const py::PythonError& e) {
            report_or_rethrow(e, logger.get());
        }
    }

private:
    struct Entry {
        std::string target;
        Ref logger;
        Ref name;   // the logger's name as a str, for the records
        long level; // the logger's effective level when it was looked up
    };

    const Entry* find(std::string_view target) const {
        for (const Entry& e : cache_) {
            if (e.target == target) return &e;
        }
        return nullptr;
    }

    // The cached entry of a target, looked up on first use; null when the lookup failed (reported as
    // unraisable, and tried again next time). Entries never move and are never removed, so the
    // pointer stays good while Python code runs.
    const Entry* lookup(std::string_view target) {
        if (const Entry* e = find(target)) return e;
        try {
            std::string name;
            for (size_t i = 0; i < target.size(); ++i) {
                const bool separator = target.compare(i, 2, "::") == 0;
                name += separator ? '.' : target[i];
                i += separator;
            }
            Ref py_name = py::new_str(name);
            PyObject* get_args[] = {py_name.get()};
            Ref logger = py::owned(
                py::call_python([&] { return PyObject_Vectorcall(get_logger_.get(), get_args, 1, nullptr); }));
            PyObject* level_args[] = {logger.get()};
            Ref level = py::owned(py::call_python(
                [&] { return PyObject_VectorcallMethod(get_effective_level_.get(), level_args, 1, nullptr); }));
            long value = PyLong_AsLong(level.get());
            if (value == -1 && PyErr_Occurred()) throw py::PythonError::fetch();
            // The calls above ran Python code, which may have cached this very target meanwhile.
            if (const Entry* e = find(target)) return e;
            return &cache_.emplace_back(Entry{std::string(target), std::move(logger), std::move(py_name), value});
        } catch (const py::PythonError& e) {
            report_or_rethrow(e, get_logger_.get());
            return nullptr;
        }
    }

    // An error of Python's logging is reported and dropped; what is not an error (an interrupt, an
    // exit) goes on to end the engine's call. Called only while `e` is being handled.
    static void report_or_rethrow(const py::PythonError& e, PyObject* where) {
        if (!PyErr_GivenExceptionMatches(e.value(), PyExc_Exception)) throw;
        e.restore();
        py::call_python([where] { PyErr_WriteUnraisable(where); });
    }

    // logger.handle(logger.makeRecord(name, level, file, line, message, None, None)): the record
    // carries the log statement's own file and line, and handle() skips the level test that the
    // cached level has already made.
    void forward(const Ref& logger, const Ref& logger_name, const log::Record& record) {
        Ref level = py::new_int(python_level(record.level));
        Ref file = py::new_str(record.file);
        Ref line = py::new_int(record.line);
        Ref message = py::new_str(record.message);
        PyObject* make_args[] = {logger.get(), logger_name.get(), level.get(), file.get(),
                                 line.get(), message.get(), Py_None, Py_None};
        Ref made = py::owned(
            py::call_python([&] { return PyObject_VectorcallMethod(make_record_.get(), make_args, 8, nullptr); }));
        PyObject* handle_args[] = {logger.get(), made.get()};
        py::owned(py::call_python([&] { return PyObject_VectorcallMethod(handle_.get(), handle_args, 2, nullptr); }));
    }

    Ref get_logger_;
    Ref make_record_, handle_, get_effective_level_;  // method names
    // A handful of static targets: a linear scan beats hashing. A deque never moves its elements
    // when it grows at the end.
    std::deque<Entry> cache_;
};

}  // namespace

void install_logging_bridge() {
    auto bridge = std::make_unique<LoggingBridge>();
    log::install(log::Sink{bridge.get(), &LoggingBridge::enabled, &LoggingBridge::write});
    // From here on the facade uses the bridge for the rest of the process. It is never destroyed:
    // its references must not be released after the interpreter has gone.
    bridge.release();
    log::set_max_level(log::Level::Debug);
}

}  // namespace halvex::module
