// Evaluation of the delete relaxation: hadd, hmax and hff estimates, event tokens of running actions,
// linear numeric rows and their repetition estimates, unsupported comparisons, supporter tie-breaks,
// the relaxed plan, reached operators and reachable actions, and the failures of broken tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "../internal_failure.hpp"
#include "relaxation_task.hpp"
#include "base/errors.hpp"
#include "base/heuristics/delete_relaxation.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;
using HN = HeuristicExpressionNode;
using Kind = DeleteRelaxationKind;

Effect set_true(uint64_t f) { return Effect{f, {B(true)}}; }
// f := f + k
Effect increase(uint64_t f, int64_t k) { return Effect{f, {F(f), I(k), Plus({0, 1})}}; }
// "k <= f"
ExprVec at_least(int64_t k, uint64_t f) { return {I(k), F(f), Le(0, 1)}; }

using Task = RelaxationTask;

State state_of(std::vector<N> values, std::vector<std::pair<Action, uint64_t>> running = {}) {
    State s(std::span<const N>(values), std::nullopt);
    for (auto [a, k] : running) s.mutable_todo().insert_or_assign(a, TodoEntry{k, 0});
    return s;
}

std::optional<double> estimate(const Task& t, Kind kind, const State& s) {
    return t.build(kind).evaluate_relaxation(s, false).estimate;
}

constexpr Kind kKinds[] = {Kind::Hff, Kind::Hadd, Kind::Hmax};

// p, q, r Boolean; A: p -> q; B: q -> r.
Task chain_task(ExprVec goals) {
    Task t;
    t.fluent_types = {"bool", "bool", "bool"};
    t.add({event({F(0)}, {set_true(1)})});
    t.add({event({F(1)}, {set_true(2)})});
    t.goals = std::move(goals);
    return t;
}

TEST(DeleteRelaxationEval, ChainOfTwoActionsPerKind) {
    const Task t = chain_task({F(1), F(2), And({0, 1})});
    const State s = state_of({B(true), B(false), B(false)});
    EXPECT_EQ(estimate(t, Kind::Hadd, s), 3.0);  // q costs 1, r costs 2
    EXPECT_EQ(estimate(t, Kind::Hmax, s), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, s), 2.0);  // actions A and B, one event each

    const State done = state_of({B(true), B(true), B(true)});
    for (Kind k : kKinds) EXPECT_EQ(estimate(t, k, done), 0.0) << static_cast<int>(k);
}

TEST(DeleteRelaxationEval, GoalsThatNoOperatorAdds) {
    const State s = state_of({B(true), B(false), B(false)});
    // Fluent 0 false is added by nobody: a dead end however cheap q is.
    const Task dead = chain_task({F(1), F(0), N::make_not(1), And({0, 2})});
    // q or not p: only q is reachable, so the goal costs what q costs.
    const Task either = chain_task({F(2), F(0), N::make_not(1), Or({0, 2})});
    for (Kind k : kKinds) {
        EXPECT_EQ(estimate(dead, k, s), std::nullopt) << static_cast<int>(k);
        EXPECT_EQ(estimate(either, k, s), 2.0) << static_cast<int>(k);
    }

    // The goal holds, but the running action can never finish: its last event needs p, which
    // nobody adds. hadd and hmax must also reach the idle program; hff only counts events to come.
    Task stuck;
    stuck.fluent_types = {"bool", "bool"};
    const Action a = stuck.add({event({B(true)}, {set_true(1)}), event({F(0)})});
    stuck.goals = {F(1)};
    const State running = state_of({B(false), B(true)}, {{a, 1}});
    EXPECT_EQ(estimate(stuck, Kind::Hadd, running), std::nullopt);
    EXPECT_EQ(estimate(stuck, Kind::Hmax, running), std::nullopt);
    EXPECT_EQ(estimate(stuck, Kind::Hff, running), 1.0);
}

// One action with three events and no conditions; the third event adds fluent 0 (the goal).
Task three_events_task() {
    Task t;
    t.fluent_types = {"bool", "bool"};
    t.add({event({B(true)}), event({B(true)}), event({B(true)}, {set_true(0)})});
    t.add({event({B(true)}, {set_true(1)})});
    t.goals = {F(0)};
    return t;
}

TEST(DeleteRelaxationEval, RunningActionsStartFromTheTokenOfTheirLastEvent) {
    const Task t = three_events_task();
    const Action a{0};
    // Running with next event 1: the idle program costs 2 (two events to go), the goal 2 as well.
    const State running = state_of({B(false), B(false)}, {{a, 1}});
    EXPECT_EQ(estimate(t, Kind::Hadd, running), 4.0);
    EXPECT_EQ(estimate(t, Kind::Hmax, running), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, running), 2.0);  // the two events still to come
    // Goal already true: hadd still pays for idling, hff for the events still to come.
    const State finishing = state_of({B(true), B(false)}, {{a, 1}});
    EXPECT_EQ(estimate(t, Kind::Hadd, finishing), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hmax, finishing), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, finishing), 2.0);

    // Idle: the walk passes through all three events of the action, counted once.
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({B(false), B(false)})), 3.0);
    EXPECT_EQ(estimate(t, Kind::Hadd, state_of({B(false), B(false)})), 3.0);
    // Next event 2: only the last event is left, and a running supporter adds nothing beyond it.
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({B(false), B(false)}, {{a, 2}})), 1.0);
}

TEST(DeleteRelaxationEval, AnActionIsCountedOnceForAllTheAtomsItSupports) {
    Task t;
    t.fluent_types = {"bool", "bool"};
    t.add({event({B(true)}, {set_true(0)}), event({B(true)}, {set_true(1)})});
    t.goals = {F(0), F(1), And({0, 1})};
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({B(false), B(false)})), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hadd, state_of({B(false), B(false)})), 3.0);  // 1 + 2, idle 0
}

// Fluent 0 is x (int); the goal is 10 <= x; one action changes x with `effect`.
Task counter_task(Effect effect, bool inadmissible = false) {
    Task t;
    t.fluent_types = {"int"};
    t.add({event({B(true)}, {std::move(effect)})});
    t.goals = at_least(10, 0);
    t.inadmissible = inadmissible;
    return t;
}

TEST(DeleteRelaxationEval, RepetitionEstimateOfLinearConditions) {
    struct Case {
        const char* what;
        Effect effect;
        bool inadmissible;
        int64_t x;
        double expected;  // hadd and hmax (the idle program costs 0)
    };
    const Case cases[] = {
        {"x += 2 from 4: ceil(6 / 2)", increase(0, 2), false, 4, 3.0},
        {"x += 2 from 3: ceil(7 / 2)", increase(0, 2), false, 3, 4.0},
        {"x += 2 from 10: holds in the state", increase(0, 2), false, 10, 0.0},
        {"x += 2, inadmissible: the same rate", increase(0, 2), true, 4, 3.0},
        {"x := 0, admissible: one application", Effect{0, {I(0)}}, false, 4, 1.0},
        {"x := 0, inadmissible: rate -1", Effect{0, {I(0)}}, true, 4, 6.0},
        {"x := 2x, admissible: one application", Effect{0, {F(0), I(2), Times({0, 1})}}, false, 3, 1.0},
    };
    for (const Case& c : cases) {
        const Task t = counter_task(c.effect, c.inadmissible);
        const State s = state_of({I(c.x)});
        EXPECT_EQ(estimate(t, Kind::Hadd, s), c.expected) << c.what;
        EXPECT_EQ(estimate(t, Kind::Hmax, s), c.expected) << c.what;
        // hff counts the supporter's action once, whatever the repetitions.
        EXPECT_EQ(estimate(t, Kind::Hff, s), c.expected == 0.0 ? 0.0 : 1.0) << c.what;
    }
}

TEST(DeleteRelaxationEval, NumericCostAddsThePreconditionCost) {
    // The increase needs p, which another action adds: each application costs 1 after p (cost 1).
    Task t;
    t.fluent_types = {"int", "bool"};
    t.add({event({F(1)}, {increase(0, 2)})});
    t.add({event({B(true)}, {set_true(1)})});
    t.goals = at_least(10, 0);
    const State s = state_of({I(4), B(false)});
    EXPECT_EQ(estimate(t, Kind::Hadd, s), 4.0);
    EXPECT_EQ(estimate(t, Kind::Hmax, s), 4.0);
    EXPECT_EQ(estimate(t, Kind::Hff, s), 2.0);
}

TEST(DeleteRelaxationEval, HmaxPaysForTheCheapestNumericSupporter) {
    // From x = 7: action 1 (free) adds 1 per application, 3 times; action 0 adds 3 once but needs p,
    // which action 2 adds. hadd pays action 0's precondition (1 + 1); hmax pays the cheapest
    // precondition among all the operators that offered a cost for the row (0 + 1).
    Task t;
    t.fluent_types = {"int", "bool"};
    t.add({event({F(1)}, {increase(0, 3)})});
    t.add({event({B(true)}, {increase(0, 1)})});
    t.add({event({B(true)}, {set_true(1)})});
    t.goals = at_least(10, 0);
    const State s = state_of({I(7), B(false)});
    EXPECT_EQ(estimate(t, Kind::Hadd, s), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hmax, s), 1.0);
    EXPECT_EQ(estimate(t, Kind::Hff, s), 2.0);  // actions 0 and 2
}

TEST(DeleteRelaxationEval, HmaxVisitsTheOperatorsOfAPassInIdOrder) {
    // Both operators offer a cost for 10 <= x in the first pass, and under hmax each offer takes the
    // cheapest precondition among the supporters gathered so far, so the visiting order shows. The
    // fast one (x += 10) needs an unsupported comparison (cost 1), the slow one (x += 1) nothing.
    // The fast one is also listed first by the atoms of the state; the order must still be by id.
    for (bool fast_has_lower_id : {true, false}) {
        Task t;
        t.fluent_types = {"int", "int"};
        const auto fast = [] { return std::vector<Event>{event({F(1), F(1), Times({0, 1}), I(0), Le(2, 3)},
                                                               {increase(0, 10)})}; };
        const auto slow = [] { return std::vector<Event>{event({B(true)}, {increase(0, 1)})}; };
        t.add(Action{0}, fast_has_lower_id ? fast() : slow());
        t.add(Action{1}, fast_has_lower_id ? slow() : fast());
        t.goals = at_least(10, 0);
        const State s = state_of({I(0), I(1)});
        // Fast first: 1 + its own precondition 1 = 2, and slow's 10 + 0 is no better. Slow first:
        // 10 + 0, then fast's 1 + min(1, 0) = 1.
        EXPECT_EQ(estimate(t, Kind::Hmax, s), fast_has_lower_id ? 2.0 : 1.0) << fast_has_lower_id;
        EXPECT_EQ(estimate(t, Kind::Hadd, s), 2.0) << fast_has_lower_id;
    }
}

TEST(DeleteRelaxationEval, UnsupportedComparisonsStartAtOneWhenFalse) {
    Task t;
    t.fluent_types = {"int"};
    t.add({event({B(true)})});
    t.goals = {F(0), F(0), Times({0, 1}), I(4), Le(2, 3)};  // x * x <= 4: not linear
    for (Kind k : {Kind::Hadd, Kind::Hmax}) {
        EXPECT_EQ(estimate(t, k, state_of({I(3)})), 1.0) << static_cast<int>(k);
        EXPECT_EQ(estimate(t, k, state_of({I(2)})), 0.0) << static_cast<int>(k);
    }
    // No operator supports it, so the relaxed plan has nothing to walk.
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({I(3)})), 0.0);

    // With numeric reasoning disabled even a linear row is unsupported.
    Task disabled = counter_task(increase(0, 2));
    disabled.disable = true;
    EXPECT_EQ(estimate(disabled, Kind::Hadd, state_of({I(4)})), 1.0);
}

TEST(DeleteRelaxationEval, HffSupporterIsTheHigherIdAmongEquallyCheapOperators) {
    // Actions 0 and 1 both add q at cost 1 in the same pass. Whichever becomes the supporter brings
    // in its number of events: action 0 has one event, action 1 three (only its first adds q).
    for (bool long_action_first : {false, true}) {
        Task t;
        t.fluent_types = {"bool"};
        const std::vector<Event> short_events{event({B(true)}, {set_true(0)})};
        const std::vector<Event> long_events{event({B(true)}, {set_true(0)}), event({B(true)}), event({B(true)})};
        t.add(long_action_first ? long_events : short_events);
        t.add(long_action_first ? short_events : long_events);
        t.goals = {F(0)};
        EXPECT_EQ(estimate(t, Kind::Hff, state_of({B(false)})), long_action_first ? 1.0 : 3.0);
    }

    // The same across passes: action 0 offers q at cost 2 in the first pass (its condition is an
    // unsupported comparison, false, so it costs 1); action 1 needs p, which action 2 adds, and
    // offers q at cost 2 in the second pass: the tie goes to action 1, which brings in action 2.
    Task t;
    t.fluent_types = {"bool", "bool", "int"};
    t.disable = true;
    t.add({event({F(2), I(0), Le(0, 1)}, {set_true(0)})});  // x <= 0
    t.add({event({F(1)}, {set_true(0)})});
    t.add({event({B(true)}, {set_true(1)})});
    t.goals = {F(0)};
    EXPECT_EQ(estimate(t, Kind::Hadd, state_of({B(false), B(false), I(5)})), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({B(false), B(false), I(5)})), 2.0);
}

TEST(DeleteRelaxationEval, ObjectValuedFluentsAndNegatedGoals) {
    Task t;
    t.fluent_types = {"room", "bool"};
    t.objects.emplace("room", std::vector<std::string>{"a", "b"});
    t.add({event({F(0), O("a"), N::make_binary(NodeKind::Equals, 0, 1)}, {Effect{0, {O("b")}}})});
    t.add({event({B(true)}, {Effect{1, {B(false)}}})});
    t.goals = {F(0), O("b"), N::make_binary(NodeKind::Equals, 0, 1), F(1), N::make_not(3), And({2, 4})};
    EXPECT_EQ(estimate(t, Kind::Hadd, state_of({O("a"), B(true)})), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({O("a"), B(true)})), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, state_of({O("b"), B(true)})), 1.0);
    EXPECT_EQ(estimate(t, Kind::Hadd, state_of({O("b"), B(false)})), 0.0);
}

TEST(DeleteRelaxationEval, AtomsTheRelaxationCannotTrackAreJudgedOnTheState) {
    // Fluent 0 is p (Boolean, one action makes it true), fluent 1 is a room (one action moves it to
    // "b"). Atoms other than fluent literals cost 0 when they hold and 1 when they do not; one that
    // reads no fluent never changes, so a false one is unreachable. Such an atom has no supporter,
    // and hff counts a false one as one event.
    Task t;
    t.fluent_types = {"bool", "room"};
    t.objects.emplace("room", std::vector<std::string>{"a", "b"});
    t.add({event({B(true)}, {set_true(0)})});
    t.add({event({B(true)}, {Effect{1, {O("b")}}})});
    using E = std::optional<double>;
    constexpr E dead = std::nullopt;
    struct Case {
        const char* what;
        ExprVec goal;
        bool p;
        E hadd, hmax, hff;
    };
    const Case cases[] = {
        {"true", {B(true)}, false, 0.0, 0.0, 0.0},
        {"p and true", {F(0), B(true), And({0, 1})}, false, 1.0, 1.0, 1.0},
        {"p and not false", {F(0), B(false), Not(1), And({0, 2})}, false, 1.0, 1.0, 1.0},
        {"not (not p), p true", {F(0), Not(0), Not(1)}, true, 0.0, 0.0, 0.0},
        {"not (not p), p false", {F(0), Not(0), Not(1)}, false, 1.0, 1.0, 1.0},
        {"\"b\" == room, room a", {O("b"), F(1), Eq(0, 1)}, false, 1.0, 1.0, 1.0},
        {"\"a\" == room, room a", {O("a"), F(1), Eq(0, 1)}, false, 0.0, 0.0, 0.0},
        {"p or true", {F(0), B(true), Or({0, 1})}, false, 0.0, 0.0, 0.0},
        {"false", {B(false)}, false, dead, dead, dead},
        {"p and not true", {F(0), B(true), Not(1), And({0, 2})}, true, dead, dead, dead},
    };
    for (const Case& c : cases) {
        Task with_goal = t;
        with_goal.goals = c.goal;
        const State s = state_of({B(c.p), O("a")});
        EXPECT_EQ(estimate(with_goal, Kind::Hadd, s), c.hadd) << c.what;
        EXPECT_EQ(estimate(with_goal, Kind::Hmax, s), c.hmax) << c.what;
        EXPECT_EQ(estimate(with_goal, Kind::Hff, s), c.hff) << c.what;
    }
}

TEST(DeleteRelaxationEval, PreconditionsWithUntrackableAtomsAreReachable) {
    // z is false and nothing adds it; action 0 needs "z or true" and adds q, action 1 needs
    // "not (not z)" and adds r, action 2 needs "z or false" (never) and adds r as well.
    Task t;
    t.fluent_types = {"bool", "bool", "bool"};
    t.add({event({F(0), B(true), Or({0, 1})}, {set_true(1)})});
    t.add({event({F(0), Not(0), Not(1)}, {set_true(2)})});
    t.add({event({F(0), B(false), Or({0, 1})}, {set_true(2)})});
    t.goals = {F(1), F(2), And({0, 1})};
    const State s = state_of({B(false), B(false), B(false)});
    EXPECT_EQ(estimate(t, Kind::Hadd, s), 3.0);  // q 1, r 1 + 1
    EXPECT_EQ(estimate(t, Kind::Hmax, s), 2.0);
    EXPECT_EQ(estimate(t, Kind::Hff, s), 3.0);  // actions 0 and 1, and the false "not (not z)"
    EXPECT_EQ(t.build(Kind::Hff).reachable_actions(s),
              (boost::unordered_flat_set<Action, FxHash>{Action{0}, Action{1}}));
}

// ---- the cost of a program and the leaves of a relaxed plan ----

struct ProgramFixture : ::testing::Test {
    // Atoms 0..3 with costs 5, 2, 2 and unreached.
    AtomCosts costs;
    Task task = chain_task({F(0)});
    void SetUp() override {
        costs.set(0, 5.0);
        costs.set(1, 2.0);
        costs.set(2, 2.0);
    }
    static HeuristicExpression program(std::vector<HN> nodes) {
        const bool has_or =
            std::any_of(nodes.begin(), nodes.end(), [](HN n) { return n.kind == HN::Kind::Or; });
        return HeuristicExpression{std::move(nodes), has_or};
    }
    std::vector<Expression> leaves(const HeuristicExpression& p) const {
        std::vector<Expression> out;
        DeleteRelaxationHeuristic::hff_leaves(p, costs, out);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

HN L(Expression a) { return HN::make_leaf(a); }

TEST_F(ProgramFixture, CostOfPrograms) {
    const auto hadd = task.build(Kind::Hadd);
    const auto hmax = task.build(Kind::Hmax);
    struct Case {
        const char* what;
        HeuristicExpression p;
        std::optional<double> add, max;
    };
    const Case cases[] = {
        {"single leaf", program({L(1)}), 2.0, 2.0},
        {"unreached leaf", program({L(3)}), std::nullopt, std::nullopt},
        {"and", program({L(0), L(1), HN::make_and(2)}), 7.0, 5.0},
        {"and(0)", program({HN::make_and(0)}), 0.0, 0.0},
        {"and with an unreached child", program({L(0), L(3), HN::make_and(2)}), std::nullopt, std::nullopt},
        {"or", program({L(0), L(3), L(2), HN::make_or(3)}), 2.0, 2.0},
        {"or(0)", program({HN::make_or(0)}), std::nullopt, std::nullopt},
        {"or of unreached", program({L(3), HN::make_or(1)}), std::nullopt, std::nullopt},
        {"nested", program({L(0), L(1), L(3), HN::make_or(2), HN::make_and(2)}), 7.0, 5.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hadd.cost(c.p, costs), c.add) << c.what;
        EXPECT_EQ(hmax.cost(c.p, costs), c.max) << c.what;
    }
    AtomCosts huge;
    huge.set(0, std::numeric_limits<double>::max());
    EXPECT_EQ(hadd.cost(program({L(0), HN::make_or(1)}), huge), std::nullopt);  // never below the start

    EXPECT_EQ(internal_failure_text([&] { hadd.cost(program({L(0), L(1), HN::make_or(1)}), costs); }),
              "assertion failed: res.len() == 1");
    EXPECT_NE(internal_failure_text([&] { hadd.cost(HeuristicExpression{}, costs); }), kNoFailure);
    EXPECT_NE(internal_failure_text([&] { hadd.cost(program({L(0), HN::make_and(2)}), costs); }), kNoFailure);
}

TEST_F(ProgramFixture, LeavesOfARelaxedPlan) {
    using V = std::vector<Expression>;
    struct Case {
        const char* what;
        HeuristicExpression p;
        V expected;
    };
    const Case cases[] = {
        {"no or: every leaf, reached or not", program({L(0), L(3), HN::make_and(2)}), V{0, 3}},
        {"strictly cheaper earlier disjunct", program({L(1), L(0), HN::make_or(2)}), V{1}},
        {"equal cost: the later disjunct", program({L(1), L(2), HN::make_or(2)}), V{2}},
        {"equal cost, other order", program({L(2), L(1), HN::make_or(2)}), V{1}},
        {"unreached disjunct never chosen", program({L(3), L(0), HN::make_or(2)}), V{0}},
        {"and with an unreached child", program({L(0), L(3), HN::make_and(2), L(1), HN::make_and(2), L(0),
                                                 HN::make_or(2)}),
         V{0}},
        {"or over ands, sums compared", program({L(1), L(2), HN::make_and(2), L(0), HN::make_or(2)}), V{1, 2}},
        {"nothing reachable", program({L(3), HN::make_or(1)}), V{}},
        {"or(0) inside an or", program({HN::make_or(0), L(1), HN::make_or(2)}), V{1}},
    };
    for (const Case& c : cases) EXPECT_EQ(leaves(c.p), c.expected) << c.what;

    std::vector<Expression> out;
    EXPECT_EQ(internal_failure_text([&] {
                  DeleteRelaxationHeuristic::hff_leaves(program({L(0), L(1), HN::make_or(1)}), costs, out);
              }),
              "assertion failed: res.len() == 1");
    EXPECT_NE(internal_failure_text([&] {
                  DeleteRelaxationHeuristic::hff_leaves(program({L(0), HN::make_or(2)}), costs, out);
              }),
              kNoFailure);
}

// ---- reached operators and reachable actions ----

TEST(DeleteRelaxationEval, ReachedOperatorsAndReachableActions) {
    // Action 0: one event needing p (reachable); action 1: two events, the second needing r, which
    // nobody adds; action 2: one event needing r. The goal r is unreachable.
    Task t;
    t.fluent_types = {"bool", "bool"};
    t.add({event({F(0)})});
    t.add({event({B(true)}), event({F(1)})});
    t.add({event({F(1)})});
    t.goals = {F(1)};
    const auto h = t.build(Kind::Hff);
    const State s = state_of({B(true), B(false)});

    const RelaxationResult r = h.evaluate_relaxation(s, true);
    EXPECT_EQ(r.estimate, std::nullopt);
    EXPECT_EQ(r.reached, (std::vector<OperatorID>{0, 1}));
    EXPECT_EQ(h.reachable_actions(s), (boost::unordered_flat_set<Action, FxHash>{Action{0}}));
    EXPECT_EQ(h.eval(s), std::nullopt);

    // With p false nothing of action 0 is reachable either.
    EXPECT_TRUE(h.reachable_actions(state_of({B(false), B(false)})).empty());
}

// ---- the memo table, copies and errors ----

TEST(DeleteRelaxationEval, EvalGoesThroughTheMemoTableAndCopiesShareIt) {
    Task t = chain_task({F(2)});
    t.internal_caching = true;
    const auto h = t.build(Kind::Hadd);
    const State s = state_of({B(true), B(false), B(false)});
    EXPECT_EQ(h.eval(s), 2.0);
    EXPECT_EQ(h.internal_cache->size(), 1u);
    const DeleteRelaxationHeuristic copy = h;  // shares the memo and the manager
    EXPECT_EQ(copy.eval(state_of({B(true), B(false), B(false)})), 2.0);
    EXPECT_EQ(h.internal_cache->size(), 1u);
    EXPECT_EQ(copy.evaluate_relaxation(state_of({B(false), B(false), B(false)}), false).estimate, std::nullopt);
    EXPECT_EQ(copy.expression_manager, h.expression_manager);
}

TEST(DeleteRelaxationEval, StateValuesAreInternedOncePerDistinctValue) {
    const Task t = counter_task(increase(0, 2));
    const auto h = t.build(Kind::Hadd);
    const size_t before = h.expression_manager->size();
    h.evaluate_relaxation(state_of({I(4)}), false);
    EXPECT_EQ(h.expression_manager->size(), before + 1);
    h.evaluate_relaxation(state_of({I(4)}), false);
    EXPECT_EQ(h.expression_manager->size(), before + 1);
    h.evaluate_relaxation(state_of({I(5)}), false);
    EXPECT_EQ(h.expression_manager->size(), before + 2);
}

TEST(DeleteRelaxationEval, ConditionErrorsEndTheEvaluationAndAreNotRemembered) {
    Task t = counter_task(increase(0, 2));
    t.internal_caching = true;
    const auto h = t.build(Kind::Hadd);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            h.eval(state_of({O("a")}));
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, ErrorKind::ValueError);
            EXPECT_EQ(e.message, "Expected a number!");
        }
    }
    EXPECT_EQ(h.internal_cache->size(), 0u);
    EXPECT_EQ(h.eval(state_of({I(4)})), 3.0);  // the heuristic stays usable
}

TEST(DeleteRelaxationEval, BrokenTokenTablesAreInternalFailures) {
    // An action with events that is not among `actions` has no tokens.
    Task missing = chain_task({F(2)});
    missing.events.insert_or_assign(Action{7}, untimed_records({event({B(true)})}));
    EXPECT_NE(internal_failure_text([&] { estimate(missing, Kind::Hff, state_of({B(true), B(false), B(false)})); }),
              kNoFailure);

    // An action with an empty record list has an empty token list.
    Task empty = chain_task({F(2)});
    empty.add({});
    EXPECT_NE(internal_failure_text([&] { estimate(empty, Kind::Hadd, state_of({B(true), B(false), B(false)})); }),
              kNoFailure);

    // A running action beyond its token list.
    const Task t = three_events_task();
    EXPECT_NE(internal_failure_text([&] { estimate(t, Kind::Hadd, state_of({B(false), B(false)}, {{Action{0}, 4}})); }),
              kNoFailure);
    EXPECT_EQ(internal_failure_text([&] { estimate(t, Kind::Hadd, state_of({B(false), B(false)}, {{Action{0}, 3}})); }),
              kNoFailure);
}

}  // namespace
