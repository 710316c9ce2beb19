// Fixtures shared by the search tests: a toy search space over one integer fluent, small states,
// and readers of a search result.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/search/frame.hpp"
#include "base/task/search_space.hpp"

namespace halvex::testing {

using N = ExpressionNode;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The time limit of every whole search a test runs that is not about the limit itself: far above
// what any of them needs, so it only ends a search that a fault keeps from ending.
constexpr float kTestTimeLimit = 60.0f;

// ------------------------------------------------------------------------------------------------
// A toy search space: one integer fluent. Action k maps the value through `step` (none: the action
// does not apply). Every call is recorded so tests can see what the engine asked for.
class CounterSpace {
public:
    using Step = std::function<std::optional<int64_t>(int64_t value, uint64_t action)>;

    CounterSpace(int64_t start, size_t action_count, Step step, std::function<bool(int64_t)> goal)
        : start_(start), step_(std::move(step)), goal_(std::move(goal)) {
        for (uint64_t k = 0; k < action_count; ++k) actions_.push_back(Action{k});
    }

    // Adds the steps' values; a result outside [0, limit] does not exist.
    static CounterSpace adder(std::vector<int64_t> steps, int64_t limit, int64_t goal) {
        const size_t n = steps.size();
        return CounterSpace(
            0, n,
            [steps = std::move(steps), limit](int64_t v, uint64_t a) -> std::optional<int64_t> {
                const int64_t next = v + steps[a];
                if (next < 0 || next > limit) return std::nullopt;
                return next;
            },
            [goal](int64_t v) { return v == goal; });
    }

    static int64_t value(const State& s) { return s.value()[0].small_int(); }

    State initial_state() const {
        if (fail_initial) throw Error(ErrorKind::Exception, "The initial state must be defined somewhere!");
        const N init[] = {N::make_int(start_)};
        return State(std::span<const N>(init), std::nullopt);
    }

    std::optional<State> get_successor_state(const State& s, Action a) const {
        tries.emplace_back(value(s), a.idx);
        const std::optional<int64_t> next = step_(value(s), a.idx);
        if (!next) return std::nullopt;
        State child = s.clone_for_child();
        child.set_value(0, N::make_int(*next));
        child.g += 1.0;
        child.extend_path(PlanStep{a, 0, 0});
        return child;
    }

    struct Iter {
        const CounterSpace* space;
        const State* state;
        size_t position = 0;
        std::optional<State> next() {
            while (position < space->actions_.size()) {
                std::optional<State> s = space->get_successor_state(*state, space->actions_[position++]);
                if (s) return s;
            }
            return std::nullopt;
        }
    };
    Iter get_successor_states_iter(const State& s) const { return Iter{this, &s}; }

    bool goal_reached(const State& s) const { return goal_(value(s)); }
    const std::vector<Action>& relevant_actions() const { return actions_; }
    bool is_temporal() const { return temporal; }
    bool reads_paths() const { return false; }  // successors depend on the value alone

    bool fail_initial = false;
    // Claims a temporal task (its states still carry no network), to pick the temporal seen-set rule.
    bool temporal = false;
    mutable std::vector<std::pair<int64_t, uint64_t>> tries;  // (value, action) per successor call

private:
    int64_t start_;
    Step step_;
    std::function<bool(int64_t)> goal_;
    std::vector<Action> actions_;
};

static_assert(SearchSpaceTrait<CounterSpace>);
static_assert(SearchSpaceTrait<const CounterSpace>);
static_assert(SearchSpaceTrait<SearchSpace>);
static_assert(SearchSpaceTrait<const SearchSpace>);

inline std::vector<uint64_t> plan_indices(const std::optional<std::vector<Action>>& plan) {
    std::vector<uint64_t> out;
    for (Action a : plan.value()) out.push_back(a.idx);
    return out;
}

inline std::optional<std::string> stat(const SearchResult& r, std::string_view key) {
    auto it = r.statistics.find(key);
    if (it == r.statistics.end()) return std::nullopt;
    return it->second;
}

template <class F>
std::optional<Error> error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// A state of one Int fluent with `running` actions in its todo.
inline State make_state(int64_t v, size_t running = 0) {
    const N values[] = {N::make_int(v)};
    State s(std::span<const N>(values), std::nullopt);
    for (size_t k = 0; k < running; ++k) s.mutable_todo()[Action{k}] = TodoEntry{1, static_cast<uint32_t>(k)};
    return s;
}

}  // namespace halvex::testing
