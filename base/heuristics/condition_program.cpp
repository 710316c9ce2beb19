// Conversion of expression vectors into condition programs and the rewriting of their atoms.
#include "base/heuristics/condition_program.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/linear_condition.hpp"

namespace halvex {

namespace {

using Node = HeuristicExpressionNode;

bool is_leaf_kind(NodeKind k) { return k <= NodeKind::Object; }

const ExpressionNode& at(std::span<const ExpressionNode> nodes, uint64_t index) {
    if (index >= nodes.size()) index_out_of_bounds(nodes.size(), index);
    return nodes[index];
}

// Index of the leaf that starts the subtree of the operator node at `root`: the first operand,
// again and again. In a post-order tree that subtree is the run from this leaf to `root`.
uint64_t leftmost_leaf(std::span<const ExpressionNode> nodes, uint64_t root) {
    uint64_t current = root;
    for (size_t steps = 0;; ++steps) {
        const ExpressionNode& node = nodes[current];
        if (is_leaf_kind(node.kind())) return current;
        // A walk longer than the vector has revisited a node: the vector is not a tree.
        if (steps > nodes.size()) internal_failure("the first-operand chain of an atom runs in a cycle");
        uint64_t next;
        if (node.kind() == NodeKind::Not) {
            next = node.index();
        } else if (node.is_list_kind()) {
            auto ops = node.operands();
            if (ops.empty())
                internal_failure(fmt::format("{} without operands on an atom's leftmost path",
                                             node_kind_name(node.kind())));
            next = ops[0];
        } else {
            next = node.left();
        }
        if (next >= nodes.size()) index_out_of_bounds(nodes.size(), next);
        current = next;
    }
}

ExpressionNode equals_node() {
    static const uint64_t operands[2] = {0, 1};
    return make_operator("==", operands);
}

}  // namespace

std::string debug_text(const HeuristicExpression& program) {
    std::string out = "[";
    for (size_t i = 0; i < program.nodes.size(); ++i) {
        const Node& n = program.nodes[i];
        if (i) out += ", ";
        const char* name = n.kind == Node::Kind::And ? "And" : n.kind == Node::Kind::Or ? "Or" : "Leaf";
        out += fmt::format("{}({})", name, n.value);
    }
    out += program.has_or ? "] has_or=true" : "] has_or=false";
    return out;
}

const ExpressionNode& comparison_root(std::span<const ExpressionNode> atom) {
    if (atom.empty()) internal_failure("an atom cannot be empty");
    const ExpressionNode& last = atom.back();
    if (last.kind() == NodeKind::Not) return at(atom, last.index());
    return last;
}

bool is_numeric_atom(std::span<const ExpressionNode> atom) {
    const ExpressionNode& root = comparison_root(atom);
    switch (root.kind()) {
        case NodeKind::LE:
        case NodeKind::LT:
        case NodeKind::Plus:
        case NodeKind::Minus:
        case NodeKind::Times:
        case NodeKind::Div: return true;
        case NodeKind::Equals:
            return at(atom, root.left()).kind() != NodeKind::Object &&
                   at(atom, root.right()).kind() != NodeKind::Object;
        default: return false;
    }
}

bool is_fluent_literal(std::span<const ExpressionNode> atom) {
    if (atom.empty() || atom[0].kind() != NodeKind::Fluent) return false;
    switch (atom.size()) {
        case 1: return true;
        case 2: return atom[1].kind() == NodeKind::Not && atom[1].index() == 0;
        case 3: {
            const ExpressionNode& root = atom[2];
            return is_leaf_kind(atom[1].kind()) && atom[1].kind() != NodeKind::Fluent &&
                   root.kind() == NodeKind::Equals && root.left() == 0 && root.right() == 1;
        }
        default: return false;
    }
}

bool reads_fluent(std::span<const ExpressionNode> atom) {
    return std::any_of(atom.begin(), atom.end(), [](const ExpressionNode& n) { return n.kind() == NodeKind::Fluent; });
}

std::optional<HeuristicExpression> convert_to_heuristic_expression(std::span<const ExpressionNode> nodes,
                                                                   ExpressionManager& manager) {
    if (nodes.empty()) internal_failure("cannot convert an empty expression into a condition program");
    struct Entry {
        uint64_t index;
        bool visited;
    };
    HeuristicExpression out;
    std::vector<Entry> stack;
    stack.push_back({nodes.size() - 1, false});
    // Visited And/Or entries still on the stack form the chain of ancestors of the entry on top; in
    // an acyclic vector it cannot be longer than the vector.
    size_t open = 0;
    ExprVec atom;
    while (!stack.empty()) {
        const uint64_t i = stack.back().index;
        const ExpressionNode& node = at(nodes, i);
        const NodeKind kind = node.kind();
        if (is_leaf_kind(kind)) {
            atom.assign(1, node);
            out.nodes.push_back(Node::make_leaf(manager.put(atom)));
            stack.pop_back();
        } else if (kind == NodeKind::And || kind == NodeKind::Or) {
            auto ops = node.operands();
            if (!stack.back().visited) {
                stack.back().visited = true;
                if (++open > nodes.size()) internal_failure("the And/Or nodes of a condition form a cycle");
                for (uint64_t o : ops) stack.push_back({o, false});  // the last operand ends on top
            } else {
                if (kind == NodeKind::Or) {
                    out.nodes.push_back(Node::make_or(ops.size()));
                    out.has_or = true;
                } else {
                    out.nodes.push_back(Node::make_and(ops.size()));
                }
                --open;
                stack.pop_back();
            }
        } else {
            const uint64_t first = leftmost_leaf(nodes, i);
            if (first > i) internal_failure(fmt::format("the subtree of node {} starts after it, at {}", i, first));
            auto cut = shift_expression(nodes.subspan(first, i - first + 1), first, true);
            if (!cut) return std::nullopt;
            out.nodes.push_back(Node::make_leaf(manager.put(*cut)));
            stack.pop_back();
        }
    }
    return out;
}

std::vector<ExprVec> get_event_conditions(const Event& event, ExpressionManager& manager) {
    std::vector<ExprVec> conjuncts = split_expression(event.conditions);
    conjuncts.insert(conjuncts.end(), event.end_conditions.begin(), event.end_conditions.end());
    boost::unordered_flat_set<Expression, FxHash> seen;
    std::vector<ExprVec> kept;
    kept.reserve(conjuncts.size());
    for (auto& conjunct : conjuncts)
        if (seen.insert(manager.put(conjunct)).second) kept.push_back(std::move(conjunct));
    return kept;
}

std::optional<std::pair<ExprVec, ExprVec>> inverted_operands(std::span<const ExpressionNode> nodes, uint64_t l,
                                                             uint64_t r) {
    if (l >= nodes.size()) index_out_of_bounds(nodes.size(), l);
    if (r >= nodes.size()) index_out_of_bounds(nodes.size(), r);
    if (r < l) internal_failure(fmt::format("operand range {}..={} is reversed", l + 1, r));
    auto second = shift_expression(nodes.subspan(l + 1, r - l), l + 1, true);
    if (!second) return std::nullopt;
    auto first = shift_expression(nodes.subspan(0, l + 1), r - l, false);
    if (!first) return std::nullopt;
    return std::pair<ExprVec, ExprVec>{std::move(*second), std::move(*first)};
}

std::optional<Expression> invert_operands(NodeKind op, std::span<const ExpressionNode> nodes, uint64_t l, uint64_t r,
                                          ExpressionManager& manager) {
    HALVEX_ASSERT(op == NodeKind::LE || op == NodeKind::LT);
    auto parts = inverted_operands(nodes, l, r);
    if (!parts) return std::nullopt;
    auto& [second, first] = *parts;
    // An empty second part (l == r) wraps its root index around, as unsigned arithmetic does; such an
    // atom compares a node with itself and fails when it is evaluated.
    const uint64_t second_root = static_cast<uint64_t>(second.size()) - 1;
    ExprVec swapped = std::move(second);
    swapped.reserve(swapped.size() + first.size() + 1);
    for (auto& n : first) swapped.push_back(std::move(n));
    const uint64_t first_root = swapped.size() - 1;
    swapped.push_back(ExpressionNode::make_binary(op, second_root, first_root));
    return manager.put(swapped);
}

std::vector<HeuristicExpressionNode> simplify_fluent_not_equals_object_expression(
    uint64_t fluent, std::string_view excluded, std::span<const std::string> object_names, ExpressionManager& manager) {
    std::vector<Node> leaves;
    ExprVec atom{ExpressionNode::make_fluent(fluent), ExpressionNode(), equals_node()};
    for (const std::string& name : object_names) {
        if (name == excluded) continue;
        atom[1] = ExpressionNode::make_object(name);
        leaves.push_back(Node::make_leaf(manager.put(atom)));
    }
    return leaves;
}

namespace {

// Appends the numeric rewrite of `atom` (copied out of the manager) to `out`; false when an operand
// swap fails. Keeps the Leaf as it is when the shape has no rewrite or the comparison is not linear.
bool rewrite_numeric(Expression original, const ExprVec& atom, ExpressionManager& manager, HeuristicExpression& out) {
    const ExpressionNode& last = atom.back();
    const ExpressionNode& root = comparison_root(atom);
    const bool negated = last.kind() == NodeKind::Not;
    Node replacement[3];
    size_t count = 0;
    bool adds_or = false;
    if (negated && root.kind() == NodeKind::Equals) {
        // a != b  ->  a < b or b < a; the Equals is taken to sit right before the Not.
        ExprVec less(atom.begin(), atom.end() - 2);
        less.push_back(ExpressionNode::make_binary(NodeKind::LT, root.left(), root.right()));
        replacement[0] = Node::make_leaf(manager.put(less));
        auto greater = invert_operands(NodeKind::LT, atom, root.left(), root.right(), manager);
        if (!greater) return false;
        replacement[1] = Node::make_leaf(*greater);
        replacement[2] = Node::make_or(2);
        count = 3;
        adds_or = true;
    } else if (negated && (root.kind() == NodeKind::LE || root.kind() == NodeKind::LT)) {
        // not (a <= b)  ->  b < a;  not (a < b)  ->  b <= a
        const NodeKind swapped = root.kind() == NodeKind::LE ? NodeKind::LT : NodeKind::LE;
        auto inverted = invert_operands(swapped, atom, root.left(), root.right(), manager);
        if (!inverted) return false;
        replacement[0] = Node::make_leaf(*inverted);
        count = 1;
    } else if (!negated && root.kind() == NodeKind::Equals) {
        // a == b  ->  a <= b and b <= a
        ExprVec at_most(atom);
        at_most.back() = ExpressionNode::make_binary(NodeKind::LE, root.left(), root.right());
        replacement[0] = Node::make_leaf(manager.put(at_most));
        auto at_least = invert_operands(NodeKind::LE, atom, root.left(), root.right(), manager);
        if (!at_least) return false;
        replacement[1] = Node::make_leaf(*at_least);
        replacement[2] = Node::make_and(2);
        count = 3;
    }
    // Only the first new comparison is tested: the second has the same terms.
    if (count == 0 || !comparison_polynomial(manager.get(replacement[0].atom()))) {
        out.nodes.push_back(Node::make_leaf(original));
        return true;
    }
    out.nodes.insert(out.nodes.end(), replacement, replacement + count);
    out.has_or |= adds_or;
    return true;
}

// The "fluent != object" rewrite, when `atom` has exactly that four-node shape and the fluent's type
// is known; false when it does not apply.
bool rewrite_object(const ExprVec& atom, const ObjectsMap& objects, std::span<const std::string> fluent_types,
                    ExpressionManager& manager, HeuristicExpression& out) {
    if (atom.size() != 4 || atom[0].kind() != NodeKind::Fluent || atom[1].kind() != NodeKind::Object ||
        atom[2].kind() != NodeKind::Equals || atom[3].kind() != NodeKind::Not)
        return false;
    const uint64_t fluent = atom[0].fluent();
    if (fluent >= fluent_types.size() || objects.empty()) return false;
    auto type = objects.find(fluent_types[fluent]);
    if (type == objects.end()) return false;
    auto leaves = simplify_fluent_not_equals_object_expression(fluent, atom[1].object_name(), type->second, manager);
    if (leaves.empty()) {
        out.nodes.push_back(Node::make_leaf(manager.put(ExprVec{ExpressionNode::make_bool(false)})));
    } else {
        out.nodes.insert(out.nodes.end(), leaves.begin(), leaves.end());
        if (leaves.size() > 1) {
            out.nodes.push_back(Node::make_or(leaves.size()));
            out.has_or = true;
        }
    }
    return true;
}

}  // namespace

std::optional<HeuristicExpression> simplify_condition(const HeuristicExpression& program, const ObjectsMap& objects,
                                                      std::span<const std::string> fluent_types,
                                                      bool disable_numeric_reasoning, ExpressionManager& manager) {
    HeuristicExpression out;
    out.nodes.reserve(program.nodes.size());
    out.has_or = program.has_or;
    for (const Node& node : program.nodes) {
        if (!node.is_leaf()) {
            out.nodes.push_back(node);
            continue;
        }
        // A copy: interning new atoms may move the manager's storage.
        const ExprVec atom = manager.get(node.atom());
        if (!disable_numeric_reasoning && is_numeric_atom(atom)) {
            if (!rewrite_numeric(node.atom(), atom, manager, out)) return std::nullopt;
        } else if (!rewrite_object(atom, objects, fluent_types, manager, out)) {
            out.nodes.push_back(node);
        }
    }
    return out;
}

}  // namespace halvex
