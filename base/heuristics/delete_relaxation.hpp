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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/expressions/expressions.hpp"
#include "base/hash.hpp"
#include "base/heuristics/condition_program.hpp"
#include "base/heuristics/linear_condition.hpp"
#include "base/heuristics/memo.hpp"
#include "base/records/records.hpp"
#include "base/state/search_state.hpp"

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

// A table keyed by small dense ids (atoms, operators), emptied in O(1): an entry is present when
// its stamp equals the table's current epoch. The relaxed fixpoint fills and empties several of
// these per evaluation, so clearing must not cost a pass over every atom of the task, and hashing
// an id that is already an index would be wasted work. keys() lists the present keys in the order
// they were first set.
template <class T>
class DenseTable {
public:
    const T* find(uint64_t key) const {
        return key < stamps_.size() && stamps_[key] == epoch_ ? &values_[key] : nullptr;
    }
    T* find(uint64_t key) { return key < stamps_.size() && stamps_[key] == epoch_ ? &values_[key] : nullptr; }
    bool contains(uint64_t key) const { return find(key) != nullptr; }
    // Sets (or overwrites) the entry of `key`; true when the key was not present.
    bool set(uint64_t key, T value) {
        if (key >= stamps_.size()) grow(key + 1);
        values_[key] = std::move(value);
        if (stamps_[key] == epoch_) return false;
        stamps_[key] = epoch_;
        keys_.push_back(key);
        return true;
    }
    std::span<const uint64_t> keys() const { return keys_; }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    // Room for keys below `n` without growing later.
    void reserve(size_t n) {
        if (n > stamps_.size()) grow(n);
    }
    void clear() {
        keys_.clear();
        if (++epoch_ == 0) {  // the stamps wrapped: forget them all once
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            epoch_ = 1;
        }
    }

private:
    void grow(size_t n) {
        const size_t target = std::max(n, stamps_.size() * 2);
        stamps_.resize(target, 0u);
        values_.resize(target);
    }

    std::vector<T> values_;
    std::vector<uint32_t> stamps_;
    std::vector<uint64_t> keys_;
    uint32_t epoch_ = 1;
};

// Cheapest known cost per atom; a missing atom is unreached.
using AtomCosts = DenseTable<double>;

// The compiled task as cost-ordered propagation reads it: flat arrays indexed by atom and by
// OperatorID, made once at construction.
struct PropagationTables {
    // Marks an operator whose precondition holds an Or: it is costed as a whole each time one of its
    // atoms settles, instead of by counting its atoms down.
    static constexpr uint32_t kDisjunctive = UINT32_MAX;

    // Per operator, at the start of an evaluation: how many Leaf atoms of its precondition are
    // unsettled (all of them), or kDisjunctive.
    std::vector<uint32_t> start;
    // Whether any operator is kDisjunctive: without one, the settling loop never tests for it.
    bool any_disjunctive = false;

    // hadd and hff: where an operator's precondition stands, its unsettled Leaf atoms and the cost
    // gathered from the settled ones, kept together as both are touched at once.
    struct Pending {
        uint32_t left;
        double gathered;
    };
    // `start` laid out as an evaluation begins, so it starts with one copy.
    std::vector<Pending> pending_start;

    // Per atom: whether a program (a precondition, the goal, the all-idle conjunction) holds it as
    // a Leaf. Nothing reads the cost of any other atom, so such atoms are neither seeded nor
    // offered (in a grounded classical task: the negations that delete effects make true).
    std::vector<char> relevant;

    // The operators whose precondition holds atom a as a Leaf, once per occurrence:
    // users[user_begin[a] .. user_begin[a + 1]), for the atoms interned at construction.
    std::vector<uint32_t> user_begin;
    std::vector<uint32_t> users;
    // Per operator: its cost, and its relevant add effects, adds[add_begin[id] .. add_begin[id + 1]).
    std::vector<double> costs;
    std::vector<uint32_t> add_begin;
    std::vector<Expression> adds;

    // In a state where no action runs, every idle token costs 0 and nothing else does, so their
    // settling is done once here: `idle_start` counts no idle token (an operator it counts 0 for
    // needs nothing more), and `idle_adds` (from `idle_add_begin`) leaves out the idle tokens,
    // which no offer can make cheaper than 0. Set only when that is exactly
    // equivalent: every action with events has tokens, no precondition has an Or, no goal atom is
    // a token, and the all-idle program is a conjunction of exactly those idle tokens (it then
    // costs 0). Applies to states of at most `task_fluents` fluents, whose atoms are never tokens.
    bool idle_shortcut = false;
    uint64_t task_fluents = 0;
    std::vector<uint32_t> idle_start;
    std::vector<uint32_t> idle_add_begin;
    std::vector<Expression> idle_adds;

    // When the goal is a conjunction of leaves (and the idle shortcut holds, so no precondition
    // has an Or), an estimate needs only the goal atoms and, for hff, the supporters behind them,
    // which are all final once the last goal atom settles: an atom's supporters offer its cost
    // while cheaper atoms settle, and a supporter's precondition atoms are cheaper still. Then the
    // propagation stops there. `goal_atoms` counts the distinct goal atoms; `is_goal_atom` marks
    // them by atom id.
    bool stops_at_goal = false;
    uint32_t goal_atoms = 0;
    std::vector<char> is_goal_atom;
};

namespace delete_relaxation_detail {
struct Workspace;
// Holds the reusable working memory of one heuristic object. A copy of the heuristic starts
// without one (the memory is per object, never shared), so copying and moving stay cheap.
class WorkspaceBox {
public:
    WorkspaceBox() noexcept;
    WorkspaceBox(const WorkspaceBox&) noexcept;
    WorkspaceBox(WorkspaceBox&&) noexcept;
    WorkspaceBox& operator=(const WorkspaceBox&) noexcept;
    WorkspaceBox& operator=(WorkspaceBox&&) noexcept;
    ~WorkspaceBox();

    std::unique_ptr<Workspace> workspace;
};
}  // namespace delete_relaxation_detail

// What one relaxed fixpoint yields: in estimate mode the estimate (absent: a dead end) and no
// list; in reached mode no estimate and the ascending ids of the operators whose precondition got
// a cost.
struct RelaxationResult {
    std::optional<double> estimate;
    std::optional<std::vector<OperatorID>> reached;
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
    boost::unordered_flat_map<Action, uint64_t, FxHash> events_per_action;
    // The token atoms of every compiled action in event order; the last is its idle token.
    boost::unordered_flat_map<Action, std::vector<Expression>, FxHash> event_tokens;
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
    // Atoms of preconditions and goal that are neither fluent literals, numeric atoms nor event
    // tokens (`not (not p)`, `true`, `"b" == f`, ...), in the order first met, each with whether it
    // reads a fluent. No operator adds them, so they are costed from the state alone: 0 when they
    // hold; otherwise 1 when they read a fluent (one step away, like an unsupported comparison) and
    // unreached when they read none, since nothing can ever make them true.
    std::vector<std::pair<Expression, bool>> opaque_conditions;
    // Present when no operator can move a linear condition and every precondition has a node: then
    // the fixpoint is computed by cost-ordered propagation, which gives the same result as the
    // passes (see delete_relaxation_propagation.cpp).
    std::optional<PropagationTables> propagation;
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
    boost::unordered_flat_set<Action, FxHash> reachable_actions(const State& state) const;

    // The relaxed fixpoint from `state` without the memo table: the estimate of this heuristic's
    // kind, or (`want_reached`) the reached operators. Throws the Python-level errors of evaluating
    // a linear or unsupported condition on the state, and ValueError "Expected a number!" for a
    // non-numeric value of a fluent that a linear row reads. Interns the atoms of the state's
    // values into the shared manager. Propagates by cost when `propagation` is present, else runs
    // the passes.
    RelaxationResult evaluate_relaxation(const State& state, bool want_reached) const;
    // The same fixpoint computed in passes over the operators whose precondition atoms changed in
    // the previous pass: the general method, and the reference that propagation must agree with.
    RelaxationResult evaluate_relaxation_by_passes(const State& state, bool want_reached) const;

    // The cost of a condition program under `costs`: a single Leaf costs its atom; And sums its
    // children (hmax: takes their maximum, at least 0), Or takes the cheapest child; an unreached
    // child makes And unreached, and Or is unreached when no child is reached. An empty or
    // malformed program is an internal failure.
    std::optional<double> cost(const HeuristicExpression& program, const AtomCosts& costs) const;

    // Appends to `out` the atoms a relaxed plan must achieve for `program`: every Leaf when the
    // program has no Or (reached or not), otherwise the atoms of the cheapest disjunct of every Or
    // (the later disjunct among equally cheap ones, none from an unreached one). May append an
    // atom more than once. A malformed program is an internal failure.
    static void hff_leaves(const HeuristicExpression& program, const AtomCosts& costs, std::vector<Expression>& out);

private:
    // ---- compilation steps, in the order the constructor takes them ----------------------------

    // One operator per event of every action of `actions` that has events and no false condition
    // conjunct, sorted by action and numbered; fills `event_tokens`. Returns the idle token of every
    // compiled action, as a fluent node, in `actions` order.
    ExprVec compile_operators(const EventsMap& events, std::span<const std::string> fluent_types,
                              const ObjectsMap& objects, ExpressionManager& manager);
    // Classifies every Leaf atom of the preconditions and the goal (numeric, opaque or a fluent
    // literal) and indexes the preconditions by atom. Returns the atoms of the strict (LT) rows.
    ExpressionSet classify_condition_atoms(const ExpressionManager& manager);
    // Rates: how fast each operator moves each linear row's left-hand side toward <= 0. Lists for
    // each operator only the rows it can help, so evaluation visits just those pairs. Returns the
    // negative rate closest to zero (the smallest decrease any operator achieves), or the lowest
    // double when there is none.
    double list_numeric_conditions();

    // The same fixpoint by settling atoms cheapest first; needs `propagation`.
    RelaxationResult propagate_costs(const State& state, bool want_reached) const;
    // The first step of propagate_costs: forgets the last evaluation's tentative costs and writes
    // the state's in (queueing those above 0). Returns whether the idle shortcut applies to the
    // state (then the idle tokens, settled once at construction, are not seeded).
    bool seed_tentative_costs(const State& state, delete_relaxation_detail::Workspace& w) const;
    // The second: the per-operator counts (w.left for hmax, else w.pending) as the settling starts;
    // with `all_idle`, as they stand after the seeds have settled.
    void start_counts(delete_relaxation_detail::Workspace& w, bool all_idle) const;
    // With every action idle: brings `counts` (leaf counts per operator, through `left_of`) and the
    // ready bits from the previous all-idle evaluation's seeds to this one's (the atoms of w.updates
    // whose tentative cost is 0).
    template <class Count, class LeftOf>
    void seed_counts(delete_relaxation_detail::Workspace& w, std::vector<Count>& counts, LeftOf left_of) const;
    // Builds `propagation` when the compiled task allows it.
    void build_propagation_tables(uint64_t task_fluents);
    // Writes the costs the state gives (its values, the linear and unsupported comparisons and the
    // opaque atoms that hold, then, with `with_progress`, the tokens of the actions' progress) into
    // `into`; with `relevant`, a value's atom only when it is relevant (it is interned all the same).
    void seed_costs(const State& state, delete_relaxation_detail::Workspace& w, AtomCosts& into,
                    bool with_progress = true, const std::vector<char>* relevant = nullptr) const;
    // The result once the fixpoint is in w.costs (and, for hff, w.best_supporter); `all_idle`
    // skips costing the all-idle program, known to cost 0.
    RelaxationResult relaxation_result(const State& state, bool want_reached, delete_relaxation_detail::Workspace& w,
                                       bool all_idle = false) const;
    // The hff count for a goal of cost `goal_cost`: the events still to come of the running
    // actions plus every event of each idle action that supports an atom of the relaxed plan.
    double relaxed_plan_count(double goal_cost, const State& state, delete_relaxation_detail::Workspace& w) const;
    // The value k + sum W[j] * x_j of a linear row on the state's own values, remembered in `known`.
    static double condition_value(Expression condition, const LinearCondition& row, const State& state,
                                  AtomCosts& known);
    // How many applications of `op` make the row true from value `v` (> 0), at op's rate.
    double repetitions(const Operator& op, const LinearCondition& row, double v) const;

    // Working memory reused from one evaluation to the next (scratch only: nothing in it survives
    // an evaluation as a result). Never shared by copies.
    mutable delete_relaxation_detail::WorkspaceBox workspace_;

    bool disable_numeric_reasoning_ = false;
    DeleteRelaxationKind kind_ = DeleteRelaxationKind::Hff;
};

}  // namespace halvex
