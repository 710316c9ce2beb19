// Exact numbers to and from Python. `fractions` is imported at every conversion that needs it, so
// nothing is cached across interpreters.
#include "module/rationals.hpp"

#include "base/number_memory.hpp"

namespace halvex::module {

namespace {

Error unparsable() { return value_error("Unable to parse Rational number"); }

// Running out of memory, and exceptions that are not errors (KeyboardInterrupt, SystemExit), say
// nothing about the value: they are not refusals and go on unchanged.
bool is_refusal(const py::PythonError& e) {
    return PyErr_GivenExceptionMatches(e.value(), PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(e.value(), PyExc_MemoryError);
}

// A Python int of a GMP integer, through its binary form: decimal text would meet the interpreter's
// limit on the digits of an int conversion.
py::Ref big_int_to_py(mpz_srcptr z) {
    if (mpz_fits_slong_p(z)) return py::owned(PyLong_FromLong(mpz_get_si(z)));
    size_t size = 0;
    void* bytes = number_memory::guarded(number_memory::bytes_of(z),
                                         [&] { return mpz_export(nullptr, &size, -1, 1, 0, 0, z); });
    PyObject* magnitude_object = _PyLong_FromByteArray(static_cast<unsigned char*>(bytes), size, 1, 0);
    number_memory::free_gmp_block(bytes, size);
    py::Ref magnitude = py::owned(magnitude_object);
    if (mpz_sgn(z) > 0) return magnitude;
    return py::owned(PyNumber_Negative(magnitude.get()));
}

py::Ref fraction_class() {
    py::Ref fractions = py::owned(PyImport_ImportModule("fractions"));
    return py::owned(PyObject_GetAttrString(fractions.get(), "Fraction"));
}

}  // namespace

BigRational get_big_rational(PyObject* obj) {
    try {
        return BigRational(static_cast<long>(py::to_i32(obj)));
    } catch (const py::PythonError& e) {
        if (!is_refusal(e)) throw;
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
    } catch (const py::PythonError& e) {
        if (!is_refusal(e)) throw;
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
    py::Ref numerator = big_int_to_py(r.get_num_mpz_t());
    py::Ref denominator = big_int_to_py(r.get_den_mpz_t());
    PyObject* args[] = {numerator.get(), denominator.get()};
    return py::owned(PyObject_Vectorcall(fraction.get(), args, 2, nullptr));
}

}  // namespace halvex::module
