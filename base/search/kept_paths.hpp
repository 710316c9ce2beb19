// KeptPaths: the whole paths a StateTree keeps, by state id, in one store: every state's where
// successor generation reads paths, an expanded state's where a heuristic read its successors'
// paths (so that the next expansion below it makes a path from its own steps only), and a first
// state's where it came with one (a hill-climbing phase that starts deep in the search).
//
// Invariants that matter most:
// - An entry is the whole path of its state, or empty: not kept (the path of a first state that
//   came without one is empty too, so the two read alike).
// - The store is as long as the highest id kept, at 8 bytes an id.
#pragma once

#include <cstdint>
#include <utility>

#include "base/containers/block_array.hpp"
#include "base/search/packed_rows.hpp"
#include "base/search/release_queue.hpp"
#include "base/state/plan_path.hpp"

namespace halvex {

class KeptPaths {
public:
    // The kept path of `id`, or null.
    const PlanPath* find(StateId id) const noexcept {
        return id < paths_.size() && !paths_[id].empty() ? &paths_[id] : nullptr;
    }
    // Keeps `path` as the whole path of `id`. On failure (no memory) nothing is kept for `id`.
    void keep(StateId id, PlanPath path) {
        while (paths_.size() <= id) paths_.push_back(PlanPath());
        paths_[id] = std::move(path);
    }
    // Drops what is kept for `id` (a state whose storing failed).
    void forget(StateId id) noexcept {
        if (id < paths_.size()) paths_[id] = PlanPath();
    }

    // Paths are nodes: paced like any search's states. A store of one path (a first state's, as a
    // hill-climbing phase keeps) is freed here: that costs a count, as its nodes live on in the
    // states after it.
    void hand_over(ReleaseQueue& queue) noexcept {
        if (paths_.size() <= 1)
            clear();
        else
            queue.defer(paths_);
    }
    void clear() noexcept {
        while (!paths_.empty()) paths_.pop_back();
    }

private:
    BlockArray<PlanPath> paths_;
};

}  // namespace halvex
