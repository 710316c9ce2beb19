// Fast successor generation for the common grounded task: LiteralCondition, a condition compiled
// into tests that read fluent values directly, and ApplicableActionIndex, which picks out of
// `relevant_actions` the positions whose start condition can hold in a state.
//
// Invariants that matter most:
// - Both are exact stand-ins for the generic evaluator. A condition is compiled only when every node
//   of its vector is one whose evaluation can neither throw nor read past its operands (constants,
//   fluents, And, Or, Not, Equals over earlier nodes) and its root is a conjunction of literals, so
//   its compiled answer is the evaluator's and skipping it is unobservable. Anything else stays
//   with the evaluator.
// - Every Fluent node of a vector is read by the evaluator, referenced by the root or not, and a
//   fluent beyond the state is an internal failure there. A compiled test is therefore used only on
//   states that hold every fluent of its vector (`fluent_limit`); the index only on states holding
//   every fluent of all its conditions.
// - The index yields candidates in `relevant_actions` order; an action left out is one whose start
//   condition is false in the state (or that has no events at all), so the successors, errors and
//   their order are those of trying every action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/expressions/expressions.hpp"
#include "base/records/records.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

// One test of a compiled condition; all of them must hold.
struct Literal {
    enum class Kind : uint8_t {
        IsTrue,        // the fluent's value is Bool(true)
        IsFalse,       // the fluent's value is Bool(false)
        EqualsValue,   // the fluent's value equals `value`
        EqualsFluent,  // the fluent's value equals the value of `other`
    };
    Kind kind = Kind::IsTrue;
    uint64_t fluent = 0;
    uint64_t other = 0;
    ExpressionNode value;
};

class LiteralCondition {
public:
    // The compiled form of `condition`, or nullopt when it must go through the evaluator.
    static std::optional<LiteralCondition> compile(std::span<const ExpressionNode> condition);

    // Whether the condition holds; `state` must hold at least fluent_limit() fluents.
    bool holds(const State& state) const {
        if (never_) return false;
        for (const Literal& l : literals_) {
            switch (l.kind) {
                case Literal::Kind::IsTrue:
                    if (!state.fluent_is(l.fluent, true)) return false;
                    break;
                case Literal::Kind::IsFalse:
                    if (!state.fluent_is(l.fluent, false)) return false;
                    break;
                case Literal::Kind::EqualsValue:
                    if (!(state.fluent_value(l.fluent) == l.value)) return false;
                    break;
                case Literal::Kind::EqualsFluent:
                    if (!(state.fluent_value(l.fluent) == state.fluent_value(l.other))) return false;
                    break;
            }
        }
        return true;
    }
    // One more than the largest fluent number in the vector (0 when it has no fluent).
    uint64_t fluent_limit() const noexcept { return fluent_limit_; }
    // True when the condition is false in every state (a false or non-Boolean conjunct).
    bool never() const noexcept { return never_; }
    std::span<const Literal> literals() const noexcept { return literals_; }

private:
    std::vector<Literal> literals_;
    uint64_t fluent_limit_ = 0;
    bool never_ = false;
};

// Per action index: the compiled start condition (the conditions of the action's first event), or
// nullopt when the action has no events, an empty record list or a condition the evaluator keeps.
using CompiledStarts = std::vector<std::optional<LiteralCondition>>;

// The candidate positions of `relevant_actions` in a state: every position whose action's start is
// not compiled (tried the general way), plus the compiled ones whose positive literals (IsTrue) all
// hold, found through a trie over those literals' fluents. Positions of actions without events and
// of compiled conditions that never hold are left out.
class ApplicableActionIndex {
public:
    ApplicableActionIndex() = default;
    // `has_events(a)` tells whether the action has an entry in the task's events; `starts` is indexed
    // by action index.
    ApplicableActionIndex(std::span<const Action> relevant, const CompiledStarts& starts,
                          const std::vector<bool>& has_events);

    // The largest fluent limit of the compiled conditions: a state with fewer fluents takes the
    // general path for every action.
    uint64_t fluent_limit() const noexcept { return fluent_limit_; }
    // Appends the candidate positions for `state` to `out` in increasing order.
    void candidates(const State& state, std::vector<uint32_t>& out) const;
    // Whether the action's start is compiled and its action appears in relevant_actions, so that
    // start_bits answers for it.
    bool covers(Action a) const noexcept {
        return a.idx < covered_count_ && (covered_[a.idx >> 6] >> (a.idx & 63) & 1);
    }
    // One bit per action index for `state` (which must hold fluent_limit() fluents): in `holds`, a
    // covered action whose compiled start holds; in `fails`, a covered action whose start does not.
    // `relevant` and `starts` are the ones the index was built from.
    void start_bits(const State& state, std::span<const Action> relevant, const CompiledStarts& starts,
                    std::vector<uint64_t>& holds, std::vector<uint64_t>& fails) const;

private:
    struct Node {
        uint32_t first_edge = 0, edge_count = 0;          // into edges_
        uint32_t first_position = 0, position_count = 0;  // into positions_
    };
    struct Edge {
        uint64_t fluent;
        uint32_t child;
    };
    struct Entry {
        std::vector<uint64_t> fluents;  // sorted, distinct
        uint32_t position;
    };
    // Builds the node for entries[begin, end), which agree on their first `depth` fluents.
    uint32_t build(std::vector<Entry>& entries, size_t begin, size_t end, size_t depth);
    void collect(uint32_t node, const State& state, std::vector<uint32_t>& out) const;

    std::vector<Node> nodes_;  // nodes_[0] is the root
    std::vector<Edge> edges_;
    std::vector<uint32_t> positions_;
    std::vector<uint64_t> covered_;  // one bit per action index below covered_count_
    uint64_t covered_count_ = 0;
    uint64_t fluent_limit_ = 0;
};

// The start bits of the last state that successor generation was asked about action by action (an
// engine looping over relevant_actions calls get_successor_state once per action). It holds a handle
// of the values it was made for, so that body can be neither written nor freed: a state with the
// very same body has the same values, and the bits answer for it exactly. It is made on the second
// consecutive question about one body, so questions about ever-different states cost nothing more.
struct StartBitsMemo {
    std::optional<StateValues> values;
    std::vector<uint64_t> holds_bits, fails_bits;  // see ApplicableActionIndex::start_bits
    const void* last_asked = nullptr;              // identity only, never dereferenced

    bool answers_for(const State& state) const noexcept { return values && values->same_root(state.value()); }
    // For a covered action.
    bool holds(Action a) const noexcept { return holds_bits[a.idx >> 6] >> (a.idx & 63) & 1; }
    // Whether the start of `a` is known to fail; false for an action the index does not cover.
    bool fails(Action a) const noexcept {
        return (a.idx >> 6) < fails_bits.size() && (fails_bits[a.idx >> 6] >> (a.idx & 63) & 1);
    }
    void clear() noexcept {
        values.reset();
        last_asked = nullptr;
    }
};

}  // namespace halvex
