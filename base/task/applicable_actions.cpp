// Compiling literal conditions and the trie of the applicable-action index.
#include "base/task/applicable_actions.hpp"

#include <algorithm>

namespace halvex {

namespace {

// Node kinds whose evaluation cannot throw: constants, fluent reads and the Boolean connectives.
// Comparisons and arithmetic may raise ("Expected a number!", division by zero) and stay with the
// evaluator.
bool safe_kind(NodeKind k) {
    switch (k) {
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Rational:
        case NodeKind::Object:
        case NodeKind::Fluent:
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Not:
        case NodeKind::Equals: return true;
        default: return false;
    }
}

class Compiler {
public:
    explicit Compiler(std::span<const ExpressionNode> expr) : expr_(expr) {}

    // Adds the literals that together say "node k evaluates to Bool(true)"; false when that is not
    // a conjunction of literals.
    bool truth_of(uint64_t k) {
        const ExpressionNode& n = expr_[k];
        switch (n.kind()) {
            case NodeKind::Bool:
                if (!n.bool_value()) never_ = true;
                return true;
            case NodeKind::Int:
            case NodeKind::Rational:
            case NodeKind::Object: never_ = true; return true;  // a conjunct that is not true
            case NodeKind::Fluent: literals_.push_back(Literal{Literal::Kind::IsTrue, n.fluent(), 0, {}}); return true;
            case NodeKind::And:
                for (uint64_t op : n.operands())
                    if (!truth_of(op)) return false;
                return true;
            case NodeKind::Not: {
                // Not gives true exactly when its operand is Bool(false).
                const ExpressionNode& op = expr_[n.index()];
                if (op.kind() == NodeKind::Fluent) {
                    literals_.push_back(Literal{Literal::Kind::IsFalse, op.fluent(), 0, {}});
                    return true;
                }
                if (op.is_constant()) {
                    if (!(op.kind() == NodeKind::Bool && !op.bool_value())) never_ = true;
                    return true;
                }
                return false;
            }
            case NodeKind::Equals: {
                const ExpressionNode& l = expr_[n.left()];
                const ExpressionNode& r = expr_[n.right()];
                const bool lf = l.kind() == NodeKind::Fluent;
                const bool rf = r.kind() == NodeKind::Fluent;
                if (lf && rf) {
                    literals_.push_back(Literal{Literal::Kind::EqualsFluent, l.fluent(), r.fluent(), {}});
                } else if (lf && r.is_constant()) {
                    literals_.push_back(Literal{Literal::Kind::EqualsValue, l.fluent(), 0, r});
                } else if (rf && l.is_constant()) {
                    literals_.push_back(Literal{Literal::Kind::EqualsValue, r.fluent(), 0, l});
                } else if (l.is_constant() && r.is_constant()) {
                    if (!(l == r)) never_ = true;
                } else {
                    return false;
                }
                return true;
            }
            default: return false;
        }
    }

    std::vector<Literal> literals_;
    bool never_ = false;

private:
    std::span<const ExpressionNode> expr_;
};

}  // namespace

std::optional<LiteralCondition> LiteralCondition::compile(std::span<const ExpressionNode> condition) {
    if (condition.empty()) return std::nullopt;
    uint64_t limit = 0;
    for (size_t i = 0; i < condition.size(); ++i) {
        const ExpressionNode& n = condition[i];
        if (!safe_kind(n.kind())) return std::nullopt;
        for (uint64_t k : n.child_indices())
            if (k >= i) return std::nullopt;  // malformed: the evaluator reports it
        if (n.kind() == NodeKind::Fluent) {
            if (n.fluent() == UINT64_MAX) return std::nullopt;
            limit = std::max(limit, n.fluent() + 1);
        }
    }
    // The root must give a Bool for every state: a fluent or a non-Boolean constant at the root is
    // a condition that may not be Boolean, which is the evaluator's error to raise.
    const ExpressionNode& root = condition.back();
    switch (root.kind()) {
        case NodeKind::And:
        case NodeKind::Not:
        case NodeKind::Equals: break;
        case NodeKind::Bool: break;
        default: return std::nullopt;
    }
    Compiler c(condition);
    if (!c.truth_of(condition.size() - 1)) return std::nullopt;
    LiteralCondition out;
    out.never_ = c.never_;
    if (!out.never_) out.literals_ = std::move(c.literals_);
    out.fluent_limit_ = limit;
    return out;
}

ApplicableActionIndex::ApplicableActionIndex(std::span<const Action> relevant, const CompiledStarts& starts,
                                             const std::vector<bool>& has_events) {
    std::vector<Entry> entries;
    std::vector<uint32_t> general;  // positions tried the general way in every state
    covered_count_ = starts.size();
    covered_.assign((covered_count_ + 63) / 64, 0);
    for (size_t p = 0; p < relevant.size(); ++p) {
        const uint64_t a = relevant[p].idx;
        if (a >= has_events.size() || !has_events[a]) continue;  // no events: never a successor
        const std::optional<LiteralCondition>& start = a < starts.size() ? starts[a] : std::nullopt;
        if (!start) {
            general.push_back(static_cast<uint32_t>(p));
            continue;
        }
        covered_[a >> 6] |= uint64_t{1} << (a & 63);
        fluent_limit_ = std::max(fluent_limit_, start->fluent_limit());
        if (start->never()) continue;
        Entry e{{}, static_cast<uint32_t>(p)};
        for (const Literal& l : start->literals())
            if (l.kind == Literal::Kind::IsTrue) e.fluents.push_back(l.fluent);
        std::sort(e.fluents.begin(), e.fluents.end());
        e.fluents.erase(std::unique(e.fluents.begin(), e.fluents.end()), e.fluents.end());
        entries.push_back(std::move(e));
    }
    // Sorted by fluent sequence, entries that share a prefix are adjacent; a shorter sequence comes
    // before its extensions, so each node's own positions lead its range.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (x.fluents != y.fluents) return x.fluents < y.fluents;
        return x.position < y.position;
    });
    nodes_.emplace_back();
    positions_ = general;
    nodes_[0].position_count = static_cast<uint32_t>(general.size());
    const uint32_t root = build(entries, 0, entries.size(), 0);
    // The root built from the entries holds the positions without positive literals; the general
    // ones sit in front of them in node 0, which takes over the built root's edges and positions.
    nodes_[0].first_edge = nodes_[root].first_edge;
    nodes_[0].edge_count = nodes_[root].edge_count;
    if (nodes_[root].position_count) {
        // Contiguous with the general positions: the built root's positions were appended right
        // after them, before anything else.
        nodes_[0].position_count += nodes_[root].position_count;
    }
}

uint32_t ApplicableActionIndex::build(std::vector<Entry>& entries, size_t begin, size_t end, size_t depth) {
    const uint32_t id = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    size_t i = begin;
    nodes_[id].first_position = static_cast<uint32_t>(positions_.size());
    for (; i < end && entries[i].fluents.size() == depth; ++i) positions_.push_back(entries[i].position);
    nodes_[id].position_count = static_cast<uint32_t>(positions_.size()) - nodes_[id].first_position;
    // Children first collected, then stored contiguously once they are all built.
    std::vector<Edge> children;
    while (i < end) {
        const uint64_t f = entries[i].fluents[depth];
        size_t j = i;
        while (j < end && entries[j].fluents[depth] == f) ++j;
        children.push_back(Edge{f, build(entries, i, j, depth + 1)});
        i = j;
    }
    nodes_[id].first_edge = static_cast<uint32_t>(edges_.size());
    nodes_[id].edge_count = static_cast<uint32_t>(children.size());
    edges_.insert(edges_.end(), children.begin(), children.end());
    return id;
}

void ApplicableActionIndex::candidates(const State& state, std::vector<uint32_t>& out) const {
    const size_t start = out.size();
    collect(0, state, out);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

void ApplicableActionIndex::start_bits(const State& state, std::span<const Action> relevant,
                                       const CompiledStarts& starts, std::vector<uint64_t>& holds,
                                       std::vector<uint64_t>& fails) const {
    holds.assign(covered_.size(), 0);
    std::vector<uint32_t> positions;
    candidates(state, positions);
    for (uint32_t p : positions) {
        const uint64_t a = relevant[p].idx;
        if (covers(relevant[p]) && starts[a]->holds(state)) holds[a >> 6] |= uint64_t{1} << (a & 63);
    }
    fails.resize(covered_.size());
    for (size_t w = 0; w < covered_.size(); ++w) fails[w] = covered_[w] & ~holds[w];
}

void ApplicableActionIndex::collect(uint32_t id, const State& state, std::vector<uint32_t>& out) const {
    const Node& node = nodes_[id];
    out.insert(out.end(), positions_.begin() + node.first_position,
               positions_.begin() + node.first_position + node.position_count);
    for (uint32_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e)
        if (state.fluent_is(edges_[e].fluent, true)) collect(edges_[e].child, state, out);
}

}  // namespace halvex
