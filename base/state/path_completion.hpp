// PathCompletion: how a successor that carries only its own steps gets its whole path. An engine
// whose successor generation reads no path keeps none per stored state: it rebuilds the state it
// expands without its path, so its successors hold just the steps since that state. A heuristic
// that may read paths (a Python callable) is handed, with each such successor, the completion of
// the expanded state, and a reader that needs the whole path asks it: the expanded state's path is
// made once per expansion (from the state tree's parent links) and shared by every successor.
//
// Invariants that matter most:
// - A completion is passed explicitly, with the state it completes, through the heuristic
//   interface; nothing ambient (per thread or per scope) carries it, so a read on any thread or
//   from inside a search of the heuristic's own finds the one that belongs to its state.
// - A completion lives as long as the expanded state's successors are being scored; whoever hands
//   a state out with it makes the path whole before it dies if the state is still referenced.
// - A successor's path is partial exactly when it holds fewer steps than its g (every applied event
//   adds one to both), which costs a walk over its own steps only; a whole path is never completed
//   again.
// - complete() changes the state only once it has the whole path: a failure (no memory) leaves it
//   as it was, partial, and a later call can try again.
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
    PathCompletion(ParentPath parent_path, const void* context, double parent_g) noexcept
        : parent_path_(parent_path), context_(context), parent_g_(parent_g) {}
    PathCompletion(const PathCompletion&) = delete;
    PathCompletion& operator=(const PathCompletion&) = delete;

    // Whether `state` (a successor of the expanded state) holds only its own steps.
    bool partial(const State& state) const;
    // Gives a partial successor its whole path; std::bad_alloc leaves it unchanged.
    void complete(State& state) const;
    // Whether some successor's path was completed: its reader reads paths.
    bool used() const noexcept { return made_.has_value(); }

    // A test seam: the next `count` completions fail as if memory ran out, before they change
    // anything. The engine runs under one lock, so a plain counter does.
    static void fail_next(unsigned count) noexcept;

private:
    ParentPath parent_path_;
    const void* context_;
    double parent_g_;
    mutable std::optional<PlanPath> made_;  // the expanded state's path, once asked for
};

}  // namespace halvex
