// Folding expression vectors into linear polynomials and classifying comparison atoms.
#include "base/heuristics/linear_condition.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"

namespace halvex {

namespace {

// Merges `other` into `sum` term by term; operator[] inserts a fluent new to `sum` before adding
// to it. The constant stays absent only when both constants are absent, which keeps the header's
// present/absent distinction. Terms that reach zero are left in place for the caller to simplify.
void add_into(ExactPolynomial& sum, const ExactPolynomial& other) {
    for (const auto& [fluent, coefficient] : other.terms) sum.terms[fluent] += coefficient;
    if (other.constant) {
        if (sum.constant)
            *sum.constant += *other.constant;
        else
            sum.constant = *other.constant;
    }
}

// Works like add_into but subtracts. When the minuend has no constant, it takes the negated one,
// so {x:1} minus the constant 3 becomes {x:1, constant -3}.
void subtract_from(ExactPolynomial& minuend, const ExactPolynomial& subtrahend) {
    for (const auto& [fluent, coefficient] : subtrahend.terms) minuend.terms[fluent] -= coefficient;
    if (subtrahend.constant) {
        if (minuend.constant)
            *minuend.constant -= *subtrahend.constant;
        else
            minuend.constant = -*subtrahend.constant;
    }
}

// Applies `op` to every fluent coefficient and to the constant if there is one. Times and Div use
// it to scale a form in place.
template <class Op>
void for_each_coefficient(ExactPolynomial& p, Op op) {
    for (auto& entry : p.terms) op(entry.second);
    if (p.constant) op(*p.constant);
}

// Moves the top entry out. An empty stack means the postfix program is malformed, so it is an
// internal failure that names the node's position.
ExactPolynomial pop(std::vector<ExactPolynomial>& stack, size_t position) {
    if (stack.empty())
        internal_failure(fmt::format("node {} needs more operands than the polynomial stack holds", position));
    ExactPolynomial top = std::move(stack.back());
    stack.pop_back();
    return top;
}

// Runs `nodes` as a postfix program, keeping every value as an exact BigRational form. For
// example, `x <= 2` is [x, 2, LE]; with root_as_minus, x pushes {x:1}, 2 pushes the constant 2,
// and the root acts as Minus, giving {x:1, constant -2}, that is x - 2.
std::optional<LinearPolynomial> fold(std::span<const ExpressionNode> nodes, bool root_as_minus) {
    if (nodes.empty()) internal_failure("cannot fold an empty expression into a polynomial");
    std::vector<ExactPolynomial> stack;
    stack.reserve(nodes.size());
    const size_t last = nodes.size() - 1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ExpressionNode& node = nodes[i];
        // Only the root is reread, so a comparison at the root becomes `a - b` rather than ending
        // the fold with nullopt.
        const NodeKind kind = root_as_minus && i == last ? NodeKind::Minus : node.kind();
        switch (kind) {
            case NodeKind::Int:
            case NodeKind::Rational: {
                ExactPolynomial p;
                p.constant = get_rational_from_expression_node(node);
                stack.push_back(std::move(p));
                break;
            }
            case NodeKind::Fluent: {
                ExactPolynomial p;
                p.terms.emplace(node.fluent(), BigRational(1));
                stack.push_back(std::move(p));
                break;
            }
            case NodeKind::Bool:
            case NodeKind::Object:
            case NodeKind::And:
            case NodeKind::Or:
            case NodeKind::Not:
            case NodeKind::Equals:
            case NodeKind::LE:
            // Any Boolean, object or comparison node below the root makes the whole vector
            // non-linear.
            case NodeKind::LT: return std::nullopt;
            // Pops as many entries as the node has operands. Simplifying drops cancelled terms, so
            // x + (-1 * x) leaves no terms and no constant, which is not a constant form.
            case NodeKind::Plus: {
                ExactPolynomial sum = pop(stack, i);
                const size_t count = node.operands().size();
                for (size_t k = 1; k < count; ++k) add_into(sum, pop(stack, i));
                simplify_polynomial(sum);
                stack.push_back(std::move(sum));
                break;
            }
            // Binary: the top entry is the subtrahend, and the minuend below it is edited in
            // place.
            case NodeKind::Minus: {
                ExactPolynomial subtrahend = pop(stack, i);
                if (stack.empty())
                    internal_failure(fmt::format("node {} needs more operands than the polynomial stack holds", i));
                subtract_from(stack.back(), subtrahend);
                simplify_polynomial(stack.back());
                break;
            }
            // Constant factors multiply into `scale`, and at most one factor may be non-constant.
            // For 2 * x * 3, scale becomes 6 and the result is {x:6}. With no non-constant factor,
            // or with a zero scale, the result is the present constant `scale`, so 0 * x gives the
            // constant 0.
            case NodeKind::Times: {
                BigRational scale(1);
                std::optional<ExactPolynomial> factor;
                const size_t count = node.operands().size();
                for (size_t k = 0; k < count; ++k) {
                    ExactPolynomial p = pop(stack, i);
                    if (p.is_constant())
                        scale *= *p.constant;
                    else if (!factor)
                        factor = std::move(p);
                    else
                        return std::nullopt;  // a product of two non-constant forms
                }
                if (factor && scale != 0) {
                    for_each_coefficient(*factor, [&](BigRational& c) { c *= scale; });
                    stack.push_back(std::move(*factor));
                } else {
                    ExactPolynomial p;
                    p.constant = std::move(scale);
                    stack.push_back(std::move(p));
                }
                break;
            }
            // A divisor must be a present, non-zero constant; a form whose terms all cancelled is
            // not. The dividend is then divided in place, terms and constant alike.
            case NodeKind::Div: {
                ExactPolynomial divisor = pop(stack, i);
                if (!divisor.is_constant() || *divisor.constant == 0) return std::nullopt;
                if (stack.empty())
                    internal_failure(fmt::format("node {} needs more operands than the polynomial stack holds", i));
                const BigRational& d = *divisor.constant;
                for_each_coefficient(stack.back(), [&](BigRational& c) { c /= d; });
                break;
            }
        }
    }
    // Each coefficient is rounded to a double only here, once per coefficient.
    ExactPolynomial top = pop(stack, last);
    LinearPolynomial result;
    result.terms.reserve(top.terms.size());
    for (const auto& [fluent, coefficient] : top.terms) result.terms.emplace(fluent, rational_to_f64(coefficient));
    if (top.constant) result.constant = rational_to_f64(*top.constant);
    return result;
}

}  // namespace

// Only fluent terms are removed; a zero constant stays present.
void simplify_polynomial(ExactPolynomial& polynomial) {
    boost::unordered::erase_if(polynomial.terms, [](const auto& entry) { return entry.second == 0; });
}

std::optional<LinearPolynomial> to_linear_polynomial(std::span<const ExpressionNode> nodes) {
    return fold(nodes, false);
}

std::optional<LinearPolynomial> comparison_polynomial(std::span<const ExpressionNode> nodes) {
    return fold(nodes, true);
}

// F and W come out in the same map iteration order, so W[j] stays paired with F[j].
std::pair<std::vector<uint64_t>, std::vector<double>> extract_fluents_weights_simple_numeric_condition(
    const LinearPolynomial& polynomial) {
    if (polynomial.constant)
        internal_failure("a linear condition's constant must be removed before its terms are read");
    std::pair<std::vector<uint64_t>, std::vector<double>> out;
    out.first.reserve(polynomial.terms.size());
    out.second.reserve(polynomial.terms.size() + 1);  // the caller appends the constant
    for (const auto& [fluent, coefficient] : polynomial.terms) {
        out.first.push_back(fluent);
        out.second.push_back(coefficient);
    }
    return out;
}

// Reads `a - b` from the LE/LT root. The constant, taken as 0.0 when absent, is removed before
// extraction and appended last as k. For example, x <= 2 gives F=[x], W=[1, -2]. A comparison that
// is not linear falls through to unsupported.
void update_numeric_conditions(Expression atom, const ExpressionManager& expressions,
                               LinearConditions& linear_conditions, ExpressionSet& strict_conditions,
                               ExpressionSet& unsupported_conditions, bool disable_numeric_reasoning) {
    if (disable_numeric_reasoning) {
        unsupported_conditions.insert(atom);
        return;
    }
    const ExprVec& nodes = expressions.get(atom);
    if (!nodes.empty() && (nodes.back().kind() == NodeKind::LE || nodes.back().kind() == NodeKind::LT)) {
        if (auto polynomial = comparison_polynomial(nodes)) {
            const double k = polynomial->constant.value_or(0.0);
            polynomial->constant.reset();
            auto [fluents, weights] = extract_fluents_weights_simple_numeric_condition(*polynomial);
            weights.push_back(k);
            linear_conditions.insert_or_assign(atom, LinearCondition{std::move(fluents), std::move(weights)});
            if (nodes.back().kind() == NodeKind::LT) strict_conditions.insert(atom);
            return;
        }
    }
    unsupported_conditions.insert(atom);
}

}  // namespace halvex
