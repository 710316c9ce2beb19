// Error kinds of the planning library. Every error with a fixed, user-visible message is a
// halvex::Error (thrown, never returned); a broken internal invariant is an InternalError that the
// Python boundary reports on stderr and raises as PanicException. base/ never sees Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace halvex {

enum class ErrorKind {
    Exception,
    ValueError,
    TypeError,
    ZeroDivisionError,
    TimeoutError,
    NotImplementedError,
    OverflowError,
    RuntimeError,
};

struct Error : std::exception {
    ErrorKind kind;
    std::string message;

    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

struct InternalError : std::exception {
    std::string message;
    std::source_location where;

    InternalError(std::string msg, std::source_location loc) : message(std::move(msg)), where(loc) {}
    const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] inline void internal_failure(std::string message,
                                          std::source_location where = std::source_location::current()) {
    throw InternalError(std::move(message), where);
}

// The internal failure of a position past the end of a table (`len` entries).
[[noreturn]] inline void index_out_of_bounds(size_t len, uint64_t index,
                                             std::source_location where = std::source_location::current()) {
    internal_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                         std::to_string(index),
                     where);
}

// Fixed-message errors that several places raise.
inline Error value_error(std::string msg) { return Error(ErrorKind::ValueError, std::move(msg)); }
inline Error expected_a_number() { return Error(ErrorKind::ValueError, "Expected a number!"); }
inline Error division_by_zero() { return Error(ErrorKind::ZeroDivisionError, "division by zero"); }

}  // namespace halvex

// An invariant check whose failure text names the condition, as an assertion report does.
#define HALVEX_ASSERT(cond)                                                         \
    do {                                                                            \
        if (!(cond)) ::halvex::internal_failure("assertion failed: " #cond);        \
    } while (0)
