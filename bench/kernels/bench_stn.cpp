// DeltaSTN kernels: adding constraints the way successor generation does along a growing plan path,
// and copying a network for a child state (which must cost per node, not per constraint).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/numbers.hpp"
#include "base/temporal/stn.hpp"

namespace halvex {
namespace {

constexpr StnKey kOrigin = 1, kHorizon = 2;

template <class W>
W weight(long n, long d = 1) {
    if constexpr (std::is_same_v<W, double>) {
        return static_cast<double>(n) / static_cast<double>(d);
    } else {
        W q(n, d);
        q.canonicalize();
        return q;
    }
}

// Builds the network of a path of `runs` action runs: each run adds its duration bounds, origin and
// horizon bounds and one event fixed to its start, then orders that event after every earlier event
// (by eps when they interfere, else by 0) and before the pending ends of the last three runs, so
// later constraints push earlier points and propagate. Returns the number of add() calls.
template <class W>
int64_t build_path(DeltaSTN<W>& stn, int runs) {
    const W eps = weight<W>(1, 100);
    const W neg_eps = -eps;
    const W zero = weight<W>(0);
    std::vector<StnKey> events, ends;
    int64_t adds = 0;
    stn.add(kHorizon, kOrigin, weight<W>(1'000'000));
    stn.add(kOrigin, kHorizon, weight<W>(-1'000'000));
    adds += 2;
    uint32_t instance = 0;
    for (int k = 0; k < runs; ++k) {
        const uint32_t action = static_cast<uint32_t>(k % 7);
        const StnKey s = stn_key(3 + 2 * action, instance), e = stn_key(4 + 2 * action, instance);
        const StnKey ev = stn_key(20 + action, instance + 1);
        stn.add(s, e, weight<W>(-(1 + k % 3)));
        stn.add(e, s, weight<W>(2 * (1 + k % 3) + 1, 2));
        stn.add(kOrigin, s, zero);
        stn.add(e, kHorizon, neg_eps);
        stn.add(s, ev, zero);
        stn.add(ev, s, zero);
        adds += 6;
        for (size_t j = 0; j < events.size(); ++j) {
            stn.add(events[j], ev, (j + k) % 3 == 0 ? neg_eps : zero);
            ++adds;
        }
        for (size_t j = ends.size() >= 3 ? ends.size() - 3 : 0; j < ends.size(); ++j) {
            stn.add(ev, ends[j], (j + k) % 2 == 0 ? neg_eps : zero);
            ++adds;
        }
        events.push_back(ev);
        ends.push_back(e);
        instance += 2;
    }
    if (!stn.consistent()) return -1;
    return adds;
}

template <class W>
void BM_AddGrowingPath(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    int64_t adds = 0;
    for (auto _ : state) {
        DeltaSTN<W> stn(std::is_same_v<W, double> ? weight<W>(1, 100'000) : weight<W>(0));
        adds = build_path(stn, runs);
        benchmark::DoNotOptimize(stn.size());
    }
    if (adds < 0) state.SkipWithError("network became inconsistent");
    state.SetItemsProcessed(state.iterations() * adds);
    state.counters["adds"] = static_cast<double>(adds);
}
BENCHMARK(BM_AddGrowingPath<double>)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_AddGrowingPath<BigRational>)->Arg(16)->Arg(64)->Arg(256);

// One successor step of a search along a path of `runs` runs: copy the parent's network, then start
// one more run on the copy. This is what every generated state of a temporal task pays.
void BM_ChildStep(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    DeltaSTN<double> parent(1e-5);
    build_path(parent, runs);
    std::vector<StnKey> earlier;
    for (const auto& [key, node] : parent.nodes())
        if ((key >> 32) >= 20) earlier.push_back(key);
    const StnKey s = stn_key(3, 0xffff'0000u), e = stn_key(4, 0xffff'0000u), ev = stn_key(20, 0xffff'0001u);
    for (auto _ : state) {
        DeltaSTN<double> child = parent;
        child.add(s, e, -2.0);
        child.add(e, s, 2.5);
        child.add(kOrigin, s, 0.0);
        child.add(e, kHorizon, -0.01);
        child.add(s, ev, 0.0);
        child.add(ev, s, 0.0);
        for (size_t j = 0; j < earlier.size(); ++j) child.add(earlier[j], ev, j % 3 == 0 ? -0.01 : 0.0);
        benchmark::DoNotOptimize(child.consistent());
    }
    state.counters["nodes"] = static_cast<double>(parent.size());
    state.counters["adds"] = static_cast<double>(6 + earlier.size());
}
BENCHMARK(BM_ChildStep)->Arg(16)->Arg(64)->Arg(256);

// A consistent network of `nodes` points with `per_node` constraints leaving each: the copy must take
// the same time whatever `per_node` is.
void BM_CopyNetwork(benchmark::State& state) {
    const auto nodes = static_cast<uint32_t>(state.range(0));
    const auto per_node = static_cast<uint32_t>(state.range(1));
    DeltaSTN<double> stn(1e-5);
    for (uint32_t i = 0; i < nodes; ++i)
        for (uint32_t j = 1; j <= per_node; ++j)
            stn.add(stn_key(3 + i, 0), stn_key(3 + (i + j) % nodes, 0), -0.5 + j);
    if (!stn.consistent()) state.SkipWithError("network became inconsistent");
    int64_t constraints = 0;
    for (const auto& [key, node] : stn.nodes()) constraints += static_cast<int64_t>(node.neighbors.size());
    for (auto _ : state) {
        DeltaSTN<double> copy = stn;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["nodes"] = static_cast<double>(stn.size());
    state.counters["constraints"] = static_cast<double>(constraints);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stn.size()));
}
BENCHMARK(BM_CopyNetwork)->ArgsProduct({{100, 300, 1000}, {1, 32}});

}  // namespace
}  // namespace halvex
