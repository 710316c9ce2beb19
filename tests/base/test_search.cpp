// The common search frame (text forms, time limit, results, log lines), blind search over a small
// counter task, the open-list order and its three queues, and the three kinds of seen set.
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
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/search.hpp"
#include "base/search_space.hpp"
#include "log_capture.hpp"
#include "search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ------------------------------------------------------------------------------------------------
// Log capture. The sink is process-wide and can be installed once; when another test file of this
// process has already installed its own, the log tests here cannot observe records and are skipped.
using halvex::testing::CapturedRecord;

// ================================================================================================
// Text forms.

TEST(TextForms, F32DebugText) {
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

TEST(TextForms, FixedDecimalText) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12.0000"},     {3.5, "3.5000"},     {0.03125, "0.0312"},  // exact ties go to even
        {0.09375, "0.0938"},   {-0.0, "-0.0000"},   {1e20, "100000000000000000000.0000"},
        {2.0 / 3.0, "0.6667"}, {kInf, "inf"},       {-kInf, "-inf"},
        {kNaN, "NaN"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(fixed_decimal_text(v, 4), text) << v;
}

TEST(TextForms, EveryLogTemplate) {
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
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
    // The dash is U+2014 in UTF-8.
    EXPECT_NE(search_text::no_solution("bfs", 1).find("\xE2\x80\x94"), std::string::npos);
}

// ================================================================================================
// Time limit.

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
        std::optional<Error> e = error_of([&] { limit.check(); });
        EXPECT_EQ(e.has_value(), fires);
        if (e) {
            EXPECT_EQ(e->kind, ErrorKind::TimeoutError);
            EXPECT_EQ(e->message, "Timeout");
        }
    }
}

// ================================================================================================
// Results.

TEST(SearchResult, PlanAndStatistics) {
    State s = make_state(0);
    EXPECT_TRUE(extract_path(s).empty());
    // Oldest first, one entry per applied event, so an action can appear several times.
    for (uint64_t a : {4, 2, 4}) {
        s.path = s.path.append(PlanStep{Action{a}, 1, 7});
        s.g += 1.0;
    }
    EXPECT_EQ(plan_indices(extract_path(s)), (std::vector<uint64_t>{4, 2, 4}));

    SearchResult found = plan_result(s, 12345);
    EXPECT_EQ(plan_indices(found.plan), (std::vector<uint64_t>{4, 2, 4}));
    EXPECT_EQ(found.statistics.size(), 2u);
    EXPECT_EQ(stat(found, "expanded_states"), "12345");
    EXPECT_EQ(stat(found, "goal_depth"), "3");

    SearchResult none = no_plan_result(0);
    EXPECT_FALSE(none.plan.has_value());
    EXPECT_EQ(none.statistics.size(), 1u);
    EXPECT_EQ(stat(none, "expanded_states"), "0");
}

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
        SearchResult r = basic_search(ss, c.bfs, std::nullopt, c.early_termination);
        EXPECT_EQ(plan_indices(r.plan), c.plan.value());
        EXPECT_EQ(stat(r, "expanded_states"), c.expanded);
        EXPECT_EQ(stat(r, "goal_depth"), "3");
    }
}

TEST(BasicSearch, EarlyGoalAmongSuccessorsStopsTheExpansion) {
    CounterSpace ss = CounterSpace::adder({1, 2}, 10, 5);
    basic_search(ss, false, std::nullopt, true);
    // Expanding 4 yields 5 through action 0; action 1 of 4 is never tried.
    ASSERT_FALSE(ss.tries.empty());
    EXPECT_EQ(ss.tries.back(), (std::pair<int64_t, uint64_t>{4, 0}));
}

TEST(BasicSearch, InitialGoalAndDeadEnd) {
    for (bool bfs : {true, false}) {
        CounterSpace at_goal = CounterSpace::adder({1}, 3, 0);
        SearchResult r = basic_search(at_goal, bfs, std::nullopt, false);
        EXPECT_TRUE(r.plan.has_value() && r.plan->empty());
        EXPECT_EQ(stat(r, "expanded_states"), "1");
        EXPECT_EQ(stat(r, "goal_depth"), "0");

        r = basic_search(at_goal, bfs, std::nullopt, true);
        EXPECT_TRUE(r.plan.has_value() && r.plan->empty());
        EXPECT_EQ(stat(r, "expanded_states"), "0");
        EXPECT_EQ(stat(r, "goal_depth"), "0");
        EXPECT_TRUE(at_goal.tries.empty());

        CounterSpace stuck = CounterSpace::adder({}, 3, 1);
        r = basic_search(stuck, bfs, std::nullopt, false);
        EXPECT_FALSE(r.plan.has_value());
        EXPECT_EQ(r.statistics.size(), 1u);
        EXPECT_EQ(stat(r, "expanded_states"), "1");
    }
}

TEST(BasicSearch, NoDuplicateDetection) {
    // Two actions that both add 1, up to 3: every path is its own state, 1 + 2 + 4 + 8 of them.
    CounterSpace ss = CounterSpace::adder({1, 1}, 3, -1);
    SearchResult r = basic_search(ss, true, std::nullopt, false);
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

TEST(BasicSearch, ErrorsEndTheSearchUnchanged) {
    CounterSpace no_initial = CounterSpace::adder({1}, 3, 2);
    no_initial.fail_initial = true;
    std::optional<Error> e = error_of([&] { basic_search(no_initial, true, std::nullopt, false); });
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
        e = error_of([&] { basic_search(failing, bfs, std::nullopt, false); });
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

    // A chain of 20001 states: a progress line at every 10000th expansion, then no solution.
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
    basic_search(chain, true, std::nullopt, false);
    EXPECT_EQ(records->size(), 2u);
    log::set_max_level(log::Level::Off);
}

// ================================================================================================
// Entry order and the open lists.

PrioritizedItem<StateRef> entry(double priority, size_t running, uint64_t generation, int64_t id = 0) {
    return {share_state(make_state(id, running)), priority, generation};
}

TEST(EntryOrder, PriorityThenRunningActionsThenGeneration) {
    struct Case {
        const char* what;
        double pa;
        size_t ra;
        uint64_t ga;
        double pb;
        size_t rb;
        uint64_t gb;
        bool a_better;
        bool b_better;
    };
    const Case cases[] = {
        {"priority decides over everything", 2.0, 3, 9, 3.0, 0, 1, true, false},
        {"equal priority: fewer running actions", 1.0, 0, 9, 1.0, 2, 1, true, false},
        {"then the earlier generation", 1.0, 1, 4, 1.0, 1, 5, true, false},
        {"NaN falls through to the generation", kNaN, 0, 1, 1.0, 0, 2, true, false},
        {"NaN falls through to running actions", 1.0, 1, 1, kNaN, 0, 2, false, true},
        {"two NaNs", kNaN, 0, 3, kNaN, 0, 2, false, true},
        {"infinities compare as numbers", kInf, 0, 0, 5.0, 9, 9, false, true},
        {"nothing separates them", 1.0, 1, 4, 1.0, 1, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = entry(c.pa, c.ra, c.ga);
        auto b = entry(c.pb, c.rb, c.gb);
        EXPECT_EQ(EntryOrder{}(a, b), c.a_better);
        EXPECT_EQ(EntryOrder{}(b, a), c.b_better);
        // The by-value entries of the memory-bounded list follow the same order.
        PrioritizedItem<State> va{make_state(0, c.ra), c.pa, c.ga};
        PrioritizedItem<State> vb{make_state(0, c.rb), c.pb, c.gb};
        EXPECT_EQ(EntryOrder{}(va, vb), c.a_better);
    }
}

TEST(EntryOrder, MultiQueueEntriesHaveNoGenerationKey) {
    auto item = [](double p, size_t running) {
        return MultiQueueItem{StateContainer(share_state(make_state(0, running))), p};
    };
    EXPECT_TRUE(EntryOrder{}(item(1.0, 5), item(2.0, 0)));
    EXPECT_TRUE(EntryOrder{}(item(1.0, 0), item(1.0, 2)));
    EXPECT_FALSE(EntryOrder{}(item(1.0, 2), item(1.0, 0)));
    EXPECT_FALSE(EntryOrder{}(item(1.0, 1), item(1.0, 1)));
    EXPECT_FALSE(EntryOrder{}(item(kNaN, 1), item(1.0, 1)));
    EXPECT_TRUE(EntryOrder{}(item(kNaN, 0), item(1.0, 1)));
}

TEST(OpenList, PopsInEntryOrder) {
    // Few distinct priorities and running-action counts, so the tie-breaks do most of the work.
    std::mt19937_64 rng(7);
    std::vector<std::tuple<double, size_t, uint64_t>> keys;
    OpenList open;
    for (uint64_t g = 0; g < 500; ++g) {
        const double p = static_cast<double>(rng() % 5);
        const size_t running = rng() % 3;
        keys.emplace_back(p, running, g);
        open.push(entry(p, running, g));
        // Interleave pops with pushes: the popped entry must be the best of those queued.
        if (g % 7 == 6) {
            auto best = std::min_element(keys.begin(), keys.end());
            std::optional<PrioritizedItem<StateRef>> popped = open.pop();
            ASSERT_TRUE(popped);
            EXPECT_EQ(popped->generation_order, std::get<2>(*best));
            keys.erase(best);
        }
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        std::optional<PrioritizedItem<StateRef>> popped = open.pop();
        ASSERT_TRUE(popped);
        EXPECT_EQ(popped->generation_order, std::get<2>(k));
        EXPECT_EQ(popped->item->todo.size(), std::get<1>(k));
    }
    EXPECT_FALSE(open.pop().has_value());
    EXPECT_EQ(open.size(), 0u);
}

TEST(OpenList, NaNPrioritiesFollowTheHeapOperations) {
    // (priority, generation) pushed in order -> generations in the order they leave. A NaN entry is
    // ordered against each other entry by generation alone, so where it surfaces depends on the
    // sift steps: these sequences pin the push/pop algorithm down.
    struct Case {
        std::vector<std::pair<double, uint64_t>> pushes;
        std::vector<uint64_t> pops;
    };
    const Case cases[] = {
        {{{1.0, 0}, {kNaN, 1}, {0.5, 2}}, {2, 0, 1}},
        {{{kNaN, 0}, {3.0, 1}, {2.0, 2}}, {0, 2, 1}},
        {{{kNaN, 0}, {1.0, 1}}, {0, 1}},
        // After 1.0 leaves, the NaN entry sits between 2.0 and 3.0 and lets 3.0 and 4.0 pass first.
        {{{4.0, 0}, {3.0, 1}, {kNaN, 2}, {2.0, 3}, {1.0, 4}}, {4, 1, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        OpenList open;
        for (auto [p, g] : c.pushes) open.push(entry(p, 0, g));
        std::vector<uint64_t> popped;
        while (auto e = open.pop()) popped.push_back(e->generation_order);
        EXPECT_EQ(popped, c.pops);
    }
}

TEST(OpenList, QueuedStatesAreSharedNotCopied) {
    StateRef s = share_state(make_state(3));
    OpenList open;
    open.push({s, 1.0, 0});
    EXPECT_EQ(s.use_count(), 2u);
    std::optional<PrioritizedItem<StateRef>> popped = open.pop();
    EXPECT_TRUE(popped->item == s);
}

TEST(BoundedPriorityQueue, FullQueueEvictsOnlyForAStrictlyBetterNewcomer) {
    BoundedPriorityQueue queue;
    const size_t cap = BoundedPriorityQueue::kMaxSize;
    ASSERT_EQ(cap, 400000u);
    // Fill with priorities 0 .. cap-1; the worst entry also runs one action.
    uint64_t generation = 0;
    for (size_t i = 0; i < cap; ++i) {
        const bool worst = i + 1 == cap;
        queue.push({make_state(static_cast<int64_t>(i), worst ? 1 : 0), static_cast<double>(i), generation++});
        if (i == 10) {
            EXPECT_EQ(queue.size(), 11u);  // below the bound every push is taken
        }
    }
    ASSERT_EQ(queue.size(), cap);
    const double worst = static_cast<double>(cap - 1);

    // Same priority but fewer running actions: strictly better, replaces exactly the worst.
    queue.push({make_state(-3, 0), worst, generation++});
    EXPECT_EQ(queue.size(), cap);
    // A far better newcomer evicts the new worst entry, which is the one just pushed.
    queue.push({make_state(-4, 0), -1.0, generation++});
    EXPECT_EQ(queue.size(), cap);

    // The worst entry is now id cap-2 (priority cap-2, nothing running). None of these replace it:
    const double new_worst = worst - 1.0;
    queue.push({make_state(-1, 0), new_worst, generation++});  // a tie lost on the later generation
    queue.push({make_state(-5, 0), new_worst, cap - 2});       // nothing separates it from the worst
    queue.push({make_state(-2, 0), new_worst + 0.5, generation++});  // worse
    EXPECT_EQ(queue.size(), cap);

    std::vector<int64_t> ids;
    double last = -kInf;
    size_t out = 0;
    while (auto e = queue.pop()) {
        EXPECT_GE(e->priority, last);
        last = e->priority;
        if (out == 0) {
            EXPECT_EQ(CounterSpace::value(e->item), -4);
        }
        ids.push_back(CounterSpace::value(e->item));
        ++out;
    }
    EXPECT_EQ(out, cap);
    EXPECT_EQ(last, new_worst);
    EXPECT_EQ(ids.back(), static_cast<int64_t>(cap - 2));
    for (int64_t gone : {static_cast<int64_t>(cap - 1), int64_t{-1}, int64_t{-2}, int64_t{-3}, int64_t{-5}})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0) << gone;
    EXPECT_FALSE(queue.pop().has_value());
}

// ================================================================================================
// Seen sets.

State temporal_state(int64_t v, std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> running) {
    const N values[] = {N::make_int(v)};
    State s(std::span<const N>(values), DeltaSTN<double>(1e-5));
    for (auto [action, next_event, instance] : running) s.todo[Action{action}] = TodoEntry{next_event, instance};
    return s;
}

TEST(SeenSet, ChoiceRule) {
    EXPECT_EQ(seen_set_kind(false, false), SeenSetKind::Exact);
    EXPECT_EQ(seen_set_kind(false, true), SeenSetKind::Exact);
    EXPECT_EQ(seen_set_kind(true, true), SeenSetKind::Weak);
    EXPECT_EQ(seen_set_kind(true, false), SeenSetKind::None);
    EXPECT_TRUE(BloomSeenSet::for_task(false, false).has_value());
    EXPECT_TRUE(BloomSeenSet::for_task(false, true).has_value());
    EXPECT_TRUE(BloomSeenSet::for_task(true, true).has_value());
    EXPECT_FALSE(BloomSeenSet::for_task(true, false).has_value());
}

TEST(SeenSet, ExactSetComparesFluentValues) {
    StateSeenSet seen = StateSeenSet::for_task(false, false);
    StateRef a = share_state(make_state(1));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_TRUE(seen.insert(a));  // the same handle again
    // Equal values reached another way, with another g: a duplicate; the held state stays.
    State other = make_state(1);
    other.g = 7.0;
    other.path = other.path.append(PlanStep{Action{2}, 0, 0});
    StateRef b = share_state(std::move(other));
    EXPECT_TRUE(seen.contains(b));
    EXPECT_TRUE(seen.insert(b));
    EXPECT_EQ(b.use_count(), 1u);  // not stored
    EXPECT_EQ(a.use_count(), 2u);  // stored once

    StateRef c = share_state(make_state(2));
    EXPECT_FALSE(seen.contains(c));
    EXPECT_EQ(seen.size(), 1u);  // looking up stores nothing
    EXPECT_FALSE(seen.insert(c));
    EXPECT_EQ(seen.size(), 2u);

    seen.clear();
    EXPECT_EQ(a.use_count(), 1u);  // clearing releases the held handles
    EXPECT_FALSE(seen.contains(a));
    EXPECT_FALSE(seen.insert(a));
}

TEST(SeenSet, WeakEquality) {
    using Todo = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;
    struct Case {
        const char* what;
        int64_t va;
        Todo ta;
        int64_t vb;
        Todo tb;
        bool equal;
    };
    const Case cases[] = {
        {"nothing running", 1, {}, 1, {}, true},
        {"other instance numbers", 1, {{3, 1, 10}, {4, 2, 20}}, 1, {{4, 2, 99}, {3, 1, 50}}, true},
        {"other values", 1, {{3, 1, 10}}, 2, {{3, 1, 10}}, false},
        {"other next event", 1, {{3, 1, 10}}, 1, {{3, 2, 10}}, false},
        {"another action", 1, {{3, 1, 10}}, 1, {{5, 1, 10}}, false},
        {"one more running action", 1, {{3, 1, 10}}, 1, {{3, 1, 10}, {4, 1, 11}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WeakEqState a(share_state(temporal_state(c.va, c.ta)));
        State sb = temporal_state(c.vb, c.tb);
        sb.g = 42.0;  // g and path never matter
        sb.path = sb.path.append(PlanStep{Action{1}, 0, 3});
        WeakEqState b(share_state(std::move(sb)));
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        if (c.equal) {
            EXPECT_EQ(a.hash(), b.hash());
        }

        StateSeenSet seen = StateSeenSet::for_task(true, true);
        EXPECT_FALSE(seen.insert(a.state()));
        EXPECT_EQ(seen.contains(b.state()), c.equal);
        EXPECT_EQ(seen.insert(b.state()), c.equal);
    }
}

TEST(SeenSet, TemporalWithoutWeakEqualityDetectsNothing) {
    StateSeenSet seen = StateSeenSet::for_task(true, false);
    StateRef a = share_state(temporal_state(1, {}));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_FALSE(seen.insert(a));
    EXPECT_FALSE(seen.contains(a));
    EXPECT_EQ(a.use_count(), 1u);
}

TEST(SeenSet, BloomKeysOnValuesAlone) {
    BloomSeenSet bloom;
    State first = temporal_state(1, {{3, 1, 10}});
    EXPECT_FALSE(bloom.insert(first));
    EXPECT_TRUE(bloom.insert(first));
    // Equal values with other running actions count as seen.
    EXPECT_TRUE(bloom.insert(temporal_state(1, {{5, 2, 1}})));
    // Distinct values are (almost) never taken for seen at this fill.
    int false_positives = 0;
    for (int64_t v = 2; v < 50002; ++v) false_positives += bloom.insert(make_state(v));
    EXPECT_LE(false_positives, 2);
}

}  // namespace
}  // namespace halvex
