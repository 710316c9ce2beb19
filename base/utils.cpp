// Exact number helpers. Conversions to double go through MPFR: a plain mpq_get_d truncates.
#include "utils.hpp"

#include <mpfr.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

namespace halvex {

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
    if (i < INT32_MIN || i > INT32_MAX) internal_failure("called `Option::unwrap()` on a `None` value");
    return static_cast<int32_t>(i.get_si());
}

std::string rational_text(const BigRational& r) {
    return r.get_num().get_str() + "/" + r.get_den().get_str();
}

std::string shortest_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then lay them out without an exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (out == "0" && neg) return "-0";
    return neg ? "-" + out : out;
}

std::string f32_debug_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest digits that read back as the same float (not the same double), as "d.ddde±x".
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp = std::stoi(std::string(sci.substr(e + 1)));
    const float magnitude = std::fabs(v);
    if ((magnitude != 0.0f && magnitude < 1e-4f) || magnitude >= 1e16f) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exp);
    }
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string optional_f32_debug_text(std::optional<float> v) {
    if (!v) return "None";
    return "Some(" + f32_debug_text(*v) + ")";
}

std::string fixed_decimal_text(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // printf rounds the exact binary value, ties to even, in the default rounding mode.
    const int len = std::snprintf(nullptr, 0, "%.*f", decimals, v);
    std::string out(static_cast<size_t>(len), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
    return out;
}

void hash_big_int(FxHasher& h, const BigInt& v) {
    int s = sgn(v);
    h.write_u64(s < 0 ? 0 : (s == 0 ? 1 : 2));
    if (s == 0) return;
    size_t n = mpz_size(v.get_mpz_t());
    static_assert(sizeof(mp_limb_t) == 8, "magnitude digits are 64-bit limbs");
    h.write_u64(n);
    h.write_bytes(mpz_limbs_read(v.get_mpz_t()), n * 8);
}

void hash_small_int(FxHasher& h, int64_t v) {
    h.write_u64(v < 0 ? 0 : (v == 0 ? 1 : 2));
    if (v == 0) return;
    uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    h.write_u64(1);
    h.write_bytes(&mag, 8);
}

}  // namespace halvex
