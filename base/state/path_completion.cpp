// PathCompletion: the innermost completion of the thread and the completion of a partial path.
#include "base/state/path_completion.hpp"

#include <iterator>
#include <vector>

namespace halvex {

namespace {
// A plain pointer: nothing to construct or destroy when a thread first touches it.
thread_local const PathCompletion* innermost_completion = nullptr;
}  // namespace

PathCompletion::PathCompletion(ParentPath parent_path, const void* context, double parent_g) noexcept
    : parent_path_(parent_path), context_(context), parent_g_(parent_g), outer_(innermost_completion) {
    innermost_completion = this;
}

// Scopes end in reverse order of their start on one thread, so this one is the innermost.
PathCompletion::~PathCompletion() { innermost_completion = outer_; }

const PathCompletion* current_path_completion() noexcept { return innermost_completion; }

bool PathCompletion::partial(const State& state) const {
    // Its own steps number g - parent_g; a whole path has g steps, more than that unless the
    // expanded state is the first (parent_g 0), whose path is empty and needs nothing.
    if (!(state.g > parent_g_) || parent_g_ <= 0) return false;
    const double own = state.g - parent_g_;
    double steps = 0;
    for (auto it = state.path().begin(); it != state.path().end(); ++it)
        if (++steps > own) return false;
    return steps == own;
}

void PathCompletion::complete(State& state) const {
    if (!made_) made_.emplace(parent_path_(context_));
    PlanPath whole = *made_;
    auto step = state.path().begin();
    if (std::next(step) == state.path().end()) {
        whole.push_front(*step);  // most successors add one step
    } else {
        const std::vector<PlanStep> own(step, state.path().end());  // newest first
        for (auto it = own.rbegin(); it != own.rend(); ++it) whole.push_front(*it);
    }
    state.set_path(std::move(whole));
}

}  // namespace halvex
