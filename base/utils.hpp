// Exact numbers, their Fx hash feeds and the text forms of numbers.
// Invariant: a BigRational is always canonical (reduced, positive denominator, zero is 0/1).
#pragma once

#include <gmpxx.h>

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/hash.hpp"
#include "base/number_memory.hpp"

namespace halvex {

// Exact rational. Every producer must leave it canonical (mpq_class::canonicalize) so that
// equality, ordering and text forms work on the reduced fraction.
using BigRational = mpq_class;
using BigInt = mpz_class;

// Exact arithmetic under the memory guard of number_memory: each throws std::bad_alloc where GMP
// would run out of memory. The result may alias an operand; division by zero is the caller's test.
void exact_add(mpq_ptr r, mpq_srcptr a, mpq_srcptr b);
void exact_sub(mpq_ptr r, mpq_srcptr a, mpq_srcptr b);
void exact_mul(mpq_ptr r, mpq_srcptr a, mpq_srcptr b);
void exact_div(mpq_ptr r, mpq_srcptr a, mpq_srcptr b);
void exact_set(mpq_ptr r, mpq_srcptr a);
void exact_set_z(mpq_ptr r, mpz_srcptr a);
// mpq_cmp, which may need the cross products of the two fractions.
int exact_cmp(mpq_srcptr a, mpq_srcptr b);

// The reduced rational n/d; a zero denominator is an internal failure.
BigRational mk_rational(int32_t numerator, int32_t denominator);

// Nearest double, ties to even; overflow gives a signed infinity, underflow a signed zero.
double rational_to_f64(const BigRational& r);

// The value when it lies in the signed 32-bit range, else an internal failure.
int32_t int_to_i32(const BigInt& i);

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

// Whether a code point shows as itself in a debug text; the rest (controls, format characters,
// separators other than the plain space, private-use, surrogate and unassigned code points) are
// written as escapes.
bool is_printable(char32_t cp);

// Feed an integer the way an Int node payload is fed: sign word (0 negative, 1 zero, 2 positive),
// then, unless zero, the digit count and the 64-bit magnitude digits (least significant first).
void hash_big_int(FxHasher& h, const BigInt& v);
void hash_big_int(FxHasher& h, mpz_srcptr v);
void hash_small_int(FxHasher& h, int64_t v);

}  // namespace halvex
