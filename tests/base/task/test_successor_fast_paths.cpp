// The fast paths of successor generation against the general path, on random tasks and states:
// compiled literal conditions (action starts and the goal) against the evaluator, and the
// applicable-action index against trying every action. Conditions mix literals with comparisons, arithmetic, disjunctions and malformed
// pieces; fluents hold Bools, Ints, Rationals and objects; states may be too short for a condition;
// temporal tasks and running actions are included. Both sides must give the same successors, the
// same errors in the same places and leave the instance counter at the same value.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/task/applicable_actions.hpp"
#include "base/task/search_space.hpp"
#include "../random_tasks.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

// One pull's outcome as text: the successor's values, g, path and running actions, or the error.
template <class F>
std::string outcome(F&& pull, bool& done) {
    try {
        std::optional<State> s = pull();
        if (!s) {
            done = true;
            return "end";
        }
        std::string out = "g=" + std::to_string(s->g) + " values=";
        for (const N& n : s->value()) out += n.debug_text() + ",";
        out += " path=";
        for (const PlanStep& p : s->path())
            out += std::to_string(p.action.idx) + "/" + std::to_string(p.pos) + "/" + std::to_string(p.instance) + ",";
        out += " todo=" + std::to_string(s->todo().size());
        return out;
    } catch (const Error& e) {
        return "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.message;
    } catch (const InternalError& e) {
        return "internal " + e.message;
    }
}

std::string goal_outcome(const SearchSpace& sp, const State& state) {
    try {
        return sp.goal_reached(state) ? "goal" : "no goal";
    } catch (const Error& e) {
        return "error " + e.message;
    } catch (const InternalError& e) {
        return "internal " + e.message;
    }
}

std::vector<std::string> all_successors(const SearchSpace& sp, const State& state) {
    std::vector<std::string> out;
    SuccessorIter it = sp.get_successor_states_iter(state);
    for (bool done = false; !done;) out.push_back(outcome([&] { return it.next(); }, done));
    out.push_back("counter=" + std::to_string(sp.instance_counter()));
    return out;
}

}  // namespace

TEST(LiteralConditionDifferential, CompiledConditionsAnswerAsTheEvaluator) {
    Rng r(20261212);
    SearchSpace plain(std::vector<std::optional<DurationBounds>>{}, EventsMap{}, {}, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    size_t compiled = 0;
    for (int round = 0; round < 3000; ++round) {
        const uint64_t fluents = 2 + r.below(5);
        const ExprVec cond = random_condition(r, fluents);
        const std::optional<LiteralCondition> c = LiteralCondition::compile(cond);
        if (!c) continue;
        ++compiled;
        for (int k = 0; k < 8; ++k) {
            const State state(random_state_values(r, fluents + r.below(3)), std::nullopt);
            if (state.fluent_count() < c->fluent_limit()) continue;
            bool expected = false;
            ASSERT_NO_THROW(expected = plain.is_sat(cond, state)) << debug_text(cond);
            EXPECT_EQ(c->holds(state), expected) << debug_text(cond);
        }
    }
    // The generator must exercise the compiled path, not only the fallback.
    EXPECT_GT(compiled, 1000u);
}

TEST(LiteralConditionDifferential, ShapesTheEvaluatorMustKeepAreNotCompiled) {
    const std::vector<ExprVec> kept = {
        {},                                                          // empty
        {N::make_fluent(0)},                                         // root may not be Boolean
        {N::make_int(1)},                                            // non-Boolean root
        {N::make_fluent(0), N::make_int(1), N::make_binary(NodeKind::LE, 0, 1)},  // may raise
        {N::make_fluent(0), N::make_int(0), N::make_binary(NodeKind::Div, 0, 1), N::make_fluent(1),
         N::make_list(NodeKind::And, std::vector<uint64_t>{3})},  // an unreferenced division still runs
        {N::make_fluent(0), N::make_fluent(1), N::make_list(NodeKind::Or, std::vector<uint64_t>{0, 1})},
        {N::make_fluent(0), N::make_list(NodeKind::And, std::vector<uint64_t>{1})},  // operand not before it
    };
    for (const ExprVec& cond : kept) EXPECT_FALSE(LiteralCondition::compile(cond).has_value()) << debug_text(cond);
}

TEST(SuccessorFastPathDifferential, SameSuccessorsErrorsCountersAndGoalTestsAsTheGeneralPath) {
    Rng r(7);
    for (int round = 0; round < 400; ++round) {
        const bool temporal = round % 4 == 3;
        const RandomTask task(r, temporal);
        const SearchSpace fast = task.build(false);
        const SearchSpace general = task.build(true);
        ASSERT_EQ(general.action_index(), nullptr);
        for (int k = 0; k < 6; ++k) {
            // Some states are shorter than the task's fluents, so some reads fall outside them.
            const ExprVec values = random_state_values(r, task.fluents - (r.chance(0.1) ? 1 : 0));
            State a = fast.initial_state(values);
            State b = general.initial_state(values);
            // A state with a running action takes the general path for that action.
            if (r.chance(0.3)) {
                a.mutable_todo()[task.actions[0]] = TodoEntry{1, 1};
                b.mutable_todo()[task.actions[0]] = TodoEntry{1, 1};
            }
            ASSERT_EQ(all_successors(fast, a), all_successors(general, b)) << "round " << round;
            EXPECT_EQ(goal_outcome(fast, a), goal_outcome(general, b)) << debug_text(task.goal);
            // Action by action, as the looping engines ask, on the state and then on a copy that
            // shares its values but runs another action (or runs nothing when the state does).
            State a2 = a.clone_for_child();
            State b2 = b.clone_for_child();
            for (State* s : {&a2, &b2}) {
                if (s->todo().empty())
                    s->mutable_todo()[task.actions.back()] = TodoEntry{1, 1};
                else
                    s->mutable_todo().clear();
            }
            for (const auto& [x, y] : {std::pair<State*, State*>{&a, &b}, {&a2, &b2}}) {
                for (const Action action : task.actions) {
                    bool done = false;
                    EXPECT_EQ(outcome([&] { return fast.get_successor_state(*x, action); }, done),
                              outcome([&] { return general.get_successor_state(*y, action); }, done));
                }
            }
        }
    }
}

TEST(SuccessorFastPathDifferential, IndexFollowsReplacedRelevantActions) {
    // x0 ∧ x1 for a0, ¬x0 for a1, true for a2: in a state with x0 only a1 and a2 are out and in.
    std::vector<Action> actions{Action{0}, Action{1}, Action{2}};
    EventsMap events;
    const std::vector<ExprVec> conds = {
        {N::make_fluent(0), N::make_fluent(1), N::make_list(NodeKind::And, std::vector<uint64_t>{0, 1})},
        {N::make_fluent(0), N::make_not(0)},
        {N::make_bool(true)}};
    for (size_t i = 0; i < 3; ++i)
        put_action_events(events, actions[i],
                          {{Timing{true, BigRational(0)}, Event{actions[i], 0, conds[i], {}, {}, {Effect{2, {N::make_bool(true)}}}}}});
    SearchSpace sp(std::vector<std::optional<DurationBounds>>(3), events, actions, std::nullopt, std::nullopt,
                   std::nullopt, ExprVec{N::make_bool(true), N::make_bool(true), N::make_bool(false)}, std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt);
    const State s = sp.initial_state();
    auto applied = [&] {
        std::vector<uint64_t> out;
        for (const State& c : sp.get_successor_states(s)) out.push_back(c.path().front().action.idx);
        return out;
    };
    EXPECT_EQ(applied(), (std::vector<uint64_t>{0, 2}));
    sp.set_relevant_actions({Action{2}, Action{1}, Action{0}, Action{2}});
    EXPECT_EQ(applied(), (std::vector<uint64_t>{2, 0, 2}));
    sp.set_relevant_actions({});
    EXPECT_TRUE(applied().empty());
}
