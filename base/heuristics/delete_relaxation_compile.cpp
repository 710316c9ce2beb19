// DeleteRelaxationHeuristic construction: events to relaxed operators, conditions to programs,
// numeric atoms to linear rows, and the per-operator rates of those rows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/delete_relaxation.hpp"

namespace halvex {

namespace {

// Returned rather than thrown, so callers write `throw overflow()`; it covers every failed
// conversion or shift in this file, not only numeric overflow.
Error overflow() { return arithmetic_exception(ArithmeticError::Overflow); }

// True only for exactly one node of the given kind, so an empty vector or a constant written as
// several nodes never matches.
bool is_single(const ExprVec& v, NodeKind kind) { return v.size() == 1 && v[0].kind() == kind; }
bool is_bool_constant(const ExprVec& v, bool value) {
    return is_single(v, NodeKind::Bool) && v[0].bool_value() == value;
}

// Small integers are cast directly; larger ones go through BigRational to reach a double.
double int_node_to_double(const ExpressionNode& n) {
    if (n.int_is_small()) return static_cast<double>(n.small_int());  // rounds to nearest
    return rational_to_f64(BigRational(n.int_value()));
}

// Interning of the atoms effects make true, with one scratch vector per kind.
struct AtomMaker {
    ExpressionManager& manager;
    // Scratch vectors reused by every call: a call overwrites the leading leaf slots and interns
    // the whole vector, while the operator node at the end never changes.
    ExprVec fluent{ExpressionNode()};
    // Node 1 is a `not` whose operand index 0 is the fluent leaf in slot 0.
    ExprVec negated{ExpressionNode(), make_not_zero()};
    // Node 2 compares operand 0 (the fluent leaf) with operand 1 (the object node).
    ExprVec equals{ExpressionNode(), ExpressionNode(), make_equals()};

    // Operand indices refer to positions in the scratch vector, so the operator node must stay
    // after the leaves it names.
    static ExpressionNode make_not_zero() {
        static const uint64_t operands[1] = {0};
        return make_operator("not", operands);
    }
    static ExpressionNode make_equals() {
        static const uint64_t operands[2] = {0, 1};
        return make_operator("==", operands);
    }

    Expression holds(uint64_t f) {
        fluent[0] = ExpressionNode::make_fluent(f);
        return manager.put(fluent);
    }
    Expression does_not_hold(uint64_t f) {
        negated[0] = ExpressionNode::make_fluent(f);
        return manager.put(negated);
    }
    Expression holds_object(uint64_t f, ExpressionNode object) {
        equals[0] = ExpressionNode::make_fluent(f);
        equals[1] = std::move(object);
        return manager.put(equals);
    }
};

// Turns each effect into relaxed add effects or numeric effect maps, according to the fluent's
// declared type. Any type other than bool, int and real is treated as an object type that must
// have an entry in `objects`.
void compile_effects(const Event& event, std::span<const std::string> fluent_types, const ObjectsMap& objects,
                     AtomMaker& atoms, Operator& op) {
    for (const Effect& effect : event.effects) {
        const uint64_t f = effect.fluent;
        // A fluent index outside the type list fails before any effect of this event is recorded
        // for it.
        if (f >= fluent_types.size())
            index_out_of_bounds(fluent_types.size(), f);
        const std::string& type = fluent_types[f];
        const ExprVec& value = effect.value;
        if (type == "bool") {
            if (is_bool_constant(value, true)) {
                op.add_effects.push_back(atoms.holds(f));
            } else if (is_bool_constant(value, false)) {
                op.add_effects.push_back(atoms.does_not_hold(f));
            } else {  // unknown in the relaxation: either value may come out
                op.add_effects.push_back(atoms.holds(f));
                op.add_effects.push_back(atoms.does_not_hold(f));
            }
        } else if (type == "int" || type == "real") {
            // At most one numeric effect per fluent per event; a second one on the same fluent is
            // an internal failure, whichever map holds the first.
            if (op.constant_increase_effects.contains(f) || op.constant_assign_effects.contains(f) ||
                op.complex_numeric_effects.contains(f))
                internal_failure(
                    "assertion failed: !constant_increase_effects.contains_key(&eff.fluent) &&\n"
                    "        !constant_assign_effects.contains_key(&eff.fluent) &&\n"
                    "    !complex_numeric_effects.contains_key(&eff.fluent)");
            if (is_single(value, NodeKind::Int)) {
                op.constant_assign_effects.emplace(f, int_node_to_double(value[0]));
            } else if (is_single(value, NodeKind::Rational)) {
                op.constant_assign_effects.emplace(f, rational_to_f64(value[0].rational_value()));
            } else {
                // f := f + k is a constant increase; everything else (other fluents, non-linear
                // values, constants written as several nodes) stays a complex effect.
                auto polynomial = to_linear_polynomial(value);
                // Examples: f := f + 3 gives terms {f: 1.0} and constant 3, so an increase of 3; f
                // := f * 2 gives {f: 2.0} and f := g + 1 gives {g: 1.0}, both complex; f := f
                // gives an increase of 0.
                bool increase = false;
                double k = 0.0;
                if (polynomial) {
                    // k is read before the term check; it is only used when the single term is f
                    // with coefficient 1.
                    k = polynomial->constant.value_or(0.0);
                    if (polynomial->terms.size() == 1) {
                        auto it = polynomial->terms.begin();
                        increase = it->first == f && it->second == 1.0;
                    }
                }
                if (increase)
                    op.constant_increase_effects.emplace(f, k);
                else
                    op.complex_numeric_effects.emplace(f, atoms.manager.put(value));
            }
        } else {
            // The object list is looked up even when the value is a single object constant, so a
            // type without a list fails either way.
            auto type_objects = objects.find(type);
            if (type_objects == objects.end())
                internal_failure(fmt::format("object type {} of fluent {} has no object list", type, f));
            if (is_single(value, NodeKind::Object)) {
                op.add_effects.push_back(atoms.holds_object(f, value[0]));
            } else {
                // A computed object value could be any object of the type, so the relaxation makes
                // every one of them reachable.
                for (const std::string& name : type_objects->second)
                    op.add_effects.push_back(atoms.holds_object(f, ExpressionNode::make_object(name)));
            }
        }
    }
}

// The program of a condition vector, rewritten for the relaxation; Overflow when either step fails.
HeuristicExpression compile_condition(std::span<const ExpressionNode> vector, const ObjectsMap& objects,
                                      std::span<const std::string> fluent_types, bool disable_numeric_reasoning,
                                      ExpressionManager& manager) {
    // Converts the node vector to a program, then rewrites it with the object lists and fluent
    // types; numeric reasoning can be turned off for the rewrite.
    auto program = convert_to_heuristic_expression(vector, manager);
    if (!program) throw overflow();
    auto rewritten = simplify_condition(*program, objects, fluent_types, disable_numeric_reasoning, manager);
    if (!rewritten) throw overflow();
    return std::move(*rewritten);
}

// Assembles an event's precondition vector into `precondition` (`roots` is scratch): the conjuncts
// one after the other, then the pre-token, then an And over the conjunct roots and the pre-token.
// False when a conjunct is false, which drops the event.
bool assemble_precondition(const Event& event, uint64_t pre_token, ExpressionManager& manager, ExprVec& precondition,
                           std::vector<uint64_t>& roots) {
    // Example: a two-node conjunct A and a one-node conjunct B fill slots 0–1 and 2, so roots are
    // [1, 2]; the token goes to slot 3 and the And over [1, 2, 3] to slot 4. With no conjuncts
    // left, the token leaf is the whole vector.
    precondition.clear();
    roots.clear();
    for (const ExprVec& conjunct : get_event_conditions(event, manager)) {
        if (is_bool_constant(conjunct, false)) return false;
        if (conjunct.empty() || is_bool_constant(conjunct, true)) continue;
        // Operand indices inside the conjunct are shifted by the nodes already placed, so they
        // point into the combined vector.
        auto shifted = shift_expression(conjunct, precondition.size(), false);
        if (!shifted) throw overflow();
        for (auto& node : *shifted) precondition.push_back(std::move(node));
        roots.push_back(precondition.size() - 1);
    }
    precondition.push_back(ExpressionNode::make_fluent(pre_token));
    if (!roots.empty()) {
        roots.push_back(precondition.size() - 1);
        precondition.push_back(ExpressionNode::make_list(NodeKind::And, roots));
    }
    return true;
}

// The conjunction of the given idle-token leaves, as a program (not rewritten).
HeuristicExpression compile_all_idle(ExprVec all_idle, ExpressionManager& manager) {
    // Leaves take slots 0..n-1 and the And at slot n lists all of them; an empty list gives an And
    // with no operands.
    std::vector<uint64_t> idle_operands(all_idle.size());
    for (uint64_t i = 0; i < idle_operands.size(); ++i) idle_operands[i] = i;
    all_idle.push_back(ExpressionNode::make_list(NodeKind::And, idle_operands));
    auto idle_program = convert_to_heuristic_expression(all_idle, manager);
    if (!idle_program) throw overflow();  // cannot happen: every operand is a leaf
    return std::move(*idle_program);
}

}  // namespace

// Order matters: operators and goal intern into the same local manager before atoms are
// classified. Classification fills the linear rows that list_numeric_conditions rates. The strict
// margin needs the weakest rate. The manager is moved into shared ownership only after all
// interning, and the propagation tables are built last.
DeleteRelaxationHeuristic::DeleteRelaxationHeuristic(std::vector<Action> actions_,
                                                     std::vector<std::string> fluent_types,
                                                     ObjectsMap objects, EventsMap events, ExprVec goals,
                                                     bool internal_caching, bool inadmissible_variant,
                                                     bool disable_numeric, DeleteRelaxationKind kind)
    : actions(std::move(actions_)),
      inadmissible_numeric_heuristic_variant(inadmissible_variant),
      disable_numeric_reasoning_(disable_numeric),
      kind_(kind) {
    ExpressionManager manager;
    ExprVec all_idle = compile_operators(events, fluent_types, objects, manager);
    goal_program = compile_condition(goals, objects, fluent_types, disable_numeric, manager);
    all_idle_program = compile_all_idle(std::move(all_idle), manager);

    const ExpressionSet strict_conditions = classify_condition_atoms(manager);
    // weakest is the negative rate closest to zero over all operators and rows. Example: weakest =
    // -2 gives margin -1, so each strict row's constant, its last weight, rises by 1.
    const double weakest = list_numeric_conditions();
    // Strict rows: W.F + k < 0 is costed as W.F + k + |weakest| / 2 <= 0.
    const double margin = 0.5 * weakest;
    for (const Expression atom : strict_conditions) {
        auto row = linear_conditions.find(atom);
        // Only strict atoms that got a linear row are shifted.
        if (row != linear_conditions.end()) row->second.weights.back() -= margin;
    }

    events_per_action.reserve(events.size());
    // Counts every event of an action, including dropped ones; hff counts events, not operators.
    for (const auto& [action, list] : events) events_per_action.emplace(action, list.size());

    internal_cache = make_internal_cache(internal_caching);
    expression_manager = std::make_shared<ExpressionManager>(std::move(manager));
    build_propagation_tables(fluent_types.size());
}

// Event tokens are numbered from fluent_types.size(), after the fluent indices. Example: with 5
// fluents and an action of 3 events, the tokens are 5, 6 and 7, and 7 is the idle token. Event 0
// needs 7, event 1 needs 5, and event 2 needs 6; event 2 adds 7, which makes the action idle
// again.
ExprVec DeleteRelaxationHeuristic::compile_operators(const EventsMap& events, std::span<const std::string> fluent_types,
                                                     const ObjectsMap& objects, ExpressionManager& manager) {
    size_t records = 0;
    for (const auto& entry : events) records += entry.second.size();
    operators.reserve(records);

    AtomMaker atoms{manager};
    ExprVec all_idle;
    ExprVec precondition;
    std::vector<uint64_t> roots;
    uint64_t token = fluent_types.size();  // the next event token

    for (const Action action : actions) {
        auto found = events.find(action);
        // Actions without events get no operators and no token list.
        if (found == events.end()) continue;
        const ActionEvents& records_of_action = found->second;
        const uint64_t k = records_of_action.size();
        // With no events the idle token is the number below the action's first one (wrapping when
        // there is none); evaluation then reports the empty token list.
        const uint64_t idle = token + k - 1;
        all_idle.push_back(ExpressionNode::make_fluent(idle));
        std::vector<Expression> tokens;
        tokens.reserve(k);

        for (uint64_t j = 0; j < k; ++j, ++token) {
            const Event& event = records_of_action[j].second;
            Operator op;
            op.action = action;
            // Each event adds its own token, which the next event of the action requires.
            const Expression own = atoms.holds(token);
            tokens.push_back(own);
            op.add_effects.push_back(own);
            compile_effects(event, fluent_types, objects, atoms, op);
            // A dropped event's token stays used, so later events still wait for it.
            if (!assemble_precondition(event, j == 0 ? idle : token - 1, manager, precondition, roots)) continue;
            op.precondition =
                compile_condition(precondition, objects, fluent_types, disable_numeric_reasoning_, manager);
            operators.push_back(std::move(op));
        }
        // The list ends with the idle token, and seed_costs marks either list.back() or the token
        // of the last applied event as holding.
        event_tokens.insert_or_assign(action, std::move(tokens));
    }

    // A stable sort keeps event order within an action, and ids are assigned afterwards, so
    // ascending ids group operators by action.
    std::stable_sort(operators.begin(), operators.end(),
                     [](const Operator& a, const Operator& b) { return a.action < b.action; });
    for (OperatorID id = 0; id < operators.size(); ++id) operators[id].id = id;
    return all_idle;
}

// Sorts each leaf atom of the preconditions and the goal into numeric rows, strict numeric atoms,
// unsupported ones or opaque atoms; fluent literals need no entry. opaque_seen keeps an atom from
// being listed twice. Only precondition atoms are indexed to their operators, so goal atoms wake
// no operator.
ExpressionSet DeleteRelaxationHeuristic::classify_condition_atoms(const ExpressionManager& manager) {
    ExpressionSet strict_conditions;
    ExpressionSet opaque_seen;
    const auto classify = [&](Expression atom) {
        const ExprVec& nodes = manager.get(atom);
        if (is_numeric_atom(nodes)) {
            update_numeric_conditions(atom, manager, linear_conditions, strict_conditions, unsupported_conditions,
                                      disable_numeric_reasoning_);
        } else if (!is_fluent_literal(nodes) && opaque_seen.insert(atom).second) {
            opaque_conditions.emplace_back(atom, reads_fluent(nodes));
        }
    };
    for (const Operator& op : operators) {
        // These operators have no atom to wake them, so the pass loop adds them as candidates in
        // every pass.
        if (op.precondition.nodes.empty()) operators_without_precondition.insert(op.id);
        for (const HeuristicExpressionNode& node : op.precondition.nodes) {
            if (!node.is_leaf()) continue;
            classify(node.atom());
            // An atom that occurs twice in one precondition lists the operator twice.
            precondition_index[node.atom()].push_back(op.id);
        }
    }
    for (const HeuristicExpressionNode& node : goal_program.nodes)
        if (node.is_leaf()) classify(node.atom());
    return strict_conditions;
}

// For each operator and linear row, the rate sums weight × increase over the row's fluents.
// Example: for row 2f − 3g + 10 and an operator that increases g by 1, the rate is −3, so the row
// is listed and weakest becomes at least −3.
double DeleteRelaxationHeuristic::list_numeric_conditions() {
    double weakest = std::numeric_limits<double>::lowest();
    operator_numeric_conditions.resize(operators.size());
    for (const Operator& op : operators) {
        std::vector<Expression>& listed = operator_numeric_conditions[op.id];
        for (const auto& [atom, row] : linear_conditions) {
            // Only the first n pairs are rated, and a row without pairs is skipped.
            const size_t n = std::min(row.fluents.size(), row.weights.size());
            if (n == 0) continue;
            double rate = 0.0;
            bool assigned = false;
            for (size_t j = 0; j < n; ++j) {
                const uint64_t f = row.fluents[j];
                if (auto inc = op.constant_increase_effects.find(f); inc != op.constant_increase_effects.end()) {
                    rate += row.weights[j] * inc->second;
                } else if (op.constant_assign_effects.contains(f) || op.complex_numeric_effects.contains(f)) {
                    // In the admissible variant, an assigned fluent lists the row at once without
                    // affecting weakest; the inadmissible variant instead counts each assigned
                    // fluent as a rate of −1.
                    if (!inadmissible_numeric_heuristic_variant) {
                        assigned = true;
                        break;
                    }
                    rate += -1.0;
                }
            }
            if (assigned) {
                listed.push_back(atom);
            } else if (rate < 0.0) {
                weakest = std::max(weakest, rate);
                listed.push_back(atom);
            }
        }
    }
    return weakest;
}

}  // namespace halvex
