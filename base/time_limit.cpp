// The wall clock, the time limit's comparison and this thread's innermost limit.
#include "base/time_limit.hpp"

#include <ctime>

#include "base/errors.hpp"

namespace halvex {

namespace {
// A plain pointer: nothing to construct or destroy when a thread first touches it.
thread_local const TimeLimit* innermost_limit = nullptr;
}  // namespace

WallTime wall_clock_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

float elapsed_seconds(WallTime start, WallTime now) {
    int64_t seconds = now.seconds - start.seconds;
    int64_t nanoseconds = now.nanoseconds - start.nanoseconds;
    if (nanoseconds < 0) {
        nanoseconds += 1'000'000'000;
        seconds -= 1;
    }
    if (seconds < 0) internal_failure("the wall clock stands before the start of the search");
    // Single precision throughout, as the limit is held.
    return static_cast<float>(seconds) + static_cast<float>(nanoseconds) / 1'000'000'000.0f;
}

TimeLimit::TimeLimit(std::optional<float> timeout)
    : timeout_(timeout), start_(wall_clock_now()), outer_(innermost_limit) {
    innermost_limit = this;
}

// Scopes end in reverse order of their start on one thread, so this one is the innermost.
TimeLimit::~TimeLimit() { innermost_limit = outer_; }

bool TimeLimit::passed(float limit) const { return elapsed_seconds(start_, wall_clock_now()) > limit; }

void TimeLimit::fire() { throw Error(ErrorKind::TimeoutError, "Timeout"); }

void check_search_time_limit() {
    const TimeLimit* limit = innermost_limit;
    if (limit && limit->timeout_ && !limit->excused_ && limit->passed(*limit->timeout_)) TimeLimit::fire();
}

}  // namespace halvex
