// Matching call arguments to a parameter table, with the interpreter's usual wording of the errors.
#include "module/binding/args.hpp"

#include <string_view>

#include "base/errors.hpp"
#include "module/binding/boundary.hpp"

namespace halvex::py {
namespace {

// Every error path first sets the Python error with PyErr_Format; this then turns the pending
// error into a thrown PythonError.
[[noreturn]] void raise_pending() { throw PythonError::fetch(); }

// Index of the parameter named by the keyword `key` (a str), or sig.count when there is none.
size_t find_param(const SignatureView& sig, PyObject* key) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
    if (!utf8) {
        PyErr_Clear();  // not encodable (lone surrogates): cannot name any parameter
        return sig.count;
    }
    std::string_view text(utf8, static_cast<size_t>(len));
    // Exact, case-sensitive match of the UTF-8 text against each parameter name, in table order.
    for (size_t i = 0; i < sig.count; ++i) {
        if (text == sig.params[i].name) return i;
    }
    return sig.count;
}

void place_keyword(const SignatureView& sig, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
        raise_pending();
    }
    size_t i = find_param(sig, key);
    if (i == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        raise_pending();
    }
    // Positional slots are filled before any keyword, so f(1, ss=2) with ss as the first parameter
    // finds the slot taken and reports multiple values.
    if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                     sig.params[i].name);
        raise_pending();
    }
    out[i] = value;
}

void check_positional_count(const SignatureView& sig, size_t given) {
    // This check must run before the positional arguments are copied, because out has only
    // sig.count slots. With a count of 0 and one argument, the message is "f() takes 0 positional
    // arguments but 1 was given".
    if (given <= sig.count) return;
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", sig.name,
                 sig.count, given, given == 1 ? "was" : "were");
    raise_pending();
}

// Reports the missing required parameters (all of them, in order), then fills the defaults.
void finish(const SignatureView& sig, PyObject** out) {
    size_t missing = 0;
    // Slots must arrive null, which Args ensures by zero-initialising them; a required slot that
    // is still null is missing.
    for (size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
    if (missing) {
        // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
        std::string names;
        size_t listed = 0;
        for (size_t i = 0; i < sig.required; ++i) {
            if (out[i]) continue;
            if (listed > 0) {
                // With 'a', 'b' and 'c' missing, the second name is preceded by ", " and the third
                // by ", and ". With two missing, the comma is skipped and only " and " goes
                // between them.
                if (missing > 2) names += ",";
                names += listed + 1 == missing ? " and " : " ";
            }
            names += '\'';
            names += sig.params[i].name;
            names += '\'';
            ++listed;
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                     sig.name, missing, missing == 1 ? "" : "s", names.c_str());
        raise_pending();
    }
    for (size_t i = sig.required; i < sig.count; ++i) {
        // Only slots from required onward get defaults, since the Signature constructor keeps
        // Required parameters before them; Py_None and Py_False are borrowed, like the arguments.
        if (!out[i]) out[i] = sig.params[i].fallback == Default::False ? Py_False : Py_None;
    }
}

}  // namespace

void parse_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) {
    // PyVectorcall_NARGS masks off the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit. Keyword values
    // follow the positional ones in args, hence args[nargs + k].
    const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
    check_positional_count(sig, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<size_t>(k)], out);
        }
    }
    finish(sig, out);
}

void parse_tuple_dict(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    // A null argument tuple counts as no positional arguments.
    const size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    check_positional_count(sig, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
    }
    finish(sig, out);
}

void rethrow_with_argument_note(const char* param) {
    try {
        // Rethrowing the exception being handled sorts it: InternalError keeps its own path to the
        // panic report, while other std::exception types become the pending Python error, which
        // then gets the note and is thrown as PythonError.
        throw;
    } catch (const InternalError&) {
        throw;
    } catch (const std::exception&) {
        set_error_from_current_exception();
    }
    add_note_to_pending(("while processing '" + std::string(param) + "'").c_str());
    raise_pending();
}

std::string text_signature(const char* name, const SignatureView& sig, bool with_self) {
    std::string text = name;
    text += '(';
    if (with_self) text += sig.count ? "$self, " : "$self";
    for (size_t i = 0; i < sig.count; ++i) {
        if (i) text += ", ";
        text += sig.params[i].name;
        if (sig.params[i].fallback == Default::None) text += "=None";
        if (sig.params[i].fallback == Default::False) text += "=False";
    }
    // The "\n--\n\n" after the closing parenthesis is CPython's marker that ends a text signature
    // at the start of a docstring; with_self and no parameters gives "name($self)".
    text += ")\n--\n\n";
    return text;
}

}  // namespace halvex::py
