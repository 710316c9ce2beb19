// Condition programs: the form in which the delete-relaxation heuristics see every condition.
//
// A program is a postfix list of And(n) / Or(n) nodes over Leaf atoms, where an atom is an expression
// vector interned in the heuristic's own ExpressionManager and tracked by the relaxation as one unit
// (a fluent, a negated fluent, a comparison, ...). And and Or nodes inside an atom's subtree stay in
// the atom.
//
// Invariants that matter most:
// - A well-formed program is exactly one complete sub-program, root last; And(n) / Or(n) combine the
//   n complete sub-programs right before them. Every rewrite replaces one Leaf by exactly one
//   complete sub-program, so the counts of the enclosing nodes stay valid.
// - `has_or` is exact: true iff `nodes` holds an Or node (the relaxed-plan walk takes a simpler path
//   without disjunction).
// - Children are emitted in reverse operand order (last operand first). Consumers treat them as a
//   set, except the relaxed plan's tie-break between equally cheap disjuncts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/expressions/expressions.hpp"
#include "base/hash.hpp"
#include "base/records/records.hpp"

namespace halvex {

// Object type name -> the names of its objects, in the caller's order.
using ObjectsMap = boost::unordered_flat_map<std::string, std::vector<std::string>, FxHash, std::equal_to<>>;

struct HeuristicExpressionNode {
    enum class Kind : uint8_t { And, Or, Leaf };

    Kind kind = Kind::And;
    uint64_t value = 0;  // the child count of And/Or, the atom of a Leaf

    static constexpr HeuristicExpressionNode make_and(uint64_t children) { return {Kind::And, children}; }
    static constexpr HeuristicExpressionNode make_or(uint64_t children) { return {Kind::Or, children}; }
    static constexpr HeuristicExpressionNode make_leaf(Expression atom) { return {Kind::Leaf, atom}; }

    bool is_leaf() const { return kind == Kind::Leaf; }
    uint64_t children() const { return value; }  // And, Or
    Expression atom() const { return value; }     // Leaf

    friend bool operator==(const HeuristicExpressionNode&, const HeuristicExpressionNode&) = default;
};

struct HeuristicExpression {
    std::vector<HeuristicExpressionNode> nodes;  // postfix, root last
    bool has_or = false;

    friend bool operator==(const HeuristicExpression&, const HeuristicExpression&) = default;
};

// "[Leaf(2), Leaf(0), Or(2)] has_or=true": for test failures and debugging.
std::string debug_text(const HeuristicExpression& program);

// The node an atom compares with: its last node, or the node a final Not points to. An empty vector
// or a Not pointing outside the vector is an internal failure.
const ExpressionNode& comparison_root(std::span<const ExpressionNode> atom);

// Numeric atom: comparison root LE, LT, Plus, Minus, Times or Div, or an Equals none of whose two
// operand nodes is an Object node. Node kinds only; fluent types are not consulted.
bool is_numeric_atom(std::span<const ExpressionNode> atom);

// Fluent literal: [Fluent(f)], [Fluent(f), Not(0)] or [Fluent(f), a constant, Equals(0, 1)], the
// shapes whose cost the relaxation tracks from the state's values and the operators' effects.
bool is_fluent_literal(std::span<const ExpressionNode> atom);

// True when some node of the atom is a Fluent node.
bool reads_fluent(std::span<const ExpressionNode> atom);

// The program of an expression vector; every atom is interned in `manager`. nullopt when an atom's
// subtree refers to a node before its leftmost leaf (it cannot be cut out as a contiguous run). An
// empty vector, an operand index outside the vector, an And/Or without operands on an atom's
// leftmost-leaf path and a cyclic vector are internal failures.
std::optional<HeuristicExpression> convert_to_heuristic_expression(std::span<const ExpressionNode> nodes,
                                                                   ExpressionManager& manager);

// The distinct condition conjuncts of an event, in order: the split `conditions`, then every
// `end_conditions` vector whole. A conjunct equal to an earlier one is dropped. All are interned.
std::vector<ExprVec> get_event_conditions(const Event& event, ExpressionManager& manager);

// `program` with its atoms rewritten into what the relaxation can track: linear numeric
// (in)equalities and negated comparisons become LE / LT atoms (kept only when linear), and
// "fluent != object" becomes a disjunction over the type's other objects. nullopt when an operand
// swap fails. An atom unknown to `manager` is an internal failure.
std::optional<HeuristicExpression> simplify_condition(const HeuristicExpression& program, const ObjectsMap& objects,
                                                      std::span<const std::string> fluent_types,
                                                      bool disable_numeric_reasoning, ExpressionManager& manager);

// The operands of a binary comparison in swapped order: the second operand's subtree (nodes l+1..r)
// re-based to 0, then the first's (nodes 0..l) moved up by r - l. nullopt when the second part refers
// into the first or an index overflows; l or r outside the vector, or r < l, is an internal failure.
std::optional<std::pair<ExprVec, ExprVec>> inverted_operands(std::span<const ExpressionNode> nodes, uint64_t l,
                                                             uint64_t r);

// The interned atom "second operand OP first operand" (OP is LE or LT). nullopt stands for
// ArithmeticError::Overflow from inverted_operands.
std::optional<Expression> invert_operands(NodeKind op, std::span<const ExpressionNode> nodes, uint64_t l, uint64_t r,
                                          ExpressionManager& manager);

// One Leaf of the interned atom [Fluent(fluent), Object(o), Equals(0, 1)] for every name o of
// `object_names`, in order, other than `excluded`.
std::vector<HeuristicExpressionNode> simplify_fluent_not_equals_object_expression(
    uint64_t fluent, std::string_view excluded, std::span<const std::string> object_names, ExpressionManager& manager);

}  // namespace halvex
