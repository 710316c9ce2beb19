// Blind breadth-first and depth-first search over a small counter task.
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
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/search/basic_search.hpp"
#include "base/search/frame.hpp"
#include "base/task/search_space.hpp"
#include "../search_fixtures.hpp"
#include "../log_capture.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// Log capture. The sink is process-wide and can be installed once; when another test file of this
// process has already installed its own, the log tests here cannot observe records and are skipped.
using halvex::testing::CapturedRecord;

// ================================================================================================
// Breadth-first and depth-first search.

struct BlindCase {
    const char* what;
    bool bfs;
    bool early_termination;
    std::optional<std::vector<uint64_t>> plan;
    const char* expanded;
};

// Steps +1 (action 0) and +2 (action 1) from 0 within [0, 10], goal 5; all counts worked out by hand.
TEST(BasicSearch, ExpansionOrderAndCounts) {
    const BlindCase cases[] = {
        // Level by level in action order; 5 via 0,1,1 is the 11th state taken.
        {"bfs", true, false, std::vector<uint64_t>{0, 1, 1}, "11"},
        // The goal is seen when 3 (via 0,1) is expanded, the 5th state taken.
        {"bfs early", true, true, std::vector<uint64_t>{0, 1, 1}, "5"},
        // Always the last action first: 0, 2, 4, then the 12 states below 6, then 5.
        {"dfs", false, false, std::vector<uint64_t>{1, 1, 0}, "16"},
        {"dfs early", false, true, std::vector<uint64_t>{1, 1, 0}, "3"},
    };
    for (const BlindCase& c : cases) {
        SCOPED_TRACE(c.what);
        CounterSpace ss = CounterSpace::adder({1, 2}, 10, 5);
        SearchResult r = basic_search(ss, c.bfs, kTestTimeLimit, c.early_termination);
        EXPECT_EQ(plan_indices(r.plan), c.plan.value());
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
        EXPECT_EQ(stat(r, "goal_depth"), "3");
    }
}

TEST(BasicSearch, EarlyGoalAmongSuccessorsStopsTheExpansion) {
    CounterSpace ss = CounterSpace::adder({1, 2}, 10, 5);
    basic_search(ss, false, kTestTimeLimit, true);
    // Expanding 4 yields 5 through action 0; action 1 of 4 is never tried.
    ASSERT_FALSE(ss.tries.empty());
    EXPECT_EQ(ss.tries.back(), (std::pair<int64_t, uint64_t>{4, 0}));
}

TEST(BasicSearch, InitialGoalAndDeadEnd) {
    for (bool bfs : {true, false}) {
        CounterSpace at_goal = CounterSpace::adder({1}, 3, 0);
        SearchResult r = basic_search(at_goal, bfs, kTestTimeLimit, false);
        EXPECT_TRUE(r.plan.has_value() && r.plan->empty());
        EXPECT_EQ(stat(r, "expanded_states"), "1");
        EXPECT_EQ(stat(r, "goal_depth"), "0");

        r = basic_search(at_goal, bfs, kTestTimeLimit, true);
        EXPECT_TRUE(r.plan.has_value() && r.plan->empty());
        EXPECT_EQ(stat(r, "expanded_states"), "0");
        EXPECT_EQ(stat(r, "goal_depth"), "0");
        EXPECT_TRUE(at_goal.tries.empty());

        CounterSpace stuck = CounterSpace::adder({}, 3, 1);
        r = basic_search(stuck, bfs, kTestTimeLimit, false);
        EXPECT_FALSE(r.plan.has_value());
        EXPECT_EQ(r.statistics.size(), 1u);
        EXPECT_EQ(stat(r, "expanded_states"), "1");
    }
}

TEST(BasicSearch, NoDuplicateDetection) {
    // Two actions that both add 1, up to 3: every path is its own state, 1 + 2 + 4 + 8 of them.
    CounterSpace ss = CounterSpace::adder({1, 1}, 3, -1);
    SearchResult r = basic_search(ss, true, kTestTimeLimit, false);
    EXPECT_FALSE(r.plan.has_value());
    EXPECT_EQ(stat(r, "expanded_states"), "15");
}

TEST(BasicSearch, TimeLimits) {
    const auto cyclic = [] { return CounterSpace::adder({1, -1}, 3, -1); };
    const auto chain = [] { return CounterSpace::adder({1}, 20000, -1); };
    // Every successor call takes 100 ms, twice the limit below; `reach` is the largest value made.
    const auto slow = [](int64_t reach) {
        return [reach] {
            return CounterSpace(
                0, 1,
                [reach](int64_t v, uint64_t) -> std::optional<int64_t> {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (v >= reach) return std::nullopt;
                    return v + 1;
                },
                [](int64_t) { return false; });
        };
    };
    struct Case {
        const char* what;
        std::function<CounterSpace()> make;
        std::optional<float> timeout;
        bool early_termination;
        bool times_out;
    };
    const Case cases[] = {
        {"cyclic, limit 0", cyclic, 0.0f, false, true},
        {"chain, limit 0", chain, 0.0f, false, true},
        {"chain, NaN never fires", chain, std::numeric_limits<float>::quiet_NaN(), false, false},
        {"chain, no limit", chain, std::nullopt, false, false},
        {"chain, generous limit", chain, 3600.0f, false, false},
        // A negative limit fires at the first check, before the initial goal is even tested...
        {"initial goal, negative", [] { return CounterSpace::adder({1}, 3, 0); }, -1.0f, false, true},
        // ...but the early goal test of the initial state comes before any check.
        {"initial goal early, negative", [] { return CounterSpace::adder({1}, 3, 0); }, -1.0f, true, false},
        // The limit passes while the last state is expanded: the open list is empty, so no check runs.
        {"limit passed, open list empty", slow(0), 0.05f, false, false},
        // The same with one successor queued: the check before taking it fires.
        {"limit passed, one state queued", slow(1), 0.05f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CounterSpace ss = c.make();
        std::optional<SearchResult> result;
        std::optional<Error> e = error_of([&] { result = basic_search(ss, true, c.timeout, c.early_termination); });
        EXPECT_EQ(e.has_value(), c.times_out);
        if (e) {
            EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
            EXPECT_EQ(e->message, "Timeout");
        }
    }
}

// The limit is also watched within an expansion: ten successors that take 20 ms each to generate
// and a 50 ms limit stop the search a successor or so past the limit, not after the whole
// expansion; an early goal generated after the limit passed is still returned.
TEST(BasicSearch, TimeLimitFiresWithinAnExpansion) {
    for (bool bfs : {true, false}) {
        for (bool early_termination : {false, true}) {
            SCOPED_TRACE(std::string(bfs ? "bfs" : "dfs") + (early_termination ? " early" : ""));
            // Action k adds k + 1; the goal is 10, the last successor of the first expansion.
            CounterSpace ss(
                0, 10,
                [](int64_t v, uint64_t a) -> std::optional<int64_t> {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return v + static_cast<int64_t>(a) + 1;
                },
                [](int64_t v) { return v == 10; });
            std::optional<SearchResult> result;
            std::optional<Error> e = error_of([&] { result = basic_search(ss, bfs, 0.05f, early_termination); });
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
            EXPECT_LE(ss.tries.size(), 4u);
        }
    }
    // The limit passes while the goal is generated: it is tested before the limit.
    CounterSpace ss(
        0, 3,
        [](int64_t v, uint64_t a) -> std::optional<int64_t> {
            if (a == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return v + static_cast<int64_t>(a) + 1;
        },
        [](int64_t v) { return v == 2; });
    const SearchResult r = basic_search(ss, true, 0.05f, true);
    EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>{1}));
}

TEST(BasicSearch, ErrorsEndTheSearchUnchanged) {
    CounterSpace no_initial = CounterSpace::adder({1}, 3, 2);
    no_initial.fail_initial = true;
    std::optional<Error> e = error_of([&] { basic_search(no_initial, true, kTestTimeLimit, false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::Exception);
    EXPECT_EQ(e->message, "The initial state must be defined somewhere!");

    CounterSpace failing(
        0, 2,
        [](int64_t v, uint64_t a) -> std::optional<int64_t> {
            if (v == 2 && a == 1) throw Error(ErrorKind::ZeroDivisionError, "division by zero");
            return v + 1;
        },
        [](int64_t v) { return v == 100; });
    for (bool bfs : {true, false}) {
        e = error_of([&] { basic_search(failing, bfs, kTestTimeLimit, false); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ErrorKind::ZeroDivisionError);
    }
}

TEST(BasicSearch, LogLines) {
    std::vector<CapturedRecord>* records = &halvex::testing::log_capture().records;
    log::set_max_level(log::Level::Debug);

    CounterSpace ss = CounterSpace::adder({1, 2}, 10, 5);
    basic_search(ss, true, std::nullopt, false);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].level, log::Level::Info);
    EXPECT_EQ((*records)[0].target, "halvex_base::search");
    EXPECT_EQ((*records)[0].message, "bfs: timeout=None early_termination=false");
    EXPECT_EQ((*records)[1].level, log::Level::Info);
    EXPECT_EQ((*records)[1].message, "bfs: goal found \u2014 expanded=11 depth=3");

    // An initial goal under early termination writes the parameter line only.
    records->clear();
    CounterSpace at_goal = CounterSpace::adder({1}, 3, 0);
    basic_search(at_goal, false, 60.0f, true);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].message, "dfs: timeout=Some(60.0) early_termination=true");

    // A chain of 20001 states: a progress line at every 10000th expansion, then no solution. Its
    // parameter line without a limit is checked, and the chain ends by construction.
    records->clear();
    CounterSpace chain = CounterSpace::adder({1}, 20000, -1);
    basic_search(chain, false, std::nullopt, false);
    std::vector<std::string> messages;
    for (const CapturedRecord& r : *records) {
        EXPECT_EQ(r.target, "halvex_base::search");
        messages.push_back(r.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "dfs: timeout=None early_termination=false",
                            "dfs: expanded=10000 generated=10000 open=0",
                            "dfs: expanded=20000 generated=20000 open=0",
                            "dfs: no solution found \u2014 expanded=20001",
                        }));
    EXPECT_EQ((*records)[1].level, log::Level::Debug);

    // With debug off the progress lines are not written.
    log::set_max_level(log::Level::Info);
    records->clear();
    basic_search(chain, true, kTestTimeLimit, false);
    EXPECT_EQ(records->size(), 2u);
    log::set_max_level(log::Level::Off);
}

}  // namespace
}  // namespace halvex
