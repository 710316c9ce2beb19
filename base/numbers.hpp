// Exact numbers: BigInt and BigRational, their arithmetic under the memory guard, their conversions
// to machine numbers, and the Fx hash feeds of integers.
// Invariant: a BigRational is always canonical (reduced, positive denominator, zero is 0/1).
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "base/hash.hpp"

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

// Feed an integer the way an Int node payload is fed: sign word (0 negative, 1 zero, 2 positive),
// then, unless zero, the digit count and the 64-bit magnitude digits (least significant first).
void hash_big_int(FxHasher& h, const BigInt& v);
void hash_big_int(FxHasher& h, mpz_srcptr v);
void hash_small_int(FxHasher& h, int64_t v);

}  // namespace halvex
