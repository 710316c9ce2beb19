// The number text forms: "{}/{}" rationals, shortest round-trip doubles, single-precision debug
// texts and time limits as logged, fixed decimals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/number_text.hpp"

namespace halvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, RationalIsReducedWithTheSignOnTheNumerator) {
    const std::pair<BigRational, const char*> cases[] = {
        {mk_rational(0, -5), "0/1"},
        {mk_rational(INT32_MIN, 1), "-2147483648/1"},
        {mk_rational(2, -4), "-1/2"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(rational_text(v), text);
}

TEST(NumberText, ShortestDoubleHasNoExponentNorTrailingZero) {
    std::pair<double, const char*> cases[] = {{3.0, "3"},   {0.5, "0.5"}, {1e-5, "0.00001"},
                                              {1e21, "1000000000000000000000"}, {17.0, "17"}, {0.1, "0.1"},
                                              {-2.25, "-2.25"}};
    for (auto [v, text] : cases) EXPECT_EQ(shortest_double_text(v), text);
}

TEST(NumberText, F32Debug) {
    const std::pair<float, const char*> cases[] = {
        {60.0f, "60.0"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {1e-5f, "1e-5"},
        {1.5e-5f, "1.5e-5"},
        {1e-9f, "1e-9"},
        {0.0001f, "0.0001"},  // the threshold itself is still decimal
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {1.5e16f, "1.5e16"},
        {123456789.0f, "123456790.0"},  // shortest digits of the float, not of the double
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(f32_debug_text(v), text) << v;
    EXPECT_EQ(optional_f32_debug_text(std::nullopt), "None");
    EXPECT_EQ(optional_f32_debug_text(60.0f), "Some(60.0)");
    EXPECT_EQ(optional_f32_debug_text(1e-5f), "Some(1e-5)");
    // A double limit is rounded to single precision before it is shown.
    EXPECT_EQ(optional_f32_debug_text(static_cast<float>(0.1)), "Some(0.1)");
}

TEST(NumberText, FixedDecimal) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12.0000"},     {3.5, "3.5000"},     {0.03125, "0.0312"},  // exact ties go to even
        {0.09375, "0.0938"},   {-0.0, "-0.0000"},   {1e20, "100000000000000000000.0000"},
        {2.0 / 3.0, "0.6667"}, {kInf, "inf"},       {-kInf, "-inf"},
        {kNaN, "NaN"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(fixed_decimal_text(v, 4), text) << v;
}

}  // namespace
}  // namespace halvex
