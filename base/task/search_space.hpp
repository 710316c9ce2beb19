// SearchSpace: the grounded task as the engines see it. It owns the timed events of every action,
// the duration bounds, the object-pruning data, the stored initial state and goal and the temporal
// constants, and it makes states: the initial state, every successor, the goal tests and the timed
// plan of a finished search.
//
// Invariants that matter most:
// - The task data never changes after construction, except the list of actions that successor
//   generation tries (`relevant_actions`), whose applicable-action index is rebuilt with it. The
//   only other mutable parts are the instance counter, the two interference memos, which depend on
//   nothing but the task and only ever grow, and the start bits of the last state asked about
//   action by action, which hold that state's values and answer only for the very same values.
// - The fast paths (compiled start and goal conditions, the index, the start bits, a Bool effect
//   compared with its fluent's bit) give exactly what the evaluator, node equality and trying
//   every action give; use_general_path_only() turns them off.
// - A successor is built from State::clone_for_child of its parent; the parent is never written.
// - Instance numbers: a run that starts while the counter stands at c has its start and end points
//   at c and its k-th event at c + 1 + k; the counter then stands at c + 1 + n (n events). In a task
//   without durations the counter never moves and every plan step carries its value.
// - Everything runs on the caller's one thread and nothing called while the counter or a memo is in
//   use can call back into this object, so they need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/task/applicable_actions.hpp"
#include "base/expressions/expressions.hpp"
#include "base/records/records.hpp"
#include "base/state/search_state.hpp"
#include "base/temporal/stn.hpp"
#include "base/temporal/tn_interpreter.hpp"
#include "base/numbers.hpp"

namespace halvex {

// Duration bounds of a durative action: lower <= duration <= upper, strict where a bound is open.
struct DurationBounds {
    ExprVec lower;
    ExprVec upper;
    bool lower_open = false;
    bool upper_open = false;
};

using FluentSet = boost::unordered_flat_set<uint64_t, FxHash>;
using ActionSet = boost::unordered_flat_set<Action, FxHash>;
// Object name -> the actions one of which must be on the path before another action naming the
// object may start.
using ObjectActionsMap = boost::unordered_flat_map<std::string, ActionSet, FxHash, std::equal_to<>>;

// The fluents one event touches, as the interference checks read them.
struct EventFluentSets {
    FluentSet read;                  // fluents of `conditions` and of every effect's value
    FluentSet write;                 // the fluent of every effect
    FluentSet all;                   // read ∪ write
    FluentSet start_condition;       // fluents of the durative conditions the event opens
    FluentSet end_condition;         // fluents of the durative conditions the event closes
};
// Indexed by action index, then by the event's place in the action's list.
using EventFluentTable = std::vector<std::vector<EventFluentSets>>;

EventFluentSets compute_event_fluent_sets(const Event& event);

// An event as the interference checks name it: its action and its place in the action's list.
struct EventId {
    Action action;
    uint64_t index = 0;
};

// Memo of one ordered-pair test over event fluent sets. Both orders of a pair are separate entries;
// two events of one action are answered true at once and never stored.
class EventPairMemo {
public:
    size_t size() const noexcept { return memo_.size(); }
    bool contains(EventId a, EventId b) const {
        return memo_.contains(Key{a.action.idx, a.index, b.action.idx, b.index});
    }

protected:
    struct Key {
        uint64_t a, i, b, j;
        friend bool operator==(const Key&, const Key&) = default;
        void hash(FxHasher& h) const {
            h.write_u64(a);
            h.write_u64(i);
            h.write_u64(b);
            h.write_u64(j);
        }
    };
    template <class Compute>
    bool check_with(EventId a, EventId b, const EventFluentTable& sets, Compute compute);

    boost::unordered_flat_map<Key, bool, FxHash> memo_;
};

// Whether two events interfere: one writes a fluent that the other reads or writes.
class MutexChecker : public EventPairMemo {
public:
    bool check(EventId a, EventId b, const EventFluentTable& sets);
};

// Whether `a` writes a fluent of a durative condition that `b` opens, or `b` writes a fluent of a
// durative condition that `a` closes. Not symmetric.
class PrecedenceChecker : public EventPairMemo {
public:
    bool check(EventId a, EventId b, const EventFluentTable& sets);
};

// One entry of a timed plan: a run of `action` starting at `start` and lasting `duration`. In a task
// without time both are absent; a run of zero duration has no duration.
struct TimedPlanEntry {
    std::optional<BigRational> start;
    Action action;
    std::optional<BigRational> duration;
};
// The same with the numbers written as "{}/{}" texts, as the caller shows them.
struct TimedPlanText {
    std::optional<std::string> start;
    Action action;
    std::optional<std::string> duration;
};

// The fluent number of every Fluent node, in vector order, duplicates kept.
std::vector<uint64_t> get_fluents(std::span<const ExpressionNode> expr);

class SearchSpace;

// Lazy successors of one state: each next() tries the actions of `relevant_actions` in order from
// where the previous call stopped and returns the first successor found, or nullopt when the actions
// have run out. Nothing that can fail or be observed is computed ahead: on the first pull the
// applicable-action index may pick the candidate positions, which reads the state and nothing else.
// An error of an action is thrown from next(); that action is consumed, so the caller may go on
// pulling. The space and the state must outlive the iterator, and relevant_actions must not be
// replaced while it runs.
class SuccessorIter {
public:
    SuccessorIter(const SearchSpace& space, const State& state) noexcept : space_(&space), state_(&state) {}

    std::optional<State> next();

private:
    const SearchSpace* space_;
    const State* state_;
    size_t position_ = 0;  // in relevant_actions: everything before it has been tried or ruled out
    // Candidate positions from the index, used from candidate_ on; `indexed_` tells whether the
    // index serves this state (decided on the first pull).
    std::vector<uint32_t> candidates_;
    size_t candidate_ = 0;
    bool started_ = false;
    bool indexed_ = false;
};

class SearchSpace {
public:
    // Takes the task as already converted values. `actions` is not kept: it numbers the time points,
    // sizes the event fluent table and is the default of `relevant_actions`. Every key of `events`
    // must have an index below actions.size() (else an internal failure). Without `epsilon` the
    // separation of interfering events is exactly 1/100.
    SearchSpace(std::vector<std::optional<DurationBounds>> actions_duration, EventsMap events,
                std::vector<Action> actions, std::optional<std::vector<bool>> compression_safe_actions,
                std::optional<std::vector<std::vector<std::string>>> action_objects,
                std::optional<ObjectActionsMap> obj_to_prev_actions_map, std::optional<ExprVec> initial_state,
                std::optional<ExprVec> goal, std::optional<std::vector<Action>> relevant_actions,
                std::optional<BigRational> deadline, std::optional<BigRational> epsilon);

    SearchSpace(const SearchSpace&) = delete;
    SearchSpace& operator=(const SearchSpace&) = delete;
    SearchSpace(SearchSpace&&) = default;
    SearchSpace& operator=(SearchSpace&&) = default;

    // ---- initial state and goal tests
    // A fresh first state from the stored initial state, or from `init`, whose length then fixes the
    // number of fluents. Throws Exception "The initial state must be defined somewhere!".
    State initial_state() const;
    State initial_state(std::span<const ExpressionNode> init) const;
    // False while an action is running; otherwise the value of the stored goal (or `goal`). Throws
    // Exception "The goal must be defined somewhere!" / "The goal is not a boolean expression!".
    bool goal_reached(const State& state) const;
    bool goal_reached(const State& state, std::span<const ExpressionNode> goal) const;
    // The conjuncts of the goal that are true in the state, each once, in order of first appearance.
    std::vector<ExprVec> subgoals_sat(const State& state) const;
    std::vector<ExprVec> subgoals_sat(const State& state, std::span<const ExpressionNode> goal) const;

    // ---- successors
    // The successor of applying `action` (advance it when running, else start it), compression on;
    // nullopt when the action is not applicable, is pruned, or breaks the temporal constraints.
    std::optional<State> get_successor_state(const State& state, Action action) const {
        // A start the memo of this state rules out ends here, before any call.
        if (start_memo_.answers_for(state) && start_memo_.fails(action) && state.todo().empty()) return std::nullopt;
        return get_successor_state_with_compression(state, action, true);
    }
    std::optional<State> get_successor_state_with_compression(const State& state, Action action, bool compress) const;
    // Every successor over `relevant_actions`, in order; the first error is thrown.
    std::vector<State> get_successor_states(const State& state) const;
    SuccessorIter get_successor_states_iter(const State& state) const noexcept { return SuccessorIter(*this, state); }

    // Applies one event to `child` (a copy of `parent` whose `todo` and `g` are already updated):
    // path, durative conditions, effects and, in a temporal task, the ordering constraints. False
    // when a durative condition fails or the network becomes inconsistent.
    bool expand_event(const State& parent, State& child, const Event& event, uint64_t k, uint32_t instance) const;
    // The condition's value in the state. Throws Exception "An action condition is not a boolean
    // expression!" for a non-Boolean value.
    bool is_sat(std::span<const ExpressionNode> condition, const State& state) const;
    // Whether `action` (not running in `state`) may start: its first event's condition, through the
    // compiled test when there is one that covers the state, else is_sat. Throws as is_sat; an
    // action without events or with an empty record list is not asked about.
    bool start_condition_holds(const State& state, Action action, const ActionEvents& records) const;

    // ---- plan building
    // The timed plan of `path` (one action per applied event, oldest first), sorted by start, action
    // index and duration.
    std::vector<TimedPlanEntry> build_plan(std::span<const Action> path) const;
    std::vector<TimedPlanText> build_plan_texts(std::span<const Action> path) const;

    // ---- task data
    const std::vector<Action>& relevant_actions() const noexcept { return relevant_actions_; }
    void set_relevant_actions(std::vector<Action> actions) {
        relevant_actions_ = std::move(actions);
        rebuild_index();
    }
    // The index over relevant_actions, or null when successor generation tries every action (a
    // temporal task, or no action with a compiled start condition).
    const ApplicableActionIndex* action_index() const noexcept { return action_index_ ? &*action_index_ : nullptr; }
    // Drops the compiled start conditions and the index for good: every condition goes through the
    // evaluator, every effect is compared node by node and every action is tried. The general path
    // is the oracle the fast one is tested against.
    void use_general_path_only() {
        general_only_ = true;
        compiled_starts_.clear();
        compiled_goal_.reset();
        action_index_.reset();
        start_memo_.clear();
    }
    bool is_temporal() const noexcept { return is_temporal_; }
    // Whether successor generation reads a state's path: the temporal network's ordering of the
    // applied events, and object pruning's look for an action of the path.
    bool reads_paths() const noexcept { return is_temporal_ || action_object_sets_.has_value(); }
    const BigRational& epsilon() const noexcept { return epsilon_; }
    double epsilon_double() const noexcept { return epsilon_double_; }
    std::optional<double> deadline() const noexcept { return deadline_; }
    const std::vector<std::optional<DurationBounds>>& actions_duration() const noexcept { return actions_duration_; }
    // The action's (Timing, Event) records, or null when `events` has no entry for it.
    const ActionEvents* events_of(Action action) const noexcept {
        return action.idx < has_events_.size() && has_events_[action.idx] ? &events_[action.idx] : nullptr;
    }
    const EventFluentTable& event_fluent_sets() const noexcept { return event_fluent_sets_; }
    const TNInterpreter& tn_interpreter() const noexcept { return tn_interpreter_; }
    uint32_t instance_counter() const noexcept { return instance_counter_; }
    const MutexChecker& mutex_checker() const noexcept { return mutex_checker_; }
    const PrecedenceChecker& precedence_checker() const noexcept { return precedence_checker_; }

    bool interfere(EventId a, EventId b) const { return mutex_checker_.check(a, b, event_fluent_sets_); }
    bool precedes(EventId a, EventId b) const { return precedence_checker_.check(a, b, event_fluent_sets_); }

private:
    friend class SuccessorIter;

    void rebuild_index();
    // The start of `action` from a state where it does not run and whose start condition holds: the
    // rest of get_successor_state_with_compression (object pruning, instance numbers, the first
    // event, compression).
    std::optional<State> start_successor(const State& state, Action action, const ActionEvents& records,
                                         bool compress) const;
    // Object pruning: true when starting `action` from `state` is allowed.
    bool objects_allow(const State& state, Action action) const;
    // The temporal part of starting `action` while the counter stands at c: the run on the child's
    // network (bounds read in the parent), the counter moved past its points, its running entry.
    void temporal_start(const State& parent, State& child, Action action, const ActionEvents& records,
                        uint32_t c) const;
    // Adds the run of `action` whose points take instance c to `net`: its start and end (instance c),
    // apart by the duration bounds evaluated in `bounds_state` (epsilon less where a bound is open),
    // and every event k (instance c + 1 + k) tied to its anchor by the record's delay. Within a
    // horizon, the run also starts after the origin and ends epsilon before the horizon. `counter`,
    // when given, follows the instance numbers as they are taken: c + 1 once the start and end are
    // numbered, one more per event. W is double for the search and BigRational for plan building.
    template <class W>
    void encode_run(DeltaSTN<W>& net, Action action, const ActionEvents& records, uint32_t c,
                    const State& bounds_state, bool within_horizon, uint32_t* counter) const;
    bool compress_run(State& child, Action action, const ActionEvents& records) const;
    // expand_event, reading the values and path as they stood before the event.
    bool apply_event(const State::Values& before, PlanPathView before_path, State& child,
                     const Event& event, uint64_t k, uint32_t instance) const;
    template <class W>
    W duration_bound(const ExprVec& bound, const State& state) const;
    // The point number of the event (action, pos), through a dense mirror of the interpreter's table.
    uint32_t event_point(Action action, uint64_t pos) const {
        if (action.idx < event_point_cache_.size()) {
            const std::vector<uint32_t>& row = event_point_cache_[action.idx];
            if (pos < row.size() && row[pos] != 0) return row[pos];
        }
        return tn_interpreter_.get_event_point(action, pos);
    }

    std::vector<std::optional<DurationBounds>> actions_duration_;
    // `events`, dense by action index; has_events_ tells an empty entry from none.
    std::vector<ActionEvents> events_;
    std::vector<bool> has_events_;
    std::vector<std::vector<double>> delays_;  // each record's Timing.delay as a double
    std::vector<Action> relevant_actions_;
    EventFluentTable event_fluent_sets_;
    BigRational epsilon_;
    double epsilon_double_ = 0.01;
    std::optional<double> deadline_;
    std::optional<std::vector<bool>> compression_safe_actions_;
    // Object pruning, resolved once: for each action index the sets of its objects (index into
    // object_sets_, or -1 for an object the map does not hold). Present only when both the objects
    // and the map were given.
    std::optional<std::vector<std::vector<int32_t>>> action_object_sets_;
    std::vector<ActionSet> object_sets_;
    std::optional<ExprVec> initial_state_;
    std::optional<ExprVec> goal_;
    TNInterpreter tn_interpreter_;
    std::vector<std::vector<uint32_t>> event_point_cache_;  // 0 = ask the interpreter
    CompiledStarts compiled_starts_;                        // by action index
    std::optional<LiteralCondition> compiled_goal_;         // of goal_, when it compiles
    std::optional<ApplicableActionIndex> action_index_;     // over relevant_actions_
    mutable StartBitsMemo start_memo_;                      // only while action_index_ exists
    bool general_only_ = false;
    bool is_temporal_ = false;

    mutable MutexChecker mutex_checker_;
    mutable PrecedenceChecker precedence_checker_;
    mutable uint32_t instance_counter_ = 0;
};

}  // namespace halvex
