// Cost-ordered propagation of the delete relaxation: the fixpoint of the passes, computed by
// settling atoms cheapest first (a generalised Dijkstra), for tasks in which no operator moves a
// linear condition.
//
// Why it gives exactly what the passes give (costs, reached operators, hff supporters):
// - Both compute the least solution of cost(a) = min(seed(a), min over the operators o adding a of
//   o.cost + cost(pre(o))). A precondition cost is built from sums, maxima and minima of atom
//   costs, so it never rises when an atom gets cheaper. While the atoms of cost c settle, every
//   unsettled atom costs at least c; a conjunction or maximum is at least each of its parts, so a
//   precondition's final cost is at least min(v, c), v its cost over the settled atoms alone. A
//   conjunction of leaves waits for its last leaf; a precondition with an Or fires once v <= c and
//   otherwise comes back when the queue reaches v. Either way an operator fires exactly once, with
//   its final precondition cost, which is at least the cost then settling; with o.cost > 0 its
//   offers lie strictly above, so settled costs are final. The passes end with the same table:
//   each operator's last precondition cost is read from the final costs of its atoms.
// - Reached operators are those whose precondition has a cost at the fixpoint, in both methods.
// - hff supporters. In the passes an operator offers again each time its precondition cost
//   strictly drops, so its offers are at least o.cost + its final precondition cost, and an offer
//   equal to an atom's final cost is that last one. The first of those offers sets the cost and
//   every equal one keeps the higher id, so the supporter is the highest id among the operators
//   whose final offer equals the atom's final cost. Here each operator makes exactly that offer,
//   and equal offers keep the higher id too.
// - Linear conditions are left to the passes: their hmax cost takes the minimum over the supporters
//   gathered so far, so it depends on the order in which a pass visits operators.
// Costs are whole numbers (seeds 0 or 1, operators cost 1), so sums are exact in any order.
#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "base/heuristics/delete_relaxation.hpp"
#include "base/heuristics/delete_relaxation_workspace.hpp"

namespace halvex {

using delete_relaxation_detail::Workspace;

namespace {

// Marks a queue entry that names an operator to cost again rather than an atom to settle (atom
// ids never come near this bit).
constexpr Expression kOperatorEntry = Expression{1} << 63;

// The tentative cost of an atom nothing has offered yet. Tentative costs live in w.tentative;
// w.costs receives an atom's cost when it settles.
constexpr double kUnreached = std::numeric_limits<double>::infinity();

bool is_conjunction_of(const HeuristicExpression& program, const ExpressionSet& atoms) {
    for (const HeuristicExpressionNode& node : program.nodes)
        if (node.is_leaf() ? !atoms.contains(node.atom()) : node.kind != HeuristicExpressionNode::Kind::And)
            return false;
    return true;
}

}  // namespace

void DeleteRelaxationHeuristic::build_propagation_tables(uint64_t task_fluents) {
    // Operators fire when an atom of their precondition settles; every precondition holds at least
    // its event token, so none would be left out (operators_without_precondition stays empty).
    if (operators.size() >= PropagationTables::kDisjunctive) return;
    for (const Operator& op : operators)
        if (!operator_numeric_conditions[op.id].empty() || !(op.cost > 0.0)) return;

    PropagationTables t;
    const size_t atoms = expression_manager->size();
    t.relevant.assign(atoms, 0);
    const auto mark = [&](const HeuristicExpression& program) {
        for (const HeuristicExpressionNode& node : program.nodes)
            if (node.is_leaf() && node.atom() < atoms) t.relevant[node.atom()] = 1;
    };
    for (const Operator& op : operators) mark(op.precondition);
    mark(goal_program);
    mark(all_idle_program);

    t.start.reserve(operators.size());
    t.add_begin.reserve(operators.size() + 1);
    for (const Operator& op : operators) {
        uint32_t leaves = 0;
        bool disjunctive = false;
        for (const HeuristicExpressionNode& node : op.precondition.nodes) {
            leaves += node.is_leaf() ? 1 : 0;
            disjunctive |= node.kind == HeuristicExpressionNode::Kind::Or;
        }
        t.start.push_back(disjunctive ? PropagationTables::kDisjunctive : leaves);
        t.any_disjunctive |= disjunctive;
        t.costs.push_back(op.cost);
        t.add_begin.push_back(static_cast<uint32_t>(t.adds.size()));
        for (const Expression a : op.add_effects)
            if (a < atoms && t.relevant[a]) t.adds.push_back(a);
    }
    t.add_begin.push_back(static_cast<uint32_t>(t.adds.size()));

    // Users by atom, in the index's order (ascending ids), laid out flat.
    t.user_begin.assign(atoms + 1, 0);
    for (const auto& [atom, ids] : precondition_index) t.user_begin[atom + 1] = static_cast<uint32_t>(ids.size());
    for (size_t a = 0; a < atoms; ++a) t.user_begin[a + 1] += t.user_begin[a];
    t.users.resize(t.user_begin[atoms]);
    for (const auto& [atom, ids] : precondition_index)
        std::copy(ids.begin(), ids.end(), t.users.begin() + t.user_begin[atom]);

    // The idle shortcut, when it is exactly equivalent (see PropagationTables).
    ExpressionSet idle_tokens, tokens;
    bool shortcut = true;
    for (const auto& [action, count] : events_per_action) {
        const auto list = event_tokens.find(action);
        if (list == event_tokens.end() || list->second.empty()) {
            shortcut = false;
            break;
        }
        idle_tokens.insert(list->second.back());
    }
    for (const auto& [action, list] : event_tokens) tokens.insert(list.begin(), list.end());
    for (const uint32_t left : t.start) shortcut &= left != PropagationTables::kDisjunctive;
    for (const HeuristicExpressionNode& node : goal_program.nodes)
        shortcut &= !node.is_leaf() || !tokens.contains(node.atom());
    shortcut &= is_conjunction_of(all_idle_program, idle_tokens);
    if (shortcut) {
        t.idle_shortcut = true;
        t.task_fluents = task_fluents;
        t.idle_start = t.start;
        for (const Expression token : idle_tokens)
            if (token < atoms)
                for (uint32_t i = t.user_begin[token]; i < t.user_begin[token + 1]; ++i) --t.idle_start[t.users[i]];
        for (uint32_t id = 0; id < operators.size(); ++id) {
            t.idle_add_begin.push_back(static_cast<uint32_t>(t.idle_adds.size()));
            for (uint32_t i = t.add_begin[id]; i < t.add_begin[id + 1]; ++i)
                if (!idle_tokens.contains(t.adds[i])) t.idle_adds.push_back(t.adds[i]);
        }
        t.idle_add_begin.push_back(static_cast<uint32_t>(t.idle_adds.size()));

        t.stops_at_goal = !goal_program.has_or;
        t.is_goal_atom.assign(atoms, 0);
        for (const HeuristicExpressionNode& node : goal_program.nodes) {
            if (!node.is_leaf()) {
                t.stops_at_goal &= node.kind == HeuristicExpressionNode::Kind::And;
            } else if (node.atom() < atoms && !t.is_goal_atom[node.atom()]) {
                t.is_goal_atom[node.atom()] = 1;
                ++t.goal_atoms;
            }
        }
        t.stops_at_goal &= t.goal_atoms > 0;
    }

    const auto pending = [](const std::vector<uint32_t>& start) {
        std::vector<PropagationTables::Pending> out;
        out.reserve(start.size());
        for (const uint32_t left : start) out.push_back({left, 0.0});
        return out;
    };
    t.pending_start = pending(t.start);

    propagation = std::move(t);
}

template <class Count, class LeftOf>
void DeleteRelaxationHeuristic::seed_counts(Workspace& w, std::vector<Count>& counts, LeftOf left_of) const {
    const PropagationTables& t = *propagation;
    const size_t indexed = t.user_begin.size() - 1;
    if (!w.seeded_valid) {
        w.seeds.clear();
        w.seed_mark.assign(indexed, 0);
        w.ready.assign((operators.size() + 63) / 64, 0);
        counts.clear();
        counts.reserve(operators.size());
        for (const uint32_t left : t.idle_start) {
            counts.push_back(Count{});
            left_of(counts.back()) = left;
        }
        // An operator without leaves is never ready: it waits on nothing that settles.
        for (uint32_t id = 0; id < operators.size(); ++id)
            if (t.idle_start[id] == 0 && t.start[id] != 0) w.ready[id / 64] |= uint64_t{1} << (id % 64);
        w.seeded_valid = true;
    }
    // Nothing below allocates, so the counts, marks and lists stay consistent.
    w.next_seeds.clear();
    w.next_seeds.reserve(w.updates.size());
    const uint32_t* const user_begin = t.user_begin.data();
    const uint32_t* const users = t.users.data();
    const double* const tentative = w.tentative.data();
    uint8_t* const mark = w.seed_mark.data();
    uint64_t* const ready = w.ready.data();
    const auto lower = [&](uint32_t id) {
        if (--left_of(counts[id]) == 0) ready[id / 64] |= uint64_t{1} << (id % 64);
    };
    const auto raise = [&](uint32_t id) {
        if (left_of(counts[id])++ == 0) ready[id / 64] &= ~(uint64_t{1} << (id % 64));
    };
    constexpr uint8_t kListed = 1, kKept = 2, kAdded = 3;
    for (const Expression atom : w.updates.keys()) {
        if (atom >= indexed || tentative[atom] != 0.0) continue;
        w.next_seeds.push_back(atom);
        if (mark[atom] == kListed) {
            mark[atom] = kKept;
        } else {
            mark[atom] = kAdded;
            for (uint32_t i = user_begin[atom], end = user_begin[atom + 1]; i < end; ++i) lower(users[i]);
        }
    }
    for (const Expression atom : w.seeds) {
        if (mark[atom] == kListed)
            for (uint32_t i = user_begin[atom], end = user_begin[atom + 1]; i < end; ++i) raise(users[i]);
        mark[atom] = 0;
    }
    for (const Expression atom : w.next_seeds) mark[atom] = kListed;
    std::swap(w.seeds, w.next_seeds);
}

bool DeleteRelaxationHeuristic::seed_tentative_costs(const State& state, Workspace& w) const {
    const PropagationTables& t = *propagation;
    for (const Expression atom : w.touched) w.tentative[atom] = kUnreached;
    w.touched.clear();
    const bool all_idle = t.idle_shortcut && state.todo().empty() && state.fluent_count() <= t.task_fluents;
    seed_costs(state, w, w.updates, !all_idle, &t.relevant);
    if (w.tentative.size() < expression_manager->size())
        w.tentative.resize(expression_manager->size(), kUnreached);
    double* const tentative = w.tentative.data();
    // What the state gives at cost 0 settles first, without a trip through the queue.
    for (const Expression atom : w.updates.keys()) {
        const double c = *w.updates.find(atom);
        tentative[atom] = c;
        w.touched.push_back(atom);
        if (c != 0.0) w.queue.push(c, atom);
    }
    return all_idle;
}

void DeleteRelaxationHeuristic::start_counts(Workspace& w, bool all_idle) const {
    const PropagationTables& t = *propagation;
    const bool hmax = kind_ == DeleteRelaxationKind::Hmax;
    if (all_idle) {
        // The seeds settle at 0 in any order and their users fire at 0, so the counts after
        // settling them are the idle start counts less one per seed occurrence: move the last
        // evaluation's counts by the seeds that came and went, and start from a copy of them.
        if (hmax)
            seed_counts(w, w.seeded_left, [](uint32_t& left) -> uint32_t& { return left; });
        else
            seed_counts(w, w.seeded_pending, [](Workspace::Pending& p) -> uint32_t& { return p.left; });
        if (hmax)
            w.left.assign(w.seeded_left.begin(), w.seeded_left.end());
        else
            w.pending.assign(w.seeded_pending.begin(), w.seeded_pending.end());
    } else if (hmax) {
        w.left.assign(t.start.begin(), t.start.end());
    } else {
        w.pending.assign(t.pending_start.begin(), t.pending_start.end());
    }
}

RelaxationResult DeleteRelaxationHeuristic::propagate_costs(const State& state, bool want_reached) const {
    delete_relaxation_detail::WorkspaceLease lease(workspace_);
    Workspace& w = lease.get();
    const PropagationTables& t = *propagation;
    const bool hff = kind_ == DeleteRelaxationKind::Hff;
    const bool hmax = kind_ == DeleteRelaxationKind::Hmax;

    const bool all_idle = seed_tentative_costs(state, w);
    double* const tentative = w.tentative.data();
    const size_t indexed = t.user_begin.size() - 1;
    const uint32_t* const user_begin = t.user_begin.data();
    const uint32_t* const users = t.users.data();
    start_counts(w, all_idle);
    // Only the reached list and the disjunctive preconditions read which operators fired.
    const bool record_fired = want_reached || t.any_disjunctive;
    w.operator_costs.reserve(operators.size());

    const auto offer = [&](Expression a, double x, OperatorID id) {
        double& existing = tentative[a];
        if (delete_relaxation_detail::accept_offer(&existing, a, x, id, hff, w.best_supporter)) {
            if (existing == kUnreached) w.touched.push_back(a);
            existing = x;
            w.queue.push(x, a);
        }
    };
    const uint32_t* const add_begin = all_idle ? t.idle_add_begin.data() : t.add_begin.data();
    const Expression* const adds = all_idle ? t.idle_adds.data() : t.adds.data();
    const double* const operator_cost = t.costs.data();
    const auto fire = [&](OperatorID id, double precondition_cost) {
        if (record_fired) w.operator_costs.set(id, precondition_cost);
        const double x = operator_cost[id] + precondition_cost;
        for (uint32_t i = add_begin[id], end = add_begin[id + 1]; i < end; ++i) offer(adds[i], x, id);
    };

    // A disjunctive precondition costed over the settled atoms while the atoms of cost c settle:
    // an unsettled atom costs at least c, so a cost v <= c is final; a higher one may still drop
    // to c or more, and the operator comes back when the queue reaches v.
    const auto try_disjunctive = [&](OperatorID id, double c) {
        if (w.operator_costs.contains(id)) return;
        const std::optional<double> v = cost(operators[id].precondition, w.costs);
        if (!v) return;
        if (*v <= c)
            fire(id, *v);
        else
            w.queue.push(*v, kOperatorEntry | id);
    };

    // The settling loop, compiled once per way of gathering a conjunction's cost.
    const bool stops_at_goal = all_idle && !want_reached && t.stops_at_goal;
    uint32_t goal_left = t.goal_atoms;
    const auto settle = [&](auto hmax_tag, auto or_tag) {
        constexpr bool kHmax = decltype(hmax_tag)::value;
        constexpr bool kOr = decltype(or_tag)::value;
        Workspace::Pending* const pending = w.pending.data();
        uint32_t* const left = w.left.data();
        // Settles `atom` at cost c; true when the estimate needs nothing more.
        const auto settle_atom = [&](Expression atom, double c) {
            // A stale entry (a cheaper one came first) or an atom already settled.
            if (tentative[atom] != c || !w.costs.set(atom, c)) return false;
            if (atom >= indexed) return false;  // interned after construction: no operator needs it
            if (stops_at_goal && t.is_goal_atom[atom] && --goal_left == 0) return true;
            for (uint32_t i = user_begin[atom], end = user_begin[atom + 1]; i < end; ++i) {
                const uint32_t id = users[i];
                if constexpr (kHmax) {
                    // The largest of 0 and the leaves' costs: the cost of the last leaf to settle.
                    if (kOr && left[id] == PropagationTables::kDisjunctive)
                        try_disjunctive(id, c);
                    else if (--left[id] == 0)
                        fire(id, c);
                } else {
                    Workspace::Pending& p = pending[id];
                    if (kOr && p.left == PropagationTables::kDisjunctive)
                        try_disjunctive(id, c);
                    else if (p.gathered += c; --p.left == 0)
                        fire(id, p.gathered);
                }
            }
            return false;
        };
        if (all_idle) {
            // The counts already stand as after the seeds: record their costs, then apply the
            // operators they (with the idle tokens) make ready.
            for (const Expression atom : w.updates.keys()) {
                if (tentative[atom] != 0.0) continue;
                w.costs.set(atom, 0.0);
                if (stops_at_goal && atom < indexed && t.is_goal_atom[atom] && --goal_left == 0) return;
            }
            // In ascending id order, which reads the operator tables front to back.
            for (size_t word = 0; word < w.ready.size(); ++word)
                for (uint64_t bits = w.ready[word]; bits != 0; bits &= bits - 1)
                    fire(word * 64 + static_cast<OperatorID>(std::countr_zero(bits)), 0.0);
        } else {
            for (const Expression atom : w.updates.keys())
                if (tentative[atom] == 0.0 && settle_atom(atom, 0.0)) return;
        }
        double c = 0.0;
        Expression atom = 0;
        while (w.queue.pop(c, atom)) {
            if (atom & kOperatorEntry)
                try_disjunctive(atom & ~kOperatorEntry, c);
            else if (settle_atom(atom, c))
                return;
        }
    };
    if (hmax && t.any_disjunctive)
        settle(std::true_type{}, std::true_type{});
    else if (hmax)
        settle(std::true_type{}, std::false_type{});
    else if (t.any_disjunctive)
        settle(std::false_type{}, std::true_type{});
    else
        settle(std::false_type{}, std::false_type{});
    return relaxation_result(state, want_reached, w, all_idle);
}

}  // namespace halvex
