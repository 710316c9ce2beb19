// The explicit hmax: layered reachability over explicit sets of possible fluent values.
//
// Every event of every action becomes one relaxed operator guarded by the event's condition
// conjuncts and by a Boolean event token (a synthetic fluent numbered after the real ones); the
// token of the previous event is a precondition, the event's own token its first effect. One
// evaluation starts from the scored state's values, then, layer by layer, applies every operator
// whose preconditions can each be made true by some choice of possible values and adds every value
// its effects can produce. Values are never removed. The estimate is the number of layers after
// which all goal conjuncts (plus "every action idle") can be true; a layer that adds nothing first
// means a dead end.
//
// Invariants that matter most:
// - Within a layer every test and every effect reads the possible-value sets as they were when the
//   layer began; new values are merged only at its end.
// - Condition ids come from an ExpressionManager that lives only during construction: equal
//   condition vectors share one id, hence one entry of the per-evaluation satisfiability memo.
// - Evaluation takes nothing from an earlier evaluation except through the shared memo table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/expressions/expressions.hpp"
#include "base/heuristics/memo.hpp"
#include "base/records/records.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

namespace hmax_explicit_detail {
struct Work;
}

// Counts through every combination of digits d_0 .. d_(n-1) with 0 <= d_j < radix_j, the last
// digit fastest. With no digits there is exactly one (empty) combination; with a zero radix there
// is none. Reusable: start() takes new radices without giving back the buffers.
class Odometer {
public:
    // Positions on the first combination; false when there is none.
    bool start(std::span<const size_t> radices);
    // Moves to the next combination and returns the position of the most significant digit that
    // changed (every digit after it changed too, back to 0); nullopt once every combination is done.
    std::optional<size_t> advance();
    std::span<const size_t> digits() const { return digits_; }

private:
    std::vector<size_t> radices_;
    std::vector<size_t> digits_;
};

// One relaxed operator: one event of one action. Every operator costs one layer.
struct OperatorHmax {
    struct Effect {
        uint64_t fluent;
        ExprVec value;
        std::vector<uint64_t> reads;  // distinct fluent numbers of `value`, first occurrence first
        uint32_t number_reads = 0;    // see arithmetic_reads
    };
    std::vector<Expression> precondition_ids;  // pre-token first, then the condition conjuncts
    std::vector<Effect> effects;               // (own token, [Bool(true)]) first, then the event's
    std::vector<uint64_t> precondition_fluents;   // sorted, distinct
    std::vector<uint64_t> effect_value_fluents;   // sorted, distinct (targets not included)
    Action action;
};

// Where the evaluation gives up on a computation that keeps growing (an effect that produces a
// new number in every layer while the goal stays out of reach). It then returns one more than the
// last layer tested, a lower bound of the estimate it would have reached, never a dead end.
// No bound on the number of layers can tell such a computation from a long finite one (a value
// passed along a chain of fluents, round after round, needs far more layers than the task has
// fluents and operators), so the bounds measure what only arithmetic can do: make numbers that
// neither the scored state nor any effect constant holds. Their count is tested between layers (at
// least twice the number of fluents, tokens and operators); their total size within a layer too,
// after each new number, since squaring makes one number per layer that doubles in size and would
// run out of memory long before the count. Arithmetic whose operands alone outweigh what is left
// of the size bound (a state that already holds a huge number) is not started either, so that no
// single operation of an evaluation takes long. A computation without arithmetic on numbers makes
// none and is cut off only by the memory guard on the values held.
struct HMaxExplicitLimits {
    uint32_t max_new_numbers = 1024;
    size_t max_new_number_bytes = size_t{1} << 20;  // digits of the numbers made, all together
    size_t max_values = size_t{1} << 22;  // possible values held over all fluents and tokens
};

class HMaxExplicit {
public:
    // Compiles the task. `fluent_types` is read only for its length (the number of fluents);
    // tokens are numbered in the iteration order of `events`, k consecutive numbers for an action
    // with k events, the last one being its idle token. `goals` is one expression vector; its
    // conjuncts are kept as they are. An action of `events` without records gets no token and no
    // idle goal. A malformed expression vector ends in an internal failure. Copies share the memo
    // table and copy everything else.
    HMaxExplicit(std::vector<Action> actions, const std::vector<std::string>& fluent_types, EventsMap events,
                 std::span<const ExpressionNode> goals, bool internal_caching);

    // The estimate of `state`, absent for a dead end. Goes through the shared memo table, keyed by
    // the state's values and the progress of the actions of `actions` (with `internal_caching`).
    // Never throws a halvex::Error: an evaluation error under some combination of values, a fluent
    // number beyond the fluents and tokens, or a state with more values than that, is an internal
    // failure. Inside a search with a time limit, raises TimeoutError once the limit has passed,
    // watched between operators and between evaluations of a combination, so that one evaluation
    // overruns it by at most one arithmetic operation (and a few microseconds of work besides).
    std::optional<double> eval(const State& state) const;
    // The layered computation itself, bypassing the memo table.
    std::optional<double> evaluate_uncached(const State& state) const;

    void set_limits(HMaxExplicitLimits limits) { limits_ = limits; }
    const HMaxExplicitLimits& limits() const { return limits_; }

    // The compiled task, for inspection.
    const std::vector<Action>& actions() const { return actions_; }
    const EventsMap& events() const { return events_; }
    const std::vector<OperatorHmax>& operators() const { return operators_; }
    const std::vector<Expression>& goal_condition_ids() const { return goal_condition_ids_; }
    // The vector of a condition id (an entry of some precondition_ids or goal_condition_ids).
    const ExprVec& condition(Expression id) const { return conditions_[id]; }
    // The token numbers of `action`'s events in event order, the idle token last; empty when the
    // action is not a key of `events`.
    std::vector<uint64_t> event_tokens(Action action) const;
    // The number of fluents plus the number of events: one more than the highest token.
    uint64_t total_fluents() const { return total_fluents_; }
    // The memo table, shared with every copy of this heuristic.
    const InternalCache& internal_cache() const { return internal_cache_; }

private:
    struct TokenRange {
        Action action;
        uint64_t first;
        uint64_t count;
    };
    using Work = hmax_explicit_detail::Work;

    bool can_be_true(std::span<const Expression> ids, Work& w) const;
    bool condition_satisfiable(Expression id, Work& w) const;
    void apply_effects(const OperatorHmax& op, Work& w) const;

    std::vector<Action> actions_;
    EventsMap events_;
    std::vector<TokenRange> tokens_;  // one per key of events_, in token order
    std::vector<OperatorHmax> operators_;
    std::vector<Expression> goal_condition_ids_;  // the goal's conjuncts, then every idle token
    // Per condition id: the vector and its distinct fluent numbers (first occurrence first).
    std::vector<ExprVec> conditions_;
    std::vector<std::vector<uint64_t>> condition_fluents_;
    std::vector<uint32_t> condition_number_reads_;  // see arithmetic_reads
    // The Int and Rational constants of the effect values: a number among them is never new.
    boost::unordered_flat_set<ExpressionNode, FxHash> effect_numbers_;
    // Per fluent (CSR): the operators whose precondition or effect values read it, ascending. A
    // layer visits only the operators of the fluents that grew, not the whole list.
    std::vector<uint32_t> watcher_offsets_;
    std::vector<uint32_t> watchers_;
    uint64_t total_fluents_ = 0;
    HMaxExplicitLimits limits_;
    InternalCache internal_cache_;  // copies of the heuristic share it
};

}  // namespace halvex
