// PathCompletion: telling a partial path, and completing it from the expanded state's path.
#include "base/state/path_completion.hpp"

#include <iterator>
#include <new>
#include <vector>

namespace halvex {

namespace {
unsigned failures_to_inject = 0;
}  // namespace

void PathCompletion::fail_next(unsigned count) noexcept { failures_to_inject = count; }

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
    if (failures_to_inject > 0) {
        --failures_to_inject;
        throw std::bad_alloc();
    }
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
