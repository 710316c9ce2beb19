// A delete-relaxation task under construction: the constructor's inputs as plain fields that a test
// sets, and build() to compile them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../node_builders.hpp"
#include "base/heuristics/delete_relaxation.hpp"

namespace halvex::testing {

struct RelaxationTask {
    std::vector<Action> actions;
    std::vector<std::string> fluent_types;
    ObjectsMap objects;
    EventsMap events;
    ExprVec goals{B(true)};
    bool internal_caching = false;
    bool inadmissible = false;
    bool disable = false;

    // Lists an action with the next free id, or `a`, in `actions` and gives it these events.
    Action add(std::vector<Event> list) { return add(Action{actions.size()}, std::move(list)); }
    Action add(Action a, std::vector<Event> list) {
        actions.push_back(a);
        set_events(a, std::move(list));
        return a;
    }
    // Gives `a` these events without listing it.
    void set_events(Action a, std::vector<Event> list) { events.insert_or_assign(a, untimed_records(std::move(list))); }

    DeleteRelaxationHeuristic build(DeleteRelaxationKind kind = DeleteRelaxationKind::Hadd) const {
        return DeleteRelaxationHeuristic(actions, fluent_types, objects, events, goals, internal_caching, inadmissible,
                                         disable, kind);
    }
};

}  // namespace halvex::testing
