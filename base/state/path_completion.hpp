// PathCompletion: how a heuristic that may read paths (a Python callable) gets the whole path of a
// successor that carries only its own steps. An engine whose successor generation reads no path
// keeps none per stored state: it rebuilds the state it expands without its path, so its
// successors hold just the steps since that state. While it scores them it names the expanded
// state here; a reader that needs a successor's whole path asks, and the expanded state's path is
// made once per expansion (from the state tree's parent links) and shared by every successor.
//
// Invariants that matter most:
// - Scopes nest and end in reverse order on one thread (a heuristic may run a search); the
//   innermost one is the one in force.
// - A successor's path is partial exactly when it holds fewer steps than its g (every applied event
//   adds one to both), which costs a walk over its own steps only; a whole path is never completed
//   again.
#pragma once

#include <cstdint>
#include <optional>

#include "base/state/plan_path.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

class PathCompletion {
public:
    // `parent_path(context)` makes the whole path of the expanded state, whose g is `parent_g`.
    using ParentPath = PlanPath (*)(const void* context);
    PathCompletion(ParentPath parent_path, const void* context, double parent_g) noexcept;
    PathCompletion(const PathCompletion&) = delete;
    PathCompletion& operator=(const PathCompletion&) = delete;
    ~PathCompletion();

    // Whether `state` (a successor of the expanded state) holds only its own steps.
    bool partial(const State& state) const;
    // Gives a partial successor its whole path.
    void complete(State& state) const;
    // Whether some successor's path was completed: its reader reads paths.
    bool used() const noexcept { return made_.has_value(); }

private:
    ParentPath parent_path_;
    const void* context_;
    double parent_g_;
    mutable std::optional<PlanPath> made_;  // the expanded state's path, once asked for
    const PathCompletion* outer_;
};

// The completion in force on this thread, or null.
const PathCompletion* current_path_completion() noexcept;

}  // namespace halvex
