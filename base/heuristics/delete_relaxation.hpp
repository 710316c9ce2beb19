// The delete-relaxation heuristics (hff, hadd, hmax): the compiled task they evaluate.
//
// Compilation turns every event of every action into one relaxed Operator. Synthetic Boolean
// fluents, the event tokens, numbered from len(fluent_types) on, one per event record, order the
// events of an action: event j of an action whose first token is b (and which has k events) adds the
// token b + j and requires b + j - 1, except event 0, which requires the action's idle token
// b + k - 1 (the token of its last event). Conditions are condition programs over atoms interned in
// the heuristic's own ExpressionManager; numeric comparison atoms are linear rows or unsupported.
//
// Invariants that matter most:
// - `operators` is sorted by action (stably, compilation order within one action) and an
//   OperatorID is a position in it; every per-operator table is indexed by that position.
// - Everything but `expression_manager` and `internal_cache` is fixed after construction. Copies
//   share those two handles and deep-copy the rest. All of it runs on one thread, so the manager
//   handle is a plain shared pointer with no lock.
// - A fluent number appears in at most one of an operator's three numeric effect maps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/expressions.hpp"
#include "base/heuristics/condition_program.hpp"
#include "base/heuristics/linear_condition.hpp"
#include "base/heuristics/memo.hpp"
#include "base/search_state.hpp"
#include "base/task.hpp"
#include "base/utils.hpp"

namespace halvex {

// One byte, as the heuristic name table indexes it: 3 * disable_numeric_reasoning + kind.
enum class DeleteRelaxationKind : uint8_t { Hff = 0, Hadd = 1, Hmax = 2 };

// Position of an Operator in DeleteRelaxationHeuristic::operators.
using OperatorID = uint64_t;

using FluentDoubleMap = boost::unordered_flat_map<uint64_t, double, FxHash>;

// The relaxation of one event of one action.
struct Operator {
    // The event's condition conjuncts and its pre-token (never empty after compilation).
    HeuristicExpression precondition;
    // Atoms made true: the operator's own event token first, then the atoms of the Boolean and
    // object-valued effects in effect order (repetitions possible).
    std::vector<Expression> add_effects;
    FluentDoubleMap constant_increase_effects;  // f := f + k
    FluentDoubleMap constant_assign_effects;    // f := constant
    boost::unordered_flat_map<uint64_t, Expression, FxHash> complex_numeric_effects;  // any other value vector
    OperatorID id = 0;
    Action action;
    double cost = 1.0;
};

class DeleteRelaxationHeuristic {
public:
    // Compiles the task. Every argument is consumed; only `actions` is kept (as given, order and
    // repetitions included). `goals` must not be empty (internal failure otherwise).
    // Throws Error(Exception, "Overflow") when a precondition cannot be assembled or cut into a
    // condition program, or a numeric rewrite cannot swap its operands; malformed records (an effect
    // on a fluent outside fluent_types, two numeric effects of one event on one fluent, an object
    // type missing from `objects`, a broken expression vector) are internal failures.
    DeleteRelaxationHeuristic(std::vector<Action> actions, std::vector<std::string> fluent_types, ObjectsMap objects,
                              EventsMap events, ExprVec goals, bool internal_caching,
                              bool inadmissible_numeric_heuristic_variant, bool disable_numeric_reasoning,
                              DeleteRelaxationKind kind);

    // ---- the compiled task: public for the evaluation, read-only after construction -------------

    // The constructor's `actions`, as given; fixes the order of the per-action part of memo keys.
    std::vector<Action> actions;
    HeuristicExpression goal_program;
    // The conjunction of the idle tokens of all compiled actions ([And(0)] when there are none). Not
    // rewritten and not classified.
    HeuristicExpression all_idle_program;
    std::vector<Operator> operators;
    // Per OperatorID: the linear conditions on which the operator has a negative rate or, in the
    // admissible variant, assigns (constant or complex) one of the condition's fluents.
    std::vector<std::vector<Expression>> operator_numeric_conditions;
    // Number of event records of every key of the constructor's `events`, also of actions not in
    // `actions`.
    boost::unordered_flat_map<Action, uint64_t, ActionHash> events_per_action;
    // The token atoms of every compiled action in event order; the last is its idle token.
    boost::unordered_flat_map<Action, std::vector<Expression>, ActionHash> event_tokens;
    // Atom -> the operators whose precondition holds it as a Leaf (once per occurrence).
    boost::unordered_flat_map<Expression, std::vector<OperatorID>, FxHash> precondition_index;
    // Operators whose precondition has no node; empty with this compilation (every precondition
    // holds a token), still honoured by the evaluation.
    boost::unordered_flat_set<OperatorID, FxHash> operators_without_precondition;
    // Linear rows (F, W) of the numeric atoms of preconditions and goal. Strict (LT) rows already
    // carry the strict margin in their constant, so every row is read as "<= 0".
    LinearConditions linear_conditions;
    // Numeric atoms that are not linear rows (all of them when numeric reasoning is disabled).
    ExpressionSet unsupported_conditions;
    // The memo table, shared by copies; it holds a map exactly when built with internal_caching.
    InternalCache internal_cache;
    // The manager every atom above was interned in. Shared by copies; evaluation keeps interning
    // the atoms of state values into it.
    std::shared_ptr<ExpressionManager> expression_manager;
    bool inadmissible_numeric_heuristic_variant = false;

    // The two options that name the heuristic ("hff", "hadd_no_numbers", ...).
    DeleteRelaxationKind kind() const noexcept { return kind_; }
    bool disable_numeric_reasoning() const noexcept { return disable_numeric_reasoning_; }

    // ---- evaluation (defined with the relaxed fixpoint, not in the compilation) ----------------

    // The estimate of `state` through the memo table (absent: a dead end). Throws the errors of
    // evaluating a condition on the state.
    std::optional<double> eval(const State& state) const;
    // The actions all of whose operators the relaxation reaches from `state`; bypasses the memo.
    boost::unordered_flat_set<Action, ActionHash> reachable_actions(const State& state) const;

private:
    bool disable_numeric_reasoning_ = false;
    DeleteRelaxationKind kind_ = DeleteRelaxationKind::Hff;
};

}  // namespace halvex
