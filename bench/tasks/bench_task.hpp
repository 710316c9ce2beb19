// A task the benchmark runs, as the records a Python caller would pass (actions, events, initial
// values, goal, fluent types), and the halvex objects built from them through the library's C++
// constructors: the search space and the delete-relaxation heuristics. Grounded tasks (read from
// their JSON files) and the synthetic tasks built in code both end up here, so every task is
// searched through the same construction.
//
// Invariants that matter most:
// - action i has index i, and `events` holds one list per action;
// - `init` holds one value vector node per fluent and `fluent_types` one type per fluent, in the
//   same order (so the fluent count is either size).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/heuristics/delete_relaxation.hpp"
#include "base/task/search_space.hpp"

namespace halvex::bench {

struct BenchTask {
    std::string name;  // e.g. "sokoban/task01" or "counters-16"
    std::vector<std::string> fluent_types;
    ExprVec init;
    std::vector<Action> actions;
    EventsMap events;
    ExprVec goal;
    // The bytes a stored state of this task is meant to fit in: the figure the peak-resident bytes
    // per stored state are held against.
    size_t state_bytes_bound = 0;
};

std::unique_ptr<SearchSpace> make_search_space(const BenchTask& task);
// internal_caching, cache_value_in_state and the inadmissible variant off, numeric reasoning on.
DeleteRelaxationHeuristic make_delete_relaxation(const BenchTask& task, DeleteRelaxationKind kind);

}  // namespace halvex::bench
