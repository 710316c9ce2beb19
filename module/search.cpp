// The search functions Python calls: argument conversion in a fixed order, a shared borrow of the
// search space held for the whole search (released on every path), and the result pair
// (plan as a list of new Action objects or None, statistics as a dict of str to str).
//
// The heuristic is used in place (it is immutable and the call's argument keeps it alive); only
// multiqueue_search copies its heuristics, one per (Heuristic, weight) pair, sharing their memo
// tables. A Python callable that runs inside the search and tries to write to the search space meets
// the shared borrow and raises "Already borrowed", which ends the search.
//
// A finished search leaves its states to base's release queue, which module/release_pacing frees.
#include <new>
#include <utility>
#include <vector>

#include "base/search/basic_search.hpp"
#include "base/search/enforced_hill_climbing.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/wastar.hpp"
#include "base/search/wastar_memory_bounded.hpp"
#include "base/task/search_space.hpp"
#include "module/heuristic.hpp"
#include "module/module.hpp"
#include "module/records.hpp"
#include "module/release_pacing.hpp"

namespace halvex::module {

namespace {

// ---- running an engine

// Every engine runs through here. A search that ran out of memory leaves its states to the release
// queue like any other; here they and the rest of the backlog are freed before the MemoryError
// reaches Python, which needs the memory back at once.
template <class Run>
SearchResult run_search(Run&& run) {
    prepare_release_pacing();
    try {
        return run();
    } catch (const std::bad_alloc&) {
        release_queue().release_all();
        throw;
    } catch (const py::PythonError& e) {
        if (PyErr_GivenExceptionMatches(e.value(), PyExc_MemoryError)) release_queue().release_all();
        throw;
    }
}

// ---- results

py::Ref result_to_python(const SearchResult& result) {
    py::Ref plan = result.plan ? wrap_actions(*result.plan) : py::none();
    py::Ref statistics = py::owned(PyDict_New());
    for (const auto& [key, value] : result.statistics) {
        py::Ref text = py::new_str(value);
        py::check_status(PyDict_SetItemString(statistics.get(), key.c_str(), text.get()));
    }
    return py::new_tuple(std::move(plan), std::move(statistics));
}

template <bool Bfs>
py::Ref basic_search_py(const py::Args<3>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    std::optional<float> timeout = a.get(1, py::to_optional(py::to_f32));
    bool early_termination = a.get(2, py::to_bool);
    return result_to_python(run_search([&] { return basic_search(*ss, Bfs, timeout, early_termination); }));
}

constexpr py::Signature kDfs("dfs_search", {{"ss"}, {"timeout", py::Default::None},
                                            {"early_termination", py::Default::False}});
const Registration dfs_function(py::function<kDfs, basic_search_py<false>>());

constexpr py::Signature kBfs("bfs_search", {{"ss"}, {"timeout", py::Default::None},
                                            {"early_termination", py::Default::False}});
const Registration bfs_function(py::function<kBfs, basic_search_py<true>>());

// ---- one heuristic: enforced hill-climbing and weighted best-first search

// The shared tail of every heuristic search function: timeout, early_termination, weak_equality at
// positions first, first + 1, first + 2.
struct SearchOptions {
    std::optional<float> timeout;
    bool early_termination;
    bool weak_equality;
};

template <size_t N>
SearchOptions search_options(const py::Args<N>& a, size_t first) {
    SearchOptions o{};
    o.timeout = a.get(first, py::to_optional(py::to_f32));
    o.early_termination = a.get(first + 1, py::to_bool);
    o.weak_equality = a.get(first + 2, py::to_bool);
    return o;
}

py::Ref ehc_search_py(const py::Args<5>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    const Heuristic& heuristic = a.get(1, py::value_of<Heuristic>);
    const SearchOptions o = search_options(a, 2);
    return result_to_python(
        run_search([&] { return ehc_search(*ss, heuristic, o.timeout, o.early_termination, o.weak_equality); }));
}

template <bool MemoryBounded>
SearchResult run_wastar(const SearchSpace& ss, const Heuristic& heuristic, double weight, const SearchOptions& o) {
    return run_search([&] {
        if constexpr (MemoryBounded)
            return wastar_search_memory_bounded(ss, heuristic, weight, o.timeout, o.early_termination,
                                                o.weak_equality);
        else
            return wastar_search(ss, heuristic, weight, o.timeout, o.early_termination, o.weak_equality);
    });
}

// wastar_search and wastar_search_memory_bounded: the weight is the caller's.
template <bool MemoryBounded>
py::Ref wastar_search_py(const py::Args<6>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    const Heuristic& heuristic = a.get(1, py::value_of<Heuristic>);
    const double weight = a.get(2, py::to_f64);
    const SearchOptions o = search_options(a, 3);
    return result_to_python(run_wastar<MemoryBounded>(*ss, heuristic, weight, o));
}

// astar_search (weight 0.5) and gbfs_search (weight 1), in both memory regimes.
template <bool MemoryBounded, double Weight>
py::Ref fixed_weight_search_py(const py::Args<5>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    const Heuristic& heuristic = a.get(1, py::value_of<Heuristic>);
    const SearchOptions o = search_options(a, 2);
    return result_to_python(run_wastar<MemoryBounded>(*ss, heuristic, Weight, o));
}

// ---- several heuristics: the multi-queue search

py::Ref multiqueue_search_py(const py::Args<5>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    const std::vector<std::pair<Heuristic, double>> heuristics = a.get(1, py::to_vec(to_heuristic_pair));
    const SearchOptions o = search_options(a, 2);
    const RoundRobinSwitchPolicy policy{heuristics.size()};
    return result_to_python(run_search(
        [&] { return multiqueue_search(*ss, heuristics, policy, o.timeout, o.early_termination, o.weak_equality); }));
}

constexpr py::Param kOneHeuristicParams[] = {{"ss"},
                                             {"heuristic"},
                                             {"timeout", py::Default::None},
                                             {"early_termination", py::Default::False},
                                             {"weak_equality", py::Default::False}};
constexpr py::Param kWeightedParams[] = {{"ss"},
                                         {"heuristic"},
                                         {"weight"},
                                         {"timeout", py::Default::None},
                                         {"early_termination", py::Default::False},
                                         {"weak_equality", py::Default::False}};

constexpr py::Signature kMultiqueue("multiqueue_search",
                                    {{"ss"}, {"heuristics"}, {"timeout", py::Default::None},
                                     {"early_termination", py::Default::False}, {"weak_equality", py::Default::False}});
const Registration multiqueue_function(py::function<kMultiqueue, multiqueue_search_py>());

constexpr py::Signature kWastar("wastar_search", kWeightedParams);
const Registration wastar_function(py::function<kWastar, wastar_search_py<false>>());

constexpr py::Signature kWastarBounded("wastar_search_memory_bounded", kWeightedParams);
const Registration wastar_bounded_function(py::function<kWastarBounded, wastar_search_py<true>>());

constexpr py::Signature kAstar("astar_search", kOneHeuristicParams);
const Registration astar_function(py::function<kAstar, fixed_weight_search_py<false, 0.5>>());

constexpr py::Signature kAstarBounded("astar_search_memory_bounded", kOneHeuristicParams);
const Registration astar_bounded_function(py::function<kAstarBounded, fixed_weight_search_py<true, 0.5>>());

constexpr py::Signature kGbfs("gbfs_search", kOneHeuristicParams);
const Registration gbfs_function(py::function<kGbfs, fixed_weight_search_py<false, 1.0>>());

constexpr py::Signature kGbfsBounded("gbfs_search_memory_bounded", kOneHeuristicParams);
const Registration gbfs_bounded_function(py::function<kGbfsBounded, fixed_weight_search_py<true, 1.0>>());

constexpr py::Signature kEhc("ehc_search", kOneHeuristicParams);
const Registration ehc_function(py::function<kEhc, ehc_search_py>());

}  // namespace

}  // namespace halvex::module
