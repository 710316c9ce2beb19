// Exact numbers to and from Python. `fractions` is imported at every conversion that needs it, so
// nothing is cached across interpreters.
#include "module/rationals.hpp"

namespace halvex::module {

namespace {

Error unparsable() { return value_error("Unable to parse Rational number"); }

py::Ref fraction_class() {
    py::Ref fractions = py::owned(PyImport_ImportModule("fractions"));
    return py::owned(PyObject_GetAttrString(fractions.get(), "Fraction"));
}

}  // namespace

BigRational get_big_rational(PyObject* obj) {
    try {
        return BigRational(static_cast<long>(py::to_i32(obj)));
    } catch (const py::PythonError&) {
    } catch (const Error&) {
    }
    // Whatever went wrong on the way is dropped: every refusal reads the same.
    try {
        py::Ref fraction = fraction_class();
        int is_fraction = PyObject_IsInstance(obj, fraction.get());
        if (is_fraction < 0) throw py::PythonError::fetch();
        if (is_fraction == 1) {
            py::Ref num = py::owned(PyObject_GetAttrString(obj, "numerator"));
            py::Ref den = py::owned(PyObject_GetAttrString(obj, "denominator"));
            int32_t n = py::to_i32(num.get());
            int32_t d = py::to_i32(den.get());
            if (d == 0) throw unparsable();
            return mk_rational(n, d);
        }
    } catch (const py::PythonError&) {
    } catch (const Error&) {
    }
    throw unparsable();
}

std::optional<BigRational> get_option_big_rational(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return get_big_rational(obj);
}

py::Ref big_rational_to_py_fraction(const BigRational& r) {
    py::Ref fraction = fraction_class();
    py::Ref text = py::new_str(rational_text(r));
    return py::owned(PyObject_CallOneArg(fraction.get(), text.get()));
}

}  // namespace halvex::module
