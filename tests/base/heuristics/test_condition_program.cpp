// Condition programs: conversion of expression vectors, event conjuncts, and the atom rewrites.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "../internal_failure.hpp"
#include "../node_builders.hpp"
#include "base/heuristics/condition_program.hpp"

namespace halvex {
// Lets gtest print a failing HeuristicExpression through debug_text; it sits in namespace halvex
// so that argument-dependent lookup finds it for halvex types.
inline void PrintTo(const HeuristicExpression& p, std::ostream* os) { *os << debug_text(p); }
}  // namespace halvex

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;
using HN = HeuristicExpressionNode;

// Each test gets a fresh ExpressionManager, so interned atom ids start at 0 in every test; the id
// checks in AtomsAreCutOutAndRebasedWithIdsInConversionOrder depend on this.
class ConditionProgram : public ::testing::Test {
protected:
    ExpressionManager manager;

    // The Leaf of an atom; interning is idempotent, so this finds the atom a conversion interned.
    HN leaf(const ExprVec& atom) { return HN::make_leaf(manager.put(atom)); }
    // Builds a program from postfix nodes plus the flag telling whether any Or node occurs in it.
    HeuristicExpression program(std::vector<HN> nodes, bool has_or) { return {std::move(nodes), has_or}; }
    // Returns std::nullopt when the vector is well formed but cannot be cut into atoms; malformed
    // vectors raise an internal failure instead.
    std::optional<HeuristicExpression> convert(const ExprVec& v) { return convert_to_heuristic_expression(v, manager); }
};

// is_fluent_literal accepts only a fluent at node 0, either alone, negated once, or compared by
// Eq(0, 1) with an object written after it. reads_fluent holds in every case that contains an F
// node.
TEST(AtomShapes, FluentLiteralsAndFluentReads) {
    struct Case {
        const char* what;
        ExprVec atom;
        bool literal, reads;
    };
    const Case cases[] = {
        {"fluent", {F(3)}, true, true},
        {"negated fluent", {F(3), Not(0)}, true, true},
        {"fluent holds an object", {F(3), O("a"), Eq(0, 1)}, true, true},
        {"object written first", {O("a"), F(3), Eq(0, 1)}, false, true},
        {"double negation", {F(3), Not(0), Not(1)}, false, true},
        {"equality with swapped operands", {F(3), O("a"), Eq(1, 0)}, false, true},
        {"two fluents", {F(3), F(4), Eq(0, 1)}, false, true},
        {"constant", {B(true)}, false, false},
        {"negated constant", {B(false), Not(0)}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_fluent_literal(c.atom), c.literal) << c.what;
        EXPECT_EQ(reads_fluent(c.atom), c.reads) << c.what;
    }
}

// Children are emitted last operand first, each operator follows with its child count. Trace:
// And({0, 3}) takes Or first, whose last operand c comes before b, then Or(2), then a, then
// And(2). has_or is set because an Or node appears.
TEST_F(ConditionProgram, ConvertsAndOrTreesWithTheLastOperandFirst) {
    EXPECT_EQ(convert({F(0)}), program({leaf({F(0)})}, false));
    EXPECT_EQ(convert({And({})}), program({HN::make_and(0)}, false));
    EXPECT_EQ(convert({Or({})}), program({HN::make_or(0)}, true));

    const N a = F(0), b = O("b"), c = B(true);
    EXPECT_EQ(convert({a, b, c, Or({1, 2}), And({0, 3})}),
              program({leaf({c}), leaf({b}), HN::make_or(2), leaf({a}), HN::make_and(2)}, true));
}

// The conjunct F(1) <= I(3) occupies nodes 1..3, so cutting it out subtracts 1 from each index and
// Le(1, 2) becomes Le(0, 1).
TEST_F(ConditionProgram, AtomsAreCutOutAndRebasedWithIdsInConversionOrder) {
    // The second conjunct is converted first, so it gets the first id.
    auto p = convert({F(0), F(1), I(3), Le(1, 2), And({0, 3})});
    ASSERT_TRUE(p);
    EXPECT_EQ(manager.get(0), (ExprVec{F(1), I(3), Le(0, 1)}));
    EXPECT_EQ(manager.get(1), (ExprVec{F(0)}));
    EXPECT_EQ(*p, program({HN::make_leaf(0), HN::make_leaf(1), HN::make_and(2)}, false));

    // An Or inside an atom stays in the atom and does not count as disjunction.
    EXPECT_EQ(convert({F(0), F(1), Or({0, 1}), Not(2)}), program({leaf({F(0), F(1), Or({0, 1}), Not(2)})}, false));
}

// Such atoms yield std::nullopt, not an internal failure, because the vector itself is well
// formed.
TEST_F(ConditionProgram, AnAtomReferringBeforeItsLeftmostLeafCannotBeConverted) {
    // Equals(1, 0): its subtree starts at node 1 but reads node 0.
    EXPECT_EQ(convert({F(0), F(1), Eq(1, 0)}), std::nullopt);
    EXPECT_EQ(convert({F(5), F(0), F(1), Eq(2, 1), And({0, 3})}), std::nullopt);
}

// Each of these vectors breaks the structure conversion relies on, so conversion must stop with an
// internal failure and not return a result.
TEST_F(ConditionProgram, MalformedVectorsAreInternalFailures) {
    const std::vector<ExprVec> broken = {
        {},                      // empty
        {And({5})},              // operand outside
        {Not(7)},                // leftmost path leaves the vector
        {Plus({}), Not(0)},      // empty list on the leftmost path
        {And({0})},              // an And that contains itself
        {Not(0)},                // a Not that points at itself
        {Not(1), F(0), And({0})},  // leftmost leaf after the atom's root
    };
    for (const auto& v : broken)
        EXPECT_NE(internal_failure_text([&] { convert(v); }), kNoFailure) << debug_text(v);
}

// get_event_conditions drops duplicate conjuncts, then appends end conditions not already present;
// start conditions are left out, as F(9) shows. An end condition with an And root stays one entry
// and is not split, and a non-And root such as in g is a single atom.
TEST_F(ConditionProgram, EventConditionsAreTheDistinctConjunctsThenTheEndConditions) {
    Event e;
    e.conditions = {F(0), F(0), And({0, 1})};
    e.end_conditions = {{F(0)}};
    EXPECT_EQ(get_event_conditions(e, manager), (std::vector<ExprVec>{{F(0)}}));

    Event f;
    f.conditions = {F(0), F(1), Not(1), And({0, 2})};
    f.start_conditions = {{F(9)}};
    f.end_conditions = {{F(2), Not(0)}, {F(0)}, {F(3), F(4), And({0, 1})}};
    EXPECT_EQ(get_event_conditions(f, manager),
              (std::vector<ExprVec>{{F(0)}, {F(1), Not(0)}, {F(2), Not(0)}, {F(3), F(4), And({0, 1})}}));

    Event g;
    g.conditions = {F(0), Not(0)};
    EXPECT_EQ(get_event_conditions(g, manager), (std::vector<ExprVec>{{F(0), Not(0)}}));
}

// One atom rewritten on its own: the program [Leaf(atom)].
struct RewriteCase {
    const char* name;
    ExprVec atom;
    // Entries are in program order; And and Or entries carry an empty vector and become nodes with
    // two children.
    std::vector<std::pair<HN::Kind, ExprVec>> expected;  // Leaf atoms, or And/Or with an empty vector (count 2)
    bool has_or = false;
};

// With numeric reasoning on, negations and equalities become Le and Lt atoms. Examples: x != 5
// turns into x < 5 or 5 < x, which sets has_or; not x <= 10 turns into 10 < x; x == y turns into
// the conjunction of x <= y and y <= x.
TEST_F(ConditionProgram, NumericAtomsBecomeLinearLeAndLtAtoms) {
    using K = HN::Kind;
    // Every fluent index the cases use (0 to 5) has type int.
    const std::vector<std::string> types = {"int", "int", "int", "int", "int", "int"};
    const ObjectsMap objects;
    const std::vector<RewriteCase> cases = {
        {"x != 5", {F(3), I(5), Eq(0, 1), Not(2)},
         {{K::Leaf, {F(3), I(5), Lt(0, 1)}}, {K::Leaf, {I(5), F(3), Lt(0, 1)}}, {K::Or, {}}}, true},
        {"not x <= 10", {F(0), I(10), Le(0, 1), Not(2)}, {{K::Leaf, {I(10), F(0), Lt(0, 1)}}}},
        {"not x < 10", {F(0), I(10), Lt(0, 1), Not(2)}, {{K::Leaf, {I(10), F(0), Le(0, 1)}}}},
        // Two fluents compare numerically whatever their types.
        {"x == y", {F(0), F(1), Eq(0, 1)}, {{K::Leaf, {F(0), F(1), Le(0, 1)}}, {K::Leaf, {F(1), F(0), Le(0, 1)}}, {K::And, {}}}},
        // Swapping re-indexes both operand subtrees.
        {"not x + y <= 3", {F(0), F(1), Plus({0, 1}), I(3), Le(2, 3), Not(4)},
         {{K::Leaf, {I(3), F(0), F(1), Plus({1, 2}), Lt(0, 3)}}}},
        {"x == y * z (not linear)", {F(3), F(4), F(5), Times({1, 2}), Eq(0, 3)},
         {{K::Leaf, {F(3), F(4), F(5), Times({1, 2}), Eq(0, 3)}}}},
        {"x <= 3 (no rewrite)", {F(0), I(3), Le(0, 1)}, {{K::Leaf, {F(0), I(3), Le(0, 1)}}}},
        {"x + 1 (no rewrite)", {F(0), I(1), Plus({0, 1})}, {{K::Leaf, {F(0), I(1), Plus({0, 1})}}}},
        {"x == obj (not numeric, not negated)", {F(0), O("a"), Eq(0, 1)}, {{K::Leaf, {F(0), O("a"), Eq(0, 1)}}}},
    };
    for (const auto& c : cases) {
        // The fourth argument false keeps numeric reasoning enabled, which is the opposite of
        // DisabledNumericReasoningKeepsNumericAtoms.
        auto out = simplify_condition(program({leaf(c.atom)}, false), objects, types, false, manager);
        HeuristicExpression expected;
        for (const auto& [kind, atom] : c.expected)
            expected.nodes.push_back(kind == K::Leaf ? leaf(atom) : HN{kind, 2});
        expected.has_or = c.has_or;
        EXPECT_EQ(out, expected) << c.name;
    }
}

// With the disable flag true, every numeric atom comes back unchanged, including the ones the
// previous test rewrites.
TEST_F(ConditionProgram, DisabledNumericReasoningKeepsNumericAtoms) {
    const std::vector<std::string> types = {"int", "int", "int", "int"};
    for (const ExprVec& atom : {ExprVec{F(3), I(5), Eq(0, 1), Not(2)}, ExprVec{F(0), F(1), Eq(0, 1)},
                                ExprVec{F(0), I(10), Le(0, 1), Not(2)}}) {
        HeuristicExpression in = program({leaf(atom)}, false);
        EXPECT_EQ(simplify_condition(in, {}, types, true, manager), in) << debug_text(atom);
    }
}

// Fluent 7 has type loc, so x != a becomes a disjunction of x == o for each other object o of loc.
// A single remaining object gives a lone leaf with has_or false, and no remaining object gives the
// constant false.
TEST_F(ConditionProgram, FluentNotEqualToAnObjectBecomesTheOtherObjects) {
    std::vector<std::string> types(8, "int");
    types[7] = "loc";
    const ExprVec atom = {F(7), O("a"), Eq(0, 1), Not(2)};
    // The parameters are the objects of type loc, the disable flag, and a type list used in place
    // of types when it is not empty.
    auto rewrite = [&](std::vector<std::string> locs, bool disable = false, std::vector<std::string> ts = {}) {
        ObjectsMap objects;
        objects.emplace("loc", std::move(locs));
        return simplify_condition(program({leaf(atom)}, false), objects, ts.empty() ? types : ts, disable, manager);
    };
    auto is = [&](const char* o) { return leaf({F(7), O(o), Eq(0, 1)}); };

    EXPECT_EQ(rewrite({"a", "b", "c"}), program({is("b"), is("c"), HN::make_or(2)}, true));
    EXPECT_EQ(rewrite({"a", "b"}), program({is("b")}, false));
    EXPECT_EQ(rewrite({"a"}), program({leaf({B(false)})}, false));
    // Not a numeric atom, so the rewrite runs also without numeric reasoning.
    EXPECT_EQ(rewrite({"b", "a", "c"}, true), program({is("b"), is("c"), HN::make_or(2)}, true));
    // Unknown type, fluent outside the type list, no objects at all: kept.
    EXPECT_EQ(rewrite({"a", "b"}, false, {"int", "int", "int", "int", "int", "int", "int", "room"}),
              program({leaf(atom)}, false));
    // A one-entry type list has no type for fluent 7, so the atom is kept.
    EXPECT_EQ(rewrite({"a", "b"}, false, {"loc"}), program({leaf(atom)}, false));
    // An empty objects map leaves no object to enumerate, so the atom is kept.
    EXPECT_EQ(simplify_condition(program({leaf(atom)}, false), {}, types, false, manager), program({leaf(atom)}, false));
}

// Each rewritten leaf is replaced in place by its whole subprogram, so the enclosing Or and And
// keep their count of 2. Trace: x == y becomes Le, Le, And(2); x != 1 becomes Lt, Lt, Or(2); the
// result has nine nodes and has_or stays true.
TEST_F(ConditionProgram, RewritesKeepTheEnclosingProgramValid) {
    const std::vector<std::string> types = {"int", "int", "bool"};
    HeuristicExpression in = program({leaf({F(0), F(1), Eq(0, 1)}), leaf({F(2)}), leaf({F(0), I(1), Eq(0, 1), Not(2)}),
                                      HN::make_or(2), HN::make_and(2)},
                                     true);
    HeuristicExpression expected = program({leaf({F(0), F(1), Le(0, 1)}), leaf({F(1), F(0), Le(0, 1)}), HN::make_and(2),
                                            leaf({F(2)}), leaf({F(0), I(1), Lt(0, 1)}), leaf({I(1), F(0), Lt(0, 1)}),
                                            HN::make_or(2), HN::make_or(2), HN::make_and(2)},
                                           true);
    EXPECT_EQ(simplify_condition(in, {}, types, false, manager), expected);
}

// A single atom whose swap fails turns the whole program into std::nullopt. A leaf naming atom id
// 99, which this manager never interned, is an internal failure.
TEST_F(ConditionProgram, AFailedOperandSwapFailsTheWholeProgram) {
    // x != +(x): the second operand's subtree reads node 0, which belongs to the first operand.
    HeuristicExpression in = program({leaf({F(1)}), leaf({F(0), Plus({0}), Eq(0, 1), Not(2)}), HN::make_and(2)}, false);
    EXPECT_EQ(simplify_condition(in, {}, std::vector<std::string>{"int", "int"}, false, manager), std::nullopt);
    EXPECT_NE(internal_failure_text([&] {
                  simplify_condition(program({HN::make_leaf(99)}, false), {}, std::vector<std::string>{}, false, manager);
              }),
              kNoFailure);
}

// inverted_operands(v, l, r) takes l and r as the roots of the first and second operands. Nodes
// 3..5 move to the front and drop by 3, so Times({3, 4}) becomes Times({0, 1}). Nodes 0..2 rise by
// r - l = 3, so Plus({0, 1}) becomes Plus({3, 4}). invert_operands appends the new comparison over
// both parts and interns the result.
TEST_F(ConditionProgram, InvertedOperandsSwapAndReindexBothSides) {
    // (x + y) then (3 * z): the second part moves to the front, the first moves up by r - l.
    const ExprVec v = {F(0), F(1), Plus({0, 1}), I(3), F(2), Times({3, 4}), Lt(2, 5)};
    auto parts = inverted_operands(v, 2, 5);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, (ExprVec{I(3), F(2), Times({0, 1})}));
    EXPECT_EQ(parts->second, (ExprVec{F(0), F(1), Plus({3, 4})}));
    EXPECT_EQ(manager.get(*invert_operands(NodeKind::LE, v, 2, 5, manager)),
              (ExprVec{I(3), F(2), Times({0, 1}), F(0), F(1), Plus({3, 4}), Le(2, 5)}));

    // Moving the first part up overflows an index.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(inverted_operands(ExprVec{Not(max), F(1), Lt(0, 1)}, 0, 1), std::nullopt);
    EXPECT_EQ(invert_operands(NodeKind::LT, ExprVec{Not(max), F(1), Lt(0, 1)}, 0, 1, manager), std::nullopt);

    // Roots given in the wrong order, at the vector's size, or past it are internal failures, not
    // std::nullopt.
    EXPECT_NE(internal_failure_text([&] { inverted_operands(v, 3, 2); }), kNoFailure);
    EXPECT_NE(internal_failure_text([&] { inverted_operands(v, 7, 7); }), kNoFailure);
    EXPECT_NE(internal_failure_text([&] { inverted_operands(v, 2, 7); }), kNoFailure);
}

}  // namespace
