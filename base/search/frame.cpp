// The non-template parts of the search frame: results and the log texts.
#include "base/search/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvex {

// Takes the actions from the state's steps and then reverses them, so the plan comes out oldest
// first; for example, steps c, b, a give the plan a, b, c.
std::vector<Action> extract_path(const State& state) {
    std::vector<Action> actions;
    actions.reserve(state.path().size());
    for (const PlanStep& step : state.path()) actions.push_back(step.action);  // newest first
    std::reverse(actions.begin(), actions.end());
    return actions;
}

// Uses the goal's own g as the depth recorded with the plan.
SearchResult plan_result(const State& goal, uint64_t expanded) {
    return plan_result(extract_path(goal), goal.g, expanded);
}

// Builds a fresh result, so emplace always inserts both keys; the depth is written with
// shortest_double_text because g may be fractional.
SearchResult plan_result(std::vector<Action> plan, double g, uint64_t expanded) {
    SearchResult result;
    result.plan = std::move(plan);
    result.statistics.emplace(kExpandedStatesKey, std::to_string(expanded));
    result.statistics.emplace(kGoalDepthKey, shortest_double_text(g));
    return result;
}

// Leaves the plan empty and adds no "goal_depth", which keeps the rule that the plan and the depth
// appear together or not at all.
SearchResult no_plan_result(uint64_t expanded) {
    SearchResult result;
    result.statistics.emplace(kExpandedStatesKey, std::to_string(expanded));
    return result;
}

namespace search_text {

namespace {
// The em dash that separates the outcome from the counters in the goal-found and no-solution
// lines.
constexpr std::string_view kDash = "\u2014";

// Writes flags as lowercase words, matching the parameter texts in the header.
std::string_view flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// The timeout goes through optional_f32_debug_text, which writes "None" when there is no limit and
// "Some(60.0)" for a limit of 60, as in the header's examples.
std::string basic_parameters(std::string_view name, std::optional<float> timeout, bool early_termination) {
    return fmt::format("{}: timeout={} early_termination={}", name, optional_f32_debug_text(timeout),
                       flag(early_termination));
}

std::string ehc_parameters(std::optional<float> timeout, bool early_termination, bool weak_equality) {
    return fmt::format("ehc_search: timeout={} early_termination={} weak_equality={}",
                       optional_f32_debug_text(timeout), flag(early_termination), flag(weak_equality));
}

std::string wastar_parameters(std::string_view name, double weight, std::optional<float> timeout,
                              bool early_termination, bool weak_equality) {
    return fmt::format("{}: weight={} timeout={} early_termination={} weak_equality={}", name,
                       shortest_double_text(weight), optional_f32_debug_text(timeout), flag(early_termination),
                       flag(weak_equality));
}

std::string multiqueue_parameters(uint64_t queues, std::optional<float> timeout, bool early_termination,
                                  bool weak_equality) {
    return fmt::format("multiqueue_search: queues={} timeout={} early_termination={} weak_equality={}", queues,
                       optional_f32_debug_text(timeout), flag(early_termination), flag(weak_equality));
}

std::string progress(std::string_view name, uint64_t expanded, uint64_t generated, uint64_t open) {
    return fmt::format("{}: expanded={} generated={} open={}", name, expanded, generated, open);
}

std::string goal_found(std::string_view name, uint64_t expanded, double depth) {
    return fmt::format("{}: goal found {} expanded={} depth={}", name, kDash, expanded, shortest_double_text(depth));
}

std::string no_solution(std::string_view name, uint64_t expanded) {
    return fmt::format("{}: no solution found {} expanded={}", name, kDash, expanded);
}

// Always four decimals, so an h of 12 is logged as "12.0000" and 3.5 as "3.5000".
std::string ehc_initial_h(double h) { return "ehc_search: initial h=" + fixed_decimal_text(h, 4); }

std::string ehc_improved_h(double h, uint64_t expanded, uint64_t generated) {
    return fmt::format("ehc_search: improved h={} expanded={} generated={}", fixed_decimal_text(h, 4), expanded,
                       generated);
}

}  // namespace search_text

}  // namespace halvex
