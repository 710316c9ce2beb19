// Folding expression vectors into linear polynomials and filing comparison atoms as linear rows or
// unsupported conditions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "../internal_failure.hpp"
#include "../node_builders.hpp"
#include "base/heuristics/linear_condition.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;

// An order-free view of a folded polynomial, so expectations do not depend on hash order.
struct Folded {
    // Keyed by fluent id. The optional constant tells "no constant ever appeared" apart from a
    // constant of zero: "x - x" folds to no constant, while "0 * x" folds to 0.0.
    std::map<uint64_t, double> terms;
    std::optional<double> constant;
    friend bool operator==(const Folded&, const Folded&) = default;
};

// Returns nullopt exactly when to_linear_polynomial rejects the vector. Otherwise it copies the
// terms into an ordered map and carries the constant over unchanged, so == compares contents
// regardless of hash order.
std::optional<Folded> fold(const ExprVec& v) {
    auto p = to_linear_polynomial(v);
    if (!p) return std::nullopt;
    Folded out{{p->terms.begin(), p->terms.end()}, p->constant};
    return out;
}

struct FoldCase {
    const char* name;
    ExprVec nodes;
    std::optional<Folded> expected;
};

// Nodes name their children by index into the same vector, and the last node is the root. For "3x
// - 5": node 2 is Times(node 0 = fluent 2, node 1 = 3), and node 4 is Minus(node 2, node 3 = 5),
// which gives {2: 3.0} with constant -5.
TEST(ToLinearPolynomial, FoldsExactlyAndRejectsNonLinearForms) {
    const std::vector<FoldCase> cases = {
        {"3x - 5", {F(2), I(3), Times({0, 1}), I(5), Minus(2, 3)}, Folded{{{2, 3.0}}, -5.0}},
        // The cancelled term is dropped and there never was a constant: the empty form.
        {"x - x", {F(1), F(1), Minus(0, 1)}, Folded{}},
        // A zero factor wins over a non-constant one; no fluent term survives.
        {"0 * x", {I(0), F(4), Times({0, 1})}, Folded{{}, 0.0}},
        {"x * y", {F(3), F(4), Times({0, 1})}, std::nullopt},
        {"x / 0", {F(1), I(0), Div(0, 1)}, std::nullopt},
        {"x / y", {F(1), F(2), Div(0, 1)}, std::nullopt},
        {"x / 4", {F(1), I(4), Div(0, 1)}, Folded{{{1, 0.25}}, std::nullopt}},
        {"1/3", {R(1, 3)}, Folded{{}, 1.0 / 3.0}},
        // Exact folding: (x / 3) * 3 is exactly x, which double arithmetic would not promise.
        {"(x / 3) * 3", {F(0), I(3), Div(0, 1), I(3), Times({2, 3})}, Folded{{{0, 1.0}}, std::nullopt}},
        {"2 * (x + 3)", {F(0), I(3), Plus({0, 1}), I(2), Times({2, 3})}, Folded{{{0, 2.0}}, 6.0}},
        {"x + y + x", {F(0), F(1), F(0), Plus({0, 1, 2})}, Folded{{{0, 2.0}, {1, 1.0}}, std::nullopt}},
        {"+(x)", {F(0), Plus({0})}, Folded{{{0, 1.0}}, std::nullopt}},
        {"empty product", {Times({})}, Folded{{}, 1.0}},
        {"2 - x", {I(2), F(5), Minus(0, 1)}, Folded{{{5, -1.0}}, 2.0}},
        // The empty form (x - x) is not a constant: it cannot scale or divide.
        {"(x - x) * y", {F(1), F(1), Minus(0, 1), F(2), Times({2, 3})}, std::nullopt},
        {"1 / (x - x)", {I(1), F(1), F(1), Minus(1, 2), Div(0, 3)}, std::nullopt},
        {"Bool", {B(true)}, std::nullopt},
        {"Object", {O("a")}, std::nullopt},
        {"comparison", {F(0), I(1), Le(0, 1)}, std::nullopt},
        {"negation", {F(0), Not(0)}, std::nullopt},
    };
    // The case name is streamed into the failure message so that a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(fold(c.nodes), c.expected) << c.name;
}

// These inputs must raise an internal failure rather than fold to nullopt: an empty vector, an
// empty Plus, and Minus, Div or Times naming the same child index twice.
TEST(ToLinearPolynomial, MalformedVectorsAreInternalFailures) {
    EXPECT_NE(internal_failure_text([] { to_linear_polynomial(ExprVec{}); }), "<no internal failure>");
    for (const ExprVec& v : {ExprVec{F(0), Minus(0, 0)}, ExprVec{Plus({})}, ExprVec{I(1), Div(0, 0)},
                             ExprVec{F(0), Times({0, 0})}})
        EXPECT_NE(internal_failure_text([&] { to_linear_polynomial(v); }), "<no internal failure>") << debug_text(v);
}

// What update_numeric_conditions files an atom under.
struct Filed {
    // Absent when the atom went to the unsupported set.
    std::optional<std::map<uint64_t, double>> row_terms;  // present: a linear row
    // Only meaningful when row_terms is present; otherwise it stays 0.0.
    double constant = 0.0;
    bool strict = false;
    bool unsupported = false;
};

// Each call uses a fresh manager and empty tables, so whatever lands in them comes from this one
// atom.
Filed file(const ExprVec& atom, bool disable = false) {
    ExpressionManager manager;
    manager.put({B(true)});  // the atom's id is not 0
    const Expression e = manager.put(atom);
    LinearConditions linear;
    ExpressionSet strict, unsupported;
    update_numeric_conditions(e, manager, linear, strict, unsupported, disable);
    Filed out;
    out.strict = strict.contains(e);
    out.unsupported = unsupported.contains(e);
    // An atom must be filed either as a linear row or as unsupported, never both and never
    // neither.
    EXPECT_EQ(linear.size() + unsupported.size(), 1u) << "exactly one table";
    if (auto it = linear.find(e); it != linear.end()) {
        const LinearCondition& row = it->second;
        // A row holds one more weight than fluents: the extra trailing weight is the constant,
        // read back through row.constant().
        EXPECT_EQ(row.weights.size(), row.fluents.size() + 1);
        std::map<uint64_t, double> terms;
        // Weight j belongs to fluent j; the trailing constant weight is left out of the map.
        for (size_t j = 0; j < row.fluents.size(); ++j) terms[row.fluents[j]] = row.weights[j];
        out.row_terms = terms;
        out.constant = row.constant();
    }
    return out;
}

// Rows are lhs - rhs compared with zero. x <= 10 becomes x - 10, so the constant is -10. Lt yields
// the same row and additionally marks the atom strict.
TEST(UpdateNumericConditions, LinearComparisonsBecomeRowsWithTheConstantLast) {
    Filed le = file({F(0), I(10), Le(0, 1)});
    EXPECT_EQ(le.row_terms, (std::map<uint64_t, double>{{0, 1.0}}));
    EXPECT_EQ(le.constant, -10.0);
    EXPECT_FALSE(le.strict);

    Filed lt = file({F(0), I(10), Lt(0, 1)});
    EXPECT_EQ(lt.row_terms, (std::map<uint64_t, double>{{0, 1.0}}));
    EXPECT_EQ(lt.constant, -10.0);
    EXPECT_TRUE(lt.strict);

    // 2x + y <= 5 + z: every fluent paired with its own coefficient.
    Filed several = file({F(0), I(2), Times({0, 1}), F(1), Plus({2, 3}), I(5), F(2), Plus({5, 6}), Le(4, 7)});
    // 2x + y - (5 + z) gives weights {0: 2, 1: 1, 2: -1} and constant -5.
    EXPECT_EQ(several.row_terms, (std::map<uint64_t, double>{{0, 2.0}, {1, 1.0}, {2, -1.0}}));
    EXPECT_EQ(several.constant, -5.0);

    // Constant-only sides still make a linear row: 1 - 2 gives no fluents and constant -1.
    Filed constants = file({I(1), I(2), Le(0, 1)});
    EXPECT_EQ(constants.row_terms, (std::map<uint64_t, double>{}));
    EXPECT_EQ(constants.constant, -1.0);

    // x1 - x1 cancels to an empty row with constant 0, filed as linear rather than unsupported.
    Filed cancelled = file({F(1), F(1), Le(0, 1)});
    EXPECT_EQ(cancelled.row_terms, (std::map<uint64_t, double>{}));
    EXPECT_EQ(cancelled.constant, 0.0);
}

// A non-linear side, a Not-wrapped comparison, an equality and a non-comparison root all go to
// unsupported. Passing disable=true sends even a linear Lt there, and the atom is not marked
// strict.
TEST(UpdateNumericConditions, EverythingElseIsUnsupported) {
    const std::vector<std::pair<const char*, ExprVec>> atoms = {
        {"non-linear", {F(0), F(1), Times({0, 1}), I(1), Le(2, 3)}},
        {"negated", {F(0), I(1), Lt(0, 1), Not(2)}},
        {"equality", {F(0), I(1), Eq(0, 1)}},
        {"arithmetic root", {F(0), I(1), Plus({0, 1})}},
    };
    for (const auto& [name, atom] : atoms) {
        Filed f = file(atom);
        EXPECT_TRUE(f.unsupported) << name;
        EXPECT_FALSE(f.row_terms) << name;
    }
    Filed disabled = file({F(0), I(10), Lt(0, 1)}, true);
    EXPECT_TRUE(disabled.unsupported);
    EXPECT_FALSE(disabled.strict);
}

// Id 3 on an empty manager fails with the exact bounds message shown.
TEST(UpdateNumericConditions, UnknownAtomIsAnInternalFailure) {
    ExpressionManager manager;
    LinearConditions linear;
    ExpressionSet strict, unsupported;
    EXPECT_EQ(internal_failure_text([&] { update_numeric_conditions(3, manager, linear, strict, unsupported, false); }),
              "index out of bounds: the len is 0 but the index is 3");
}

// The helper expects a polynomial with no constant. A constant of 0.0 still fails, so its presence
// is what matters, not its value.
TEST(ExtractFluentsWeights, AConstantLeftInIsAnInternalFailure) {
    LinearPolynomial p;
    p.terms.emplace(1, 2.0);
    p.constant = 0.0;
    EXPECT_NE(internal_failure_text([&] { extract_fluents_weights_simple_numeric_condition(p); }),
              "<no internal failure>");
}

}  // namespace
