// The frame every search engine shares: the result and its statistics, plan extraction, the log
// targets and the text of every engine's log lines, and the concept of what an engine needs from a
// search space. The time limit has its own header, since heuristics watch it too.
//
// Invariants that matter most:
// - A result always carries "expanded_states"; "goal_depth" and the plan come together or not at all.
// - Engines check their time limit (base/time_limit.hpp) after each pop and within an expansion,
//   and a long heuristic evaluation watches it too, so it is overrun by at most one successor's
//   generation or one arithmetic operation.
// - Log texts are built only after the facade admitted their level.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/errors.hpp"
#include "base/hash.hpp"
#include "base/number_text.hpp"
#include "base/records/records.hpp"
#include "base/state/search_state.hpp"
#include "base/time_limit.hpp"

namespace halvex {

// ------------------------------------------------------------------------------------------------
// Search result and statistics.

using SearchStatistics = boost::unordered_flat_map<std::string, std::string, FxHash, std::equal_to<>>;

inline constexpr std::string_view kExpandedStatesKey = "expanded_states";
inline constexpr std::string_view kGoalDepthKey = "goal_depth";

struct SearchResult {
    // The actions of the goal state's path, oldest first, one per applied event; none without a plan.
    std::optional<std::vector<Action>> plan;
    // "expanded_states" always; "goal_depth" (the goal's g as shortest_double_text) with a plan.
    SearchStatistics statistics;
};

// The actions of the state's path, oldest first: one entry per applied event.
std::vector<Action> extract_path(const State& state);

// The result for a goal state reached after `expanded` expansions.
SearchResult plan_result(const State& goal, uint64_t expanded);
// The result of an exhausted search (or of a dead-end initial state).
SearchResult no_plan_result(uint64_t expanded);

// ------------------------------------------------------------------------------------------------
// Log targets and the text of every engine's log lines. The builders are only called once the
// facade has admitted the level, so a silenced logger costs no formatting.

inline constexpr std::string_view kSearchLogTarget = "halvex_base::search";
inline constexpr std::string_view kMultiqueueLogTarget = "halvex_base::multiqueue";

// Expansions between two progress lines.
inline constexpr uint64_t kProgressInterval = 10000;

namespace search_text {

// "bfs: timeout=None early_termination=false"
std::string basic_parameters(std::string_view name, std::optional<float> timeout, bool early_termination);
// "ehc_search: timeout=Some(60.0) early_termination=false weak_equality=true"
std::string ehc_parameters(std::optional<float> timeout, bool early_termination, bool weak_equality);
// "wastar_search: weight=0.5 timeout=None early_termination=false weak_equality=false"; the name is
// "wastar_search" or "wastar_search_memory_bounded".
std::string wastar_parameters(std::string_view name, double weight, std::optional<float> timeout,
                              bool early_termination, bool weak_equality);
// "multiqueue_search: queues=2 timeout=None early_termination=false weak_equality=false"
std::string multiqueue_parameters(uint64_t queues, std::optional<float> timeout, bool early_termination,
                                  bool weak_equality);
// "wastar_search: expanded=10000 generated=31234 open=2001"
std::string progress(std::string_view name, uint64_t expanded, uint64_t generated, uint64_t open);
// "bfs: goal found — expanded=12 depth=3" (U+2014 between single spaces)
std::string goal_found(std::string_view name, uint64_t expanded, double depth);
// "dfs: no solution found — expanded=7"
std::string no_solution(std::string_view name, uint64_t expanded);
// "ehc_search: initial h=12.0000"
std::string ehc_initial_h(double h);
// "ehc_search: improved h=3.5000 expanded=4 generated=9"
std::string ehc_improved_h(double h, uint64_t expanded, uint64_t generated);

}  // namespace search_text

// ------------------------------------------------------------------------------------------------
// What an engine needs from a search space. Failures are exceptions (halvex::Error or a module-side
// exception) and end the search unchanged:
// - initial_state(): the first state;
// - get_successor_state(state, action): the successor by one action (compression on), or none;
// - get_successor_states_iter(state): a lazy sequence whose next() gives the successor of the next
//   relevant action that has one, or none when the actions are used up;
// - goal_reached(state): the goal test with the stored goal;
// - relevant_actions(): the actions successor generation tries, in order;
// - is_temporal(): whether states carry a temporal network.
// The engines take the space as SS& with SS deduced, so a const space works when these are const.
template <class SS>
concept SearchSpaceTrait = requires(SS& ss, const State& state, Action action) {
    { ss.initial_state() } -> std::convertible_to<State>;
    { ss.get_successor_state(state, action) } -> std::convertible_to<std::optional<State>>;
    { ss.get_successor_states_iter(state).next() } -> std::convertible_to<std::optional<State>>;
    { ss.goal_reached(state) } -> std::convertible_to<bool>;
    requires std::ranges::input_range<decltype(ss.relevant_actions())>;
    requires std::convertible_to<std::ranges::range_reference_t<decltype(ss.relevant_actions())>, Action>;
    { ss.is_temporal() } -> std::convertible_to<bool>;
};

}  // namespace halvex
