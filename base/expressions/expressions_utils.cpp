// Exact arithmetic of the evaluator, simplification, splitting and shifting.
#include "base/expressions/expressions_utils.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace halvex {

namespace {

using IndexBuffer = boost::container::small_vector<uint64_t, 8>;

bool is_small_int(const ExpressionNode& n) { return n.kind() == NodeKind::Int && n.int_is_small(); }

// The exact value of a number node as a GMP rational: a Rational's own value, or an Int loaded into
// `tmp` (whose limbs are reused from call to call). Null for anything that is not a number.
mpq_srcptr load_number(const ExpressionNode& n, BigRational& tmp) {
    if (n.kind() == NodeKind::Rational) return n.rational_value().get_mpq_t();
    if (n.kind() != NodeKind::Int) return nullptr;
    if (n.int_is_small())
        mpq_set_si(tmp.get_mpq_t(), n.small_int(), 1);
    else
        exact_set_z(tmp.get_mpq_t(), n.int_value().get_mpz_t());
    return tmp.get_mpq_t();
}

mpq_srcptr require_number(const ExpressionNode& n, BigRational& tmp) {
    mpq_srcptr q = load_number(n, tmp);
    if (!q) throw expected_a_number();
    return q;
}

// Adds (or multiplies) in 64 bits; false on overflow, when the caller redoes the sum exactly.
bool small_step(NodeKind kind, int64_t& acc, int64_t x) {
    return kind == NodeKind::Plus ? !__builtin_add_overflow(acc, x, &acc) : !__builtin_mul_overflow(acc, x, &acc);
}

void exact_step(NodeKind kind, mpq_ptr acc, mpq_srcptr x) {
    if (kind == NodeKind::Plus)
        exact_add(acc, acc, x);
    else
        exact_mul(acc, acc, x);
}

// Post-order copy of everything reachable from `root`, each operand subtree contiguous; a node
// reached through several parents is copied once per parent, so the result is a tree. `at` maps a
// position to its node; the caller guarantees that following operands always terminates.
template <class At>
ExprVec compact_tree(uint64_t root, At&& at) {
    struct Entry {
        uint64_t pos;
        bool visited;
    };
    ExprVec out;
    std::vector<Entry> stack{{root, false}};
    std::vector<uint64_t> out_positions;
    while (!stack.empty()) {
        const Entry top = stack.back();
        const ExpressionNode& node = at(top.pos);
        auto ops = node.child_indices();
        if (node.is_constant() || node.kind() == NodeKind::Fluent) {
            stack.pop_back();
            out.push_back(node);
            out_positions.push_back(out.size() - 1);
        } else if (!top.visited) {
            stack.back().visited = true;
            for (size_t j = ops.size(); j-- > 0;) stack.push_back({ops[j], false});
        } else {
            stack.pop_back();
            const size_t m = ops.size();
            out.push_back(with_operands(node, std::span(out_positions).last(m)));
            out_positions.resize(out_positions.size() - m);
            out_positions.push_back(out.size() - 1);
        }
    }
    return out;
}

void check_post_order(const ExpressionNode& node, size_t position) {
    for (uint64_t k : node.child_indices())
        if (k >= position) eval_detail::bad_operand(k, position);
}

}  // namespace

const ExpressionNode& FluentAssignments::fluent_value(uint64_t fluent) const {
    auto it = find(fluent);
    if (it == end()) internal_failure(fmt::format("Fluent {} has no assigned value", fluent));
    return it->second;
}

namespace eval_detail {

EvalScratch& thread_scratch() {
    thread_local EvalScratch scratch;
    return scratch;
}

void empty_expression() { internal_failure("empty expression vector"); }

void bad_operand(uint64_t operand, size_t position) {
    internal_failure(fmt::format("operand index {} is not below its node's position {}", operand, position));
}

void scratch_reentered() { internal_failure("evaluation scratch used by two evaluations at once"); }

ExpressionNode arithmetic(const ExpressionNode& node, size_t position, EvalScratch& s) {
    const NodeKind kind = node.kind();
    if (kind == NodeKind::Plus || kind == NodeKind::Times) {
        auto ops = node.operands();
        if (ops.empty()) internal_failure(fmt::format("{} without operands", node_kind_name(kind)));
        // Operands are read strictly in order in both paths, so the first bad operand decides the
        // error whichever path meets it.
        const ExpressionNode& first = operand(s, ops[0], position);
        if (is_small_int(first)) {
            int64_t acc = first.small_int();
            size_t j = 1;
            for (; j < ops.size(); ++j) {
                const ExpressionNode& x = operand(s, ops[j], position);
                if (!is_small_int(x) || !small_step(kind, acc, x.small_int())) break;
            }
            if (j == ops.size()) return ExpressionNode::make_int(acc);
        }
        exact_set(s.acc.get_mpq_t(), require_number(first, s.lhs));
        for (size_t j = 1; j < ops.size(); ++j)
            exact_step(kind, s.acc.get_mpq_t(), require_number(operand(s, ops[j], position), s.rhs));
        return ExpressionNode::make_number(s.acc);
    }

    const ExpressionNode& l = operand(s, node.left(), position);
    if (!l.is_numeric()) throw expected_a_number();
    const ExpressionNode& r = operand(s, node.right(), position);
    if (is_small_int(l) && is_small_int(r)) {
        const int64_t a = l.small_int(), b = r.small_int();
        int64_t res;
        if (kind == NodeKind::Minus) {
            if (!__builtin_sub_overflow(a, b, &res)) return ExpressionNode::make_int(res);
        } else {
            if (b == 0) throw division_by_zero();
            // INT64_MIN / -1 overflows, and even its remainder traps: leave it to the exact path.
            const bool overflows = a == std::numeric_limits<int64_t>::min() && b == -1;
            if (!overflows && a % b == 0) return ExpressionNode::make_int(a / b);
        }
    }
    mpq_srcptr lq = require_number(l, s.lhs);
    mpq_srcptr rq = require_number(r, s.rhs);
    if (kind == NodeKind::Minus) {
        exact_sub(s.acc.get_mpq_t(), lq, rq);
    } else {
        if (mpq_sgn(rq) == 0) throw division_by_zero();
        exact_div(s.acc.get_mpq_t(), lq, rq);
    }
    return ExpressionNode::make_number(s.acc);
}

bool comparison(const ExpressionNode& node, size_t position, EvalScratch& s) {
    const ExpressionNode& l = operand(s, node.left(), position);
    if (is_small_int(l)) {
        const ExpressionNode& r = operand(s, node.right(), position);
        if (is_small_int(r))
            return node.kind() == NodeKind::LE ? l.small_int() <= r.small_int() : l.small_int() < r.small_int();
    }
    mpq_srcptr lq = require_number(l, s.lhs);
    mpq_srcptr rq = require_number(operand(s, node.right(), position), s.rhs);
    const int c = exact_cmp(lq, rq);
    return node.kind() == NodeKind::LE ? c <= 0 : c < 0;
}

}  // namespace eval_detail

ExpressionNode with_operands(const ExpressionNode& node, std::span<const uint64_t> operands) {
    auto current = node.child_indices();
    if (current.size() == operands.size() && std::equal(current.begin(), current.end(), operands.begin()))
        return node;  // shares the payload instead of allocating a new operand list
    if (node.is_list_kind()) return ExpressionNode::make_list(node.kind(), operands);
    if (node.kind() == NodeKind::Not && operands.size() == 1) return ExpressionNode::make_not(operands[0]);
    if (node.is_binary_kind() && operands.size() == 2)
        return ExpressionNode::make_binary(node.kind(), operands[0], operands[1]);
    internal_failure(
        fmt::format("{} cannot take {} operand indices", node_kind_name(node.kind()), operands.size()));
}

namespace {

// Phase 1 of simplify: one working node per input node, appended in input order, each from the
// working nodes of its operands. A folded sum or product goes to a fresh node past the input
// positions (in `folded`) rather than over its first numeric operand, so a numeric node that
// several operators share keeps its own value for all of them; on a tree both give the same
// output, as the overwritten operand had no other reader.
struct SimplifyWork {
    explicit SimplifyWork(size_t n) : inputs(n) { work.reserve(n); }

    // A whole-numbered Rational becomes an Int.
    void rational(const ExpressionNode& node) {
        if (node.rational_value().get_den() == 1)
            work.push_back(ExpressionNode::make_int(node.rational_value().get_num()));
        else
            work.push_back(node);
    }

    void fluent(const ExpressionNode& node, const FluentAssignments& assignments) {
        auto it = assignments.find(node.fluent());
        if (it == assignments.end()) {
            work.push_back(node);
            return;
        }
        const ExpressionNode& value = it->second;
        // An operator node's operand indices would mean nothing here, and following them
        // could even loop; a fluent is a leaf and substitutes soundly.
        if (!value.is_constant() && value.kind() != NodeKind::Fluent)
            internal_failure(
                fmt::format("fluent {} is assigned the operator node {}", node.fluent(), value.debug_text()));
        work.push_back(value);
    }

    // And and Or: a deciding Boolean operand decides the node, the other Booleans drop out.
    void and_or(const ExpressionNode& node) {
        // The Boolean that decides the node (false for And, true for Or).
        const bool decider = node.kind() == NodeKind::Or;
        bool decided = false;
        kept.clear();
        for (uint64_t k : node.operands()) {
            const ExpressionNode& w = work[k];
            if (w.kind() == NodeKind::Bool) {
                if (w.bool_value() == decider) {
                    decided = true;
                    break;
                }
                continue;
            }
            kept.push_back(k);
        }
        if (decided)
            work.push_back(ExpressionNode::make_bool(decider));
        else if (kept.empty())
            work.push_back(ExpressionNode::make_bool(!decider));
        else if (kept.size() == 1) {
            ExpressionNode only = work[kept[0]];
            work.push_back(std::move(only));
        } else
            work.push_back(ExpressionNode::make_list(node.kind(), kept));
    }

    void negation(const ExpressionNode& node) {
        const ExpressionNode& w = work[node.index()];
        if (w.kind() == NodeKind::Bool)
            work.push_back(ExpressionNode::make_bool(!w.bool_value()));
        else
            work.push_back(node);
    }

    // Equals, LE, LT, Minus and Div: evaluated when both operands are numbers (Equals also when
    // they are the same node).
    void binary(const ExpressionNode& node) {
        const ExpressionNode& wl = work[node.left()];
        const ExpressionNode& wr = work[node.right()];
        if (node.kind() == NodeKind::Equals && wl == wr) {
            work.push_back(ExpressionNode::make_bool(true));
            return;
        }
        mpq_srcptr lq = load_number(wl, lhs);
        mpq_srcptr rq = lq ? load_number(wr, rhs) : nullptr;
        if (!rq) {
            work.push_back(node);
            return;
        }
        switch (node.kind()) {
            case NodeKind::Equals: work.push_back(ExpressionNode::make_bool(mpq_equal(lq, rq) != 0)); break;
            case NodeKind::LE: work.push_back(ExpressionNode::make_bool(exact_cmp(lq, rq) <= 0)); break;
            case NodeKind::LT: work.push_back(ExpressionNode::make_bool(exact_cmp(lq, rq) < 0)); break;
            case NodeKind::Minus:
                exact_sub(acc.get_mpq_t(), lq, rq);
                work.push_back(ExpressionNode::make_number(acc));
                break;
            default:
                if (mpq_sgn(rq) == 0) throw division_by_zero();
                exact_div(acc.get_mpq_t(), lq, rq);
                work.push_back(ExpressionNode::make_number(acc));
        }
    }

    // Plus and Times: the numeric operands fold into one, in the place of the first of them.
    void sum_or_product(const ExpressionNode& node) {
        mpq_set_si(acc.get_mpq_t(), node.kind() == NodeKind::Plus ? 0 : 1, 1);
        std::optional<size_t> slot;  // position of the first numeric operand in `kept`
        kept.clear();
        for (uint64_t k : node.operands()) {
            mpq_srcptr q = load_number(work[k], rhs);
            if (!q) {
                kept.push_back(k);
                continue;
            }
            exact_step(node.kind(), acc.get_mpq_t(), q);
            if (!slot) {
                slot = kept.size();
                kept.push_back(k);
            }
        }
        if (!slot) {
            work.push_back(node);
        } else if (kept.size() == 1) {
            work.push_back(ExpressionNode::make_number(acc));
        } else {
            kept[*slot] = inputs + folded.size();
            folded.push_back(ExpressionNode::make_number(acc));
            work.push_back(ExpressionNode::make_list(node.kind(), kept));
        }
    }

    size_t inputs;
    ExprVec work;
    ExprVec folded;
    IndexBuffer kept;
    BigRational lhs, rhs, acc;
};

}  // namespace

ExprVec simplify(std::span<const ExpressionNode> expr, const FluentAssignments& assignments) {
    const size_t n = expr.size();
    if (n == 0) internal_failure("empty expression vector");

    // Phase 1.
    SimplifyWork w(n);
    for (size_t i = 0; i < n; ++i) {
        const ExpressionNode& node = expr[i];
        check_post_order(node, i);
        switch (node.kind()) {
            case NodeKind::Rational: w.rational(node); break;
            case NodeKind::Fluent: w.fluent(node, assignments); break;
            case NodeKind::And:
            case NodeKind::Or: w.and_or(node); break;
            case NodeKind::Not: w.negation(node); break;
            case NodeKind::Equals:
            case NodeKind::LE:
            case NodeKind::LT:
            case NodeKind::Minus:
            case NodeKind::Div: w.binary(node); break;
            case NodeKind::Plus:
            case NodeKind::Times: w.sum_or_product(node); break;
            default: w.work.push_back(node);  // Bool, Int, Object
        }
    }

    // Phase 2. Every operand in the working list points below its own position or at a folded
    // constant, so the walk ends.
    return compact_tree(n - 1, [&](uint64_t pos) -> const ExpressionNode& {
        if (pos < n) return w.work[pos];
        if (pos - n < w.folded.size()) return w.folded[pos - n];
        internal_failure(fmt::format("simplification produced the dangling position {}", pos));
    });
}

std::vector<ExprVec> split_expression(std::span<const ExpressionNode> expr) {
    if (expr.empty() || expr.back().kind() != NodeKind::And) return {ExprVec(expr.begin(), expr.end())};

    const size_t root = expr.size() - 1;
    auto ops = expr.back().operands();
    std::vector<ExprVec> conjuncts;
    conjuncts.reserve(ops.size());
    IndexBuffer moved;
    uint64_t start = 0;
    for (uint64_t o : ops) {
        if (o >= root) internal_failure(fmt::format("conjunct {} is not below the root at {}", o, root));
        if (o + 1 < start)
            internal_failure(fmt::format("conjunct {} lies before the previous conjunct's end {}", o, start - 1));
        const uint64_t end = o + 1;  // equal to start when the same operand repeats: an empty conjunct
        bool self_contained = true;
        for (uint64_t p = start; p < end; ++p) {
            check_post_order(expr[p], p);
            for (uint64_t k : expr[p].child_indices()) self_contained &= k >= start;
        }
        ExprVec conjunct;
        if (self_contained) {
            conjunct.reserve(end - start);
            for (uint64_t p = start; p < end; ++p) {
                const ExpressionNode& node = expr[p];
                auto children = node.child_indices();
                moved.assign(children.begin(), children.end());
                for (auto& k : moved) k -= start;
                conjunct.push_back(with_operands(node, moved));
            }
        } else {
            // The conjunct shares nodes with an earlier one, which a tree never does: give it its
            // own copy of every node it reads, so it still evaluates as its operand does in the
            // whole vector.
            for (uint64_t p = 0; p < start; ++p) check_post_order(expr[p], p);
            conjunct = compact_tree(o, [&](uint64_t pos) -> const ExpressionNode& { return expr[pos]; });
        }
        conjuncts.push_back(std::move(conjunct));
        start = end;
    }
    return conjuncts;
}

std::optional<ExpressionNode> do_shift(const ExpressionNode& node, uint64_t offset, bool subtract) {
    auto children = node.child_indices();
    IndexBuffer moved(children.begin(), children.end());
    for (auto& k : moved) {
        if (subtract) {
            if (k < offset) return std::nullopt;
            k -= offset;
        } else {
            if (k > std::numeric_limits<uint64_t>::max() - offset) return std::nullopt;
            k += offset;
        }
    }
    return with_operands(node, moved);
}

std::optional<ExprVec> shift_expression(std::span<const ExpressionNode> expr, uint64_t offset, bool subtract) {
    ExprVec out;
    out.reserve(expr.size());
    for (const auto& node : expr) {
        auto shifted = do_shift(node, offset, subtract);
        if (!shifted) return std::nullopt;
        out.push_back(std::move(*shifted));
    }
    return out;
}

ExprVec shift_expression_or_throw(std::span<const ExpressionNode> expr, uint64_t offset) {
    auto shifted = shift_expression(expr, offset, false);
    if (!shifted) throw arithmetic_exception(ArithmeticError::Overflow);
    return std::move(*shifted);
}

}  // namespace halvex
