// Linear numeric conditions: folding an arithmetic expression vector into a linear polynomial, and
// sorting comparison atoms into linear rows and unsupported conditions.
//
// Invariants that matter most:
// - Polynomials are folded exactly (BigRational) and rounded to doubles once, at the very end, so a
//   coefficient such as 1/3 carries one rounding error, not one per operation.
// - A polynomial's constant term is either absent or present; a present zero is not the same as an
//   absent one. Only a polynomial made of a present constant and no fluent term is "constant", so a
//   form whose terms all cancelled (x - x) is neither a constant nor usable as a divisor.
// - A linear row (F, W) always has |W| = |F| + 1: W[j] weighs fluent F[j], the last entry of W is
//   the constant k, and the row holds when k + sum W[j] * F[j] is <= 0 (or < 0 for a strict row).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/expressions/expressions.hpp"
#include "base/numbers.hpp"

namespace halvex {

// A linear form over fluents: `terms` maps a fluent number to its coefficient, `constant` is the
// constant term (absent when the form has none).
template <class Coefficient>
struct Polynomial {
    boost::unordered_flat_map<uint64_t, Coefficient, FxHash> terms;
    std::optional<Coefficient> constant;

    bool is_constant() const { return terms.empty() && constant.has_value(); }
    friend bool operator==(const Polynomial&, const Polynomial&) = default;
};
using ExactPolynomial = Polynomial<BigRational>;
using LinearPolynomial = Polynomial<double>;

// Removes every fluent term whose coefficient is zero; the constant stays, even when it is zero.
void simplify_polynomial(ExactPolynomial& polynomial);

// The expression read as a postfix program over a stack of polynomials (operand indices are not
// consulted; every operator consumes the most recent entries). nullopt when it is not linear: a
// Boolean, object or comparison node, a product of two non-constant factors, or a division by a
// non-constant or by zero. An empty vector or a stack that runs dry is an internal failure.
std::optional<LinearPolynomial> to_linear_polynomial(std::span<const ExpressionNode> nodes);

// The same, with the last node read as Minus whatever it is: the left-hand side `a - b` of a
// comparison `a <= b` or `a < b`, without copying the vector to replace its root.
std::optional<LinearPolynomial> comparison_polynomial(std::span<const ExpressionNode> nodes);

// The row of a linear comparison atom; see the invariant in the header comment.
struct LinearCondition {
    std::vector<uint64_t> fluents;  // F
    std::vector<double> weights;    // W: weights[j] for fluents[j], then the constant k

    double constant() const { return weights.back(); }
    friend bool operator==(const LinearCondition&, const LinearCondition&) = default;
};

using LinearConditions = boost::unordered_flat_map<Expression, LinearCondition, FxHash>;
using ExpressionSet = boost::unordered_flat_set<Expression, FxHash>;

// The fluent terms of a polynomial whose constant has been removed, as (F, coefficients) in the
// polynomial's iteration order. A constant still present is an internal failure.
std::pair<std::vector<uint64_t>, std::vector<double>> extract_fluents_weights_simple_numeric_condition(
    const LinearPolynomial& polynomial);

// Files `atom` under exactly one table: a linear LE/LT atom gets its row in `linear_conditions`
// (replacing an earlier row of the same atom) and, for LT, also enters `strict_conditions`; every
// other atom, and every atom when numeric reasoning is disabled, enters `unsupported_conditions`.
// Only the last node decides, so a negated or equality comparison is always unsupported here.
void update_numeric_conditions(Expression atom, const ExpressionManager& expressions,
                               LinearConditions& linear_conditions, ExpressionSet& strict_conditions,
                               ExpressionSet& unsupported_conditions, bool disable_numeric_reasoning);

}  // namespace halvex
