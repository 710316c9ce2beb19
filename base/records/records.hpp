// The task records the caller describes a grounded task with: Action, Timing, Effect, Event, and the
// PlanStep a state's path is made of. They are the vocabulary every layer above speaks in (the
// temporal network's numbering, states and their paths, the search space, heuristics, engines), so
// they sit right above the expressions and include nothing from those layers.
//
// Invariant that matters most: inside the engine an Action is nothing but its index. It is compared,
// ordered and hashed by `idx` alone, so two separately made actions with one index are the same key
// of every per-action map. Timing, Effect and Event own their data; copying one copies it deeply.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/expressions/expressions.hpp"
#include "base/numbers.hpp"

namespace halvex {

struct Action {
    uint64_t idx = 0;

    friend bool operator==(Action, Action) = default;
    friend auto operator<=>(Action, Action) = default;

    // "Action { idx: 3 }"
    std::string debug_text() const;
    // One word, the index, as for any integer key.
    void hash(FxHasher& h) const { h.write_u64(idx); }
};

struct Timing {
    bool start = true;  // true: relative to the action's start; false: to its end
    BigRational delay;  // canonical

    bool is_from_start() const { return start; }
    bool is_from_end() const { return !start; }

    // "Timing { start: true, delay: Ratio { numer: 1, denom: 2 } }"
    std::string debug_text() const;
};

struct Effect {
    uint64_t fluent = 0;
    ExprVec value;  // not checked when the record is built; may even be empty

    // "Effect { fluent: 3, value: [Int(1)] }"
    std::string debug_text() const;
};

struct Event {
    Action action;
    uint64_t pos = 0;  // the event's place in its action's event list
    ExprVec conditions;
    std::vector<ExprVec> start_conditions;  // durative conditions this event opens
    std::vector<ExprVec> end_conditions;    // durative conditions this event closes
    std::vector<Effect> effects;            // applied simultaneously; the later of two writes wins

    // "Event { action: Action { idx: 0 }, pos: 1, conditions: [...], start_conditions: [[...]],
    //  end_conditions: [], effects: [Effect { ... }] }"
    std::string debug_text() const;
};

// One applied event: the event's action and position, and the instance number of the event's own
// time point (the run's number + 1 + the event's index; always 0 in a task without time).
struct PlanStep {
    Action action;
    uint64_t pos = 0;
    uint32_t instance = 0;

    friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// The timed events of one action, in the order the caller gave them: record k is the k-th event.
using TimedEvent = std::pair<Timing, Event>;
using ActionEvents = std::vector<TimedEvent>;
// The `events` argument of the search space and heuristic constructors.
using EventsMap = boost::unordered_flat_map<Action, ActionEvents, FxHash>;

// Enters one action's list into the map being extracted. Separate caller-side objects with the same
// index are one action here, so a later list for an index replaces the earlier one.
inline void put_action_events(EventsMap& events, Action action, ActionEvents list) {
    events.insert_or_assign(action, std::move(list));
}

}  // namespace halvex
