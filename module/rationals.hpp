// Exact numbers to and from Python: ints and fractions.Fraction in, fractions.Fraction out.
#pragma once

#include <optional>

#include "base/numbers.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// An int (or anything with an integer index) in the signed 32-bit range, or a Fraction whose parts
// fit in 32 bits; anything else is ValueError "Unable to parse Rational number".
BigRational get_big_rational(PyObject* obj);
// None gives nothing; anything else as get_big_rational.
std::optional<BigRational> get_option_big_rational(PyObject* obj);
// A new fractions.Fraction of the value, exact whatever its size.
py::Ref big_rational_to_py_fraction(const BigRational& r);

inline constexpr struct ToBigRational {
    BigRational operator()(PyObject* obj) const { return get_big_rational(obj); }
} to_big_rational{};

}  // namespace halvex::module
