// Node equality, hashing, copying, debug texts, the operator table and interning.
#include <gtest/gtest.h>

#include <chrono>

#include "../allocation_counter.hpp"
#include "../rational.hpp"
#include "base/errors.hpp"
#include "base/expressions/expressions.hpp"

using namespace halvex;

namespace {

// Every hash check in this file goes through this helper, so any two nodes that compare equal must
// also give the same FxHash value.
uint64_t hash_of(const ExpressionNode& n) { return FxHash{}(n); }
using halvex::testing::q;
// Writes the numerator and denominator straight into the GMP value and never canonicalises it, so
// 2/4 stays 2/4 and 14/-6 keeps its negative denominator when it reaches make_rational.
ExpressionNode unreduced_rational(long n, long d) {
    // Equality must compare by value even for a fraction that was never reduced.
    BigRational r;
    mpz_set_si(mpq_numref(r.get_mpq_t()), n);
    mpz_set_si(mpq_denref(r.get_mpq_t()), d);
    // The raw pair is passed on as it is; the equality and hash tests below show that the node
    // still behaves like the reduced fraction.
    return ExpressionNode::make_rational(r);
}

}  // namespace

TEST(ExpressionNode, EqualityKeepsVariantsApart) {
    struct Case {
        ExpressionNode a, b;
        bool equal;
    };
    std::vector<uint64_t> none, two{0, 1};
    // The pairs separate several things. Variants that hold the same number stay apart: Int 2
    // against Rational 2, and true against Int 1. Operator kinds over the same operands differ,
    // and so does operand order for Minus. Int 0 built from a small literal must equal Int 0 built
    // from a BigInt, so the small and big forms of an integer compare by value.
    Case cases[] = {
        {ExpressionNode::make_int(2), ExpressionNode::make_rational(q(2, 1)), false},
        {ExpressionNode::make_rational(q(1, 2)), ExpressionNode::make_rational(q(1, 2)), true},
        {ExpressionNode::make_rational(q(1, 2)), unreduced_rational(2, 4), true},
        {ExpressionNode::make_bool(true), ExpressionNode::make_int(1), false},
        {ExpressionNode::make_list(NodeKind::And, none), ExpressionNode::make_list(NodeKind::And, none), true},
        {ExpressionNode::make_list(NodeKind::And, none), ExpressionNode::make_list(NodeKind::Or, none), false},
        {ExpressionNode::make_object("truck"), ExpressionNode::make_object("truck1"), false},
        {ExpressionNode::make_object("truck1"), ExpressionNode::make_object("truck1"), true},
        {ExpressionNode::make_binary(NodeKind::LE, 0, 1), ExpressionNode::make_binary(NodeKind::LT, 0, 1), false},
        {ExpressionNode::make_binary(NodeKind::Minus, 0, 1), ExpressionNode::make_binary(NodeKind::Minus, 1, 0), false},
        {ExpressionNode::make_list(NodeKind::Plus, two), ExpressionNode::make_list(NodeKind::Plus, two), true},
        {ExpressionNode::make_int(BigInt("100000000000000000000000")),
         ExpressionNode::make_int(BigInt("100000000000000000000000")), true},
        {ExpressionNode::make_int(0), ExpressionNode::make_int(BigInt(0)), true},
        {ExpressionNode::make_fluent(3), ExpressionNode::make_not(3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.debug_text() + " vs " + c.b.debug_text());
        EXPECT_EQ(c.a == c.b, c.equal);
        // Hashes are compared only for equal pairs, because unequal nodes may still collide.
        if (c.equal) {
            EXPECT_EQ(hash_of(c.a), hash_of(c.b));
        }
    }
}

TEST(ExpressionNode, DebugTexts) {
    std::vector<uint64_t> three{0, 1, 2}, none;
    std::pair<ExpressionNode, std::string> cases[] = {
        {ExpressionNode::make_bool(true), "Bool(true)"},
        {ExpressionNode::make_int(0), "Int(0)"},
        {ExpressionNode::make_int(-7), "Int(-7)"},
        {ExpressionNode::make_int(BigInt("-123456789012345678901234567890")), "Int(-123456789012345678901234567890)"},
        {ExpressionNode::make_rational(q(-1, 3)), "Rational(Ratio { numer: -1, denom: 3 })"},
        {ExpressionNode::make_fluent(3), "Fluent(3)"},
        {ExpressionNode::make_not(0), "Not(0)"},
        {ExpressionNode::make_list(NodeKind::And, three), "And([0, 1, 2])"},
        {ExpressionNode::make_list(NodeKind::Times, none), "Times([])"},
        {ExpressionNode::make_binary(NodeKind::Equals, 0, 1), "Equals(0, 1)"},
        {ExpressionNode::make_binary(NodeKind::LE, 2, 5), "LE(2, 5)"},
        {ExpressionNode::make_object("truck1"), "Object(\"truck1\")"},
        {ExpressionNode::make_object("a\"b\\c"), "Object(\"a\\\"b\\\\c\")"},
        {ExpressionNode::make_object(std::string("t\tr\rn\n0\0x\x01", 10)), "Object(\"t\\tr\\rn\\n0\\0x\\u{1}\")"},
        {ExpressionNode::make_object("caf\xc3\xa9"), "Object(\"caf\xc3\xa9\")"},
        // Printable non-ASCII text stays as it is; separators other than the plain space, format
        // characters, private-use and unassigned code points are escaped.
        {ExpressionNode::make_object("a b \xe4\xb8\xad \xf0\x9f\x98\x80"),
         "Object(\"a b \xe4\xb8\xad \xf0\x9f\x98\x80\")"},
        {ExpressionNode::make_object("\xc2\xa0|\xe3\x80\x80|\xcd\xb8|\xee\x80\x80|\xf3\xa0\x80\x81|\xe2\x80\xa8"),
         "Object(\"\\u{a0}|\\u{3000}|\\u{378}|\\u{e000}|\\u{e0001}|\\u{2028}\")"},
    };
    for (const auto& [node, text] : cases) EXPECT_EQ(node.debug_text(), text);
}

TEST(ExpressionNode, CopiesAreEqualAndShareNoMutableState) {
    std::vector<uint64_t> ops{0, 1};
    ExprVec v{ExpressionNode::make_fluent(0), ExpressionNode::make_object("x"),
              ExpressionNode::make_list(NodeKind::Plus, ops)};
    ExprVec copy = v;
    // Vectors compare element by element through span equality.
    EXPECT_TRUE(std::span<const ExpressionNode>(v) == std::span<const ExpressionNode>(copy));
    // FxHash applied to a whole vector must agree whenever the elements do.
    EXPECT_EQ(FxHash{}(v), FxHash{}(copy));
    // The same three nodes in another order are unequal, because comparison is by position.
    ExprVec reordered{v[1], v[0], v[2]};
    EXPECT_FALSE(std::span<const ExpressionNode>(v) == std::span<const ExpressionNode>(reordered));
    v.clear();  // the copy keeps its own payloads alive
    // Both reads come after the originals are destroyed, so a copy that pointed into their storage
    // would fail here.
    EXPECT_EQ(copy[1].object_name(), "x");
    EXPECT_EQ(copy[2].debug_text(), "Plus([0, 1])");
}

TEST(ExpressionNode, RationalHashFollowsValue) {
    // Equal values hash alike however they were written; different ones (almost surely) apart.
    EXPECT_EQ(hash_of(ExpressionNode::make_rational(q(-7, 3))), hash_of(unreduced_rational(-14, 6)));
    // A negative denominator must hash like the same value with the sign on the numerator.
    EXPECT_EQ(hash_of(ExpressionNode::make_rational(q(-7, 3))), hash_of(unreduced_rational(14, -6)));
    EXPECT_NE(hash_of(ExpressionNode::make_rational(q(1, 2))), hash_of(ExpressionNode::make_rational(q(1, 3))));
    // Swapping the numerator and the denominator must change the hash.
    EXPECT_NE(hash_of(ExpressionNode::make_rational(q(2, 3))), hash_of(ExpressionNode::make_rational(q(3, 2))));
    // Rational 2 and Int 2 hash apart, in line with the equality case that keeps them unequal.
    EXPECT_NE(hash_of(ExpressionNode::make_rational(q(2, 1))), hash_of(ExpressionNode::make_int(2)));
    // The tag word, then the numerator and the denominator as Int payloads (sign, digit count, digits).
    FxHasher fed;
    // After the tag word, -7 contributes 0, 1, 7 and 3 contributes 2, 1, 3. Each is a sign word, a
    // digit count of one and the single digit, and the sign word is the only one that tells the
    // two apart.
    for (uint64_t word : {uint64_t{2}, uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{2}, uint64_t{1}, uint64_t{3}})
        fed.write_u64(word);
    // Matching the finished hasher pins the exact word order, so any change to how rationals feed
    // the hash fails here.
    EXPECT_EQ(hash_of(ExpressionNode::make_rational(q(-7, 3))), fed.finish());
}

TEST(ExpressionNode, HashOfAHugeRationalTakesTimeLinearInItsSize) {
    // (3/2)^(2^21): about 400 KB of digits. A hash that divided its way through the continued
    // fraction took tens of seconds; reading the digits once takes well under a millisecond.
    BigRational huge;
    // Powers of 3 and powers of 2 share no factor, so this fraction is already in lowest terms.
    mpz_ui_pow_ui(mpq_numref(huge.get_mpq_t()), 3, uint64_t{1} << 21);
    mpz_ui_pow_ui(mpq_denref(huge.get_mpq_t()), 2, uint64_t{1} << 21);
    const ExpressionNode node = ExpressionNode::make_rational(huge);
    const auto start = std::chrono::steady_clock::now();
    // Ten rounds of two hashes each, twenty hashes in all, must fit inside the 500 ms bound below.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(hash_of(node), hash_of(node));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(MakeOperator, KindsAndArity) {
    // Unary and binary operators use only the leading one or two indices of this list, while list
    // operators take all three.
    std::vector<uint64_t> ops{3, 4, 5};
    EXPECT_EQ(make_operator("not", ops).debug_text(), "Not(3)");
    EXPECT_EQ(make_operator("==", ops).debug_text(), "Equals(3, 4)");
    EXPECT_EQ(make_operator("<", ops).debug_text(), "LT(3, 4)");
    EXPECT_EQ(make_operator("*", ops).debug_text(), "Times([3, 4, 5])");
    // A list operator accepts an empty operand list.
    EXPECT_EQ(make_operator("and", {}).debug_text(), "And([])");
    // Names must match exactly, case and spacing included, and the table has no entry for >, >= or
    // !=.
    for (const char* bad : {">", "AND", " and", ">=", "!="}) {
        try {
            make_operator(bad, ops);
            FAIL() << bad;
        } catch (const Error& e) {
            // An unknown name is a user-facing ValueError whose message quotes the name exactly as
            // given.
            EXPECT_EQ(e.kind, ErrorKind::ValueError);
            EXPECT_EQ(e.message, std::string("Unknown operator: ") + bad);
        }
    }
    std::vector<uint64_t> one{1};
    // Too few operands for a known operator raises an InternalError, not a user error.
    EXPECT_THROW(make_operator("-", one), InternalError);
    EXPECT_THROW(make_operator("not", {}), InternalError);
}

TEST(Rationals, NumberFromNode) {
    // An Int converts to the same value over one.
    EXPECT_EQ(get_rational_from_expression_node(ExpressionNode::make_int(3)), q(3, 1));
    EXPECT_EQ(get_rational_from_expression_node(ExpressionNode::make_rational(q(1, 2))), q(1, 2));
    // A node that is not a number raises a user Error.
    EXPECT_THROW(get_rational_from_expression_node(ExpressionNode::make_bool(true)), Error);
    // make_number reduces first and gives an Int when the denominator becomes one, so 4/2 prints
    // as Int(2) while 1/2 stays a Rational.
    EXPECT_EQ(ExpressionNode::make_number(q(4, 2)).debug_text(), "Int(2)");
    EXPECT_EQ(ExpressionNode::make_number(q(1, 2)).debug_text(), "Rational(Ratio { numer: 1, denom: 2 })");
}

TEST(ExpressionManager, DenseStableIds) {
    ExpressionManager m;
    ExprVec a{ExpressionNode::make_fluent(0)}, b{ExpressionNode::make_int(1)},
        c{ExpressionNode::make_rational(q(1, 1))};
    // Ids are dense from zero. A vector seen before returns its old id without growing the table.
    EXPECT_EQ(m.put(a), 0u);
    EXPECT_EQ(m.put(a), 0u);
    EXPECT_EQ(m.size(), 1u);
    // Each new vector takes the next id.
    EXPECT_EQ(m.put(b), 1u);
    EXPECT_EQ(m.put(a), 0u);
    EXPECT_EQ(m.put(c), 2u);  // Int 1 and Rational 1 are different keys
    // get returns the stored vector for an id.
    EXPECT_TRUE(std::span<const ExpressionNode>(m.get(1)) == std::span<const ExpressionNode>(b));
    // With three vectors stored, id 3 is past the end and raises an internal failure.
    EXPECT_THROW(m.get(3), InternalError);
}

TEST(ExpressionNode, CopyingConstantsAndOperatorsAllocatesNothing) {
    std::vector<uint64_t> ops{0, 1, 2};
    const ExprVec nodes{ExpressionNode::make_bool(true),
                        ExpressionNode::make_int(-42),
                        ExpressionNode::make_object("truck1"),
                        ExpressionNode::make_int(BigInt("123456789012345678901234567890")),
                        ExpressionNode::make_rational(q(1, 3)),
                        ExpressionNode::make_list(NodeKind::And, ops),
                        ExpressionNode::make_binary(NodeKind::LE, 0, 1)};
    // The counter sees allocations at all, so a zero below means something.
    ASSERT_GT(halvex::testing::allocations_during([] { ExpressionNode::make_object("x"); }), 0u);
    for (const auto& node : nodes) {
        SCOPED_TRACE(node.debug_text());
        // Both the copy and the move from it run under the counter, and the comparison and the
        // hash use the moved value.
        size_t allocations = halvex::testing::allocations_during([&] {
            ExpressionNode copy = node;
            ExpressionNode moved = std::move(copy);
            EXPECT_TRUE(moved == node);
            EXPECT_EQ(FxHash{}(moved), FxHash{}(node));
        });
        // Hashing reads the digits where they are, big numbers included.
        EXPECT_EQ(allocations, 0u);
    }
}
