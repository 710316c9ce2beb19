// Exact numbers. Conversions to double go through MPFR: a plain mpq_get_d truncates.
#include "base/numbers.hpp"

#include <mpfr.h>

#include <climits>

#include "base/errors.hpp"
#include "base/number_memory.hpp"

namespace halvex {

namespace {

// What an operation of two fractions may need at its peak: its result, the products and greatest
// common divisors it computes on the way, and the scratch space of a fast multiplication. Measured
// peaks of mpq_mul, mpq_add and mpq_div on operands of up to 2^23 bits stay under 3.6 times the
// operands' size; the margin covers what was not measured.
size_t binary_need(mpq_srcptr a, mpq_srcptr b) {
    return 6 * (number_memory::bytes_of(a) + number_memory::bytes_of(b));
}

}  // namespace

void exact_add(mpq_ptr r, mpq_srcptr a, mpq_srcptr b) {
    number_memory::guarded(binary_need(a, b), [&] { mpq_add(r, a, b); });
}

void exact_sub(mpq_ptr r, mpq_srcptr a, mpq_srcptr b) {
    number_memory::guarded(binary_need(a, b), [&] { mpq_sub(r, a, b); });
}

void exact_mul(mpq_ptr r, mpq_srcptr a, mpq_srcptr b) {
    number_memory::guarded(binary_need(a, b), [&] { mpq_mul(r, a, b); });
}

void exact_div(mpq_ptr r, mpq_srcptr a, mpq_srcptr b) {
    number_memory::guarded(binary_need(a, b), [&] { mpq_div(r, a, b); });
}

void exact_set(mpq_ptr r, mpq_srcptr a) {
    number_memory::guarded(number_memory::bytes_of(a), [&] { mpq_set(r, a); });
}

void exact_set_z(mpq_ptr r, mpz_srcptr a) {
    number_memory::guarded(number_memory::bytes_of(a), [&] { mpq_set_z(r, a); });
}

int exact_cmp(mpq_srcptr a, mpq_srcptr b) {
    return number_memory::guarded(number_memory::bytes_of(a) + number_memory::bytes_of(b),
                                  [&] { return mpq_cmp(a, b); });
}

BigRational mk_rational(int32_t numerator, int32_t denominator) {
    if (denominator == 0) internal_failure("attempt to divide by zero");
    BigRational r{BigInt(static_cast<long>(numerator)), BigInt(static_cast<long>(denominator))};
    r.canonicalize();
    return r;
}

double rational_to_f64(const BigRational& r) {
    // Round once to 53 bits in the double exponent range, then fix up subnormals, so the result is
    // the correctly rounded double (ties to even) with infinities and signed zeros at the ends.
    mpfr_exp_t old_emin = mpfr_get_emin();
    mpfr_exp_t old_emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t x;
    mpfr_init2(x, 53);
    int t = mpfr_set_q(x, r.get_mpq_t(), MPFR_RNDN);
    t = mpfr_check_range(x, t, MPFR_RNDN);
    mpfr_subnormalize(x, t, MPFR_RNDN);
    double d = mpfr_get_d(x, MPFR_RNDN);
    mpfr_clear(x);
    mpfr_set_emin(old_emin);
    mpfr_set_emax(old_emax);
    return d;
}

int32_t int_to_i32(const BigInt& i) {
    if (i < INT32_MIN || i > INT32_MAX) internal_failure("integer out of the signed 32-bit range: " + i.get_str());
    return static_cast<int32_t>(i.get_si());
}

void hash_big_int(FxHasher& h, const BigInt& v) { hash_big_int(h, v.get_mpz_t()); }

void hash_big_int(FxHasher& h, mpz_srcptr v) {
    int s = mpz_sgn(v);
    h.write_u64(s < 0 ? 0 : (s == 0 ? 1 : 2));
    if (s == 0) return;
    size_t n = mpz_size(v);
    static_assert(sizeof(mp_limb_t) == 8, "magnitude digits are 64-bit limbs");
    h.write_u64(n);
    h.write_bytes(mpz_limbs_read(v), n * 8);
}

void hash_small_int(FxHasher& h, int64_t v) {
    h.write_u64(v < 0 ? 0 : (v == 0 ? 1 : 2));
    if (v == 0) return;
    uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    h.write_u64(1);
    h.write_bytes(&mag, 8);
}

}  // namespace halvex
