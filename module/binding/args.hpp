// The argument parser shared by every Python-callable function, method and constructor.
//
// A callable declares its parameters once, in a static table:
//
//   constexpr py::Signature kWastar("wastar_search",
//       {{"ss"}, {"heuristic"}, {"weight"}, {"timeout", py::Default::None},
//        {"early_termination", py::Default::False}, {"weak_equality", py::Default::False}});
//
// The same table gives the error texts (missing, unexpected, duplicated, surplus arguments), the
// defaults of absent optional parameters and the text signature of the docstring, so the three can
// never disagree. Parsing only matches objects to parameters; conversion happens afterwards, in
// parameter order, through Args::get, which marks a failed conversion with the parameter's name.
//
// Invariant: after a successful parse every slot holds an object (the argument, or Py_None /
// Py_False for an absent optional parameter); the objects are borrowed from the call.
#pragma once

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "module/binding/ref.hpp"

namespace halvex::py {

// What an absent parameter stands for. Required parameters come first.
enum class Default : uint8_t { Required, None, False };

struct Param {
    const char* name;
    Default fallback = Default::Required;
};

// Type-erased view of a Signature, for the non-template parsing code.
struct SignatureView {
    const char* name;  // as shown in error texts: "func" or "Class.method"
    const Param* params;
    size_t count;
    size_t required;
};

template <size_t N>
struct Signature {
    // `name` is "func" for a module function, "Class.method" for a method or static method, and
    // "Class.__new__" for a constructor; error texts show it followed by "()".
    const char* name;
    std::array<Param, N> params{};
    size_t required = 0;

    consteval Signature(const char* n, const Param (&p)[N]) : name(n) {
        bool optional_seen = false;
        for (size_t i = 0; i < N; ++i) {
            params[i] = p[i];
            if (p[i].fallback == Default::Required) {
                // A required parameter after an optional one cannot be filled positionally.
                if (optional_seen) throw "required parameter after an optional one";
                ++required;
            } else {
                optional_seen = true;
            }
        }
    }
    consteval explicit Signature(const char* n) requires(N == 0) : name(n) {}

    SignatureView view() const { return {name, params.data(), N, required}; }
};
template <size_t N>
Signature(const char*, const Param (&)[N]) -> Signature<N>;
Signature(const char*) -> Signature<0>;

// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call to the parameters; fills `out`
// (sig.count slots) or throws PythonError with the TypeError of the first mismatch.
void parse_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out);
// The same for a call with an argument tuple and an optional keyword dict (tp_new).
void parse_tuple_dict(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Inside a catch block: turns the exception being handled into a Python exception of the same
// kind with the note "while processing '<param>'", thrown as PythonError. Internal failures pass
// through untouched.
[[noreturn]] void rethrow_with_argument_note(const char* param);

// "name($self, a, b=None, c=False)\n--\n\n": the docstring that gives Python's introspection the
// parameters. `name` is the callable's bare name.
std::string text_signature(const char* name, const SignatureView& sig, bool with_self);

// The parsed arguments of one call.
template <size_t N>
class Args {
public:
    explicit Args(const Signature<N>& sig) noexcept : sig_(&sig) {}

    // The object matched to parameter i (borrowed; Py_None / Py_False when absent).
    PyObject* operator[](size_t i) const noexcept { return objs_[i]; }

    // Converts parameter i with `conv` (a callable taking PyObject*); a failure keeps its type and
    // gains the note naming the parameter.
    template <class Conv>
    decltype(auto) get(size_t i, Conv&& conv) const {
        try {
            return conv(objs_[i]);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            rethrow_with_argument_note(sig_->params[i].name);
        }
    }

    PyObject** slots() noexcept { return objs_.data(); }

private:
    const Signature<N>* sig_;
    std::array<PyObject*, N> objs_{};
};

template <size_t N>
Args<N> parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Args<N> out(sig);
    parse_fastcall(sig.view(), args, nargsf, kwnames, out.slots());
    return out;
}

template <size_t N>
Args<N> parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    Args<N> out(sig);
    parse_tuple_dict(sig.view(), args, kwargs, out.slots());
    return out;
}

}  // namespace halvex::py
