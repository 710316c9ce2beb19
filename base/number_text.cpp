// The text forms of numbers: std::to_chars gives the shortest round-trip digits and printf the fixed
// decimals; the layouts around them are ours.
#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/number_memory.hpp"

namespace halvex {

std::string rational_text(const BigRational& r) {
    // A decimal digit per 3.3 bits, twice over: GMP's text and ours.
    return number_memory::guarded(5 * number_memory::bytes_of(r.get_mpq_t()), [&] {
        return r.get_num().get_str() + "/" + r.get_den().get_str();
    });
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

}  // namespace halvex
