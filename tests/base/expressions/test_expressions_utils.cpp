// Evaluation, simplification, splitting and shifting of expression vectors. The allocation-free
// evaluation paths are checked with the test binary's allocation counter, not assumed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

#include "../allocation_counter.hpp"
#include "../node_builders.hpp"
#include "base/expressions/expressions_utils.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;

// Builds an Int from decimal digits, for values that do not fit in 64 bits.
N Big(const char* digits) { return N::make_int(BigInt(digits)); }
// Canonicalising reduces the fraction and puts the sign on the numerator, which is the form
// arithmetic results take. For example, 2^64 over 3 stays as written because 2^64 has no factor 3.
N BigR(const char* numerator, long denominator) {
    BigRational q{BigInt(numerator), BigInt(denominator)};
    q.canonicalize();
    return N::make_rational(q);
}

// Renders a vector as one debug string. It is used in trace messages and to compare simplified
// vectors in a readable form.
std::string text(std::span<const ExpressionNode> v) { return debug_text(v); }

// Fluent values shared by the evaluation tables.
FluentAssignments sample_state() {
    // Fluent 3 holds Rational 2/1, not Int 2. This lets the cases below show that a value read
    // from a fluent is not normalised, while arithmetic on it is.
    FluentAssignments a;
    a.emplace(0, B(true));
    a.emplace(1, I(5));
    a.emplace(2, O("a"));
    a.emplace(3, R(2, 1));
    a.emplace(4, B(false));
    return a;
}

// A second value source shaped like a state: a dense vector indexed by fluent number.
struct DenseValues {
    ExprVec value;
    const ExpressionNode& fluent_value(uint64_t f) const {
        // A fluent past the end of the vector raises an internal failure, not a user error, and
        // the malformed-vector test relies on this.
        if (f >= value.size()) internal_failure("fluent beyond the state");
        return value[f];
    }
};
// Both sources satisfy ValueSource, so internal_evaluate accepts either one.
static_assert(ValueSource<DenseValues> && ValueSource<FluentAssignments>);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation

TEST(Evaluate, Values) {
    struct Case {
        ExprVec expr;
        N expected;
    };
    // One past the int64 maximum, the first value that needs the big form.
    const N two_pow_63 = Big("9223372036854775808");
    // The 64-bit cases below push results past int64 and back. Int min times -1 and Int min
    // divided by -1 both give 2^63. Adding -1 to 2^63 gives Int max again, and 2^64 minus 2^64
    // gives Int 0, so results that fit in 64 bits return to the small form.
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // Each node's operands are indices of earlier nodes, and the last node is the result. For
    // example, 1 + 1/2 + f1 with f1 = 5 gives 13/2. Not gives true only for Bool false, and And
    // and Or count only Bool true as true, so Int 1 and Object "a" count as false there.
    Case cases[] = {
        {{B(true)}, B(true)},
        {{F(2)}, O("a")},
        {{F(3)}, R(2, 1)},
        {{I(1), I(2), Plus({0, 1})}, I(3)},
        {{I(1), I(2), Div(0, 1)}, R(1, 2)},
        {{I(4), I(2), Div(0, 1)}, I(2)},
        {{I(7), I(-2), Div(0, 1)}, R(-7, 2)},
        {{R(2, 1)}, R(2, 1)},                   // constants are not normalised
        {{R(2, 1), Plus({0})}, I(2)},           // arithmetic results are
        {{R(1, 3), R(2, 3), Plus({0, 1})}, I(1)},
        {{R(1, 2), I(3), Times({0, 1})}, R(3, 2)},
        {{I(1), R(1, 2), F(1), Plus({0, 1, 2})}, R(13, 2)},
        {{R(3, 2), R(1, 2), Minus(0, 1)}, I(1)},
        {{I(2), R(2, 1), Eq(0, 1)}, B(false)},  // structural: Int and Rational differ
        {{I(2), R(2, 1), Le(0, 1)}, B(true)},
        {{R(2, 1), I(2), Le(0, 1)}, B(true)},
        {{I(3), I(3), Lt(0, 1)}, B(false)},
        {{I(1), R(1, 2), Lt(0, 1)}, B(false)},
        {{R(-1, 2), I(0), Lt(0, 1)}, B(true)},
        {{F(2), O("a"), Eq(0, 1)}, B(true)},
        {{O("a"), O("ab"), Eq(0, 1)}, B(false)},
        {{I(1), Not(0)}, B(false)},
        {{B(false), Not(0)}, B(true)},
        {{F(4), Not(0)}, B(true)},
        {{I(1), And({0})}, B(false)},
        {{And({})}, B(true)},
        {{Or({})}, B(false)},
        {{F(0), I(1), Or({0, 1})}, B(true)},
        {{B(false), O("a"), Or({0, 1})}, B(false)},
        {{F(0), B(true), And({0, 1})}, B(true)},
        // (f1 - 2) * 3 <= 9
        {{F(1), I(2), Minus(0, 1), I(3), Times({2, 3}), I(9), Le(4, 5)}, B(true)},
        // Leaving 64 bits and coming back.
        {{I(max), I(1), Plus({0, 1})}, two_pow_63},
        {{I(min), I(-1), Times({0, 1})}, two_pow_63},
        {{I(min), I(-1), Div(0, 1)}, two_pow_63},
        {{I(min), I(1), Minus(0, 1)}, Big("-9223372036854775809")},
        {{two_pow_63, I(-1), Plus({0, 1})}, I(max)},
        {{Big("18446744073709551616"), Big("18446744073709551616"), Minus(0, 1)}, I(0)},
        {{Big("18446744073709551616"), I(3), Div(0, 1)}, BigR("18446744073709551616", 3)},
        {{I(max), I(max), Lt(0, 1)}, B(false)},
        {{two_pow_63, I(max), Lt(0, 1)}, B(false)},
        // A short-circuited operand is never read, so its index is never checked either.
        {{B(false), And({0, 9})}, B(false)},
    };
    const FluentAssignments state = sample_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.expr));
        // The expected node must match by structural equality, so an Int result and a Rational
        // result are told apart.
        N got = internal_evaluate(c.expr, state);
        EXPECT_EQ(got, c.expected) << got.debug_text();
    }
}

TEST(Evaluate, Errors) {
    struct Case {
        ExprVec expr;
        ErrorKind kind;
        const char* message;
    };
    const ErrorKind value = ErrorKind::ValueError, zero = ErrorKind::ZeroDivisionError;
    const char *nan = "Expected a number!", *dbz = "division by zero";
    // Comparisons and arithmetic reject Bool and Object operands with a ValueError. A zero
    // divisor, small or big, raises ZeroDivisionError.
    Case cases[] = {
        {{B(true), I(1), Le(0, 1)}, value, nan},
        {{I(1), B(false), Lt(0, 1)}, value, nan},
        {{R(1, 2), O("a"), Lt(0, 1)}, value, nan},
        {{I(1), I(0), Div(0, 1)}, zero, dbz},
        {{R(1, 2), R(0, 1), Div(0, 1)}, zero, dbz},
        {{Big("100000000000000000000"), I(0), Div(0, 1)}, zero, dbz},
        {{O("a"), I(0), Div(0, 1)}, value, nan},  // the left operand is read first
        {{I(1), O("a"), Div(0, 1)}, value, nan},
        {{B(true), I(1), Minus(0, 1)}, value, nan},
        {{I(1), B(true), Plus({0, 1})}, value, nan},
        {{I(1), I(2), O("a"), Times({0, 1, 2})}, value, nan},
        {{F(0), Plus({0})}, value, nan},
        {{R(1, 2), F(2), Plus({0, 1})}, value, nan},
        // Operands are read in order: a non-number before a bad index is a ValueError.
        {{B(true), Plus({0, 7})}, value, nan},
        {{B(true), Minus(0, 7)}, value, nan},
        // The error of an inner node ends the walk even under a deciding Or.
        {{B(true), I(1), I(0), Div(1, 2), Or({0, 3})}, zero, dbz},
    };
    const FluentAssignments state = sample_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.expr));
        try {
            // Every case must throw. The last one shows that the Div at position 3 is still
            // evaluated, even though the Or would be decided by the true at position 0.
            internal_evaluate(c.expr, state);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST(Evaluate, MalformedVectorsAreInternalFailures) {
    // Plus and Times with no operands are malformed, while And and Or with none are valid and give
    // true and false in the value table. So the empty-list rule differs between arithmetic and
    // logic.
    std::vector<ExprVec> cases = {
        {},
        {I(1), Not(1)},          // refers to itself
        {Not(1), B(true)},       // refers forward
        {I(1), Plus({0, 5})},    // out of range
        {I(1), I(2), Le(0, 3)},
        {B(true), And({0, 1})},  // And reads its own position
        {Plus({})},
        {I(1), Times({}), And({0})},
        {F(9)},                  // fluent without a value
    };
    const FluentAssignments state = sample_state();
    for (const auto& expr : cases) {
        SCOPED_TRACE(text(expr));
        EXPECT_THROW(internal_evaluate(expr, state), InternalError);
    }
    // A dense source with one value has only fluent 0, so F(1) falls past its end.
    DenseValues dense{{B(true)}};
    EXPECT_THROW(internal_evaluate(ExprVec{F(1)}, dense), InternalError);
}

TEST(Evaluate, AnyValueSourceGivesTheSameResults) {
    // The dense vector holds the same values at indices 0 to 4 as sample_state, so each pair of
    // results must be equal.
    DenseValues dense{{B(true), I(5), O("a"), R(2, 1), B(false)}};
    const FluentAssignments map = sample_state();
    const std::vector<ExprVec> exprs = {
        {F(1), I(2), Minus(0, 1), F(3), Times({2, 3})},
        {F(0), F(4), Not(1), And({0, 2})},
        {F(2), O("a"), Eq(0, 1), F(3), I(2), Eq(3, 4), Or({2, 5})},
    };
    for (const auto& e : exprs) EXPECT_EQ(internal_evaluate(e, dense), internal_evaluate(e, map)) << text(e);
}

TEST(Evaluate, ScratchIsReusableAfterErrorsAndHoldsNothingBetweenCalls) {
    EvalScratch scratch;
    const FluentAssignments state = sample_state();
    const ExprVec numbers = {Big("100000000000000000000"), I(3), Div(0, 1), I(1), Plus({2, 3})};
    // One user error and one internal failure are both thrown in the middle of a call. in_use
    // being false afterwards shows that both paths release the scratch.
    EXPECT_THROW(internal_evaluate(ExprVec{I(1), I(0), Div(0, 1)}, state, scratch), Error);
    EXPECT_THROW(internal_evaluate(ExprVec{Not(0)}, state, scratch), InternalError);
    EXPECT_FALSE(scratch.in_use);
    // 10^20 / 3 + 1 comes to (10^20 + 3)/3, so this call works with big intermediate values.
    EXPECT_EQ(internal_evaluate(numbers, state, scratch), BigR("100000000000000000003", 3));
    EXPECT_TRUE(scratch.owned.empty());  // computed numbers are released when the call ends
    // A busy scratch is refused rather than overwritten.
    scratch.in_use = true;
    EXPECT_THROW(internal_evaluate(numbers, state, scratch), InternalError);
    scratch.in_use = false;
}

TEST(Evaluate, BooleanAndSmallIntConditionsDoNotAllocate) {
    // The counters must see allocations at all, or the zero results below prove nothing.
    EXPECT_GT(allocations_during([] { N::make_object("counted"); }), 0u);
    EXPECT_GT(allocations_during([] { BigInt x("123456789012345678901234567890"); }), 0u);

    FluentAssignments bools;
    // f % 3 != 0 makes fluents 0, 3, 6 and 9 false and all the others true.
    for (uint64_t f = 0; f < 10; ++f) bools.emplace(f, B(f % 3 != 0));
    // (f0 or f1) and not f3 and (f4 == f5 or f6) and (f7 or not f8) and not f9 ... over 20 nodes
    const ExprVec condition = {F(0), F(1), Or({0, 1}),  F(3),   Not(3),       F(4),       F(5),
                               Eq(5, 6), F(6), Or({7, 8}), F(7),   F(8),         Not(11),    Or({10, 12}),
                               F(9),     Not(14),          F(2), Or({15, 16}), B(true), And({2, 4, 9, 13, 17, 18})};
    // Guards the hand-written operand indices against a miscount.
    ASSERT_EQ(condition.size(), 20u);
    FluentAssignments numbers;
    numbers.emplace(0, I(5));
    numbers.emplace(1, I(-3));
    // Traced with f0 = 5 and f1 = -3: (5 + 2) * -3 = -21, minus 4 is -25, and divided by -5 is Int
    // 5. Then 5 <= f0 and -3 < 10 both hold, so the And is true.
    const ExprVec arithmetic = {F(0), I(2), Plus({0, 1}), F(1), Times({2, 3}), I(4),  Minus(4, 5),
                                I(-5), Div(6, 7),          F(0), Le(8, 9),      I(10), F(1), Lt(12, 11),
                                And({10, 13})};
    // With those fluent values every operand of the final And is true, for instance Or(7, 8)
    // through f4 == f5. So first is true and the count below expects 2000.
    const N first = internal_evaluate(condition, bools);
    ASSERT_EQ(internal_evaluate(arithmetic, numbers), B(true));  // warms the thread's scratch too

    size_t results_true = 0;
    const size_t allocs = allocations_during([&] {
        for (int round = 0; round < 1000; ++round) {
            results_true += internal_evaluate(condition, bools).bool_value();
            results_true += internal_evaluate(arithmetic, numbers).bool_value();
        }
    });
    EXPECT_EQ(allocs, 0u);
    // Each round adds one for the arithmetic result and one more when the condition is true.
    EXPECT_EQ(results_true, 1000u * (1 + first.bool_value()));
}

// ---------------------------------------------------------------------------------------------
// Simplification

TEST(Simplify, FoldsAndCompacts) {
    struct Case {
        ExprVec expr;
        FluentAssignments assigned;
        ExprVec expected;
    };
    const FluentAssignments none;
    // Builds an assignment map from literal fluent and value pairs.
    auto with = [](std::initializer_list<std::pair<const uint64_t, N>> kv) { return FluentAssignments(kv); };
    // Constant operands of Plus and Times fold into one constant, placed where the first constant
    // stood; the others are dropped and the indices renumbered. A zero is never used to absorb a
    // fluent product. And drops true operands and collapses to its only survivor, while Or drops
    // false ones. Equality folds numerically (Int 2 equals Rational 2/1) and for identical objects
    // or fluents, but not for two different Objects or two Bools.
    Case cases[] = {
        {{F(0), I(1), I(2), Plus({0, 1, 2})}, none, {F(0), I(3), Plus({0, 1})}},
        {{I(1), F(0), I(2), Plus({0, 1, 2})}, none, {I(3), F(0), Plus({0, 1})}},
        {{I(2), F(0), I(3), F(1), Times({0, 1, 2, 3})}, none, {I(6), F(0), F(1), Times({0, 1, 2})}},
        {{I(5), Plus({0})}, none, {I(5)}},
        {{F(0), Plus({0})}, none, {F(0), Plus({0})}},
        {{Plus({})}, none, {Plus({})}},
        {{I(0), F(0), Times({0, 1})}, none, {I(0), F(0), Times({0, 1})}},
        {{I(0), F(0), Plus({0, 1})}, none, {I(0), F(0), Plus({0, 1})}},
        {{R(1, 2), R(1, 2), Plus({0, 1})}, none, {I(1)}},
        {{I(std::numeric_limits<int64_t>::max()), I(1), Plus({0, 1})}, none, {Big("9223372036854775808")}},
        {{F(0), B(true), And({0, 1})}, none, {F(0)}},
        {{F(0), B(false), And({0, 1})}, none, {B(false)}},
        {{B(true), And({0})}, none, {B(true)}},
        {{And({})}, none, {B(true)}},
        {{Or({})}, none, {B(false)}},
        {{F(0), B(true), Or({0, 1})}, none, {B(true)}},
        {{F(0), B(false), F(1), Or({0, 1, 2})}, none, {F(0), F(1), Or({0, 1})}},
        {{F(0), I(1), Lt(0, 1), B(true), And({2, 3})}, none, {F(0), I(1), Lt(0, 1)}},
        {{B(true), F(0), I(2), I(3), Times({2, 3}), Le(1, 4), And({0, 5})}, none, {F(0), I(6), Le(0, 1)}},
        {{F(0), F(1), Lt(0, 1)}, with({{0, I(1)}, {1, R(3, 2)}}), {B(true)}},
        {{F(0), F(1), Lt(0, 1)}, with({{0, I(1)}}), {I(1), F(1), Lt(0, 1)}},
        {{F(0), I(1), Minus(0, 1)}, with({{0, I(4)}}), {I(3)}},
        {{F(0)}, with({{0, R(2, 1)}}), {R(2, 1)}},  // an assigned value is copied as it is
        {{R(4, 2)}, none, {I(2)}},
        {{R(1, 2)}, none, {R(1, 2)}},
        {{I(2), R(2, 1), Eq(0, 1)}, none, {B(true)}},
        {{I(1), I(2), Eq(0, 1)}, none, {B(false)}},
        {{O("a"), O("b"), Eq(0, 1)}, none, {O("a"), O("b"), Eq(0, 1)}},
        {{B(true), B(false), Eq(0, 1)}, none, {B(true), B(false), Eq(0, 1)}},
        {{O("a"), O("a"), Eq(0, 1)}, none, {B(true)}},
        {{F(3), F(3), Eq(0, 1)}, none, {B(true)}},
        {{O("a"), I(1), Le(0, 1)}, none, {O("a"), I(1), Le(0, 1)}},
        {{I(1), I(3), Div(0, 1)}, none, {R(1, 3)}},
        {{I(6), I(3), Div(0, 1)}, none, {I(2)}},
        {{F(0), I(0), Div(0, 1)}, none, {F(0), I(0), Div(0, 1)}},
        {{F(0), Not(0), Not(1)}, none, {F(0), Not(0), Not(1)}},
        {{B(false), Not(0)}, none, {B(true)}},
        {{F(0), Not(0)}, with({{0, B(true)}}), {B(false)}},
        // A fluent may be renamed to another fluent: it is a leaf like a constant.
        {{F(0), I(1), Plus({0, 1})}, with({{0, F(5)}}), {F(5), I(1), Plus({0, 1})}},
    };
    // Comparing texts first gives a readable diff, and the span comparison then also checks that
    // the variants match.
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.expr));
        ExprVec got = simplify(c.expr, c.assigned);
        EXPECT_EQ(text(got), text(c.expected));
        EXPECT_TRUE(std::span<const N>(got) == std::span<const N>(c.expected));
    }
}

TEST(Simplify, Errors) {
    const FluentAssignments none;
    try {
        // The Div by zero sits under an Or whose other operand is true, yet simplification still
        // raises ZeroDivisionError from it.
        simplify(ExprVec{I(1), I(0), Div(0, 1), B(true), Or({3, 2})}, none);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::ZeroDivisionError);
        EXPECT_EQ(e.message, "division by zero");
    }
    // As in evaluation, an empty vector, a forward reference and an operand index equal to the
    // node's own position are internal failures.
    EXPECT_THROW(simplify(ExprVec{}, none), InternalError);
    EXPECT_THROW(simplify(ExprVec{Not(1), B(true)}, none), InternalError);
    EXPECT_THROW(simplify(ExprVec{F(0), Plus({0, 1})}, none), InternalError);
    // An operator node as a fluent's value has no meaning in the vector it would land in.
    FluentAssignments op;
    op.emplace(0, Not(1));
    EXPECT_THROW(simplify(ExprVec{F(0), B(true), And({0, 1})}, op), InternalError);
}

TEST(Simplify, SharedNumericNodeKeepsItsValueForEveryReader) {
    // Node 0 (Int 2) is read by both sums. Folding the first must not change what the second sees.
    const ExprVec dag = {I(2), F(0), I(3), Plus({0, 2, 1}), Times({0, 2}), Eq(3, 4)};
    // Plus(0, 2, 1) folds 2 + 3 into Int 5, and Times(0, 2) folds into Int 6, both reading the
    // same shared Int 2 and Int 3.
    ExprVec got = simplify(dag, {});
    EXPECT_EQ(text(got), text(ExprVec{I(5), F(0), Plus({0, 1}), I(6), Eq(2, 3)}));
    // Equality is structural in evaluation and numeric in simplification, so compare on Ints only.
    for (int64_t x : {0, 1, -4}) {
        FluentAssignments a;
        a.emplace(0, I(x));
        EXPECT_EQ(internal_evaluate(got, a), internal_evaluate(dag, a)) << x;
    }
    // A node read by two operators comes out once per reader, so the output is a tree.
    EXPECT_EQ(text(simplify(ExprVec{F(0), Not(0), F(1), Eq(0, 2), And({1, 3})}, {})),
              text(ExprVec{F(0), Not(0), F(0), F(1), Eq(2, 3), And({1, 4})}));
}

// ---------------------------------------------------------------------------------------------
// Splitting

TEST(Split, Conjuncts) {
    struct Case {
        ExprVec expr;
        std::vector<ExprVec> expected;
    };
    // Only the root And is split. Each of its operands becomes its own vector holding just the
    // nodes it reads, renumbered from zero, and an And nested inside stays whole. A root that is
    // not an And gives one conjunct, an empty And gives none, and an empty vector gives one empty
    // conjunct.
    Case cases[] = {
        {{F(0), I(1), Le(0, 1), F(2), Not(3), And({2, 4})}, {{F(0), I(1), Le(0, 1)}, {F(2), Not(0)}}},
        {{F(0), F(1), Or({0, 1})}, {{F(0), F(1), Or({0, 1})}}},
        {{F(0), F(1), And({0, 1}), F(2), Or({2, 3})}, {{F(0), F(1), And({0, 1}), F(2), Or({2, 3})}}},
        {{F(0), F(1), And({0, 1}), F(2), And({2, 3})}, {{F(0), F(1), And({0, 1})}, {F(2)}}},
        {{I(1), F(0), I(2), Plus({0, 1, 2}), I(3), Minus(3, 4), F(1), Div(5, 6), B(true), And({7, 8})},
         {{I(1), F(0), I(2), Plus({0, 1, 2}), I(3), Minus(3, 4), F(1), Div(5, 6)}, {B(true)}}},
        {{B(true), And({0, 0})}, {{B(true)}, {}}},
        {{And({})}, {}},
        {{}, {{}}},
        {{F(0), F(1), And({0})}, {{F(0)}}},  // nodes after the last conjunct belong to none
        // Conjunct 2 reads node 0 of conjunct 1; it gets its own copy of what it reads.
        {{F(0), Not(0), Not(0), And({1, 2})}, {{F(0), Not(0)}, {F(0), Not(0)}}},
        {{F(0), F(1), Eq(0, 1), F(2), Plus({1, 3}), And({2, 4})},
         {{F(0), F(1), Eq(0, 1)}, {F(1), F(2), Plus({0, 1})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.expr));
        auto got = split_expression(c.expr);
        ASSERT_EQ(got.size(), c.expected.size());
        // Sizes are asserted first so that the per-conjunct loop stays in range.
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(text(got[k]), text(c.expected[k])) << k;
    }
}

TEST(Split, MalformedOperandListsAreInternalFailures) {
    // Root operand indices must increase and stay below the root, and a node inside a conjunct may
    // read only earlier nodes.
    const std::vector<ExprVec> cases = {
        {F(0), F(1), And({1, 0})},   // goes backwards
        {F(0), And({1})},            // the root itself
        {F(0), And({5})},            // out of range
        {F(0), Not(2), F(1), And({1, 2})},  // a forward index inside a conjunct
    };
    for (const auto& expr : cases) EXPECT_THROW(split_expression(expr), InternalError) << text(expr);
}

// ---------------------------------------------------------------------------------------------
// Shifting

TEST(Shift, NodesAndVectors) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        N node;
        uint64_t offset;
        bool subtract;
        std::optional<N> expected;
    };
    // Only operand indices move, so fluent numbers, constants and empty lists come back unchanged
    // even with the largest offset. Not(4) minus 4 gives Not(0), but minus 5 would go below zero.
    // Not(1) plus max - 1 reaches exactly max, while Not(2) would pass it. Either failure turns
    // the whole node into nullopt.
    Case cases[] = {
        {F(7), max, false, F(7)},  // fluent numbers are not operand indices
        {R(1, 2), max, true, R(1, 2)},
        {Or({}), max, true, Or({})},
        {Not(4), 4, true, Not(0)},
        {Not(4), 5, true, std::nullopt},
        {Not(1), max - 1, false, Not(max)},
        {Not(2), max - 1, false, std::nullopt},
        {Div(0, 9), 1, true, std::nullopt},  // one bad index spoils the node
        {Eq(3, 9), 3, true, Eq(0, 6)},
        {Times({1, 2, 3}), 2, false, Times({3, 4, 5})},
        {And({5, 1, 7}), 2, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node.debug_text());
        auto got = do_shift(c.node, c.offset, c.subtract);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected) << got->debug_text();
        }
    }

    // F(7) keeps its number, while the Plus operands move from 0, 1 to 3, 4.
    const ExprVec v = {F(7), I(1), Plus({0, 1})};
    auto up = shift_expression(v, 3, false);
    ASSERT_TRUE(up);
    EXPECT_EQ(text(*up), text(ExprVec{F(7), I(1), Plus({3, 4})}));
    // Subtracting 1 would take operand 0 of the Plus below zero, so the vector shift fails.
    EXPECT_FALSE(shift_expression(v, 1, true));
    // A zero offset returns an equal vector.
    auto same = shift_expression(v, 0, true);
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::span<const N>(*same) == std::span<const N>(v));
    // Shifting back down by the same 3 restores the original.
    auto back = shift_expression(*up, 3, true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::span<const N>(*back) == std::span<const N>(v));
}

TEST(Shift, PythonFormRaisesOverflow) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    try {
        // With offset max, operand 0 of the Minus becomes max but operand 1 overflows, and this
        // form reports that as an Error of kind Exception.
        shift_expression_or_throw(ExprVec{I(1), I(2), Minus(0, 1)}, max);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::Exception);
        EXPECT_EQ(e.message, "Overflow");
    }
    const ExprVec constants = {I(1), O("a"), F(3), B(true)};
    // A vector with no operator nodes has no indices to move, so even the largest offset returns
    // it unchanged.
    ExprVec got = shift_expression_or_throw(constants, max);
    EXPECT_TRUE(std::span<const N>(got) == std::span<const N>(constants));
}
