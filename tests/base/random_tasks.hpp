// The random tasks of the randomised tests, drawn from the one source of randomness (random.hpp):
// - RandomTask: tasks for the differential tests of the successor fast paths: conditions that mix
//   literals with comparisons, arithmetic, disjunctions and malformed pieces; fluents holding Bools,
//   Ints, Rationals and objects; actions without events, with an empty record list or with two
//   events; duplicated entries in relevant_actions.
// - RandomSearchTask: well-formed tasks for the differential tests of the search engines: Bool
//   fluents plus one object fluent, conjunctive conditions, with or without time (durative actions
//   with open conditions), small enough to be searched through.
// Every generator is a pure function of the Rng, so a seed replays a case.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/task/search_space.hpp"
#include "random.hpp"

namespace halvex::testing {

using N = ExpressionNode;

// A constant a fluent may hold: mostly Bools, some small numbers and object names.
inline N random_constant(Rng& r) {
    switch (r.below(8)) {
        case 0: return N::make_int(static_cast<int64_t>(r.below(3)));
        case 1: return N::make_rational(BigRational(1, 2));
        case 2: return N::make_object(r.chance(0.5) ? "a" : "b");
        default: return N::make_bool(r.chance(0.5));
    }
}

// A literal: Fluent, Not(Fluent), Equals(Fluent, constant) either way round, or Equals of two
// fluents. Appends its nodes and returns the index of its root.
inline uint64_t add_literal(ExprVec& v, Rng& r, uint64_t fluents) {
    const uint64_t f = r.below(fluents);
    v.push_back(N::make_fluent(f));
    const uint64_t at = v.size() - 1;
    switch (r.below(5)) {
        case 0:
        case 1: return at;
        case 2: v.push_back(N::make_not(at)); return v.size() - 1;
        case 3:
            v.push_back(random_constant(r));
            v.push_back(r.chance(0.5) ? N::make_binary(NodeKind::Equals, at, at + 1)
                                      : N::make_binary(NodeKind::Equals, at + 1, at));
            return v.size() - 1;
        default:
            v.push_back(N::make_fluent(r.below(fluents)));
            v.push_back(N::make_binary(NodeKind::Equals, at, at + 1));
            return v.size() - 1;
    }
}

// A condition: usually a conjunction of literals (sometimes with constants, nested And or a stray
// unreferenced node), otherwise a shape the compiler must leave to the evaluator.
inline ExprVec random_condition(Rng& r, uint64_t fluents) {
    ExprVec v;
    const uint64_t shape = r.below(12);
    if (shape == 0) return {random_constant(r)};
    if (shape == 1) return {N::make_fluent(r.below(fluents))};  // may not be Boolean
    std::vector<uint64_t> conjuncts;
    const uint64_t count = 1 + r.below(4);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t kind = r.below(14);
        if (kind == 0) {
            v.push_back(random_constant(r));
            conjuncts.push_back(v.size() - 1);
        } else if (kind == 1) {  // a comparison: may raise "Expected a number!"
            v.push_back(N::make_fluent(r.below(fluents)));
            v.push_back(N::make_int(1));
            v.push_back(N::make_binary(NodeKind::LE, v.size() - 2, v.size() - 1));
            conjuncts.push_back(v.size() - 1);
        } else if (kind == 2) {  // a disjunction of two literals
            const uint64_t a = add_literal(v, r, fluents);
            const uint64_t b = add_literal(v, r, fluents);
            v.push_back(N::make_list(NodeKind::Or, std::vector<uint64_t>{a, b}));
            conjuncts.push_back(v.size() - 1);
        } else if (kind == 3) {  // a nested conjunction
            const uint64_t a = add_literal(v, r, fluents);
            v.push_back(N::make_list(NodeKind::And, std::vector<uint64_t>{a}));
            conjuncts.push_back(v.size() - 1);
        } else if (kind == 4) {  // an unreferenced division: may raise even though the root ignores it
            v.push_back(N::make_fluent(r.below(fluents)));
            v.push_back(N::make_int(static_cast<int64_t>(r.below(2))));
            v.push_back(N::make_binary(NodeKind::Div, v.size() - 2, v.size() - 1));
        } else if (kind == 5) {  // an unreferenced fluent read, possibly beyond a short state
            v.push_back(N::make_fluent(r.below(fluents + 2)));
        } else {
            conjuncts.push_back(add_literal(v, r, fluents));
        }
    }
    if (conjuncts.empty()) conjuncts.push_back(add_literal(v, r, fluents));
    const uint64_t root = r.below(8);
    if (root == 0 && conjuncts.size() == 1 && v[conjuncts[0]].kind() == NodeKind::Fluent) {
        v.push_back(N::make_not(conjuncts[0]));
    } else if (root == 1) {
        v.push_back(N::make_list(NodeKind::Or, conjuncts));
    } else {
        v.push_back(N::make_list(NodeKind::And, conjuncts));
    }
    return v;
}

inline ExprVec random_state_values(Rng& r, uint64_t fluents) {
    ExprVec values;
    for (uint64_t f = 0; f < fluents; ++f) values.push_back(r.chance(0.8) ? N::make_bool(r.chance(0.5)) : random_constant(r));
    return values;
}

struct RandomTask {
    std::vector<Action> actions;
    EventsMap events;
    std::vector<std::optional<DurationBounds>> durations;
    std::vector<Action> relevant;
    uint64_t fluents = 0;
    ExprVec goal;
    // Per action index: whether a run may be applied whole when it starts (none: never).
    std::optional<std::vector<bool>> compression_safe;

    RandomTask(Rng& r, bool temporal) {
        fluents = 3 + r.below(6);
        goal = random_condition(r, fluents);
        const uint64_t count = 4 + r.below(12);
        for (uint64_t i = 0; i < count; ++i) {
            const Action a{i};
            actions.push_back(a);
            // Two events in a task without time lie outside the model, but a state can still say
            // such an action runs, and then its second event is applied the general way.
            const uint64_t n_events = 1 + r.below(temporal ? 2 : 1 + static_cast<uint64_t>(r.chance(0.3)));
            ActionEvents records;
            for (uint64_t k = 0; k < n_events; ++k) {
                std::vector<Effect> effects;
                for (uint64_t e = r.below(3); e > 0; --e)
                    effects.push_back(Effect{r.below(fluents), {N::make_bool(r.chance(0.5))}});
                if (r.chance(0.2)) effects.push_back(Effect{r.below(fluents), {random_constant(r)}});
                records.push_back(
                    {Timing{k == 0, BigRational(0)}, Event{a, k, random_condition(r, fluents), {}, {}, effects}});
            }
            if (r.chance(0.08)) continue;  // no events at all
            if (r.chance(0.04)) records.clear();  // an empty record list: an internal failure on start
            put_action_events(events, a, std::move(records));
            durations.push_back(temporal ? std::optional<DurationBounds>(DurationBounds{
                                               {N::make_int(1)}, {N::make_int(2)}, false, false})
                                         : std::nullopt);
        }
        durations.resize(count);
        for (uint64_t k = r.below(2 * count) + 1; k > 0; --k) relevant.push_back(actions[r.below(count)]);
    }

    SearchSpace build(bool general_only) const {
        SearchSpace sp(durations, events, actions, compression_safe, std::nullopt, std::nullopt,
                       ExprVec(fluents, N::make_bool(false)), goal, relevant, std::nullopt, std::nullopt);
        if (general_only) sp.use_general_path_only();
        return sp;
    }
};

// Fluents 0 .. bools-1 are Bools, the last one holds an object name ("a" or "b").
struct RandomSearchTask {
    uint64_t bools = 0;
    bool temporal = false;
    std::vector<Action> actions;
    EventsMap events;
    std::vector<std::optional<DurationBounds>> durations;
    ExprVec init;
    ExprVec goal;

    // A conjunction of literals over the Bools, sometimes with an object test.
    ExprVec condition(Rng& r, uint64_t literals) const {
        ExprVec v;
        std::vector<uint64_t> conjuncts;
        for (uint64_t k = literals; k > 0; --k) {
            v.push_back(N::make_fluent(r.below(bools)));
            if (r.chance(0.5)) v.push_back(N::make_not(v.size() - 1));
            conjuncts.push_back(v.size() - 1);
        }
        if (r.chance(0.2)) {
            v.push_back(N::make_fluent(bools));
            v.push_back(N::make_object(r.chance(0.5) ? "a" : "b"));
            v.push_back(N::make_binary(NodeKind::Equals, v.size() - 2, v.size() - 1));
            conjuncts.push_back(v.size() - 1);
        }
        v.push_back(N::make_list(NodeKind::And, conjuncts));
        return v;
    }

    std::vector<Effect> effects(Rng& r) const {
        std::vector<Effect> out;
        for (uint64_t k = 1 + r.below(3); k > 0; --k) out.push_back(Effect{r.below(bools), {N::make_bool(r.chance(0.6))}});
        if (r.chance(0.2)) out.push_back(Effect{bools, {N::make_object(r.chance(0.5) ? "a" : "b")}});
        return out;
    }

    RandomSearchTask(Rng& r, bool with_time) : bools(5 + r.below(6)), temporal(with_time) {
        for (uint64_t f = 0; f < bools; ++f) init.push_back(N::make_bool(r.chance(0.3)));
        init.push_back(N::make_object("a"));
        goal = condition(r, 2 + r.below(3));
        const uint64_t count = 6 + r.below(12);
        for (uint64_t i = 0; i < count; ++i) {
            const Action a{i};
            actions.push_back(a);
            ActionEvents records;
            const uint64_t n_events = temporal ? 1 + r.below(2) : 1;
            // A durative condition opened by the start and closed by the end.
            const bool holds_over_all = n_events == 2 && r.chance(0.3);
            const ExprVec over_all = condition(r, 1);
            for (uint64_t k = 0; k < n_events; ++k) {
                Event e{a, k, condition(r, r.chance(0.3) ? 2 : 1), {}, {}, effects(r)};
                if (holds_over_all) (k == 0 ? e.start_conditions : e.end_conditions).push_back(over_all);
                records.push_back({Timing{k == 0, BigRational(0)}, std::move(e)});
            }
            put_action_events(events, a, std::move(records));
            durations.push_back(temporal ? std::optional<DurationBounds>(DurationBounds{
                                               {N::make_int(1)}, {N::make_int(1 + static_cast<int64_t>(r.below(2)))}})
                                         : std::nullopt);
        }
    }

    SearchSpace build() const {
        return SearchSpace(durations, events, actions, std::nullopt, std::nullopt, std::nullopt, init, goal, std::nullopt,
                           std::nullopt, std::nullopt);
    }
};

}  // namespace halvex::testing
