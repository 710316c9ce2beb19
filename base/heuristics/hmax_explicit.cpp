// The explicit hmax: compilation of the task into relaxed operators and the layered evaluation.
//
// Possible values are kept per fluent in insertion order (a small vector, one value inline since
// most fluents never get a second one), and a set of (fluent, value) pairs answers "is this value
// new" for the values held and for those produced in the current layer. Enumeration picks one
// value per distinct fluent an expression reads and evaluates through a dense table of pointers to
// the picked values, so a combination costs no hashing and no allocation.
#include "base/heuristics/hmax_explicit.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/condition_program.hpp"
#include "base/time_limit.hpp"

namespace halvex {

bool Odometer::start(std::span<const size_t> radices) {
    radices_.assign(radices.begin(), radices.end());
    digits_.assign(radices.size(), 0);
    return std::find(radices_.begin(), radices_.end(), size_t{0}) == radices_.end();
}

std::optional<size_t> Odometer::advance() {
    for (size_t j = digits_.size(); j-- > 0;) {
        if (++digits_[j] < radices_[j]) return j;
        digits_[j] = 0;
    }
    return std::nullopt;
}

namespace hmax_explicit_detail {

struct FluentValue {
    uint64_t fluent;
    ExpressionNode value;

    bool operator==(const FluentValue&) const = default;
    void hash(FxHasher& h) const {
        h.write_u64(fluent);
        value.hash(h);
    }
};

inline bool is_number(const ExpressionNode& n) {
    return n.kind() == NodeKind::Int || n.kind() == NodeKind::Rational;
}

// How many numbers one evaluation of `v` may feed into arithmetic: its Fluent nodes and numeric
// constants, counted per occurrence; 0 when `v` has no arithmetic node, so it makes no number.
uint32_t arithmetic_reads(std::span<const ExpressionNode> v) {
    uint32_t reads = 0;
    bool arithmetic = false;
    for (const ExpressionNode& n : v) {
        if (n.kind() == NodeKind::Fluent || is_number(n)) ++reads;
        const NodeKind k = n.kind();
        arithmetic |= k == NodeKind::Plus || k == NodeKind::Minus || k == NodeKind::Times || k == NodeKind::Div;
    }
    return arithmetic ? reads : 0;
}


// The evaluator's view of one combination: the value picked for every fluent the expression reads.
struct PickedValues {
    const ExpressionNode* const* picks;
    const ExpressionNode& fluent_value(uint64_t fluent) const { return *picks[fluent]; }
};

// The working data of one evaluation.
struct Work {
    static constexpr int8_t kUnknown = -1;

    std::vector<boost::container::small_vector<ExpressionNode, 1>> values;  // the possible-value sets
    boost::unordered_flat_set<FluentValue, FxHash> known;                   // held or pending
    std::vector<FluentValue> pending;                                       // produced in this layer
    // The numbers of the state and those arithmetic made (neither in the state nor effect
    // constants); `made` counts the latter.
    boost::unordered_flat_set<ExpressionNode, FxHash> numbers;
    size_t made = 0;
    size_t made_bytes = 0;       // the digits of the numbers counted in `made`
    size_t largest_bytes = 0;    // the digits of the largest number held or pending
    // made_bytes passed its bound, or arithmetic would have handled more than was left of it: the
    // evaluation stops where it is.
    bool size_exceeded = false;
    // Work since the time limit was last looked at: one unit per operator and per combination
    // evaluated, plus a number's words, which is what arithmetic on it costs at least.
    size_t work = 0;
    std::vector<uint8_t> changed;         // per fluent: grew in the previous layer
    std::vector<uint64_t> changed_list;   // the fluents flagged in `changed`
    bool all_changed = true;              // before the first layer every fluent counts as grown
    std::vector<int8_t> memo;             // per condition id: kUnknown, 0 or 1
    std::vector<uint8_t> applied;         // per operator
    std::vector<uint64_t> seen_in_layer;  // per operator: the last layer it became a candidate in
    std::vector<uint32_t> candidates;     // the operators one layer looks at
    std::vector<const ExpressionNode*> picks;
    std::vector<size_t> radices;
    Odometer odometer;

    // Reads the clock only after enough work that the reading costs nothing in comparison, and
    // often enough that the search's limit is overrun by microseconds beyond the last operation.
    void spend(size_t units) {
        work += units;
        if (work >= kWorkBetweenChecks) [[unlikely]] {
            work = 0;
            check_search_time_limit();
        }
    }
    static constexpr size_t kWorkBetweenChecks = 256;

    bool any_changed(std::span<const uint64_t> fluents) const {
        for (uint64_t f : fluents)
            if (f < changed.size() && changed[f]) return true;
        return false;
    }
};

namespace {

[[noreturn]] void fluent_out_of_range(uint64_t fluent, size_t total) {
    internal_failure(fmt::format("fluent {} is beyond the {} fluents and event tokens of the explicit hmax",
                                 fluent, total));
}

// One combination's value. No Python error can come out of a heuristic evaluation: a combination
// the evaluator rejects is a task the heuristic cannot handle.
ExpressionNode evaluate_combination(std::span<const ExpressionNode> expr, const PickedValues& source) {
    try {
        return internal_evaluate(expr, source);
    } catch (const Error& e) {
        internal_failure(fmt::format("explicit hmax: {}", e.message));
    }
}

// The digits one combination feeds into arithmetic: every Fluent node's pick and numeric constant.
size_t operand_bytes(std::span<const ExpressionNode> expr, const Work& w) {
    size_t bytes = 0;
    for (const ExpressionNode& n : expr)
        bytes += n.kind() == NodeKind::Fluent ? w.picks[n.fluent()]->number_bytes() : n.number_bytes();
    return bytes;
}

// Whether `expr`, of `number_reads` (arithmetic_reads), may run under the current picks: false, and
// the size bound marked exceeded, when its operands outweigh what is left of the bound. Only a
// number held that is large against the bound makes it look at the operands at all.
bool within_size_bound(std::span<const ExpressionNode> expr, uint32_t number_reads, size_t max_bytes, Work& w) {
    const size_t left = max_bytes > w.made_bytes ? max_bytes - w.made_bytes : 0;
    if (w.largest_bytes * number_reads <= left) [[likely]]
        return true;
    if (operand_bytes(expr, w) <= left) return true;
    w.size_exceeded = true;
    return false;
}

// Evaluates `expr` under every combination of possible values of the fluents in `reads` (its
// distinct fluents) and hands each result to `visit`, which returns true to stop. Returns whether
// `visit` stopped the enumeration. Choosing a fluent once per combination, rather than once per
// occurrence, gives the same values: with repeated occurrences only one pick is ever read.
// Also stops (returning true, with the size bound marked exceeded) before a combination whose
// operands outweigh what is left of the size bound; `number_reads` and `max_bytes` say when that is.
template <class Visit>
bool possible_values(std::span<const ExpressionNode> expr, std::span<const uint64_t> reads, uint32_t number_reads,
                     size_t max_bytes, Work& w, Visit&& visit) {
    w.radices.clear();
    for (uint64_t f : reads) {
        if (f >= w.values.size()) fluent_out_of_range(f, w.values.size());
        w.radices.push_back(w.values[f].size());
    }
    if (!w.odometer.start(w.radices)) return false;
    const std::span<const size_t> digits = w.odometer.digits();
    auto pick_from = [&](size_t first) {
        for (size_t j = first; j < reads.size(); ++j) w.picks[reads[j]] = &w.values[reads[j]][digits[j]];
    };
    pick_from(0);
    const PickedValues source{w.picks.data()};
    for (;;) {
        if (number_reads && !within_size_bound(expr, number_reads, max_bytes, w)) return true;
        const ExpressionNode value = evaluate_combination(expr, source);
        w.spend(1 + value.number_bytes() / sizeof(uint64_t));
        if (visit(value)) return true;
        const std::optional<size_t> moved = w.odometer.advance();
        if (!moved) return false;
        pick_from(*moved);
    }
}

bool is_true(const ExpressionNode& n) { return n.kind() == NodeKind::Bool && n.bool_value(); }
bool is_bool_vector(const ExprVec& v, bool value) {
    return v.size() == 1 && v[0].kind() == NodeKind::Bool && v[0].bool_value() == value;
}

// Distinct fluent numbers of the Fluent nodes of `v`, first occurrence first.
void collect_fluents(std::span<const ExpressionNode> v, std::vector<uint64_t>& out) {
    for (const ExpressionNode& n : v)
        if (n.kind() == NodeKind::Fluent && std::find(out.begin(), out.end(), n.fluent()) == out.end())
            out.push_back(n.fluent());
}

std::vector<uint64_t> sorted_distinct(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace
}  // namespace hmax_explicit_detail

using namespace hmax_explicit_detail;

HMaxExplicit::HMaxExplicit(std::vector<Action> actions, const std::vector<std::string>& fluent_types,
                           EventsMap events, std::span<const ExpressionNode> goals, bool internal_caching)
    : actions_(std::move(actions)), events_(std::move(events)), internal_cache_(make_internal_cache(internal_caching)) {
    ExpressionManager manager;  // only for the ids; dropped with this constructor
    uint64_t t = fluent_types.size();
    std::vector<ExprVec> idle_conditions;

    for (const auto& [action, records] : events_) {
        const uint64_t k = records.size();
        // An action without events can neither run nor block the goal.
        if (k == 0) continue;
        tokens_.push_back({action, t, k});
        ExprVec pre_token{ExpressionNode::make_fluent(t + k - 1)};  // the idle token
        idle_conditions.push_back(pre_token);
        for (const auto& [timing, event] : records) {
            std::vector<ExprVec> preconditions;
            preconditions.push_back(std::move(pre_token));
            for (const ExprVec& c : get_event_conditions(event, manager)) {
                if (c.empty() || is_bool_vector(c, true)) continue;
                for (ExprVec& part : split_expression(c)) preconditions.push_back(std::move(part));
            }
            const bool never = std::any_of(preconditions.begin(), preconditions.end(),
                                           [](const ExprVec& p) { return is_bool_vector(p, false); });
            if (!never) {
                OperatorHmax op;
                op.action = action;
                op.precondition_ids.reserve(preconditions.size());
                for (const ExprVec& p : preconditions) op.precondition_ids.push_back(manager.put(p));
                op.effects.reserve(event.effects.size() + 1);
                op.effects.push_back({t, ExprVec{ExpressionNode::make_bool(true)}, {}});
                for (const Effect& e : event.effects) {
                    for (const ExpressionNode& n : e.value)
                        if (is_number(n)) effect_numbers_.insert(n);
                    OperatorHmax::Effect effect{e.fluent, e.value, {}, arithmetic_reads(e.value)};
                    collect_fluents(effect.value, effect.reads);
                    op.effects.push_back(std::move(effect));
                }
                operators_.push_back(std::move(op));
            }
            // The next event waits for this one's token, even when this one can never happen.
            pre_token = ExprVec{ExpressionNode::make_fluent(t)};
            ++t;
        }
    }

    std::vector<ExprVec> goal_conditions = split_expression(goals);
    for (ExprVec& idle : idle_conditions) goal_conditions.push_back(std::move(idle));
    goal_condition_ids_.reserve(goal_conditions.size());
    for (const ExprVec& g : goal_conditions) goal_condition_ids_.push_back(manager.put(g));

    // Renumber the ids that are used densely, so the per-evaluation memo is a flat array without
    // slots for the unsplit conjuncts interned on the way.
    std::vector<int64_t> dense(manager.size(), -1);
    auto renumber = [&](Expression& id) {
        if (dense[id] < 0) {
            dense[id] = static_cast<int64_t>(conditions_.size());
            conditions_.push_back(manager.get(id));
            condition_fluents_.emplace_back();
            collect_fluents(conditions_.back(), condition_fluents_.back());
            condition_number_reads_.push_back(arithmetic_reads(conditions_.back()));
        }
        id = static_cast<Expression>(dense[id]);
    };
    for (Expression& id : goal_condition_ids_) renumber(id);
    for (OperatorHmax& op : operators_) {
        std::vector<uint64_t> reads;
        for (Expression& id : op.precondition_ids) {
            renumber(id);
            reads.insert(reads.end(), condition_fluents_[id].begin(), condition_fluents_[id].end());
        }
        op.precondition_fluents = sorted_distinct(std::move(reads));
        reads.clear();
        for (const OperatorHmax::Effect& e : op.effects) reads.insert(reads.end(), e.reads.begin(), e.reads.end());
        op.effect_value_fluents = sorted_distinct(std::move(reads));
    }
    total_fluents_ = t;

    watcher_offsets_.assign(t + 1, 0);
    auto for_each_watch = [&](auto&& visit) {
        for (uint32_t op = 0; op < operators_.size(); ++op) {
            const OperatorHmax& o = operators_[op];
            // Both lists are sorted: merge them so an operator is listed once per fluent.
            auto a = o.precondition_fluents.begin(), b = o.effect_value_fluents.begin();
            while (a != o.precondition_fluents.end() || b != o.effect_value_fluents.end()) {
                uint64_t f;
                if (b == o.effect_value_fluents.end() || (a != o.precondition_fluents.end() && *a < *b)) f = *a++;
                else if (a == o.precondition_fluents.end() || *b < *a) f = *b++;
                else f = (++b, *a++);
                if (f < t) visit(f, op);  // a fluent beyond the rest never grows
            }
        }
    };
    for_each_watch([&](uint64_t f, uint32_t) { ++watcher_offsets_[f + 1]; });
    for (uint64_t f = 0; f < t; ++f) watcher_offsets_[f + 1] += watcher_offsets_[f];
    watchers_.resize(watcher_offsets_[t]);
    std::vector<uint32_t> fill(watcher_offsets_.begin(), watcher_offsets_.end() - 1);
    for_each_watch([&](uint64_t f, uint32_t op) { watchers_[fill[f]++] = op; });
}

std::vector<uint64_t> HMaxExplicit::event_tokens(Action action) const {
    std::vector<uint64_t> out;
    for (const TokenRange& r : tokens_)
        if (r.action == action)
            for (uint64_t m = 0; m < r.count; ++m) out.push_back(r.first + m);
    return out;
}

std::optional<double> HMaxExplicit::eval(const State& state) const {
    return internal_cache_->eval(state, actions_, [&] { return evaluate_uncached(state); });
}

bool HMaxExplicit::condition_satisfiable(Expression id, Work& w) const {
    int8_t memo = w.memo[id];
    if (memo == 1) return true;
    // A condition found false can only change its mind after one of its fluents grew.
    if (memo == 0 && !w.any_changed(condition_fluents_[id])) return false;
    const bool found = possible_values(conditions_[id], condition_fluents_[id], condition_number_reads_[id],
                                       limits_.max_new_number_bytes, w,
                                       [](const ExpressionNode& v) { return is_true(v); });
    if (w.size_exceeded) return false;  // the evaluation ends: nothing is concluded
    w.memo[id] = found ? 1 : 0;
    return found;
}

bool HMaxExplicit::can_be_true(std::span<const Expression> ids, Work& w) const {
    for (Expression id : ids)
        if (!condition_satisfiable(id, w)) return false;
    return true;
}

void HMaxExplicit::apply_effects(const OperatorHmax& op, Work& w) const {
    for (const OperatorHmax::Effect& e : op.effects) {
        if (e.fluent >= total_fluents_) fluent_out_of_range(e.fluent, total_fluents_);
        const auto produce = [&](const ExpressionNode& v) {
            FluentValue produced{e.fluent, v};
            if (!w.known.insert(produced).second) return false;
            if (is_number(v) && !effect_numbers_.contains(v) && w.numbers.insert(v).second) {
                ++w.made;
                w.made_bytes += v.number_bytes();
                w.largest_bytes = std::max(w.largest_bytes, v.number_bytes());
                if (w.made_bytes > limits_.max_new_number_bytes) w.size_exceeded = true;
            }
            w.pending.push_back(std::move(produced));
            return w.size_exceeded;
        };
        possible_values(e.value, e.reads, e.number_reads, limits_.max_new_number_bytes, w, produce);
        if (w.size_exceeded) return;
    }
}

std::optional<double> HMaxExplicit::evaluate_uncached(const State& state) const {
    const size_t total = total_fluents_;
    if (state.fluent_count() > total)
        internal_failure(fmt::format("a state with {} values scored by an explicit hmax of {} fluents and tokens",
                                     state.fluent_count(), total));

    Work w;
    w.values.resize(total);
    size_t i = 0;
    for (const ExpressionNode& v : state.value()) w.values[i++].push_back(v);
    // Exactly one token per action holds: the last applied event's, or the idle token.
    for (const TokenRange& r : tokens_) {
        const auto running = state.todo().find(r.action);
        const uint64_t next = running != state.todo().end() ? running->second.next_event : r.count;
        for (uint64_t m = 0; m < r.count; ++m) {
            auto& set = w.values[r.first + m];
            set.clear();
            set.push_back(ExpressionNode::make_bool(next != 0 && m == next - 1));
        }
    }
    w.known.reserve(total);
    for (uint64_t f = 0; f < total; ++f)
        for (const ExpressionNode& v : w.values[f]) {
            w.known.insert({f, v});
            if (is_number(v)) {
                w.numbers.insert(v);
                w.largest_bytes = std::max(w.largest_bytes, v.number_bytes());
            }
        }
    w.memo.assign(conditions_.size(), Work::kUnknown);
    w.applied.assign(operators_.size(), 0);
    w.seen_in_layer.assign(operators_.size(), 0);  // layer 0 takes every operator anyway
    w.changed.assign(total, 1);
    w.picks.assign(total, nullptr);

    if (total == 0) return std::nullopt;
    // Without new numbers the values are drawn from a finite pool (the state's, the effect
    // constants, the Booleans and the objects) and the layers end by themselves, however many it
    // takes; the bound stops only arithmetic that keeps making numbers.
    const uint64_t max_new_numbers = std::max<uint64_t>(limits_.max_new_numbers, 2 * (total + operators_.size()));
    for (uint64_t layer = 0;; ++layer) {
        if (can_be_true(goal_condition_ids_, w)) return static_cast<double>(layer);
        // Cut short while testing the goal: it was out of reach one layer earlier, no more is known.
        if (w.size_exceeded) return static_cast<double>(layer);
        if (w.made >= max_new_numbers || w.known.size() > limits_.max_values)
            return static_cast<double>(layer) + 1.0;

        w.pending.clear();
        // The operators to look at: all of them in the first layer, afterwards those reading a
        // fluent that grew, in list order.
        w.candidates.clear();
        if (w.all_changed) {
            for (uint32_t op = 0; op < operators_.size(); ++op) w.candidates.push_back(op);
        } else {
            for (uint64_t f : w.changed_list)
                for (uint32_t k = watcher_offsets_[f]; k < watcher_offsets_[f + 1]; ++k)
                    if (w.seen_in_layer[watchers_[k]] != layer) {
                        w.seen_in_layer[watchers_[k]] = layer;
                        w.candidates.push_back(watchers_[k]);
                    }
            std::sort(w.candidates.begin(), w.candidates.end());
        }
        for (uint32_t op : w.candidates) {
            w.spend(1);
            const OperatorHmax& o = operators_[op];
            if (w.applied[op]) {
                if (w.any_changed(o.effect_value_fluents)) apply_effects(o, w);
            } else if (w.any_changed(o.precondition_fluents) && can_be_true(o.precondition_ids, w)) {
                w.applied[op] = 1;
                apply_effects(o, w);
            }
            // The goal was out of reach after `layer` layers: one more is still a lower bound.
            if (w.size_exceeded) return static_cast<double>(layer) + 1.0;
        }

        if (w.all_changed) {
            std::fill(w.changed.begin(), w.changed.end(), 0);
            w.all_changed = false;
        } else {
            for (uint64_t f : w.changed_list) w.changed[f] = 0;
        }
        w.changed_list.clear();
        for (FluentValue& p : w.pending) {
            if (!w.changed[p.fluent]) {
                w.changed[p.fluent] = 1;
                w.changed_list.push_back(p.fluent);
            }
            w.values[p.fluent].push_back(std::move(p.value));
        }
        if (w.changed_list.empty()) return std::nullopt;
    }
}

}  // namespace halvex
