// The common search frame: its log lines and the results.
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
#include "base/search/frame.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// ================================================================================================
// Log lines.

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
// Results.

TEST(SearchResult, PlanAndStatistics) {
    State s = make_state(0);
    EXPECT_TRUE(extract_path(s).empty());
    // Oldest first, one entry per applied event, so an action can appear several times.
    for (uint64_t a : {4, 2, 4}) {
        s.extend_path(PlanStep{Action{a}, 1, 7});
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

}  // namespace
}  // namespace halvex
