// The frame every search runs inside (SearchFrame): its parameter record, its time limit, its
// counters and progress records, its goal-found and no-solution records with their results, and the
// hand-over of its containers to the release queue. An engine keeps only its own policy: how it
// stores, orders and drops states. Beside it: the result and its statistics, the log targets and
// texts, and the concept of what an engine needs from a search space.
//
// Invariants that matter most:
// - A result always carries "expanded_states"; "goal_depth" and the plan come together or not at all.
// - The parameter record comes first, then the clock starts. The frame is given the engine's
//   containers when it is made, so they exist before it and outlive it: it hands them over when it
//   ends (by a result or an exception), in the order given, and only then marks the search as no
//   longer under way.
// - Engines check the time limit (base/time_limit.hpp) at the top of each iteration and within an
//   expansion, and a long heuristic evaluation watches it too, so it is overrun by at most one
//   successor's generation or one arithmetic operation.
// - Log texts are built only after the facade admitted their level.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/hash.hpp"
#include "base/number_text.hpp"
#include "base/records/records.hpp"
#include "base/search/release_queue.hpp"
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
// The same from the goal's plan (oldest action first) and g.
SearchResult plan_result(std::vector<Action> plan, double g, uint64_t expanded);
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
// The frame.

// How the frame gives one of its containers to the release queue: an optional one if it holds
// anything, each of a vector of containers that hand their parts over on its own, anything else as
// it is (see ReleaseQueue::defer).
template <class C>
void hand_over_container(ReleaseQueue& queue, C& container) noexcept {
    queue.defer(container);
}
template <class C>
void hand_over_container(ReleaseQueue& queue, std::optional<C>& container) noexcept {
    if (container) hand_over_container(queue, *container);
}
template <class C>
    requires release_detail::HandsOver<C>
void hand_over_container(ReleaseQueue& queue, std::vector<C>& containers) noexcept {
    for (C& c : containers) queue.defer(c);
}

template <class... Containers>
class SearchFrame {
public:
    // Logs the parameter record at info level (`parameters()` builds its text only when the level is
    // admitted), then starts the clock and marks the search as under way. `containers` go to the
    // release queue, in this order, when the frame ends.
    template <class Parameters>
    SearchFrame(std::string_view name, std::string_view target, std::optional<float> timeout,
                Parameters&& parameters, Containers&... containers)
        : name_(logged(name, target, parameters)), target_(target), time_limit_(timeout), containers_(containers...) {}
    SearchFrame(const SearchFrame&) = delete;
    SearchFrame& operator=(const SearchFrame&) = delete;
    // The containers go to the release queue before the search stops counting as under way, so the
    // release queue's helper is told about them.
    ~SearchFrame() { hand_over(); }

    // Hands the containers over now (a hill-climbing phase that is abandoned); they stay usable.
    void hand_over() noexcept {
        std::apply([](auto&... c) { (hand_over_container(release_queue(), c), ...); }, containers_);
    }

    const TimeLimit& time_limit() const noexcept { return time_limit_; }
    // Within an expansion: raises TimeoutError once the limit has passed.
    void check_time() const { time_limit_.check(); }
    // The top of an iteration: the time limit, then a slice of earlier searches' containers.
    void start_iteration() const {
        time_limit_.check();
        release_some_deferred();
    }

    // Counts one expansion, with the progress record every kProgressInterval expansions;
    // `open_size()` is asked only when that record is written.
    template <class OpenSize>
    void count_expansion(OpenSize&& open_size) {
        if (++expanded_ % kProgressInterval == 0 && log::enabled(log::Level::Debug, target_))
            log::emit(log::Level::Debug, target_, __FILE__, __LINE__, "{}",
                      search_text::progress(name_, expanded_, generated_, open_size()));
    }
    // Counts one expansion without progress records (hill-climbing writes its own).
    void count_expansion_quietly() noexcept { ++expanded_; }
    void count_generated() noexcept { ++generated_; }
    uint64_t expanded() const noexcept { return expanded_; }
    uint64_t generated() const noexcept { return generated_; }

    // The goal state, found after the expansions counted so far: the "goal found" record and the plan.
    SearchResult goal_found(const State& goal) const { return goal_found(extract_path(goal), goal.g); }
    // The same for a goal whose plan and g the engine keeps apart from a State.
    SearchResult goal_found(std::vector<Action> plan, double g) const {
        HALVEX_LOG_INFO(target_, "{}", search_text::goal_found(name_, expanded_, g));
        return plan_result(std::move(plan), g, expanded_);
    }
    // The search ran dry: the "no solution found" record and no plan.
    SearchResult no_solution() const {
        HALVEX_LOG_INFO(target_, "{}", search_text::no_solution(name_, expanded_));
        return no_plan_result(expanded_);
    }
    // The initial state is an early goal, or a dead end: a result without a record.
    static SearchResult goal_at_start(const State& initial) { return plan_result(initial, 0); }
    static SearchResult dead_end_at_start() { return no_plan_result(0); }

private:
    template <class Parameters>
    static std::string_view logged(std::string_view name, std::string_view target, Parameters& parameters) {
        HALVEX_LOG_INFO(target, "{}", parameters());
        return name;
    }

    std::string_view name_;
    std::string_view target_;
    TimeLimit time_limit_;
    ActiveSearch active_;
    std::tuple<Containers&...> containers_;
    uint64_t expanded_ = 0;
    uint64_t generated_ = 1;  // the initial state
};

template <class Parameters, class... Containers>
SearchFrame(std::string_view, std::string_view, std::optional<float>, Parameters&&, Containers&...)
    -> SearchFrame<Containers...>;

// Whether the states an engine hands out must carry their whole path: the space's successor
// generation may read it (object pruning), or a heuristic may (a Python callable). A type that
// does not say (no `reads_paths()`) is taken to read it.
template <class T>
bool reads_paths(const T& x) {
    if constexpr (requires { { x.reads_paths() } -> std::convertible_to<bool>; })
        return x.reads_paths();
    else
        return true;
}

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
