// Time-point numbering and the reading of action times out of a solved exact network.
#include "base/temporal/tn_interpreter.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace halvex {

TNInterpreter::TNInterpreter(std::span<const Action> actions, const EventsMap& events) {
    uint32_t next = kFirstPoint;
    numbered_actions_.assign(actions.begin(), actions.end());
    action_points_.reserve(actions.size());
    for (Action a : actions) {
        action_points_.insert_or_assign(a, next);
        next += 2;
    }
    size_t event_count = 0;
    for (const auto& [action, records] : events) event_count += records.size();
    event_points_.reserve(event_count);
    // Stored under the map's key, while lookups use the record's own action: the two agree for
    // well-formed input, and a record filed under another action is then reported as missing.
    for (const auto& [action, records] : events) {
        for (const TimedEvent& record : records) {
            event_points_.insert_or_assign(EventKey{action.idx, record.second.pos}, next);
            ++next;
        }
    }
}

uint32_t TNInterpreter::get_action_point(Action action, bool is_start) const {
    auto it = action_points_.find(action);
    if (it == action_points_.end()) internal_failure("Action not found in the TNInterpreter");
    return is_start ? it->second : it->second + 1;
}

uint32_t TNInterpreter::get_event_point(Action action, uint64_t index) const {
    auto it = event_points_.find(EventKey{action.idx, index});
    if (it == event_points_.end()) internal_failure("Event not found in the TNInterpreter");
    return it->second;
}

std::vector<TNInterpreter::ActionTiming> TNInterpreter::get_actions_timings(
    const DeltaSTN<BigRational>& network) const {
    std::vector<ActionTiming> out;
    if (numbered_actions_.empty()) return out;
    const uint64_t action_point_count = 2 * static_cast<uint64_t>(numbered_actions_.size());
    for (const auto& [key, node] : network.nodes()) {
        const uint64_t point = key >> 32;
        if (point < kFirstPoint || point - kFirstPoint >= action_point_count) continue;
        const uint64_t offset = point - kFirstPoint;
        out.push_back(ActionTiming{numbered_actions_[offset / 2], offset % 2 == 0,
                                   static_cast<uint32_t>(key & 0xffff'ffffu), -node.distance});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ActionTiming& a, const ActionTiming& b) { return a.time < b.time; });
    return out;
}

}  // namespace halvex
