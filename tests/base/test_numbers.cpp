// Exact numbers: making a reduced rational, rounding one to the nearest double, narrowing an integer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "rational.hpp"

using namespace halvex;
using halvex::testing::q;

TEST(Rationals, Conversions) {
    EXPECT_EQ(mk_rational(2, -4), q(-1, 2));
    EXPECT_EQ(mk_rational(0, -5), q(0, 1));
    EXPECT_THROW(mk_rational(1, 0), InternalError);
    EXPECT_EQ(rational_to_f64(q(1, 3)), 1.0 / 3.0);
    BigRational huge(BigInt("1" + std::string(400, '0')));
    EXPECT_EQ(rational_to_f64(huge), std::numeric_limits<double>::infinity());
    EXPECT_EQ(rational_to_f64(-huge), -std::numeric_limits<double>::infinity());
    BigRational tiny(BigInt(1), BigInt("1" + std::string(400, '0')));
    EXPECT_EQ(rational_to_f64(tiny), 0.0);
    EXPECT_TRUE(std::signbit(rational_to_f64(-tiny)));
    // 2^53 + 1 lies halfway between two doubles: ties go to the even one.
    BigRational halfway(BigInt("9007199254740993"));
    EXPECT_EQ(rational_to_f64(halfway), 9007199254740992.0);
    // A subnormal result is rounded once, at its own precision.
    EXPECT_EQ(rational_to_f64(BigRational(BigInt(3), BigInt(1) << 1075)), 5e-324 * 2);
    EXPECT_EQ(int_to_i32(BigInt(-5)), -5);
    EXPECT_THROW(int_to_i32(BigInt(1) << 31), InternalError);
}
