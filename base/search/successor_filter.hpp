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

}  // namespace halvex
