// The Python class SearchSpace and the module function get_fluents, plus the argument conversions
// that only the search space's constructor needs.
//
// Invariant: the constructor converts every argument, in parameter order, before the native search
// space is built, so a bad argument never leaves a half-built object behind; afterwards the object
// changes only through the `relevant_actions` setter, which converts the new list first and then
// takes the object exclusively (a call in progress makes it fail with "Already borrowed").
// The search functions take the object with py::shared<SearchSpace>.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/task/search_space.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// `actions_duration`: a sequence whose entries are None or a 4-tuple (lower bound nodes, upper bound
// nodes, lower_open bool, upper_open bool).
inline constexpr struct ToActionsDuration {
    std::vector<std::optional<DurationBounds>> operator()(PyObject* obj) const;
} to_actions_duration{};

// `obj_to_prev_actions_map`: a dict from str to a set or frozenset of Action objects.
inline constexpr struct ToObjectActionsMap {
    ObjectActionsMap operator()(PyObject* obj) const;
} to_object_actions_map{};

// A timed plan as Python sees it: a new list of (start text or None, new Action, duration text or
// None) tuples.
py::Ref timed_plan_to_list(std::span<const TimedPlanText> plan);

}  // namespace halvex::module
