// The evaluator on typical conditions: a mixed 20-node condition (small-int arithmetic, object
// equality, Boolean connectives), a 20-node Boolean condition over Boolean fluents (the
// allocation-free path, checked by the unit tests), and exact rational arithmetic for contrast.
#include <benchmark/benchmark.h>

#include "base/expressions/expressions_utils.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;

N list(NodeKind k, std::initializer_list<uint64_t> ops) { return N::make_list(k, std::vector<uint64_t>(ops)); }
N binary(NodeKind k, uint64_t l, uint64_t r) { return N::make_binary(k, l, r); }

// A value source laid out like a state: one node per fluent, indexed by fluent number.
struct DenseValues {
    ExprVec value;
    const ExpressionNode& fluent_value(uint64_t f) const {
        if (f >= value.size()) internal_failure("fluent beyond the state");
        return value[f];
    }
};

// (f0 + 2 <= f1 * 3) and f2 == a and not f3 and f4 - f5 < 10 and (f6 or not f3); true throughout,
// so the root And reads every conjunct.
ExprVec mixed_condition() {
    return {N::make_fluent(0),  N::make_int(2),          list(NodeKind::Plus, {0, 1}),
            N::make_fluent(1),  N::make_int(3),          list(NodeKind::Times, {3, 4}),
            binary(NodeKind::LE, 2, 5),                  N::make_fluent(2),
            N::make_object("a"), binary(NodeKind::Equals, 7, 8),
            N::make_fluent(3),  N::make_not(10),         N::make_fluent(4),
            N::make_fluent(5),  binary(NodeKind::Minus, 12, 13),
            N::make_int(10),    binary(NodeKind::LT, 14, 15),
            N::make_fluent(6),  list(NodeKind::Or, {17, 11}),
            list(NodeKind::And, {6, 9, 11, 16, 18})};
}
ExprVec mixed_values() {
    return {N::make_int(1), N::make_int(4),  N::make_object("a"), N::make_bool(false),
            N::make_int(7), N::make_int(2),  N::make_bool(true)};
}

// (f0 or f1) and not f3 and (f4 == f5 or f6) and (f7 or not f8) and (not f9 or f2) and true
ExprVec bool_condition() {
    return {N::make_fluent(0), N::make_fluent(1), list(NodeKind::Or, {0, 1}),
            N::make_fluent(3), N::make_not(3),    N::make_fluent(4),
            N::make_fluent(5), binary(NodeKind::Equals, 5, 6),
            N::make_fluent(6), list(NodeKind::Or, {7, 8}),
            N::make_fluent(7), N::make_fluent(8), N::make_not(11),
            list(NodeKind::Or, {10, 12}),           N::make_fluent(9),
            N::make_not(14),   N::make_fluent(2), list(NodeKind::Or, {15, 16}),
            N::make_bool(true), list(NodeKind::And, {2, 4, 9, 13, 17, 18})};
}
ExprVec bool_values() {
    ExprVec v;
    for (uint64_t f = 0; f < 10; ++f) v.push_back(N::make_bool(f % 3 != 0));
    return v;
}

// f0 / 3 + f1 * 2/7 - 1/5 <= f2: every step needs exact rationals.
ExprVec rational_condition() {
    BigRational two_sevenths(2, 7), one_fifth(1, 5);
    return {N::make_fluent(0),  N::make_int(3),         binary(NodeKind::Div, 0, 1),
            N::make_fluent(1),  N::make_rational(two_sevenths), list(NodeKind::Times, {3, 4}),
            list(NodeKind::Plus, {2, 5}), N::make_rational(one_fifth),
            binary(NodeKind::Minus, 6, 7), N::make_fluent(2), binary(NodeKind::LE, 8, 9)};
}
ExprVec rational_values() { return {N::make_int(5), N::make_int(11), N::make_int(100)}; }

FluentAssignments as_map(const ExprVec& values) {
    FluentAssignments m;
    for (uint64_t f = 0; f < values.size(); ++f) m.emplace(f, values[f]);
    return m;
}

template <class Source>
void run(benchmark::State& st, const ExprVec& expr, const Source& source) {
    if (!internal_evaluate(expr, source).bool_value()) st.SkipWithError("condition is expected to hold");
    for (auto _ : st) benchmark::DoNotOptimize(internal_evaluate(expr, source));
    st.counters["nodes"] = static_cast<double>(expr.size());
}

void BM_MixedCondition_Assignments(benchmark::State& st) { run(st, mixed_condition(), as_map(mixed_values())); }
void BM_MixedCondition_Dense(benchmark::State& st) { run(st, mixed_condition(), DenseValues{mixed_values()}); }
void BM_BoolCondition_Assignments(benchmark::State& st) { run(st, bool_condition(), as_map(bool_values())); }
void BM_BoolCondition_Dense(benchmark::State& st) { run(st, bool_condition(), DenseValues{bool_values()}); }
void BM_RationalCondition_Dense(benchmark::State& st) {
    run(st, rational_condition(), DenseValues{rational_values()});
}

}  // namespace

BENCHMARK(BM_MixedCondition_Assignments);
BENCHMARK(BM_MixedCondition_Dense);
BENCHMARK(BM_BoolCondition_Assignments);
BENCHMARK(BM_BoolCondition_Dense);
BENCHMARK(BM_RationalCondition_Dense);
