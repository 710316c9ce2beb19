// DeleteRelaxationHeuristic evaluation: the costs a state gives, the relaxed reachability fixpoint
// over atoms (hadd, hmax, hff) computed in passes, the relaxed plan of hff, and the actions
// reachable in the relaxation. The passes are the general method and the reference that the
// faster cost-ordered propagation (delete_relaxation_propagation.cpp) is tested against.
//
// Invariants that matter most (of the passes):
// - Within a pass every precondition cost, every zero test of a numeric row and every hmax supporter
//   cost reads the cost table as it stood at the end of the previous pass; costs found in the pass
//   go to the update table and are merged only when the pass ends. So the result does not depend
//   on the order in which a pass visits its operators, except hmax costs of numeric rows, which
//   take the minimum over the supporters gathered so far; a pass therefore visits its operators in
//   ascending id order, never in the order some table happens to list atoms.
// - An atom's cost only ever drops, and only by a strictly lower offer; an operator re-sends its
//   effects only when its precondition cost strictly dropped. Costs are non-negative whole numbers,
//   so the loop ends.
// - Ties never depend on visiting order: hff keeps as supporter the operator with the higher id
//   among equally cheap offers, and the relaxed plan takes the later disjunct of an Or among
//   equally cheap ones.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/delete_relaxation.hpp"
#include "base/heuristics/delete_relaxation_workspace.hpp"

namespace halvex {

namespace delete_relaxation_detail {

WorkspaceBox::WorkspaceBox() noexcept = default;
WorkspaceBox::WorkspaceBox(const WorkspaceBox&) noexcept {}
WorkspaceBox::WorkspaceBox(WorkspaceBox&&) noexcept = default;
WorkspaceBox& WorkspaceBox::operator=(const WorkspaceBox&) noexcept { return *this; }
WorkspaceBox& WorkspaceBox::operator=(WorkspaceBox&&) noexcept = default;
WorkspaceBox::~WorkspaceBox() = default;

}  // namespace delete_relaxation_detail

using delete_relaxation_detail::Workspace;

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

[[noreturn]] void operand_shortage(size_t needed, size_t held) {
    internal_failure(fmt::format("condition program node needs {} operands but the stack holds {}", needed, held));
}

// Where the `n` operands of an And or Or start on an evaluation stack; a program that leaves fewer
// is broken.
template <class Stack>
size_t first_operand(const Stack& stack, uint64_t n) {
    if (n > stack.size()) operand_shortage(n, stack.size());
    return stack.size() - n;
}

// Replaces the operands from `first` up with the node's result.
template <class Stack, class Entry>
void replace_operands(Stack& stack, size_t first, const Entry& result) {
    stack.resize(first);
    stack.push_back(result);
}

[[noreturn]] void missing_repetition_estimate() {
    internal_failure("no repetition estimate for an operator listed under a linear condition");
}

bool is_true(const ExpressionNode& n) { return n.kind() == NodeKind::Bool && n.bool_value(); }

// A state value as a double: ValueError "Expected a number!" for anything but Int and Rational.
double fluent_as_double(const State& state, uint64_t fluent) {
    const ExpressionNode& node = state.fluent_value(fluent);
    if (node.kind() == NodeKind::Int && node.int_is_small()) return static_cast<double>(node.small_int());
    return rational_to_f64(get_rational_from_expression_node(node));
}

struct CostSlot {
    double value;
    bool present;
};

}  // namespace

std::optional<double> DeleteRelaxationHeuristic::cost(const HeuristicExpression& program,
                                                      const AtomCosts& costs) const {
    const std::vector<HeuristicExpressionNode>& nodes = program.nodes;
    if (nodes.empty()) internal_failure("cannot cost an empty condition program");
    // Most preconditions are a single atom: one look-up.
    if (nodes.back().is_leaf()) {
        const double* c = costs.find(nodes.back().atom());
        return c ? std::optional<double>(*c) : std::nullopt;
    }

    const bool hmax = kind_ == DeleteRelaxationKind::Hmax;
    // A conjunction of atoms (most goals, the all-idle program) needs no stack: the same walk over
    // its children from the last one down.
    const HeuristicExpressionNode& root = nodes.back();
    if (root.kind == HeuristicExpressionNode::Kind::And && root.children() == nodes.size() - 1 &&
        std::all_of(nodes.begin(), nodes.end() - 1, [](const HeuristicExpressionNode& n) { return n.is_leaf(); })) {
        double result = 0.0;
        for (size_t i = nodes.size() - 1; i-- > 0;) {
            const double* c = costs.find(nodes[i].atom());
            if (c == nullptr) return std::nullopt;
            if (!hmax)
                result += *c;
            else if (*c > result)  // a NaN never wins
                result = *c;
        }
        return result;
    }

    boost::container::small_vector<CostSlot, 16> stack;
    stack.reserve(nodes.size());
    for (const HeuristicExpressionNode& node : nodes) {
        switch (node.kind) {
            case HeuristicExpressionNode::Kind::Leaf: {
                const double* c = costs.find(node.atom());
                stack.push_back(c ? CostSlot{*c, true} : CostSlot{0.0, false});
                break;
            }
            case HeuristicExpressionNode::Kind::And: {
                const size_t first = first_operand(stack, node.children());
                CostSlot result{0.0, true};
                for (size_t i = stack.size(); i-- > first;) {  // from the top entry down
                    const CostSlot& child = stack[i];
                    if (!child.present) {
                        result = {0.0, false};
                        break;
                    }
                    if (!hmax) {
                        result.value += child.value;
                    } else if (child.value > result.value) {  // a NaN never wins
                        result.value = child.value;
                    }
                }
                replace_operands(stack, first, result);
                break;
            }
            case HeuristicExpressionNode::Kind::Or: {
                const size_t first = first_operand(stack, node.children());
                double best = kLargest;
                for (size_t i = stack.size(); i-- > first;)
                    if (stack[i].present && stack[i].value < best) best = stack[i].value;
                replace_operands(stack, first, best == kLargest ? CostSlot{0.0, false} : CostSlot{best, true});
                break;
            }
        }
    }
    if (stack.size() != 1) internal_failure("assertion failed: res.len() == 1");
    return stack[0].present ? std::optional<double>(stack[0].value) : std::nullopt;
}

void DeleteRelaxationHeuristic::hff_leaves(const HeuristicExpression& program, const AtomCosts& costs,
                                           std::vector<Expression>& out) {
    if (!program.has_or) {
        for (const HeuristicExpressionNode& node : program.nodes)
            if (node.is_leaf()) out.push_back(node.atom());
        return;
    }

    // Each stack entry owns the run of `out` from its `begin` up to the next entry's `begin` (the
    // top entry: up to the end), so joining the children of an And is free and choosing a disjunct
    // moves its run down in place.
    struct Entry {
        double cost;
        bool present;
        size_t begin;
    };
    const size_t base = out.size();
    boost::container::small_vector<Entry, 16> stack;
    stack.reserve(program.nodes.size());
    for (const HeuristicExpressionNode& node : program.nodes) {
        switch (node.kind) {
            case HeuristicExpressionNode::Kind::Leaf: {
                const double* c = costs.find(node.atom());
                stack.push_back(Entry{c ? *c : 0.0, c != nullptr, out.size()});
                out.push_back(node.atom());
                break;
            }
            case HeuristicExpressionNode::Kind::And: {
                const uint64_t n = node.children();
                const size_t first = first_operand(stack, n);
                // A sum for every kind: the plan needs all of the conjuncts.
                Entry result{0.0, true, n == 0 ? out.size() : stack[first].begin};
                for (size_t i = stack.size(); i-- > first;) {
                    if (!stack[i].present) {
                        result = Entry{0.0, false, result.begin};
                        out.resize(result.begin);
                        break;
                    }
                    result.cost += stack[i].cost;
                }
                replace_operands(stack, first, result);
                break;
            }
            case HeuristicExpressionNode::Kind::Or: {
                const uint64_t n = node.children();
                const size_t first = first_operand(stack, n);
                const size_t begin = n == 0 ? out.size() : stack[first].begin;
                // Popping from the top visits the later children first; only a strictly cheaper
                // one replaces the best, so among equals the later child in program order wins.
                double best = kLargest;
                size_t chosen = stack.size();
                for (size_t i = stack.size(); i-- > first;) {
                    if (stack[i].present && stack[i].cost < best) {
                        best = stack[i].cost;
                        chosen = i;
                    }
                }
                Entry result{0.0, false, begin};
                if (chosen == stack.size()) {
                    out.resize(begin);
                } else {
                    const size_t from = stack[chosen].begin;
                    const size_t to = chosen + 1 < stack.size() ? stack[chosen + 1].begin : out.size();
                    std::copy(out.begin() + static_cast<ptrdiff_t>(from), out.begin() + static_cast<ptrdiff_t>(to),
                              out.begin() + static_cast<ptrdiff_t>(begin));
                    out.resize(begin + (to - from));
                    result = Entry{best, true, begin};
                }
                replace_operands(stack, first, result);
                break;
            }
        }
    }
    if (stack.size() != 1) {
        out.resize(base);
        internal_failure("assertion failed: res.len() == 1");
    }
    if (!stack[0].present) out.resize(base);
}

RelaxationResult DeleteRelaxationHeuristic::evaluate_relaxation(const State& state, bool want_reached) const {
    return propagation ? propagate_costs(state, want_reached) : evaluate_relaxation_by_passes(state, want_reached);
}

void DeleteRelaxationHeuristic::seed_costs(const State& state, Workspace& w, AtomCosts& into, bool with_progress,
                                           const std::vector<char>* relevant) const {
    ExpressionManager& manager = *expression_manager;
    // What holds in the state costs 0. A Boolean value's atom is interned once per fluent and
    // remembered, since interning hashes the whole atom.
    const size_t fluents = state.fluent_count();
    if (w.literal_atoms.size() < 2 * fluents) w.literal_atoms.resize(2 * fluents, delete_relaxation_detail::kNoAtom);
    for (uint64_t fluent = 0; fluent < fluents; ++fluent) {
        const ExpressionNode& v = state.fluent_value(fluent);
        Expression atom;
        if (v.kind() == NodeKind::Bool) {
            Expression& known = w.literal_atoms[2 * fluent + (v.bool_value() ? 1 : 0)];
            if (known == delete_relaxation_detail::kNoAtom) {
                ExprVec& shape = v.bool_value() ? w.holds : w.does_not_hold;
                shape[0] = ExpressionNode::make_fluent(fluent);
                known = manager.put(shape);
            }
            atom = known;
        } else {
            w.equals[0] = ExpressionNode::make_fluent(fluent);
            w.equals[1] = v;
            atom = manager.put(w.equals);
        }
        if (relevant == nullptr || (atom < relevant->size() && (*relevant)[atom])) into.set(atom, 0.0);
    }
    w.costs.reserve(manager.size());
    w.updates.reserve(manager.size());

    for (const auto& entry : linear_conditions)
        if (is_true(internal_evaluate(std::span<const ExpressionNode>(manager.get(entry.first)), state)))
            into.set(entry.first, 0.0);
    // A comparison the relaxation cannot track is one step away when it does not hold, whatever
    // could make it true.
    for (const Expression atom : unsupported_conditions)
        into.set(atom, is_true(internal_evaluate(std::span<const ExpressionNode>(manager.get(atom)), state)) ? 0.0
                                                                                                                : 1.0);

    // An atom the relaxation cannot track is judged on the state alone; one that reads no fluent can
    // never become true.
    for (const auto& [atom, fluent_dependent] : opaque_conditions) {
        if (is_true(internal_evaluate(std::span<const ExpressionNode>(manager.get(atom)), state)))
            into.set(atom, 0.0);
        else if (fluent_dependent)
            into.set(atom, 1.0);
    }

    if (!with_progress) return;
    // Each action's progress: the token of the event it applied last, or its idle token.
    for (const auto& [action, count] : events_per_action) {
        const auto tokens = event_tokens.find(action);
        if (tokens == event_tokens.end())
            internal_failure(fmt::format("{} has events but no event tokens", action.debug_text()));
        const std::vector<Expression>& list = tokens->second;
        const auto running = state.todo().find(action);
        if (running != state.todo().end()) {
            const uint64_t k = running->second.next_event;
            if (k == 0 || k - 1 >= list.size())
                internal_failure(fmt::format("{} runs at event {} but has {} event tokens", action.debug_text(), k,
                                             list.size()));
            into.set(list[k - 1], 0.0);
        } else {
            if (list.empty()) internal_failure(fmt::format("{} has no idle token", action.debug_text()));
            into.set(list.back(), 0.0);
        }
    }
}

RelaxationResult DeleteRelaxationHeuristic::evaluate_relaxation_by_passes(const State& state,
                                                                        bool want_reached) const {
    delete_relaxation_detail::WorkspaceLease lease(workspace_);
    Workspace& w = lease.get();
    const bool hff = kind_ == DeleteRelaxationKind::Hff;
    const bool hmax = kind_ == DeleteRelaxationKind::Hmax;
    seed_costs(state, w, w.costs);

    w.frontier.assign(w.costs.keys().begin(), w.costs.keys().end());
    w.operator_costs.reserve(operators.size());
    w.candidates.resize((operators.size() + 63) / 64, 0);
    const auto add_candidate = [&](OperatorID id) {
        if (id >= operators.size()) index_out_of_bounds(operators.size(), id);
        w.candidates[id / 64] |= uint64_t{1} << (id % 64);
    };

    // Offers cost x for atom a on behalf of operator `id`: the first strictly cheapest offer sets
    // the cost; under hff an equal offer from a higher id takes over as supporter.
    const auto merge = [&](Expression a, double x, OperatorID id) {
        const double* existing = w.updates.find(a);
        if (existing == nullptr) existing = w.costs.find(a);
        if (delete_relaxation_detail::accept_offer(existing, a, x, id, hff, w.best_supporter)) w.updates.set(a, x);
    };

    while (!w.frontier.empty()) {
        for (const OperatorID id : operators_without_precondition) add_candidate(id);
        for (const Expression atom : w.frontier) {
            const auto users = precondition_index.find(atom);
            if (users == precondition_index.end()) continue;
            for (const OperatorID id : users->second) add_candidate(id);
        }

        for (size_t word = 0; word < w.candidates.size(); ++word) {
            for (uint64_t bits = std::exchange(w.candidates[word], 0); bits != 0; bits &= bits - 1) {
                const OperatorID id = word * 64 + static_cast<OperatorID>(std::countr_zero(bits));
                const Operator& op = operators[id];
                const std::optional<double> c = cost(op.precondition, w.costs);
                if (!c) continue;
                // Re-send the effects only when the precondition got strictly cheaper.
                if (const double* last = w.operator_costs.find(id); last != nullptr && !(*last > *c)) continue;
                w.operator_costs.set(id, *c);

                for (const Expression atom : op.add_effects) merge(atom, op.cost + *c, id);

                if (id >= operator_numeric_conditions.size())
                    index_out_of_bounds(operator_numeric_conditions.size(), id);
                for (const Expression condition : operator_numeric_conditions[id]) {
                    if (const double* held = w.costs.find(condition); held != nullptr && *held == 0.0) continue;
                    const auto row = linear_conditions.find(condition);
                    if (row == linear_conditions.end() || row->second.weights.empty())
                        internal_failure(fmt::format("atom {} has no linear condition row", condition));
                    const double v = condition_value(condition, row->second, state, w.condition_values);
                    const double n = repetitions(op, row->second, v);
                    double offer;
                    if (!hmax) {
                        offer = n * op.cost + *c;
                    } else {
                        // hmax pays only for the cheapest of the operators that can move the row.
                        std::vector<OperatorID>* supporters = w.numeric_supporters.find(condition);
                        if (supporters == nullptr) {
                            w.numeric_supporters.set(condition, {});
                            supporters = w.numeric_supporters.find(condition);
                        }
                        if (std::find(supporters->begin(), supporters->end(), op.id) == supporters->end())
                            supporters->push_back(op.id);
                        std::optional<double> cheapest;
                        for (const OperatorID s : *supporters) {
                            if (s >= operators.size()) index_out_of_bounds(operators.size(), s);
                            const std::optional<double> sc = cost(operators[s].precondition, w.costs);
                            if (!sc) internal_failure("a numeric supporter's precondition has no cost");
                            if (!cheapest || *sc < *cheapest) cheapest = sc;
                        }
                        offer = n * op.cost + *cheapest;
                    }
                    merge(condition, offer, id);
                }
            }
        }

        w.frontier.assign(w.updates.keys().begin(), w.updates.keys().end());
        for (const Expression atom : w.frontier) w.costs.set(atom, *w.updates.find(atom));
        w.updates.clear();
    }

    return relaxation_result(state, want_reached, w);
}

RelaxationResult DeleteRelaxationHeuristic::relaxation_result(const State& state, bool want_reached, Workspace& w,
                                                              bool all_idle) const {
    const bool hff = kind_ == DeleteRelaxationKind::Hff;
    const bool hmax = kind_ == DeleteRelaxationKind::Hmax;
    if (want_reached) {
        std::vector<OperatorID> reached;
        reached.reserve(w.operator_costs.size());
        for (OperatorID id = 0; id < operators.size(); ++id)
            if (w.operator_costs.contains(id)) reached.push_back(id);
        return RelaxationResult{std::nullopt, std::move(reached)};
    }
    const std::optional<double> g = cost(goal_program, w.costs);
    if (!g) return {};
    if (hff) return RelaxationResult{relaxed_plan_count(*g, state, w), std::nullopt};
    const std::optional<double> idle = all_idle ? std::optional<double>(0.0) : cost(all_idle_program, w.costs);
    if (!idle) return {};
    return RelaxationResult{hmax ? std::max(*g, *idle) : *idle + *g, std::nullopt};
}

double DeleteRelaxationHeuristic::condition_value(Expression condition, const LinearCondition& row,
                                                  const State& state, AtomCosts& known) {
    if (const double* v = known.find(condition)) return *v;
    double v = row.weights.back();
    const size_t n = std::min(row.fluents.size(), row.weights.size());
    for (size_t j = 0; j < n; ++j) v += row.weights[j] * fluent_as_double(state, row.fluents[j]);
    known.set(condition, v);
    return v;
}

double DeleteRelaxationHeuristic::repetitions(const Operator& op, const LinearCondition& row, double v) const {
    if (v <= 0.0) return 0.0;
    const size_t n = std::min(row.fluents.size(), row.weights.size());
    const auto assigned = [&](uint64_t f) {
        return op.constant_assign_effects.contains(f) || op.complex_numeric_effects.contains(f);
    };
    double rate = 0.0;
    if (!inadmissible_numeric_heuristic_variant) {
        // An assignment may set the row's fluents to anything: one application may be enough.
        for (const uint64_t f : row.fluents)
            if (assigned(f)) return 1.0;
        if (op.constant_increase_effects.empty()) missing_repetition_estimate();
        for (size_t j = 0; j < n; ++j)
            if (const auto inc = op.constant_increase_effects.find(row.fluents[j]);
                inc != op.constant_increase_effects.end())
                rate += row.weights[j] * inc->second;
    } else {
        if (row.fluents.empty()) missing_repetition_estimate();
        for (size_t j = 0; j < n; ++j) {
            const uint64_t f = row.fluents[j];
            if (const auto inc = op.constant_increase_effects.find(f); inc != op.constant_increase_effects.end())
                rate += row.weights[j] * inc->second;
            else if (assigned(f))
                rate += -1.0;
        }
    }
    if (!(rate < 0.0)) missing_repetition_estimate();
    return std::ceil(-v / rate);
}

double DeleteRelaxationHeuristic::relaxed_plan_count(double goal_cost, const State& state, Workspace& w) const {
    const auto events_of = [&](Action a) {
        const auto found = events_per_action.find(a);
        if (found == events_per_action.end())
            internal_failure(fmt::format("{} is not an action of the heuristic's events", a.debug_text()));
        return found->second;
    };
    // The running actions still have to apply their remaining events.
    double base = 0.0;
    for (const auto& [action, entry] : state.todo())
        base += static_cast<double>(events_of(action)) - static_cast<double>(entry.next_event);
    if (goal_cost == 0.0) return base;

    w.leaves.clear();
    w.stack.clear();
    w.visited.clear();
    w.supporter_actions.clear();
    hff_leaves(goal_program, w.costs, w.leaves);
    for (const Expression atom : w.leaves)
        if (w.visited.set(atom, 1)) w.stack.push_back(atom);

    // A needed atom without a supporter either holds in the state (cost 0) or is one the
    // relaxation costs from the state alone. A false comparison that is not a linear condition adds
    // nothing, as it always has; any other such atom (`not (not p)`, `"b" == f`) is one step away,
    // so it counts as one event: otherwise a state that does not meet the goal could score 0.
    double untracked = 0.0;
    while (!w.stack.empty()) {
        const Expression atom = w.stack.back();
        w.stack.pop_back();
        const OperatorID* supporter = w.best_supporter.find(atom);
        if (supporter == nullptr) {
            const double* c = w.costs.find(atom);
            if (c != nullptr && *c > 0.0 && !unsupported_conditions.contains(atom)) untracked += 1.0;
            continue;
        }
        if (*supporter >= operators.size()) index_out_of_bounds(operators.size(), *supporter);
        const Operator& op = operators[*supporter];
        w.supporter_actions.insert(op.action);
        w.leaves.clear();
        hff_leaves(op.precondition, w.costs, w.leaves);
        for (const Expression needed : w.leaves)
            if (w.visited.set(needed, 1)) w.stack.push_back(needed);
    }

    // Counted in events: an idle supporter action brings in all of its events, once.
    double h = base;
    for (const Action action : w.supporter_actions)
        if (!state.todo().contains(action)) h += static_cast<double>(events_of(action));
    return h + untracked;
}

std::optional<double> DeleteRelaxationHeuristic::eval(const State& state) const {
    return internal_cache->eval(state, actions, [&] { return evaluate_relaxation(state, false).estimate; });
}

boost::unordered_flat_set<Action, FxHash> DeleteRelaxationHeuristic::reachable_actions(const State& state) const {
    const RelaxationResult result = evaluate_relaxation(state, true);
    boost::unordered_flat_map<Action, uint32_t, FxHash> operators_of;
    boost::unordered_flat_map<Action, uint32_t, FxHash> reached_of;
    for (const Operator& op : operators) ++operators_of[op.action];
    for (const OperatorID id : *result.reached) {
        if (id >= operators.size()) index_out_of_bounds(operators.size(), id);
        ++reached_of[operators[id].action];
    }
    boost::unordered_flat_set<Action, FxHash> reachable;
    for (const auto& [action, count] : reached_of)
        if (operators_of[action] == count) reachable.insert(action);
    return reachable;
}

}  // namespace halvex
