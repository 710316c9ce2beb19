// The successor pipelines of enforced hill-climbing and the weighted best-first searches: the
// search space's lazy successors passed one at a time through the engine's filter, which returns
// the survivor (a stored state or an owned state) or nothing to drop it. The heuristic's lazy scorer
// wraps the pipeline; errors are exceptions and pass through unchanged.
//
// Invariant that matters most: nothing is built ahead of the engine's pull, so an engine that stops
// early never generates, filters or scores the rest of an expansion.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/search/frame.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

template <class Successors, class Filter>
class FilteredSuccessors {
public:
    using Item = typename std::invoke_result_t<Filter&, State&&>::value_type;

    FilteredSuccessors(Successors successors, Filter filter)
        : successors_(std::move(successors)), filter_(std::move(filter)) {}

    std::optional<Item> next() {
        while (std::optional<State> successor = successors_.next()) {
            if (std::optional<Item> kept = filter_(std::move(*successor))) return kept;
        }
        return std::nullopt;
    }

private:
    Successors successors_;
    Filter filter_;
};

template <class Successors, class Filter>
FilteredSuccessors<Successors, Filter> filter_successors(Successors successors, Filter filter) {
    return FilteredSuccessors<Successors, Filter>(std::move(successors), std::move(filter));
}

// The owned successors that `is_duplicate` does not drop, with the time limit watched before each is
// scored (one evaluation may be slow): the pipeline of the engines that keep no successor in a store
// before scoring it.
template <class SS, class Successors, class IsDuplicate>
auto unseen_successors(const SS& ss, Successors successors, const TimeLimit& time_limit, bool early_termination,
                       IsDuplicate is_duplicate) {
    return filter_successors(
        std::move(successors),
        [&ss, &time_limit, early_termination,
         is_duplicate = std::move(is_duplicate)](State&& successor) mutable -> std::optional<State> {
            if (is_duplicate(successor)) return std::nullopt;
            time_limit.check_before_scoring([&] { return early_termination && ss.goal_reached(successor); });
            return std::optional<State>(std::move(successor));
        });
}

}  // namespace halvex
