// The time limit: single-precision elapsed time, when it fires, and how the innermost limit of a
// thread reaches code that a search runs.
#include "base/time_limit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "search_fixtures.hpp"

namespace halvex {
namespace {

using halvex::testing::error_of;

bool is_timeout(const std::optional<Error>& e) {
    return e && e->kind == ErrorKind::TimeoutError && e->message == "Timeout";
}

TEST(TimeLimit, ElapsedSecondsAreSinglePrecisionSums) {
    EXPECT_EQ(elapsed_seconds({10, 0}, {10, 0}), 0.0f);
    EXPECT_EQ(elapsed_seconds({0, 0}, {1, 500000000}), 1.5f);
    EXPECT_EQ(elapsed_seconds({10, 900000000}, {12, 100000000}), 1.0f + 200000000.0f / 1e9f);
    // Whole seconds are converted to float on their own: 2^24 + 1 cannot be held.
    EXPECT_EQ(elapsed_seconds({0, 0}, {16777217, 0}), 16777216.0f);
    // A clock set back before the start is an internal failure, not a timeout.
    EXPECT_THROW(elapsed_seconds({5, 0}, {4, 999999999}), InternalError);
    EXPECT_THROW(elapsed_seconds({5, 10}, {5, 9}), InternalError);
}

TEST(TimeLimit, FiresOnlyWhenStrictlyExceeded) {
    const std::pair<std::optional<float>, bool> cases[] = {
        {std::nullopt, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
        {3600.0f, false},
        {-1.0f, true},
    };
    for (auto [timeout, fires] : cases) {
        const TimeLimit limit(timeout);
        EXPECT_EQ(is_timeout(error_of([&] { limit.check(); })), fires);
        // Code running inside the search sees the same limit.
        EXPECT_EQ(is_timeout(error_of([] { check_search_time_limit(); })), fires);
    }
    // Outside any search there is nothing to watch.
    EXPECT_FALSE(error_of([] { check_search_time_limit(); }));
}

TEST(TimeLimit, InnermostLimitOfTheThreadIsWatched) {
    const TimeLimit outer(-1.0f);
    {
        // A search started from inside another (a Python heuristic that searches) watches its own.
        const TimeLimit inner(std::nullopt);
        EXPECT_FALSE(error_of([] { check_search_time_limit(); }));
    }
    EXPECT_TRUE(is_timeout(error_of([] { check_search_time_limit(); })));
    // Another thread runs its own searches: the passed limit of this one is not its business.
    std::optional<Error> on_other_thread;
    std::thread([&] { on_other_thread = error_of([] { check_search_time_limit(); }); }).join();
    EXPECT_FALSE(on_other_thread);
}

TEST(TimeLimit, AnEarlyGoalLetThroughIsScoredWithoutTimeout) {
    const TimeLimit limit(-1.0f);
    // Not an early goal: the engine fires.
    EXPECT_TRUE(is_timeout(error_of([&] { limit.check_before_scoring([] { return false; }); })));
    // An early goal is let through, and its evaluation is not cut short...
    EXPECT_FALSE(error_of([&] { limit.check_before_scoring([] { return true; }); }));
    EXPECT_FALSE(error_of([] { check_search_time_limit(); }));
    // ...but the excuse ends at the engine's next check.
    EXPECT_TRUE(is_timeout(error_of([&] { limit.check(); })));
    EXPECT_TRUE(is_timeout(error_of([] { check_search_time_limit(); })));
}

}  // namespace
}  // namespace halvex
