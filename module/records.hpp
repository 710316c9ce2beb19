// The task records as Python sees them (Action, Timing, Effect, Event), and the conversions that the
// search space, state and heuristic classes use to take records from Python and hand them back.
//
// Records cross the boundary only by copy: extraction copies the engine value out of the Python
// object (an Action's index, a deep copy of a Timing or an Event), and every record returned to
// Python is a new object, so Python can never change what the engine holds.
#pragma once

#include <span>

#include "base/records/records.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// An Action object -> its engine value (the index); anything else is the wrong-class TypeError.
inline constexpr struct ToAction {
    Action operator()(PyObject* obj) const { return py::value_of<Action>(obj); }
} to_action{};

// A (Timing, Event) pair: a real tuple of exactly two elements (a list is the wrong-class
// TypeError naming 'tuple', another length the tuple-length ValueError), element 0 an instance of
// Timing and element 1 of Event, both copied deeply.
inline constexpr struct ToTimedEvent {
    TimedEvent operator()(PyObject* obj) const;
} to_timed_event{};

// A list of such pairs, in list order (a str is refused as for every list).
inline constexpr struct ToActionEvents {
    ActionEvents operator()(PyObject* obj) const;
} to_action_events{};

// The `events` argument: a dict from Action to a list of pairs. Each key is converted before its
// value; keys are taken by index, so two Action objects with one index are one key and the later
// item's list replaces the earlier one.
inline constexpr struct ToEventsMap {
    EventsMap operator()(PyObject* obj) const;
} to_events_map{};

// A new Python Action object with the given index.
py::Ref wrap_action(Action action);
// A new list of new Action objects, in order.
py::Ref wrap_actions(std::span<const Action> actions);

// A plan step as Python sees it: the new tuple (Action object, pos, instance number).
py::Ref plan_step_to_tuple(const PlanStep& step);

}  // namespace halvex::module
