// The informed engines: weighted best-first search (unbounded and memory-bounded), enforced
// hill-climbing and the multi-queue search, run over the counter toy space and small real tasks with
// a heuristic built from a plain function. Expected counts are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/enforced_hill_climbing.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/wastar.hpp"
#include "base/search/wastar_memory_bounded.hpp"
#include "base/task/search_space.hpp"
#include "../allocation_counter.hpp"
#include "../log_capture.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ------------------------------------------------------------------------------------------------
// A heuristic whose estimator is a plain function of the state, so the engines run through the real
// cache rule and the real lazy scorers.
struct FunctionEstimator {
    std::function<std::optional<double>(const State&)> f;
    std::optional<double> eval(const State& s) const { return f(s); }
};
using TestHeuristic = BasicHeuristic<NoEstimator, NoEstimator, FunctionEstimator>;

static_assert(HeuristicTrait<TestHeuristic, CounterSpace>);
static_assert(HeuristicTrait<TestHeuristic, SearchSpace>);

// A heuristic of the counter's value. Each scored value is appended to `scored`, together with the
// number of successor calls made so far when `ss` is given (to see how scoring and generation
// interleave).
struct Scoring {
    std::vector<int64_t> values;
    std::vector<size_t> tries_before;
};
TestHeuristic counter_h(std::function<std::optional<double>(int64_t)> f, Scoring* scored = nullptr,
                        const CounterSpace* ss = nullptr) {
    return TestHeuristic::custom(FunctionEstimator{[f = std::move(f), scored, ss](const State& s) {
                                     const int64_t v = CounterSpace::value(s);
                                     if (scored) {
                                         scored->values.push_back(v);
                                         if (ss) scored->tries_before.push_back(ss->tries.size());
                                     }
                                     return f(v);
                                 }},
                                 false);
}

std::optional<double> distance_to(int64_t goal, int64_t v) { return static_cast<double>(std::abs(goal - v)); }

enum class Engine { WAStar, Bounded, Ehc, MultiQueue };

const char* engine_name(Engine e) {
    switch (e) {
        case Engine::WAStar: return "wastar_search";
        case Engine::Bounded: return "wastar_search_memory_bounded";
        case Engine::Ehc: return "ehc_search";
        case Engine::MultiQueue: return "multiqueue_search";
    }
    return "";
}

// One engine with one heuristic (the multi-queue search gets the single pair (h, weight)).
template <class SS>
SearchResult run(Engine e, SS& ss, const TestHeuristic& h, double weight, std::optional<float> timeout = kTestTimeLimit,
                 bool early_termination = false, bool weak_equality = false) {
    switch (e) {
        case Engine::WAStar: return wastar_search(ss, h, weight, timeout, early_termination, weak_equality);
        case Engine::Bounded:
            return wastar_search_memory_bounded(ss, h, weight, timeout, early_termination, weak_equality);
        case Engine::Ehc: return ehc_search(ss, h, timeout, early_termination, weak_equality);
        case Engine::MultiQueue: {
            const std::vector<std::pair<TestHeuristic, double>> pairs{{h, weight}};
            return multiqueue_search(ss, pairs, RoundRobinSwitchPolicy{1}, timeout, early_termination,
                                     weak_equality);
        }
    }
    return {};
}

std::vector<std::string> messages(const std::vector<CapturedRecord>& records) {
    std::vector<std::string> out;
    for (const CapturedRecord& r : records) out.push_back(r.message);
    return out;
}

bool all_distinct(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// The value each expansion started from, in order: every expansion tries `actions` actions.
std::vector<int64_t> expansion_order(const CounterSpace& ss, size_t actions) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < ss.tries.size(); i += actions) out.push_back(ss.tries[i].first);
    return out;
}

// ================================================================================================
// Weighted best-first search, both memory regimes.

TEST(WeightedSearch, ExpansionOrderFollowsTheWeight) {
    // Steps +1 (action 0) and +3 (action 1) within [0, 10], goal 6, h = |6 - v|.
    struct Case {
        const char* what;
        double weight;
        bool early_termination;
        bool infinite_h;
        const char* expanded;
    };
    const Case cases[] = {
        // Greedy: 0, 3, 6.
        {"greedy", 1.0, false, false, "3"},
        // The goal is seen among the successors of 3.
        {"greedy early", 1.0, true, false, "2"},
        // 0 (h 6), then 3 (0.5 + 1.5), then 6 (1 + 0).
        {"A*", 0.5, false, false, "3"},
        // By g, ties by generation: 0, 1, 3, 2, 4, 6; the second 4 is a duplicate.
        {"uniform cost", 0.0, false, false, "6"},
        {"uniform cost early", 0.0, true, false, "3"},
        // g + inf·0 is NaN for every successor: generation order alone, as above.
        {"NaN priorities", 0.0, false, true, "6"},
    };
    for (Engine engine : {Engine::WAStar, Engine::Bounded}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_name(engine)) + " " + c.what);
            CounterSpace ss = CounterSpace::adder({1, 3}, 10, 6);
            Scoring scored;
            const TestHeuristic h = counter_h(
                [&c](int64_t v) -> std::optional<double> {
                    if (c.infinite_h) return std::numeric_limits<double>::infinity();
                    return distance_to(6, v);
                },
                &scored);
            SearchResult r = run(engine, ss, h, c.weight, kTestTimeLimit, c.early_termination);
            EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>{1, 1}));
            EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
            EXPECT_EQ(stat(r, "goal_depth"), "2");
            // Duplicates are dropped before they are scored.
            EXPECT_TRUE(all_distinct(scored.values));
        }
    }
}

TEST(WeightedSearch, InitialStateCases) {
    const auto dead_at = [](int64_t dead) {
        return [dead](int64_t v) -> std::optional<double> {
            if (v == dead) return std::nullopt;
            return 1.0;
        };
    };
    struct Case {
        const char* what;
        int64_t goal;
        int64_t dead;
        bool early_termination;
        bool plan;
        const char* expanded;
        size_t scored;
    };
    const Case cases[] = {
        // Early goal test first: no estimate is asked for.
        {"initial goal, early", 0, -1, true, true, "0", 0},
        {"initial goal, early, dead end", 0, 0, true, true, "0", 0},
        {"initial goal, expanded once", 0, -1, false, true, "1", 1},
        {"initial goal but a dead end", 0, 0, false, false, "0", 1},
        {"initial dead end", 2, 0, false, false, "0", 1},
    };
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_name(engine)) + " " + c.what);
            CounterSpace ss = CounterSpace::adder({1}, 3, c.goal);
            Scoring scored;
            SearchResult r =
                run(engine, ss, counter_h(dead_at(c.dead), &scored), 1.0, kTestTimeLimit, c.early_termination);
            EXPECT_EQ(r.plan.has_value(), c.plan);
            if (c.plan) {
                EXPECT_TRUE(r.plan->empty());
                EXPECT_EQ(stat(r, "goal_depth"), "0");
            } else {
                EXPECT_EQ(r.statistics.size(), 1u);
            }
            EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
            EXPECT_EQ(scored.values.size(), c.scored);
            if (!c.plan) {
                EXPECT_TRUE(ss.tries.empty());
            }
        }
    }
}

TEST(InformedSearch, EarlyGoalAmongSuccessorsIsReturnedEvenAsADeadEnd) {
    // Steps +1, +2 from 0, goal 1, which the heuristic rates a dead end.
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc, Engine::MultiQueue}) {
        SCOPED_TRACE(engine_name(engine));
        CounterSpace ss = CounterSpace::adder({1, 2}, 5, 1);
        Scoring scored;
        const TestHeuristic h = counter_h(
            [](int64_t v) -> std::optional<double> {
                if (v == 1) return std::nullopt;
                return 1.0;
            },
            &scored, &ss);
        SearchResult r = run(engine, ss, h, 1.0, kTestTimeLimit, true);
        EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>{0}));
        EXPECT_EQ(stat(r, "expanded_states"), "1");
        EXPECT_EQ(stat(r, "goal_depth"), "1");
        if (engine == Engine::MultiQueue) {
            // Found while the batch is generated: nothing is ever scored, not even the initial state.
            EXPECT_TRUE(scored.values.empty());
        } else {
            // The lazy pipeline scores the goal before its dead-end test and never tries action 1.
            EXPECT_EQ(scored.values, (std::vector<int64_t>{0, 1}));
            EXPECT_EQ(ss.tries.size(), 1u);
        }
    }
}

TEST(InformedSearch, LazyPipelineAgainstWholeBatch) {
    // Steps +1, +2 within [0, 2], no goal, h = 1: the successors of 0 are 1 and 2.
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc, Engine::MultiQueue}) {
        SCOPED_TRACE(engine_name(engine));
        CounterSpace ss = CounterSpace::adder({1, 2}, 2, -1);
        Scoring scored;
        run(engine, ss, counter_h([](int64_t) { return 1.0; }, &scored, &ss), 1.0);
        ASSERT_GE(scored.values.size(), 2u);
        const size_t first = engine == Engine::MultiQueue ? 0 : 1;  // the initial state, when scored
        EXPECT_EQ(scored.values[first], 1);
        // The pipelines score a successor before the next action is tried; the multi-queue search
        // generates the whole batch first.
        EXPECT_EQ(scored.tries_before[first], engine == Engine::MultiQueue ? 2u : 1u);
    }
}

TEST(InformedSearch, GenerationCountSkipsDuplicatesAndKeepsDeadEnds) {
    // Steps +1, +2, +2 within [0, 20000]: odd values are dead ends, even ones are queued with h =
    // 20000 - v, and the third action always repeats the second. Expansion k starts from 2(k - 1),
    // so at the 10000th the generation count is 1 + 2·9999 (the duplicate uncounted), or 1 + 3·9999
    // in the multi-queue search, which counts duplicates. Nothing else is queued at that moment.
    auto records = &halvex::testing::log_capture().records;
    log::set_max_level(log::Level::Debug);
    const std::pair<Engine, const char*> cases[] = {
        {Engine::WAStar, "wastar_search: expanded=10000 generated=19999 open=0"},
        {Engine::Bounded, "wastar_search_memory_bounded: expanded=10000 generated=19999 open=0"},
        {Engine::MultiQueue, "multiqueue_search: expanded=10000 generated=29998 open=0"},
    };
    for (const auto& [engine, progress] : cases) {
        SCOPED_TRACE(engine_name(engine));
        records->clear();
        CounterSpace ss = CounterSpace::adder({1, 2, 2}, 20000, -1);
        const TestHeuristic h = counter_h([](int64_t v) -> std::optional<double> {
            if (v % 2 == 1) return std::nullopt;
            return static_cast<double>(20000 - v);
        });
        SearchResult r = run(engine, ss, h, 1.0);
        EXPECT_FALSE(r.plan.has_value());
        EXPECT_EQ(stat(r, "expanded_states"), "10001");
        const std::vector<std::string> lines = messages(*records);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], progress);
        EXPECT_EQ((*records)[1].level, log::Level::Debug);
        EXPECT_EQ(lines[2], std::string(engine_name(engine)) + ": no solution found \u2014 expanded=10001");
    }
    log::set_max_level(log::Level::Off);
}

TEST(InformedSearch, DeadEndsStayInTheSeenSetExceptInHillClimbing) {
    // Steps +1, +2 within [0, 3], no goal, 2 a dead end reached from 0 and again from 1. The
    // best-first engines record a successor before scoring it, so the second 2 is a duplicate and
    // never scored again; hill-climbing records only expanded states, so it scores 2 twice.
    const std::pair<Engine, long> cases[] = {
        {Engine::WAStar, 1}, {Engine::Bounded, 1}, {Engine::MultiQueue, 1}, {Engine::Ehc, 2}};
    for (const auto& [engine, times_scored] : cases) {
        SCOPED_TRACE(engine_name(engine));
        CounterSpace ss = CounterSpace::adder({1, 2}, 3, -1);
        Scoring scored;
        const TestHeuristic h = counter_h(
            [](int64_t v) -> std::optional<double> {
                if (v == 2) return std::nullopt;
                return 1.0;
            },
            &scored);
        SearchResult r = run(engine, ss, h, 1.0);
        EXPECT_FALSE(r.plan.has_value());
        EXPECT_EQ(stat(r, "expanded_states"), "3");  // 0, 1, 3
        EXPECT_EQ(std::count(scored.values.begin(), scored.values.end(), 2), times_scored);
    }
}

TEST(InformedSearch, LogLines) {
    auto records = &halvex::testing::log_capture().records;
    log::set_max_level(log::Level::Debug);
    const std::string search(kSearchLogTarget), multiqueue(kMultiqueueLogTarget);
    struct Case {
        Engine engine;
        double weight;
        std::optional<float> timeout;
        std::vector<std::string> lines;
        std::string target;
    };
    // Steps +1, +3 within [0, 10], goal 6, h = |6 - v|.
    const Case cases[] = {
        {Engine::WAStar,
         1.0,
         std::nullopt,
         {"wastar_search: weight=1 timeout=None early_termination=false weak_equality=false",
          "wastar_search: goal found \u2014 expanded=3 depth=2"},
         search},
        {Engine::Bounded,
         0.5,
         60.0f,
         {"wastar_search_memory_bounded: weight=0.5 timeout=Some(60.0) early_termination=false weak_equality=false",
          "wastar_search_memory_bounded: goal found \u2014 expanded=3 depth=2"},
         search},
        // Never scored, the initial state is taken first; then 3 and 6.
        {Engine::MultiQueue,
         1.0,
         std::nullopt,
         {"multiqueue_search: queues=1 timeout=None early_termination=false weak_equality=false",
          "multiqueue_search: goal found \u2014 expanded=3 depth=2"},
         multiqueue},
        // Every step +1 improves on the best, so +3 is never tried: 0, 1, ..., 6.
        {Engine::Ehc,
         1.0,
         std::nullopt,
         {"ehc_search: timeout=None early_termination=false weak_equality=false",
          "ehc_search: initial h=6.0000",
          "ehc_search: improved h=5.0000 expanded=1 generated=2",
          "ehc_search: improved h=4.0000 expanded=2 generated=3",
          "ehc_search: improved h=3.0000 expanded=3 generated=4",
          "ehc_search: improved h=2.0000 expanded=4 generated=5",
          "ehc_search: improved h=1.0000 expanded=5 generated=6",
          "ehc_search: improved h=0.0000 expanded=6 generated=7",
          "ehc_search: goal found \u2014 expanded=7 depth=6"},
         search},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(engine_name(c.engine));
        records->clear();
        CounterSpace ss = CounterSpace::adder({1, 3}, 10, 6);
        run(c.engine, ss, counter_h([](int64_t v) { return distance_to(6, v); }), c.weight, c.timeout);
        EXPECT_EQ(messages(*records), c.lines);
        for (const CapturedRecord& r : *records) {
            EXPECT_EQ(r.target, c.target);
            const bool debug = r.message.find(" h=") != std::string::npos;
            EXPECT_EQ(r.level, debug ? log::Level::Debug : log::Level::Info) << r.message;
        }
    }

    // A dead-end initial state writes the parameter line only.
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc}) {
        records->clear();
        CounterSpace ss = CounterSpace::adder({1}, 3, 2);
        run(engine, ss, counter_h([](int64_t) -> std::optional<double> { return std::nullopt; }), 1.0);
        EXPECT_EQ(records->size(), 1u) << engine_name(engine);
    }
    // An initial goal without early termination: EHC still writes its initial estimate first.
    records->clear();
    CounterSpace at_goal = CounterSpace::adder({1}, 3, 0);
    run(Engine::Ehc, at_goal, counter_h([](int64_t) { return 2.5; }), 1.0, std::nullopt);
    EXPECT_EQ(messages(*records), (std::vector<std::string>{
                                      "ehc_search: timeout=None early_termination=false weak_equality=false",
                                      "ehc_search: initial h=2.5000",
                                      "ehc_search: goal found \u2014 expanded=1 depth=0",
                                  }));
    log::set_max_level(log::Level::Off);
}

TEST(InformedSearch, TimeLimits) {
    struct Case {
        const char* what;
        Engine engine;
        std::optional<float> timeout;
        bool slow_dead_end;
        bool times_out;
        size_t scored;
    };
    const Case cases[] = {
        // A negative limit fires at the first check: after the first pop (the initial state is
        // scored, nothing expanded), or, in the multi-queue search, before anything at all.
        {"negative", Engine::WAStar, -1.0f, false, true, 1},
        {"negative", Engine::Bounded, -1.0f, false, true, 1},
        {"negative", Engine::Ehc, -1.0f, false, true, 1},
        {"negative", Engine::MultiQueue, -1.0f, false, true, 0},
        {"NaN", Engine::WAStar, std::numeric_limits<float>::quiet_NaN(), false, false, 3},
        {"NaN", Engine::MultiQueue, std::numeric_limits<float>::quiet_NaN(), false, false, 2},
        // The limit passes while the only successor is scored as a dead end. An empty open list ends
        // the search before the next check, except in the multi-queue search, which checks first.
        {"passes at the end", Engine::WAStar, 0.05f, true, false, 2},
        {"passes at the end", Engine::Bounded, 0.05f, true, false, 2},
        {"passes at the end", Engine::Ehc, 0.05f, true, false, 2},
        {"passes at the end", Engine::MultiQueue, 0.05f, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(engine_name(c.engine)) + " " + c.what);
        // 0 -> 1 -> 2, no goal.
        CounterSpace ss = CounterSpace::adder({1}, c.slow_dead_end ? 1 : 2, -1);
        Scoring scored;
        const TestHeuristic h = counter_h(
            [&c](int64_t v) -> std::optional<double> {
                if (c.slow_dead_end && v == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return std::nullopt;
                }
                return 1.0;
            },
            &scored);
        std::optional<Error> e = error_of([&] { run(c.engine, ss, h, 1.0, c.timeout); });
        EXPECT_EQ(e.has_value(), c.times_out);
        if (e) {
            EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
            EXPECT_EQ(e->message, "Timeout");
        }
        EXPECT_EQ(scored.values.size(), c.scored);
    }
}

// The limit is also watched within an expansion: with ten successors that take 20 ms each to
// score and a 50 ms limit, the search stops after at most one evaluation past the limit instead of
// scoring the whole expansion. Slower evaluations (a loaded machine) only lower the count.
TEST(InformedSearch, TimeLimitFiresWithinAnExpansion) {
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc, Engine::MultiQueue}) {
        SCOPED_TRACE(engine_name(engine));
        CounterSpace ss = CounterSpace::adder({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100, -1);
        Scoring scored;
        const TestHeuristic h = counter_h(
            [](int64_t v) -> std::optional<double> {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return v == 0 ? 100.0 : 50.0;  // no successor improves on another
            },
            &scored);
        std::optional<Error> e = error_of([&] { run(engine, ss, h, 1.0, 0.05f); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
        EXPECT_EQ(e->message, "Timeout");
        EXPECT_GE(scored.values.size(), 1u);
        EXPECT_LE(scored.values.size(), 4u);
    }
}

// Once the limit has passed within an expansion, a successor that early termination returns as a
// goal is still returned, as it was when the limit was only checked between expansions; without
// early termination the same search times out.
TEST(InformedSearch, EarlyGoalFoundAfterTheLimitPassedIsReturned) {
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc}) {
        for (bool early_termination : {true, false}) {
            SCOPED_TRACE(std::string(engine_name(engine)) + (early_termination ? " early" : " late"));
            // Steps +1, +2 from 0, goal 2; scoring 1 takes well over the limit, which leaves the
            // set-up before the first expansion (the memory-bounded search's filter, slow under
            // the sanitizers) room to stay within it.
            CounterSpace ss = CounterSpace::adder({1, 2}, 2, 2);
            const TestHeuristic h = counter_h([](int64_t v) -> std::optional<double> {
                if (v == 1) std::this_thread::sleep_for(std::chrono::milliseconds(600));
                return 5.0;
            });
            std::optional<SearchResult> r;
            std::optional<Error> e = error_of([&] { r = run(engine, ss, h, 1.0, 0.3f, early_termination); });
            if (early_termination) {
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(plan_indices(r->plan), (std::vector<uint64_t>{1}));
            } else {
                ASSERT_TRUE(e.has_value());
                EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
            }
        }
    }
}

TEST(InformedSearch, ErrorsEndTheSearchUnchanged) {
    for (Engine engine : {Engine::WAStar, Engine::Bounded, Engine::Ehc, Engine::MultiQueue}) {
        SCOPED_TRACE(engine_name(engine));
        CounterSpace no_initial = CounterSpace::adder({1}, 3, 2);
        no_initial.fail_initial = true;
        std::optional<Error> e = error_of([&] { run(engine, no_initial, counter_h([](int64_t) { return 1.0; }), 1.0); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "The initial state must be defined somewhere!");

        // The heuristic fails on the goal itself: the error wins, even with early termination.
        for (bool early : {false, true}) {
            CounterSpace ss = CounterSpace::adder({1}, 3, 2);
            const TestHeuristic h = counter_h([](int64_t v) -> std::optional<double> {
                if (v == 2) throw Error(ErrorKind::ZeroDivisionError, "division by zero");
                return 1.0;
            });
            e = error_of([&] { run(engine, ss, h, 1.0, kTestTimeLimit, early); });
            if (engine == Engine::MultiQueue && early) {
                EXPECT_FALSE(e);  // the goal is returned before any heuristic sees it
            } else {
                ASSERT_TRUE(e);
                EXPECT_EQ(e->kind, ErrorKind::ZeroDivisionError);
            }
        }

        // A successor error, from the search space.
        CounterSpace failing(
            0, 2,
            [](int64_t v, uint64_t a) -> std::optional<int64_t> {
                if (v == 1 && a == 0) throw Error(ErrorKind::Exception, "An action condition is not a boolean expression!");
                return v + 1;
            },
            [](int64_t v) { return v == 100; });
        e = error_of([&] { run(engine, failing, counter_h([&](int64_t v) { return distance_to(100, v); }), 1.0); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ErrorKind::Exception);
    }
}

// Duplicate detection: the counter space stands in for a temporal task to pick the rule, and a real
// temporal task checks weak equality on states that carry networks.
TEST(InformedSearch, DuplicateDetectionRule) {
    // Two actions that both add 1, up to 3: 4 distinct states, 15 paths.
    struct Case {
        Engine engine;
        bool temporal;
        bool weak_equality;
        const char* expanded;
    };
    const Case cases[] = {
        {Engine::WAStar, false, false, "4"},  {Engine::WAStar, true, true, "4"},
        {Engine::WAStar, true, false, "15"},  {Engine::Bounded, false, false, "4"},
        {Engine::Bounded, true, true, "4"},   {Engine::Bounded, true, false, "15"},
        {Engine::MultiQueue, false, true, "4"}, {Engine::MultiQueue, true, true, "4"},
        {Engine::MultiQueue, true, false, "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << engine_name(c.engine) << " temporal=" << c.temporal
                                          << " weak=" << c.weak_equality);
        CounterSpace ss = CounterSpace::adder({1, 1}, 3, -1);
        ss.temporal = c.temporal;
        SearchResult r = run(c.engine, ss, counter_h([](int64_t) { return 0.0; }), 1.0, kTestTimeLimit, false,
                             c.weak_equality);
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
    }
}

// f0, f1 false; goal f1. Action 0 sets f0, action 1 clears it, action 2 needs f0 and sets f1. Each has
// one event; in the temporal variant each lasts exactly 1.
SearchSpace toggle_task(bool temporal) {
    const std::vector<Action> actions{Action{0}, Action{1}, Action{2}};
    EventsMap events;
    const auto add = [&](uint64_t a, ExprVec condition, uint64_t fluent, bool value) {
        ActionEvents records;
        records.push_back({Timing{true, BigRational(0)},
                           Event{Action{a}, 0, std::move(condition), {}, {}, {Effect{fluent, {ExpressionNode::make_bool(value)}}}}});
        put_action_events(events, Action{a}, std::move(records));
    };
    add(0, {ExpressionNode::make_bool(true)}, 0, true);
    add(1, {ExpressionNode::make_bool(true)}, 0, false);
    add(2, {ExpressionNode::make_fluent(0)}, 1, true);
    std::vector<std::optional<DurationBounds>> durations(3);
    if (temporal) {
        for (auto& d : durations) d = DurationBounds{{ExpressionNode::make_int(1)}, {ExpressionNode::make_int(1)}};
    }
    const ExprVec init{ExpressionNode::make_bool(false), ExpressionNode::make_bool(false)};
    const ExprVec goal{ExpressionNode::make_fluent(1)};
    return SearchSpace(durations, events, actions, std::nullopt, std::nullopt, std::nullopt, init, goal, std::nullopt,
                       std::nullopt, std::nullopt);
}

TEST(InformedSearch, WeakEqualityOnARealTemporalTask) {
    // With duplicates dropped: ff, tf, tt (clearing f0 only returns to ff). Without: the states are
    // taken in generation order ff, tf, ff, tf, ff, tt.
    struct Case {
        Engine engine;
        bool temporal;
        bool weak_equality;
        const char* expanded;
    };
    const Case cases[] = {
        {Engine::WAStar, false, false, "3"}, {Engine::WAStar, true, true, "3"},   {Engine::WAStar, true, false, "6"},
        {Engine::Bounded, true, true, "3"},  {Engine::Bounded, true, false, "6"}, {Engine::Ehc, false, false, "3"},
        {Engine::Ehc, true, true, "3"},      {Engine::Ehc, true, false, "6"},     {Engine::MultiQueue, true, true, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << engine_name(c.engine) << " temporal=" << c.temporal
                                          << " weak=" << c.weak_equality);
        SearchSpace ss = toggle_task(c.temporal);
        ASSERT_EQ(ss.is_temporal(), c.temporal);
        const TestHeuristic h = TestHeuristic::custom(FunctionEstimator{[](const State&) { return 0.0; }}, false);
        SearchResult r = run(c.engine, ss, h, 1.0, kTestTimeLimit, false, c.weak_equality);
        EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>{0, 2}));
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
    }
}

// ------------------------------------------------------------------------------------------------
// The memory bound.

// A star: the initial state 0 has the successors 1 .. n (action k gives k + 1); nothing else has any.
class FanSpace {
public:
    FanSpace(uint64_t n, int64_t goal) : n_(n), goal_(goal) {}

    State initial_state() const { return make_state(0); }
    std::optional<State> get_successor_state(const State& s, Action a) const {
        if (CounterSpace::value(s) != 0 || a.idx >= n_) return std::nullopt;
        State child = s.clone_for_child();
        child.set_value(0, ExpressionNode::make_int(static_cast<int64_t>(a.idx) + 1));
        child.g += 1.0;
        child.extend_path(PlanStep{a, 0, 0});
        return child;
    }
    struct Iter {
        const FanSpace* space;
        const State* state;
        uint64_t position = 0;
        std::optional<State> next() {
            if (CounterSpace::value(*state) != 0) return std::nullopt;
            if (position == space->n_) return std::nullopt;
            return space->get_successor_state(*state, Action{position++});
        }
    };
    Iter get_successor_states_iter(const State& s) const { return Iter{this, &s}; }
    bool goal_reached(const State& s) const { return CounterSpace::value(s) == goal_; }
    std::vector<Action> relevant_actions() const { return {}; }
    bool is_temporal() const { return false; }

private:
    uint64_t n_;
    int64_t goal_;
};

TEST(WeightedSearch, MemoryBoundEvictsForGood) {
    // 400005 successors, later ones better (h = -v). Unbounded, the goal 3 is reached after all better
    // states: 1 + 400003 expansions. Bounded, each of the last five evicts the worst queued entry
    // (1 .. 5), so 3 never returns and the 400000 survivors are all that is expanded after 0.
    const uint64_t n = BoundedPriorityQueue::kMaxSize + 5;
    const TestHeuristic h = TestHeuristic::custom(
        FunctionEstimator{[](const State& s) { return -static_cast<double>(CounterSpace::value(s)); }}, false);
    FanSpace ss(n, 3);
    SearchResult unbounded = wastar_search(ss, h, 1.0, kTestTimeLimit, false, false);
    EXPECT_EQ(plan_indices(unbounded.plan), (std::vector<uint64_t>{2}));
    EXPECT_EQ(stat(unbounded, "expanded_states"), "400004");
    SearchResult bounded = wastar_search_memory_bounded(ss, h, 1.0, kTestTimeLimit, false, false);
    EXPECT_FALSE(bounded.plan.has_value());
    EXPECT_EQ(stat(bounded, "expanded_states"), "400001");
}

// ================================================================================================
// Enforced hill-climbing.

TEST(EnforcedHillClimbing, Phases) {
    struct Case {
        const char* what;
        CounterSpace::Step step;
        std::function<std::optional<double>(int64_t)> h;
        int64_t goal;
        bool early_termination;
        std::optional<std::vector<uint64_t>> plan;
        const char* expanded;
    };
    const auto adder = [](std::vector<int64_t> steps, int64_t limit) -> CounterSpace::Step {
        return [steps, limit](int64_t v, uint64_t a) -> std::optional<int64_t> {
            const int64_t next = v + steps[a];
            if (next < 0 || next > limit) return std::nullopt;
            return next;
        };
    };
    const auto flat_until = [](int64_t goal) {
        return [goal](int64_t v) { return v == goal ? 0.0 : 1.0; };
    };
    const Case cases[] = {
        // A plateau of h = 1: 0, 1, 2 are expanded, then 4 (from 2) improves and is the goal.
        {"plateau", adder({1, 2}, 10), flat_until(4), 4, false, std::vector<uint64_t>{1, 1}, "4"},
        {"plateau, early", adder({1, 2}, 10), flat_until(4), 4, true, std::vector<uint64_t>{1, 1}, "3"},
        // Expanded states are not queued again within a phase: 0, 1, 2, 3 and the queue runs dry.
        {"seen set", adder({1, -1}, 3), flat_until(-1), -1, false, std::nullopt, "4"},
        // Only expanded states are recorded: 2 is queued by 0 and by 1, 3 by 1 and by both 2s, and
        // every queued copy is expanded: 0, 1, 2, 2, 3, 3, 3.
        {"generated states are only looked up", adder({1, 2}, 3), flat_until(-1), -1, false, std::nullopt, "7"},
        // 1 improves on 0 and ends the phase before 2 is generated; 1 has no successor, so the
        // search fails although 2 leads to the goal 5.
        {"no fallback",
         [](int64_t v, uint64_t a) -> std::optional<int64_t> {
             if (v == 0) return a == 0 ? 1 : 2;
             if (v == 2 && a == 0) return 5;
             return std::nullopt;
         },
         [](int64_t v) -> std::optional<double> { return v == 0 ? 5.0 : v == 5 ? 0.0 : 4.0; }, 5, false,
         std::nullopt, "2"},
        // Dead ends are dropped: 1 is never queued, the phase goes on through 2.
        {"dead end dropped", adder({1, 2}, 4),
         [](int64_t v) -> std::optional<double> {
             if (v == 1) return std::nullopt;
             return static_cast<double>(4 - v);
         },
         4, false, std::vector<uint64_t>{1, 0, 0}, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CounterSpace ss(0, 2, c.step, [goal = c.goal](int64_t v) { return v == goal; });
        SearchResult r = ehc_search(ss, counter_h(c.h), kTestTimeLimit, c.early_termination, false);
        EXPECT_EQ(r.plan.has_value(), c.plan.has_value());
        if (c.plan) {
            EXPECT_EQ(plan_indices(r.plan), *c.plan);
        }
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
    }
}

TEST(EnforcedHillClimbing, AnImprovementAbandonsTheRestOfTheExpansion) {
    // Steps +1, +3, goal 6, h = |6 - v|: every +1 improves, so +3 is never tried and the plan is six +1s.
    CounterSpace ss = CounterSpace::adder({1, 3}, 10, 6);
    Scoring scored;
    SearchResult r = ehc_search(ss, counter_h([](int64_t v) { return distance_to(6, v); }, &scored), kTestTimeLimit,
                                false, false);
    EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>(6, 0)));
    EXPECT_EQ(stat(r, "expanded_states"), "7");
    for (const auto& [value, action] : ss.tries) EXPECT_EQ(action, 0u) << value;
    EXPECT_EQ(scored.values, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// An estimate that says it never reads a state's path.
struct BlindToPaths {
    static constexpr bool kReadsPaths = false;
    std::optional<double> eval(const State& s) const { return static_cast<double>(-CounterSpace::value(s)); }
};

TEST(EnforcedHillClimbing, APhaseCostsWhatHappensWithinItNotThePlanSoFar) {
    // Every step improves, so each of the n steps is a phase. Twice the phases allocate about twice
    // the bytes; a phase that copied the plan so far (into its first state's record, or in front of
    // the steps within it) made it four times. Both ways a phase may start: with its first state's
    // path (read by the heuristic) or without it.
    const auto bytes_for = [](int64_t n, bool heuristic_reads_paths) {
        CounterSpace ss = CounterSpace::adder({1}, n, n);
        std::optional<SearchResult> r;
        const size_t before = allocated_bytes();
        if (heuristic_reads_paths)
            r = ehc_search(ss, counter_h([n](int64_t v) { return static_cast<double>(n - v); }), kTestTimeLimit, false,
                           false);
        else
            r = ehc_search(ss, BasicHeuristic<NoEstimator, NoEstimator, BlindToPaths>::custom(BlindToPaths{}, false),
                           kTestTimeLimit, false, false);
        const size_t bytes = allocated_bytes() - before;
        EXPECT_EQ(r->plan->size(), static_cast<size_t>(n));
        release_queue().release_all();
        return static_cast<double>(bytes);
    };
    for (const bool reads_paths : {true, false}) {
        SCOPED_TRACE(reads_paths);
        const double small = bytes_for(3000, reads_paths), large = bytes_for(6000, reads_paths);
        EXPECT_LT(large, 2.5 * small);
    }
}

// ================================================================================================
// Multi-queue search.

TEST(MultiQueue, RoundRobinOverTheOpenLists) {
    // Steps +1, +2 within [0, 6], no goal; open list 0 prefers small values (h = v), list 1 large
    // ones (h = -v). Expansions alternate 0, 1, 0, 1, ...; a state already expanded through the other
    // list is dropped without counting, so that list is drawn from again.
    CounterSpace ss = CounterSpace::adder({1, 2}, 6, -1);
    const std::vector<std::pair<TestHeuristic, double>> pairs{
        {counter_h([](int64_t v) { return static_cast<double>(v); }), 1.0},
        {counter_h([](int64_t v) { return -static_cast<double>(v); }), 1.0},
    };
    SearchResult r = multiqueue_search(ss, pairs, RoundRobinSwitchPolicy{2}, kTestTimeLimit, false, false);
    EXPECT_FALSE(r.plan.has_value());
    EXPECT_EQ(stat(r, "expanded_states"), "7");
    EXPECT_EQ(expansion_order(ss, 2), (std::vector<int64_t>{0, 2, 1, 4, 3, 6, 5}));
}

TEST(MultiQueue, WeightsAndScoring) {
    // Steps +1, +3 within [0, 10], goal 6, h = |6 - v|, one pair.
    struct Case {
        const char* what;
        double weight;
        const char* expanded;
        std::vector<int64_t> order;
    };
    const Case cases[] = {
        // The goal is expanded too, but tries no action.
        {"greedy", 1.0, "3", {0, 3}},
        {"uniform cost", 0.0, "6", {0, 1, 3, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CounterSpace ss = CounterSpace::adder({1, 3}, 10, 6);
        Scoring scored;
        SearchResult r = run(Engine::MultiQueue, ss, counter_h([](int64_t v) { return distance_to(6, v); }, &scored),
                             c.weight);
        EXPECT_EQ(plan_indices(r.plan), (std::vector<uint64_t>{1, 1}));
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
        EXPECT_EQ(expansion_order(ss, 2), c.order);
        // The initial state is never scored, and duplicates are not either.
        EXPECT_EQ(std::count(scored.values.begin(), scored.values.end(), 0), 0);
        EXPECT_TRUE(all_distinct(scored.values));
    }
}

TEST(MultiQueue, FullTiesHaveNoGenerationOrder) {
    // Steps +1 .. +4 within [0, 4], h = 1: the four successors of 0 tie completely. Weighted search
    // takes them in generation order; the multi-queue heap, with nothing to separate them, takes
    // the first and then the third (where the last entry's walk down from the root leaves it).
    const std::pair<Engine, std::vector<int64_t>> cases[] = {
        {Engine::WAStar, {0, 1, 2, 3, 4}},
        {Engine::MultiQueue, {0, 1, 3, 2, 4}},
    };
    for (const auto& [engine, order] : cases) {
        CounterSpace ss = CounterSpace::adder({1, 2, 3, 4}, 4, -1);
        run(engine, ss, counter_h([](int64_t) { return 1.0; }), 1.0);
        EXPECT_EQ(expansion_order(ss, 4), order) << engine_name(engine);
    }
}

TEST(MultiQueue, EmptyPreviousListEndsTheSearch) {
    // List 0 rates every successor a dead end, list 1 does not: after 0 is expanded through list 0,
    // that list is empty and the search ends although list 1 holds states.
    CounterSpace ss = CounterSpace::adder({1, 2}, 6, 6);
    Scoring second;
    const std::vector<std::pair<TestHeuristic, double>> pairs{
        {counter_h([](int64_t) -> std::optional<double> { return std::nullopt; }), 1.0},
        {counter_h([](int64_t) { return 1.0; }, &second), 1.0},
    };
    SearchResult r = multiqueue_search(ss, pairs, RoundRobinSwitchPolicy{2}, kTestTimeLimit, false, false);
    EXPECT_FALSE(r.plan.has_value());
    EXPECT_EQ(stat(r, "expanded_states"), "1");
    EXPECT_EQ(second.values, (std::vector<int64_t>{1, 2}));

    // An error of the first heuristic ends the search before the second sees the batch.
    Scoring never;
    const std::vector<std::pair<TestHeuristic, double>> failing{
        {counter_h([](int64_t) -> std::optional<double> { throw Error(ErrorKind::TypeError, "boom"); }), 1.0},
        {counter_h([](int64_t) { return 1.0; }, &never), 1.0},
    };
    std::optional<Error> e = error_of(
        [&] { multiqueue_search(ss, failing, RoundRobinSwitchPolicy{2}, kTestTimeLimit, false, false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::TypeError);
    EXPECT_TRUE(never.values.empty());
}

TEST(MultiQueue, NoPairs) {
    const std::vector<std::pair<TestHeuristic, double>> none;
    CounterSpace ss = CounterSpace::adder({1}, 3, 0);
    EXPECT_THROW(multiqueue_search(ss, none, RoundRobinSwitchPolicy{0}, kTestTimeLimit, false, false), InternalError);
    // The early goal test of the initial state comes first.
    SearchResult r = multiqueue_search(ss, none, RoundRobinSwitchPolicy{0}, kTestTimeLimit, true, false);
    EXPECT_TRUE(r.plan.has_value() && r.plan->empty());
    EXPECT_EQ(stat(r, "expanded_states"), "0");
}

}  // namespace
}  // namespace halvex
