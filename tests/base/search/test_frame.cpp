// The common search frame: its log lines, the results, and the frame an engine runs inside (its
// records, counters, time limit and the hand-over of the engine's containers).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/search/frame.hpp"
#include "base/search/release_queue.hpp"
#include "base/time_limit.hpp"
#include "../log_capture.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ================================================================================================
// Log lines.

TEST(TextForms, EveryLogTemplate) {
    // Each pair holds the text a search_text builder returns and the exact line it must equal. A
    // timeout prints as Some(...) or None, and a weight of 1.0 prints as "1" while 0.5 stays
    // "0.5". Goal depths print without decimals when whole (3.0 gives "3"), while EHC estimates
    // keep four decimals and an infinite one prints "inf".
    const std::pair<std::string, const char*> cases[] = {
        {search_text::basic_parameters("bfs", std::nullopt, false), "bfs: timeout=None early_termination=false"},
        {search_text::basic_parameters("dfs", 60.0f, true), "dfs: timeout=Some(60.0) early_termination=true"},
        {search_text::ehc_parameters(1e-5f, false, true),
         "ehc_search: timeout=Some(1e-5) early_termination=false weak_equality=true"},
        {search_text::wastar_parameters("wastar_search", 0.5, std::nullopt, false, false),
         "wastar_search: weight=0.5 timeout=None early_termination=false weak_equality=false"},
        {search_text::wastar_parameters("wastar_search_memory_bounded", 1.0, 0.5f, true, false),
         "wastar_search_memory_bounded: weight=1 timeout=Some(0.5) early_termination=true weak_equality=false"},
        {search_text::multiqueue_parameters(2, std::nullopt, false, true),
         "multiqueue_search: queues=2 timeout=None early_termination=false weak_equality=true"},
        {search_text::progress("wastar_search", 10000, 31234, 2001),
         "wastar_search: expanded=10000 generated=31234 open=2001"},
        {search_text::goal_found("bfs", 12, 3.0), "bfs: goal found \u2014 expanded=12 depth=3"},
        {search_text::goal_found("multiqueue_search", 0, 17.0), "multiqueue_search: goal found \u2014 expanded=0 depth=17"},
        {search_text::no_solution("dfs", 7), "dfs: no solution found \u2014 expanded=7"},
        {search_text::ehc_initial_h(12.0), "ehc_search: initial h=12.0000"},
        {search_text::ehc_initial_h(kInf), "ehc_search: initial h=inf"},
        {search_text::ehc_improved_h(3.5, 4, 9), "ehc_search: improved h=3.5000 expanded=4 generated=9"},
    };
    // Structured bindings over the array; a mismatch reports both strings, so the failing template
    // is visible without an index.
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
    // The dash is U+2014 in UTF-8.
    EXPECT_NE(search_text::no_solution("bfs", 1).find("\xE2\x80\x94"), std::string::npos);
}

// ================================================================================================
// Results.

TEST(SearchResult, PlanAndStatistics) {
    // A fresh state has an empty path, so extracting a plan from it gives an empty sequence rather
    // than no plan.
    State s = make_state(0);
    EXPECT_TRUE(extract_path(s).empty());
    // Oldest first, one entry per applied event, so an action can appear several times.
    for (uint64_t a : {4, 2, 4}) {
        // Each step also raises g by 1, so after the loop g is 3.0, which plan_result reports
        // below as goal depth "3".
        s.extend_path(PlanStep{Action{a}, 1, 7});
        s.g += 1.0;
    }
    EXPECT_EQ(plan_indices(extract_path(s)), (std::vector<uint64_t>{4, 2, 4}));

    // A found plan carries exactly two statistics: the expansion count passed in, and the depth
    // read from the state's g.
    SearchResult found = plan_result(s, 12345);
    EXPECT_EQ(plan_indices(found.plan), (std::vector<uint64_t>{4, 2, 4}));
    EXPECT_EQ(found.statistics.size(), 2u);
    EXPECT_EQ(stat(found, "expanded_states"), "12345");
    EXPECT_EQ(stat(found, "goal_depth"), "3");

    // Without a plan only the expansion count is reported, so the statistics map has one entry and
    // no goal depth.
    SearchResult none = no_plan_result(0);
    EXPECT_FALSE(none.plan.has_value());
    EXPECT_EQ(none.statistics.size(), 1u);
    EXPECT_EQ(stat(none, "expanded_states"), "0");
}

// ================================================================================================
// The frame.

// What a frame did through its parameter record and the container an engine gives it.
struct Calls {
    // Counts how often the frame ran the closure that builds its parameter text; 0 or 1 shows
    // whether the record was built lazily.
    int parameters = 0;
    // Set inside that closure: true if the search time limit already fired while the parameter
    // text was being built.
    bool limit_in_force_while_logging = false;
    int hand_overs = 0;
    size_t running_at_hand_over = 0;  // searches under way when the containers were handed over
    // A container that counts its hand-overs.
    struct Counted {
        Calls* calls;
        void hand_over(ReleaseQueue& queue) noexcept {
            ++calls->hand_overs;
            calls->running_at_hand_over = queue.searches_running();
        }
    } container{this};
};

// The closure captures calls by reference, so the Calls object must outlive the returned frame.
// The default kTestTimeLimit prints as "Some(60.0)" in the expected parameter lines further down.
auto frame_of(Calls& calls, std::optional<float> timeout = kTestTimeLimit) {
    return SearchFrame(
        "bfs", kSearchLogTarget, timeout,
        [&calls, timeout] {
            ++calls.parameters;
            // With a negative timeout, this check would throw if the frame had already started its
            // clock. Recording the outcome lets a test prove the clock starts only after the
            // parameter text is built.
            calls.limit_in_force_while_logging = error_of([] { check_search_time_limit(); }).has_value();
            return search_text::basic_parameters("bfs", timeout, false);
        },
        calls.container);
}
using Frame = decltype(frame_of(std::declval<Calls&>()));

bool is_timeout(const std::optional<Error>& e) {
    return e && e->kind == ErrorKind::TimeoutError && e->message == "Timeout";
}

// The log sink is process-wide, so SetUp raises the level to Debug. TearDown turns logging off and
// clears any muted target, so later tests start quiet and unmuted.
class SearchFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = &log_capture();
        log::set_max_level(log::Level::Debug);
    }
    void TearDown() override {
        log::set_max_level(log::Level::Off);
        capture_->muted_target.clear();
    }
    // Messages in the order they were recorded, so an expected vector also checks ordering.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const CapturedRecord& r : capture_->records) out.push_back(r.message);
        return out;
    }

    LogCapture* capture_ = nullptr;
};

TEST_F(SearchFrameTest, TheParameterRecordComesFirstAndIsBuiltOnlyWhenAdmitted) {
    Calls calls;
    {
        Frame frame = frame_of(calls, std::nullopt);
        // One quiet expansion, so the no-solution line reads expanded=1 even though no progress
        // record can be written.
        frame.count_expansion_quietly();
        (void)frame.no_solution();
    }
    // The parameter closure ran exactly once, before the frame wrote its first record.
    EXPECT_EQ(calls.parameters, 1);
    ASSERT_EQ(capture_->records.size(), 2u);
    EXPECT_EQ(capture_->records[0].level, log::Level::Info);
    EXPECT_EQ(capture_->records[0].target, kSearchLogTarget);
    EXPECT_EQ(messages(), (std::vector<std::string>{"bfs: timeout=None early_termination=false",
                                                    "bfs: no solution found \u2014 expanded=1"}));

    // Refused by the maximum level, or by the sink for its target: the text is never built.
    log::set_max_level(log::Level::Warn);
    { Frame below_level = frame_of(calls); }
    // Restores Debug so that only the sink's muted target refuses the next frame's record.
    log::set_max_level(log::Level::Debug);
    capture_->muted_target = kSearchLogTarget;
    { Frame muted = frame_of(calls); }
    // Neither refused frame ran the closure: the level and target are checked before the text is
    // built.
    EXPECT_EQ(calls.parameters, 1);
    EXPECT_EQ(capture_->records.size(), 2u);
}

TEST_F(SearchFrameTest, EveryResultCarriesTheExpansionsAndOnlyASearchEndWritesARecord) {
    State goal = make_state(0);
    for (uint64_t a : {3, 1}) {
        goal.extend_path(PlanStep{Action{a}, 1, 7});
        goal.g += 1.5;
    }
    struct Case {
        // Turns a frame with three counted expansions into a result, so each case can end the
        // search a different way.
        std::function<SearchResult(const Frame&)> end;
        std::optional<std::vector<uint64_t>> plan;
        std::string expanded_states;
        std::optional<std::string> goal_depth;
        std::optional<std::string> record;
    };
    const Case cases[] = {
        {[&](const Frame& f) { return f.goal_found(goal); }, std::vector<uint64_t>{3, 1}, "3", "3",
         "bfs: goal found \u2014 expanded=3 depth=3"},
        {[](const Frame& f) { return f.goal_found({Action{5}}, 2.5); }, std::vector<uint64_t>{5}, "3", "2.5",
         "bfs: goal found \u2014 expanded=3 depth=2.5"},
        {[](const Frame& f) { return f.no_solution(); }, std::nullopt, "3", std::nullopt,
         "bfs: no solution found \u2014 expanded=3"},
        {[&](const Frame& f) { return f.goal_at_start(goal); }, std::vector<uint64_t>{3, 1}, "0", "3", std::nullopt},
        {[](const Frame& f) { return f.dead_end_at_start(); }, std::nullopt, "0", std::nullopt, std::nullopt},
    };
    // The goal's g is 1.5 + 1.5 = 3 over two actions, so the depth reads "3" although the plan is
    // two steps long.
    for (const Case& c : cases) {
        capture_->records.clear();
        Calls calls;
        // A fresh Calls and frame for each case, so every case starts with zero expansions and one
        // parameter record.
        Frame frame = frame_of(calls);
        // Quiet expansions count as much as those that may write progress.
        frame.count_expansion([] { return size_t{0}; });
        frame.count_expansion_quietly();
        frame.count_expansion([] { return size_t{0}; });
        // goal_at_start and dead_end_at_start report expanded_states "0" despite the three counted
        // expansions, and they add no record after the parameter line.
        const SearchResult result = c.end(frame);

        EXPECT_EQ(result.plan ? std::optional(plan_indices(result.plan)) : std::nullopt, c.plan);
        EXPECT_EQ(stat(result, kExpandedStatesKey), c.expanded_states);
        EXPECT_EQ(stat(result, kGoalDepthKey), c.goal_depth);
        // Two statistics exactly when a goal depth is reported, one otherwise.
        EXPECT_EQ(result.statistics.size(), c.goal_depth ? 2u : 1u);
        // The parameter line is always first; only goal_found and no_solution append a second
        // record.
        std::vector<std::string> expected{"bfs: timeout=Some(60.0) early_termination=false"};
        if (c.record) expected.push_back(*c.record);
        EXPECT_EQ(messages(), expected);
    }
}

TEST_F(SearchFrameTest, ProgressEveryIntervalAsksForTheOpenSizeOnlyThen) {
    Calls calls;
    Frame frame = frame_of(calls);
    int asked = 0;
    // Counts every request for the open size and returns expanded + 40, so the logged open= value
    // shows when it was asked for.
    const auto open_size = [&] {
        ++asked;
        return frame.expanded() + 40;
    };
    // Two generations come before each expansion. At the 10000th expansion the generated count is
    // 1 + 2·10000 = 20001, and open is 10000 + 40.
    for (uint64_t i = 0; i < 2 * kProgressInterval + 1; ++i) {
        frame.count_generated();
        frame.count_generated();
        frame.count_expansion(open_size);
    }
    // Asked only at expansions 10000 and 20000, not at the final one: the size is requested only
    // when a progress line is due.
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(capture_->records.size(), 3u);
    EXPECT_EQ(capture_->records[1].level, log::Level::Debug);
    EXPECT_EQ(capture_->records[1].target, kSearchLogTarget);
    // The generated count starts at one, for the initial state.
    EXPECT_EQ(messages()[1], "bfs: expanded=10000 generated=20001 open=10040");
    EXPECT_EQ(messages()[2], "bfs: expanded=20000 generated=40001 open=20040");

    // Quiet expansions never write one, even across a multiple of the interval.
    for (uint64_t i = 0; i < kProgressInterval; ++i) frame.count_expansion_quietly();
    // 2·interval + 1 counted expansions plus interval quiet ones gives 3·interval + 1.
    EXPECT_EQ(frame.expanded(), 3 * kProgressInterval + 1);
    EXPECT_EQ(capture_->records.size(), 3u);

    // Without debug records the open size is never asked for.
    log::set_max_level(log::Level::Info);
    // A second frame at Info level: progress lines are Debug, so none may be written and open_size
    // must not be called.
    Calls quiet_calls;
    Frame quiet = frame_of(quiet_calls);
    for (uint64_t i = 0; i < kProgressInterval; ++i) quiet.count_expansion(open_size);
    EXPECT_EQ(asked, 2);
    // The three earlier records plus the new frame's parameter line.
    EXPECT_EQ(capture_->records.size(), 4u);  // its parameter record only
}

TEST_F(SearchFrameTest, HandsTheContainersOverOnceAtItsEndWhileStillUnderWay) {
    // The release queue is shared by the process, so counts are taken relative to this baseline.
    const size_t running = release_queue().searches_running();
    Calls ended;
    {
        Frame frame = frame_of(ended);
        // Building a frame registers one running search.
        EXPECT_EQ(release_queue().searches_running(), running + 1);
        (void)frame.no_solution();
        // Producing a result does not hand the container over; only the frame's end does.
        EXPECT_EQ(ended.hand_overs, 0);
    }
    EXPECT_EQ(ended.hand_overs, 1);
    // At hand-over the frame is still counted as running, so its containers are passed on while
    // the search is under way.
    EXPECT_EQ(ended.running_at_hand_over, running + 1);
    // Destroying the frame unregisters it.
    EXPECT_EQ(release_queue().searches_running(), running);

    // Left by an exception: its own timeout, or one the engine does not know (a Python error).
    Calls timed_out;
    // A negative limit makes start_iteration throw at once. Unwinding destroys the frame, which
    // must still hand over exactly once.
    EXPECT_TRUE(is_timeout(error_of([&] {
        Frame frame = frame_of(timed_out, -1.0f);
        frame.start_iteration();
    })));
    Calls failed;
    EXPECT_THROW(
        {
            Frame frame = frame_of(failed);
            throw std::runtime_error("raised by a callable");
        },
        std::runtime_error);
    // Both exception paths hand over once, while the search is still counted as running.
    for (const Calls* calls : {&timed_out, &failed}) {
        EXPECT_EQ(calls->hand_overs, 1);
        EXPECT_EQ(calls->running_at_hand_over, running + 1);
    }
    EXPECT_EQ(release_queue().searches_running(), running);

    // An abandoned hill-climbing phase hands over early; the end hands over what came since.
    Calls abandoned;
    {
        // An explicit hand-over does not end the frame; its destructor hands over again, giving
        // two in total.
        Frame frame = frame_of(abandoned);
        frame.hand_over();
        EXPECT_EQ(abandoned.hand_overs, 1);
    }
    EXPECT_EQ(abandoned.hand_overs, 2);
}

TEST_F(SearchFrameTest, TheClockStartsAfterTheParameterRecordAndItsLimitRaisesTimeoutError) {
    const std::pair<std::optional<float>, bool> cases[] = {
        {std::nullopt, false},
        {3600.0f, false},
        {-1.0f, true},
    };
    // Only the negative limit fires at once; no limit and a one-hour limit never do within the
    // test.
    for (const auto& [timeout, fires] : cases) {
        Calls calls;
        Frame frame = frame_of(calls, timeout);
        // Even with a negative limit, the closure found no limit in force, so the clock starts
        // after the parameter record.
        EXPECT_FALSE(calls.limit_in_force_while_logging);
        // The frame reports back the timeout it was given, including the absence of one.
        EXPECT_EQ(frame.time_limit().timeout(), timeout);
        // check_time and start_iteration watch the same limit and throw the same TimeoutError with
        // message "Timeout".
        EXPECT_EQ(is_timeout(error_of([&] { frame.check_time(); })), fires);
        EXPECT_EQ(is_timeout(error_of([&] { frame.start_iteration(); })), fires);
        // A heuristic evaluation within the search watches the same limit.
        EXPECT_EQ(is_timeout(error_of([] { check_search_time_limit(); })), fires);
    }
}

}  // namespace
}  // namespace halvex
