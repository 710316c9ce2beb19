// A search's time limit on the wall clock, and the way code that a search runs (a heuristic
// evaluation that may take long) watches the limit of the search it runs in.
//
// Invariants that matter most:
// - A limit reads the clock only when there is one, and fires once strictly more than the limit
//   has passed, compared in single precision as the limit is held.
// - Each thread knows the innermost limit alive on it: a TimeLimit is bound to its scope (neither
//   copied nor moved) and nests, so a search started from inside another (a Python heuristic that
//   searches) watches its own limit and hands the outer one back when it ends. Threads never see
//   each other's limits.
// - A successor that the engine lets through after the limit passed, because it would return it at
//   once as an early goal, is scored without a timeout from inside its evaluation.
#pragma once

#include <cstdint>
#include <optional>

namespace halvex {

struct WallTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;  // 0 .. 999999999
};

// clock_gettime(CLOCK_REALTIME).
WallTime wall_clock_now();

// Seconds from `start` to `now` as whole seconds plus nanoseconds / 1e9, each converted to float and
// added in float. A `now` before `start` (the clock was set back) is an internal failure.
float elapsed_seconds(WallTime start, WallTime now);

class TimeLimit {
public:
    // Takes the start time now and becomes this thread's innermost limit.
    explicit TimeLimit(std::optional<float> timeout);
    ~TimeLimit();
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    // Raises TimeoutError "Timeout" once strictly more than the limit has passed. Without a limit the
    // clock is not read; a NaN limit never fires, a negative one fires at once.
    void check() const {
        excused_ = false;
        if (timeout_ && passed(*timeout_)) fire();
    }

    // The same check within an expansion, before a successor is scored, so that the limit is not
    // overrun by a whole expansion's evaluations. A successor that the engine would return at once
    // as an early goal is let through (`is_early_goal` is asked only once the limit has passed), as
    // it would have been before the next check, and its scoring is excused from the limit.
    template <class IsEarlyGoal>
    void check_before_scoring(IsEarlyGoal&& is_early_goal) const {
        excused_ = false;
        if (timeout_ && passed(*timeout_)) {
            if (!is_early_goal()) fire();
            excused_ = true;
        }
    }

    std::optional<float> timeout() const noexcept { return timeout_; }

private:
    friend void check_search_time_limit();

    bool passed(float limit) const;
    [[noreturn]] static void fire();

    std::optional<float> timeout_;
    WallTime start_;
    mutable bool excused_ = false;
    const TimeLimit* outer_;  // the limit this one hides on its thread, restored when it ends
};

// For code that a search runs and that may take long between two of the engine's own checks (one
// heuristic evaluation): raises TimeoutError "Timeout" when the innermost limit of this thread has
// passed, unless the state being scored was excused. Outside any search it does nothing.
void check_search_time_limit();

}  // namespace halvex
