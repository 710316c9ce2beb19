// Compilation of a task into the delete relaxation: tokens, operators and their order, effects,
// preconditions, the goal, the classification of numeric atoms and the per-operator rates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <ostream>

#include "../internal_failure.hpp"
#include "relaxation_task.hpp"
#include "base/heuristics/delete_relaxation.hpp"

namespace halvex {
// Lets gtest print a failing HeuristicExpression through debug_text; namespace halvex makes
// argument-dependent lookup find it.
inline void PrintTo(const HeuristicExpression& p, std::ostream* os) { *os << debug_text(p); }
}  // namespace halvex

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;
using HN = HeuristicExpressionNode;

// An event with the constant-true condition vector {B(true)}, so its operator needs only its
// token.
Event free_event(std::vector<Effect> effects = {}) { return event({B(true)}, std::move(effects)); }

using Task = RelaxationTask;

// The id of an atom the compilation must already have interned.
Expression atom(const DeleteRelaxationHeuristic& h, const ExprVec& v) {
    // put interns idempotently, so an unchanged size proves the compilation had already interned
    // v. The id is still returned when the check fails, so the test goes on.
    const size_t before = h.expression_manager->size();
    const Expression e = h.expression_manager->put(v);
    EXPECT_EQ(h.expression_manager->size(), before) << "not interned: " << debug_text(v);
    return e;
}
HN leaf(const DeleteRelaxationHeuristic& h, const ExprVec& v) { return HN::make_leaf(atom(h, v)); }

// Token fluents are numbered after the task's fluent types, here from 2. Each event's operator
// waits for the token of the event before it, the first event waits for the action's last (idle)
// token, and each operator adds its own token. A gets tokens 2 and 3, and B gets 4.
TEST(DeleteRelaxationCompile, TokensChainTheEventsOfEachAction) {
    const Action a{0}, b{1};
    Task t;
    t.fluent_types = {"bool", "int"};
    t.add(a, {free_event(), free_event()});
    t.add(b, {free_event()});
    const auto h = t.build();

    ASSERT_EQ(h.operators.size(), 3u);
    // A's tokens are fluents 2 and 3: event 0 waits for the idle token 3, event 1 for token 2.
    EXPECT_EQ(h.operators[0].precondition, (HeuristicExpression{{leaf(h, {F(3)})}, false}));
    EXPECT_EQ(h.operators[0].add_effects, std::vector<Expression>{atom(h, {F(2)})});
    EXPECT_EQ(h.operators[1].precondition, (HeuristicExpression{{leaf(h, {F(2)})}, false}));
    EXPECT_EQ(h.operators[1].add_effects, std::vector<Expression>{atom(h, {F(3)})});
    // B's only token is also its idle token.
    EXPECT_EQ(h.operators[2].precondition, (HeuristicExpression{{leaf(h, {F(4)})}, false}));
    EXPECT_EQ(h.operators[2].add_effects, std::vector<Expression>{atom(h, {F(4)})});
    // Operator ids equal positions, and every operator costs 1.0.
    for (OperatorID i = 0; i < 3; ++i) {
        EXPECT_EQ(h.operators[i].id, i);
        EXPECT_EQ(h.operators[i].cost, 1.0);
    }

    EXPECT_EQ(h.event_tokens.at(a), (std::vector<Expression>{atom(h, {F(2)}), atom(h, {F(3)})}));
    EXPECT_EQ(h.event_tokens.at(b), std::vector<Expression>{atom(h, {F(4)})});
    // The conjunction of every action's idle token, built last operand first, so B's token F(4)
    // comes before A's F(3).
    EXPECT_EQ(h.all_idle_program, (HeuristicExpression{{leaf(h, {F(4)}), leaf(h, {F(3)}), HN::make_and(2)}, false}));
    EXPECT_EQ(h.events_per_action.at(a), 2u);
    EXPECT_EQ(h.events_per_action.at(b), 1u);
    EXPECT_EQ(h.precondition_index.at(atom(h, {F(3)})), std::vector<OperatorID>{0});
    EXPECT_EQ(h.precondition_index.at(atom(h, {F(2)})), std::vector<OperatorID>{1});
    // Every operator needs at least its token, so no operator is without a precondition.
    EXPECT_TRUE(h.operators_without_precondition.empty());
    EXPECT_EQ(h.operator_numeric_conditions.size(), 3u);
}

// A conjunct that is constant false removes the event's operator, but the event still reserves a
// token. The next event then waits on F(2), which no operator adds.
TEST(DeleteRelaxationCompile, AFalseConjunctDropsTheEventButNotItsToken) {
    const Action a{0};
    Task t;
    t.fluent_types = {"bool"};
    t.add(a, {free_event(), event({F(0), B(false), And({0, 1})}), free_event()});
    const auto h = t.build();

    ASSERT_EQ(h.operators.size(), 2u);
    EXPECT_EQ(h.operators[0].add_effects, std::vector<Expression>{atom(h, {F(1)})});
    // The last event still waits for the dropped event's token.
    EXPECT_EQ(h.operators[1].precondition, (HeuristicExpression{{leaf(h, {F(2)})}, false}));
    EXPECT_EQ(h.operators[1].add_effects, std::vector<Expression>{atom(h, {F(3)})});
    EXPECT_EQ(h.event_tokens.at(a).size(), 3u);
    EXPECT_EQ(h.events_per_action.at(a), 3u);
    // Only the last token F(3) is idle, so the And has a single child.
    EXPECT_EQ(h.all_idle_program, (HeuristicExpression{{leaf(h, {F(3)}), HN::make_and(1)}, false}));
}

// The precondition conjoins the pre-token with the distinct non-constant conjuncts. The constant
// true is dropped, and the end condition F(0) merges with the equal conjunct, so the And has three
// children.
TEST(DeleteRelaxationCompile, PreconditionsJoinTheDistinctConjunctsAndThePreToken) {
    Task t;
    t.fluent_types = {"bool", "int"};
    // F0 and true and F1 <= 3, closing the durative condition F0 again.
    t.add(Action{0}, {event({F(0), B(true), F(1), I(3), Le(2, 3), And({0, 1, 4})}, {}, {{F(0)}})});
    const auto h = t.build();

    ASSERT_EQ(h.operators.size(), 1u);
    const Expression le = atom(h, {F(1), I(3), Le(0, 1)});
    EXPECT_EQ(h.operators[0].precondition,
              (HeuristicExpression{{leaf(h, {F(2)}), HN::make_leaf(le), leaf(h, {F(0)}), HN::make_and(3)}, false}));
    for (const ExprVec& v : {ExprVec{F(2)}, ExprVec{F(1), I(3), Le(0, 1)}, ExprVec{F(0)}})
        EXPECT_EQ(h.precondition_index.at(atom(h, v)), std::vector<OperatorID>{0}) << debug_text(v);
    ASSERT_TRUE(h.linear_conditions.contains(le));
    // The fluent list {1} with coefficient 1.0 and constant -3.0 stands for x - 3 <= 0; the last
    // entry is the value constant() returns.
    EXPECT_EQ(h.linear_conditions.at(le), (LinearCondition{{1}, {1.0, -3.0}}));
    EXPECT_TRUE(h.unsupported_conditions.empty());
}

// Tokens follow the order actions are added (b gets F(0), a gets F(1) and F(2)), but operators are
// sorted by action id, so a (id 2) comes before b (id 5). h.actions keeps the listing order.
TEST(DeleteRelaxationCompile, OperatorsAreSortedByActionAndNumberedByPosition) {
    const Action a{2}, b{5};
    Task t;
    t.add(b, {free_event()});                 // token 0
    t.add(a, {free_event(), free_event()});  // tokens 1 and 2
    const auto h = t.build();

    ASSERT_EQ(h.operators.size(), 3u);
    EXPECT_EQ(h.operators[0].action, a);
    EXPECT_EQ(h.operators[1].action, a);
    EXPECT_EQ(h.operators[2].action, b);
    EXPECT_EQ(h.operators[0].add_effects[0], atom(h, {F(1)}));
    EXPECT_EQ(h.operators[1].add_effects[0], atom(h, {F(2)}));
    EXPECT_EQ(h.operators[2].add_effects[0], atom(h, {F(0)}));
    for (OperatorID i = 0; i < 3; ++i) EXPECT_EQ(h.operators[i].id, i);
    EXPECT_EQ(h.precondition_index.at(atom(h, {F(2)})), std::vector<OperatorID>{0});
    EXPECT_EQ(h.precondition_index.at(atom(h, {F(0)})), std::vector<OperatorID>{2});
    EXPECT_EQ(h.actions, (std::vector<Action>{b, a}));
}

// a is listed twice and compiles twice into two operators; its second token F(1) replaces the
// first in event_tokens, yet both tokens stay in all_idle_program. c has no events entry and gets
// neither an operator nor a count. d is not listed, so it is only counted in events_per_action.
TEST(DeleteRelaxationCompile, OnlyListedActionsWithEventsAreCompiled) {
    const Action a{0}, c{1}, d{2};
    Task t;
    t.add(a, {free_event()});
    t.actions.push_back(a);  // listed twice: compiled twice, the second token list wins
    t.actions.push_back(c);  // no events entry: skipped, no token
    t.set_events(d, {free_event(), free_event()});  // not listed: only counted
    const auto h = t.build();

    EXPECT_EQ(h.operators.size(), 2u);
    EXPECT_EQ(h.event_tokens.size(), 1u);
    EXPECT_EQ(h.event_tokens.at(a), std::vector<Expression>{atom(h, {F(1)})});
    EXPECT_EQ(h.all_idle_program, (HeuristicExpression{{leaf(h, {F(1)}), leaf(h, {F(0)}), HN::make_and(2)}, false}));
    EXPECT_EQ(h.events_per_action.size(), 2u);
    EXPECT_EQ(h.events_per_action.at(d), 2u);
    EXPECT_FALSE(h.events_per_action.contains(c));
    EXPECT_EQ(h.actions, (std::vector<Action>{a, a, c}));

    // With no actions, the idle program is an And with no children and there are no operators.
    Task empty;
    const auto none = empty.build();
    EXPECT_EQ(none.all_idle_program, (HeuristicExpression{{HN::make_and(0)}, false}));
    EXPECT_TRUE(none.operators.empty());
}

// adds holds the atoms added after the operator's own token. increase and assign map a fluent to a
// constant, and complex maps a fluent to its right-hand-side vector.
struct EffectCase {
    const char* name;
    std::vector<Effect> effects;
    std::vector<ExprVec> adds;  // after the operator's own token
    std::map<uint64_t, double> increase, assign;
    std::map<uint64_t, ExprVec> complex;
};

// Boolean values become positive or negated atoms, and an assignment from another fluent adds both
// polarities. An object value becomes an Eq atom, and an unknown object value adds one atom per
// object of the type. x := x ± c is a constant increase, and a constant is an assignment. Any
// other expression, including 1 + 1, is a complex effect.
TEST(DeleteRelaxationCompile, EffectsBecomeAtomsOrNumericEffects) {
    // Fluents: 0 bool, 1 int, 2 real, 3 loc (objects a, b), 4 bool.
    const double inf = std::numeric_limits<double>::infinity();
    // 10^400 is beyond the double range, so the constant assignment becomes infinity.
    const ExprVec huge = {N::make_int(BigInt("1" + std::string(400, '0')))};
    const std::vector<EffectCase> cases = {
        {"b := true", {{0, {B(true)}}}, {{F(0)}}, {}, {}, {}},
        {"b := false", {{0, {B(false)}}}, {{F(0), Not(0)}}, {}, {}, {}},
        {"b := other", {{0, {F(4)}}}, {{F(0)}, {F(0), Not(0)}}, {}, {}, {}},
        {"in effect order", {{3, {O("b")}}, {0, {B(true)}}}, {{F(3), O("b"), Eq(0, 1)}, {F(0)}}, {}, {}, {}},
        {"x := x + 3", {{1, {F(1), I(3), Plus({0, 1})}}}, {}, {{1, 3.0}}, {}, {}},
        {"x := 3 + x", {{1, {I(3), F(1), Plus({0, 1})}}}, {}, {{1, 3.0}}, {}, {}},
        {"x := x - 2", {{1, {F(1), I(2), Minus(0, 1)}}}, {}, {{1, -2.0}}, {}, {}},
        {"x := x", {{1, {F(1)}}}, {}, {{1, 0.0}}, {}, {}},
        {"x := 2 * x", {{1, {I(2), F(1), Times({0, 1})}}}, {}, {}, {}, {{1, {I(2), F(1), Times({0, 1})}}}},
        {"x := y + 1", {{1, {F(2), I(1), Plus({0, 1})}}}, {}, {}, {}, {{1, {F(2), I(1), Plus({0, 1})}}}},
        {"x := 1 + 1", {{1, {I(1), I(1), Plus({0, 1})}}}, {}, {}, {}, {{1, {I(1), I(1), Plus({0, 1})}}}},
        {"x := x * y", {{1, {F(1), F(2), Times({0, 1})}}}, {}, {}, {}, {{1, {F(1), F(2), Times({0, 1})}}}},
        {"y := 5", {{2, {I(5)}}}, {}, {}, {{2, 5.0}}, {}},
        {"y := 1/2", {{2, {R(1, 2)}}}, {}, {}, {{2, 0.5}}, {}},
        {"y := 10^400", {{2, huge}}, {}, {}, {{2, inf}}, {}},
        {"l := b", {{3, {O("b")}}}, {{F(3), O("b"), Eq(0, 1)}}, {}, {}, {}},
        {"l := unknown", {{3, {F(0)}}}, {{F(3), O("a"), Eq(0, 1)}, {F(3), O("b"), Eq(0, 1)}}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        Task t;
        t.fluent_types = {"bool", "int", "real", "loc", "bool"};
        t.objects.emplace("loc", std::vector<std::string>{"a", "b"});
        t.add(Action{0}, {free_event(c.effects)});
        const auto h = t.build();
        ASSERT_EQ(h.operators.size(), 1u) << c.name;
        const Operator& op = h.operators[0];
        // With five fluent types, the operator's own token is F(5), and it is always the first add
        // effect.
        std::vector<Expression> adds{atom(h, {F(5)})};
        for (const auto& v : c.adds) adds.push_back(atom(h, v));
        EXPECT_EQ(op.add_effects, adds) << c.name;
        using Doubles = std::map<uint64_t, double>;
        // Copying into std::map makes the comparison independent of the container's iteration
        // order.
        EXPECT_EQ(Doubles(op.constant_increase_effects.begin(), op.constant_increase_effects.end()), c.increase)
            << c.name;
        EXPECT_EQ(Doubles(op.constant_assign_effects.begin(), op.constant_assign_effects.end()), c.assign) << c.name;
        std::map<uint64_t, ExprVec> complex;
        for (const auto& [f, e] : op.complex_numeric_effects) complex[f] = h.expression_manager->get(e);
        EXPECT_EQ(complex, c.complex) << c.name;
    }
}

// Each edit breaks one rule: an effect on fluent 2, which has no type; two effects on the same
// fluent, whose assertion text is matched exactly; an object value with the objects map cleared;
// an empty goal vector.
TEST(DeleteRelaxationCompile, MalformedRecordsAreInternalFailures) {
    auto failure = [](auto edit) {
        Task t;
        t.fluent_types = {"int", "loc"};
        t.objects.emplace("loc", std::vector<std::string>{"a"});
        edit(t);
        return internal_failure_text([&] { t.build(); });
    };
    EXPECT_NE(failure([](Task& t) { t.add(Action{0}, {free_event({{2, {B(true)}}})}); }), kNoFailure);
    EXPECT_EQ(failure([](Task& t) { t.add(Action{0}, {free_event({{0, {I(1)}}, {0, {F(0), I(1), Plus({0, 1})}}})}); }),
              "assertion failed: !constant_increase_effects.contains_key(&eff.fluent) &&\n"
              "        !constant_assign_effects.contains_key(&eff.fluent) &&\n"
              "    !complex_numeric_effects.contains_key(&eff.fluent)");
    EXPECT_NE(failure([](Task& t) {
                  t.objects.clear();
                  t.add(Action{0}, {free_event({{1, {O("a")}}})});
              }),
              kNoFailure);
    EXPECT_NE(failure([](Task& t) { t.goals.clear(); }), kNoFailure);
}

TEST(DeleteRelaxationCompile, UncuttableConditionsRaiseOverflow) {
    // Returns the message of an Error of kind Exception, marks any other kind, and returns
    // "<built>" when build() does not throw.
    auto error = [](auto edit) -> std::string {
        Task t;
        t.fluent_types = {"int", "int"};
        edit(t);
        try {
            t.build();
        } catch (const Error& e) {
            return e.kind == ErrorKind::Exception ? e.message : "wrong kind: " + e.message;
        }
        return "<built>";
    };
    // Equals(1, 0) reads a node before its leftmost leaf.
    EXPECT_EQ(error([](Task& t) { t.goals = {F(0), F(1), Eq(1, 0)}; }), "Overflow");
    EXPECT_EQ(error([](Task& t) { t.add(Action{0}, {event({F(0), F(1), Eq(1, 0)})}); }), "Overflow");
    // x != +(x): swapping the operands fails.
    EXPECT_EQ(error([](Task& t) { t.goals = {F(0), Plus({0}), Eq(0, 1), Not(2)}; }), "Overflow");
    EXPECT_EQ(error([](Task& t) { t.add(Action{0}, {event({F(0), Plus({0}), Eq(0, 1), Not(2)})}); }), "Overflow");
}

// x == 5 becomes x <= 5 and 5 <= x, both linear; the second has coefficient -1.0 and constant 5.0.
// Goal atoms are kept out of precondition_index. With disable set, the Eq atom stays and is listed
// as unsupported.
TEST(DeleteRelaxationCompile, GoalAtomsAreRewrittenAndClassifiedButNotIndexed) {
    Task t;
    t.fluent_types = {"int"};
    t.goals = {F(0), I(5), Eq(0, 1)};
    const auto h = t.build();
    const Expression le = atom(h, {F(0), I(5), Le(0, 1)}), ge = atom(h, {I(5), F(0), Le(0, 1)});
    EXPECT_EQ(h.goal_program, (HeuristicExpression{{HN::make_leaf(le), HN::make_leaf(ge), HN::make_and(2)}, false}));
    EXPECT_EQ(h.linear_conditions.at(le), (LinearCondition{{0}, {1.0, -5.0}}));
    EXPECT_EQ(h.linear_conditions.at(ge), (LinearCondition{{0}, {-1.0, 5.0}}));
    EXPECT_FALSE(h.precondition_index.contains(le));

    t.disable = true;
    const auto off = t.build();
    const Expression eq = atom(off, {F(0), I(5), Eq(0, 1)});
    EXPECT_EQ(off.goal_program, (HeuristicExpression{{HN::make_leaf(eq)}, false}));
    EXPECT_TRUE(off.linear_conditions.empty());
    EXPECT_EQ(off.unsupported_conditions, ExpressionSet{eq});
    EXPECT_TRUE(off.disable_numeric_reasoning());
}

// One action per entry, each with a single unconditioned event carrying these effects on fluent 0
// (an int), and the goal `goal`. Returns, per operator, whether it lists the goal's condition, and
// the condition's constant after compilation.
struct RateCase {
    const char* name;
    ExprVec goal;
    std::vector<std::vector<Effect>> operators;
    bool inadmissible;
    std::vector<bool> listed;
    double constant;
};

// operator_numeric_conditions lists, per operator, the conditions it can move toward truth. An
// increase helps -x + 10 <= 0 and a decrease does not, while assignment and complex effects are
// always listed. For strict conditions the constant rises by half the weakest negative rate: rates
// -1 and -3 give 10 + 0.5 = 10.5. With no rate, no_rate_margin is added.
TEST(DeleteRelaxationCompile, RatesListTheConditionsAnOperatorMovesTowardTruth) {
    const Effect inc1{0, {F(0), I(1), Plus({0, 1})}}, inc3{0, {F(0), I(3), Plus({0, 1})}};
    const Effect dec1{0, {F(0), I(1), Minus(0, 1)}}, assign{0, {I(3)}}, complex{0, {I(2), F(0), Times({0, 1})}};
    const ExprVec at_least_10 = {I(10), F(0), Le(0, 1)};   // -x + 10 <= 0
    const ExprVec above_10 = {I(10), F(0), Lt(0, 1)};      // -x + 10 < 0
    const ExprVec twice_negative = {I(2), F(0), Times({0, 1}), I(0), Lt(2, 3)};  // 2x < 0
    // Added to a strict condition's constant when no operator contributes a rate.
    const double no_rate_margin = 8.988465674311579e307;  // half the largest finite double
    const std::vector<RateCase> cases = {
        {"increase toward truth", at_least_10, {{inc1}}, false, {true}, 10.0},
        {"decrease away from truth", at_least_10, {{dec1}}, false, {false}, 10.0},
        {"assignment, admissible", at_least_10, {{assign}}, false, {true}, 10.0},
        {"assignment, inadmissible", at_least_10, {{assign}}, true, {true}, 10.0},
        {"complex, admissible", at_least_10, {{complex}}, false, {true}, 10.0},
        {"no numeric effect", at_least_10, {{}}, false, {false}, 10.0},
        // The strict margin is half the weakest negative rate.
        {"strict: weakest of -1 and -3", above_10, {{inc1}, {inc3}}, false, {true, true}, 10.5},
        {"strict: assignment has no rate", above_10, {{assign}}, false, {true}, 10.0 + no_rate_margin},
        {"strict: no operator helps", above_10, {{}, {dec1}}, false, {false, false}, 10.0 + no_rate_margin},
        // An assignment counts -1.0 in the inadmissible rate, whatever its coefficient.
        {"strict: assignment rate -1", above_10, {{assign}}, true, {true}, 10.5},
        {"strict: assignment rate -1, weight 2", twice_negative, {{complex}}, true, {true}, 0.5},
    };
    for (const auto& c : cases) {
        Task t;
        t.fluent_types = {"int"};
        t.goals = c.goal;
        t.inadmissible = c.inadmissible;
        // Action ids equal their indices, so after sorting operator i still belongs to case entry
        // i.
        for (size_t i = 0; i < c.operators.size(); ++i) t.add(Action{i}, {free_event(c.operators[i])});
        const auto h = t.build();
        const Expression goal = atom(h, c.goal);
        ASSERT_TRUE(h.linear_conditions.contains(goal)) << c.name;
        EXPECT_EQ(h.linear_conditions.at(goal).constant(), c.constant) << c.name;
        ASSERT_EQ(h.operator_numeric_conditions.size(), c.listed.size()) << c.name;
        for (size_t i = 0; i < c.listed.size(); ++i)
            EXPECT_EQ(h.operator_numeric_conditions[i], c.listed[i] ? std::vector<Expression>{goal} : std::vector<Expression>{})
                << c.name << ", operator " << i;
    }
}

// With numeric reasoning disabled, the goal and the precondition atom are both unsupported, and
// the single operator lists no numeric condition.
TEST(DeleteRelaxationCompile, WithoutNumericReasoningNothingIsLinear) {
    Task t;
    t.fluent_types = {"int"};
    t.disable = true;
    t.goals = {I(10), F(0), Lt(0, 1)};
    t.add(Action{0}, {event({F(0), I(3), Le(0, 1)}, {{0, {F(0), I(1), Plus({0, 1})}}})});
    const auto h = t.build();
    EXPECT_TRUE(h.linear_conditions.empty());
    EXPECT_EQ(h.unsupported_conditions,
              (ExpressionSet{atom(h, {I(10), F(0), Lt(0, 1)}), atom(h, {F(0), I(3), Le(0, 1)})}));
    EXPECT_EQ(h.operator_numeric_conditions, std::vector<std::vector<Expression>>{{}});
}

// A copy holds the same expression_manager and internal_cache pointers as the original. Whether
// the cache is enabled follows internal_caching at build time.
TEST(DeleteRelaxationCompile, CopiesShareTheManagerAndTheMemoTable) {
    Task t;
    t.internal_caching = true;
    const auto h = t.build();
    const DeleteRelaxationHeuristic copy = h;
    EXPECT_EQ(copy.expression_manager, h.expression_manager);
    EXPECT_EQ(copy.internal_cache, h.internal_cache);
    EXPECT_TRUE(h.internal_cache->enabled());
    t.internal_caching = false;
    EXPECT_FALSE(t.build().internal_cache->enabled());
}

}  // namespace
