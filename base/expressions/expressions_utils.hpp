// Evaluation, simplification, splitting and index shifting of expression vectors.
//
// The evaluator is one template over the value source (anything with
// `const ExpressionNode& fluent_value(uint64_t) const`: FluentAssignments here, State elsewhere).
// It walks the vector once and keeps, per node, a pointer to its value: constants and fluent values
// are borrowed from the vector and the value source, Boolean results point at the scratch's two
// Bool nodes, and only computed numbers are stored. The scratch is reused across calls, so a
// Boolean condition over Boolean fluents allocates nothing once the scratch has grown to its size.
// Invariant: an operand value is read only after its index has been checked to be below the
// reading node's position, so a malformed vector ends in an internal failure, never in a bad read.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/errors.hpp"
#include "base/expressions/expressions.hpp"
#include "base/numbers.hpp"

namespace halvex {

// Anything the evaluator can read fluent values from. A fluent without a value must end the call
// with an internal failure (it is a broken invariant of whoever built the source), not return.
template <class S>
concept ValueSource = requires(const S& source, uint64_t fluent) {
    { source.fluent_value(fluent) } -> std::same_as<const ExpressionNode&>;
};

// Fluent number -> constant node. Holding nodes by value costs only a reference count, since node
// payloads are shared, immutable blocks.
class FluentAssignments : public boost::unordered_flat_map<uint64_t, ExpressionNode, FxHash> {
public:
    using boost::unordered_flat_map<uint64_t, ExpressionNode, FxHash>::unordered_flat_map;

    const ExpressionNode& fluent_value(uint64_t fluent) const;
};

// Working memory of the evaluator. Reuse one per thread (the two-argument internal_evaluate does)
// or per caller; its contents are meaningful only inside one call.
struct EvalScratch {
    std::vector<const ExpressionNode*> values;  // value of node i, for every node but the root
    std::vector<ExpressionNode> owned;          // computed numbers; reserved up front so pointers stay put
    ExpressionNode true_node = ExpressionNode::make_bool(true);
    ExpressionNode false_node = ExpressionNode::make_bool(false);
    BigRational acc, lhs, rhs;  // exact arithmetic without fresh GMP limbs on every call
    bool in_use = false;
};

namespace eval_detail {

// This thread's scratch, a thread-local made up front by prepare_thread_scratch()
// (temporal/thread_scratch.hpp).
EvalScratch& thread_scratch();

[[noreturn]] void empty_expression();
[[noreturn]] void bad_operand(uint64_t operand, size_t position);
[[noreturn]] void scratch_reentered();

inline const ExpressionNode& operand(const ExpressionNode* const* values, uint64_t k, size_t position) {
    if (k >= position) [[unlikely]]
        bad_operand(k, position);
    return *values[k];
}
inline const ExpressionNode& operand(const EvalScratch& s, uint64_t k, size_t position) {
    return operand(s.values.data(), k, position);
}

inline bool is_true(const ExpressionNode& n) { return n.kind() == NodeKind::Bool && n.bool_value(); }
inline bool is_false(const ExpressionNode& n) { return n.kind() == NodeKind::Bool && !n.bool_value(); }

// Plus, Minus, Times, Div of node `node` at `position`, in the numeric canonical form.
ExpressionNode arithmetic(const ExpressionNode& node, size_t position, EvalScratch& s);
// LE, LT of node `node` at `position`.
bool comparison(const ExpressionNode& node, size_t position, EvalScratch& s);

// Marks the scratch busy for one call and drops the computed numbers when the call ends, thrown
// or not.
class ScratchLease {
public:
    explicit ScratchLease(EvalScratch& s) : s_(s) {
        if (s_.in_use) scratch_reentered();
        s_.in_use = true;
    }
    ~ScratchLease() {
        s_.owned.clear();
        s_.in_use = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

private:
    EvalScratch& s_;
};

}  // namespace eval_detail

// The value of the expression (its last node) under the fluent values of `source`: a constant node,
// numbers in the numeric canonical form. Throws Error ValueError "Expected a number!" and
// ZeroDivisionError "division by zero"; a malformed vector or a fluent without a value is an
// internal failure.
template <ValueSource S>
ExpressionNode internal_evaluate(std::span<const ExpressionNode> expr, const S& source, EvalScratch& s) {
    using namespace eval_detail;
    const size_t n = expr.size();
    if (n == 0) empty_expression();
    ScratchLease lease(s);
    if (s.values.size() < n) s.values.resize(n);
    s.owned.reserve(n);
    const ExpressionNode** values = s.values.data();
    const size_t last = n - 1;

    for (size_t i = 0;; ++i) {
        const ExpressionNode& node = expr[i];
        const ExpressionNode* v;
        switch (node.kind()) {
            case NodeKind::Bool:
            case NodeKind::Int:
            case NodeKind::Rational:
            case NodeKind::Object: v = &node; break;
            case NodeKind::Fluent: v = &source.fluent_value(node.fluent()); break;
            case NodeKind::And: {
                bool all = true;
                for (uint64_t k : node.operands())
                    if (!is_true(operand(values, k, i))) {
                        all = false;
                        break;
                    }
                v = all ? &s.true_node : &s.false_node;
                break;
            }
            case NodeKind::Or: {
                bool any = false;
                for (uint64_t k : node.operands())
                    if (is_true(operand(values, k, i))) {
                        any = true;
                        break;
                    }
                v = any ? &s.true_node : &s.false_node;
                break;
            }
            case NodeKind::Not: v = is_false(operand(values, node.index(), i)) ? &s.true_node : &s.false_node; break;
            case NodeKind::Equals: {
                const ExpressionNode& l = operand(values, node.left(), i);
                const ExpressionNode& r = operand(values, node.right(), i);
                v = l == r ? &s.true_node : &s.false_node;
                break;
            }
            case NodeKind::LE:
            case NodeKind::LT: v = comparison(node, i, s) ? &s.true_node : &s.false_node; break;
            default: {  // Plus, Minus, Times, Div
                ExpressionNode result = arithmetic(node, i, s);
                if (i == last) return result;
                s.owned.push_back(std::move(result));
                v = &s.owned.back();
                break;
            }
        }
        if (i == last) return *v;
        values[i] = v;
    }
}

// The same with this thread's scratch (a private one if that scratch is already in use).
template <ValueSource S>
ExpressionNode internal_evaluate(std::span<const ExpressionNode> expr, const S& source) {
    EvalScratch& shared = eval_detail::thread_scratch();
    if (shared.in_use) {
        EvalScratch own;
        return internal_evaluate(expr, source, own);
    }
    return internal_evaluate(expr, source, shared);
}

// Partial evaluation under `assignments`, compacted into a fresh tree-shaped vector that holds only
// what the root still needs. Throws ZeroDivisionError "division by zero" for a division of two
// numbers by zero anywhere in the input. An empty vector, an operand index not below its node's
// position, or an operator node among the assigned values is an internal failure.
ExprVec simplify(std::span<const ExpressionNode> expr, const FluentAssignments& assignments);

// The conjuncts of a root And, each a self-contained vector; any other vector (empty included)
// comes back whole as the only element. Malformed operand lists are internal failures.
std::vector<ExprVec> split_expression(std::span<const ExpressionNode> expr);

// `node` with every operand index moved by `offset` (added, or subtracted when `subtract`);
// nullopt when an index would leave the unsigned 64-bit range. Constants and fluents are copied.
std::optional<ExpressionNode> do_shift(const ExpressionNode& node, uint64_t offset, bool subtract);

// Every node shifted by do_shift; nullopt stands for ArithmeticError::Overflow (the first node that
// cannot be shifted ends the call, no partial vector is produced).
std::optional<ExprVec> shift_expression(std::span<const ExpressionNode> expr, uint64_t offset, bool subtract);

// The error that reports an ArithmeticError to Python: Exception with its debug text.
inline Error arithmetic_exception(ArithmeticError e) { return Error(ErrorKind::Exception, debug_text(e)); }

// The Python-facing form: adds `offset` and throws Exception "Overflow" instead of returning it.
ExprVec shift_expression_or_throw(std::span<const ExpressionNode> expr, uint64_t offset);

// The same operator kind over new operand indices (as many as the node has).
ExpressionNode with_operands(const ExpressionNode& node, std::span<const uint64_t> operands);

}  // namespace halvex
