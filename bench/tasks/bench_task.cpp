/*
 * Builds a benchmark task's search space and delete-relaxation heuristic straight from its
 * records, passing actions, events, initial values and goal through unchanged.
 */
#include "bench/tasks/bench_task.hpp"

#include <optional>

namespace halvex::bench {

std::unique_ptr<SearchSpace> make_search_space(const BenchTask& task) {
    // One empty duration slot per action, so no action gets duration bounds, and the slot count
    // matches `task.actions` by index.
    return std::make_unique<SearchSpace>(std::vector<std::optional<DurationBounds>>(task.actions.size()), task.events,
                                         task.actions, std::nullopt, std::nullopt, std::nullopt, task.init, task.goal,
                                         std::nullopt, std::nullopt, std::nullopt);
}

DeleteRelaxationHeuristic make_delete_relaxation(const BenchTask& task, DeleteRelaxationKind kind) {
    // The heuristic gets an empty objects map.
    return DeleteRelaxationHeuristic(task.actions, task.fluent_types, ObjectsMap{}, task.events, task.goal, false,
                                     false, false, kind);
}

}  // namespace halvex::bench
