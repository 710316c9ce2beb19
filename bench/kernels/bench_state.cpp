// The cost of making a successor: clone a state of 1,000 fluents and write one fluent, with and
// without hashing the result (every state entering a seen set is hashed once).
#include <benchmark/benchmark.h>

#include "base/state/search_state.hpp"

using namespace halvex;

namespace {

State make_state(size_t fluents) {
    ExprVec v;
    v.reserve(fluents);
    for (size_t i = 0; i < fluents; ++i) v.push_back(ExpressionNode::make_int(static_cast<int64_t>(i)));
    State s(v, std::nullopt);
    s.mutable_todo()[Action{1}] = TodoEntry{1, 2};
    s.extend_path(PlanStep{Action{1}, 0, 1});
    return s;
}

void BM_CloneForChildAndWrite(benchmark::State& bs) {
    const State parent = make_state(static_cast<size_t>(bs.range(0)));
    const ExpressionNode written = ExpressionNode::make_bool(true);
    uint64_t fluent = 0;
    for (auto _ : bs) {
        State child = parent.clone_for_child();
        child.g += 1.0;
        child.set_value(fluent, written);
        benchmark::DoNotOptimize(child);
        fluent = (fluent + 97) % parent.fluent_count();
    }
}
BENCHMARK(BM_CloneForChildAndWrite)->Arg(1000);

void BM_CloneForChildWriteAndHash(benchmark::State& bs) {
    const State parent = make_state(static_cast<size_t>(bs.range(0)));
    const ExpressionNode written = ExpressionNode::make_bool(true);
    uint64_t fluent = 0;
    for (auto _ : bs) {
        State child = parent.clone_for_child();
        child.set_value(fluent, written);
        benchmark::DoNotOptimize(child.hash());
        fluent = (fluent + 97) % parent.fluent_count();
    }
}
BENCHMARK(BM_CloneForChildWriteAndHash)->Arg(1000);

}  // namespace
