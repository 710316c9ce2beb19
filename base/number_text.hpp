// The text forms of numbers in plans, statistics and log lines: "{}/{}" rationals, shortest
// round-trip doubles without exponent, the debug text of a single-precision number and the
// "Some(x)" form of a time limit, fixed decimals.
// Invariant: the shortest forms read back as exactly the number shown (a float's form as that
// float, not as the nearest double).
#pragma once

#include <optional>
#include <string>

#include "base/numbers.hpp"

namespace halvex {

// "{}/{}" of a canonical rational, minus sign only on the numerator: "1/2", "-7/3", "3/1".
std::string rational_text(const BigRational& r);

// Shortest decimal text that reads back as the same double, never in exponent form and without a
// fractional part for whole values ("3", "0.5", "0.00001").
std::string shortest_double_text(double v);

// Debug text of a single-precision number: shortest round-trip digits, always with a decimal point
// ("60.0", "0.5"), and in exponent form below 1e-4 or from 1e16 on ("1e-5", "1.5e16"); "NaN",
// "inf", "-inf" for the special values.
std::string f32_debug_text(float v);

// "None", or "Some(x)" with x the f32_debug_text of the value: how a time limit is shown in logs.
std::string optional_f32_debug_text(std::optional<float> v);

// Fixed notation with exactly `decimals` fractional digits, the exact value rounded half to even
// ("12.0000", "3.5000"); "NaN", "inf", "-inf" for the special values.
std::string fixed_decimal_text(double v, int decimals);

}  // namespace halvex
