// TNInterpreter: numbers every time point of a temporal task and turns point numbers into the node
// keys of the temporal network.
//
// Invariant that matters most: every action or event point number is 3 or more, so a key
// point · 2^32 + instance never equals the origin (1) or the horizon (2), whatever the instance.
// Each action takes two consecutive numbers (start, then end), handed out in the order of the
// `actions` list from 3 upwards; event points follow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/numbers.hpp"
#include "base/records/records.hpp"
#include "base/temporal/stn.hpp"

namespace halvex {

class TNInterpreter {
public:
    static constexpr StnKey kOrigin = 1;
    static constexpr StnKey kHorizon = 2;
    static constexpr uint32_t kFirstPoint = 3;

    // One action point read back from a solved exact network.
    struct ActionTiming {
        Action action;
        bool is_start = true;
        uint32_t instance = 0;
        BigRational time;
    };

    // A numbering with no points at all.
    TNInterpreter() = default;
    TNInterpreter(std::span<const Action> actions, const EventsMap& events);

    // The start (is_start) or end point of the action; an action that was not numbered is an
    // internal failure "Action not found in the TNInterpreter".
    uint32_t get_action_point(Action action, bool is_start) const;
    // The point of the event at `index` of the action's list; looked up by the record's own action
    // and position. A missing pair is an internal failure "Event not found in the TNInterpreter".
    uint32_t get_event_point(Action action, uint64_t index) const;

    static constexpr StnKey node_key(uint32_t point, uint32_t instance) noexcept { return stn_key(point, instance); }
    StnKey origin() const noexcept { return kOrigin; }
    StnKey horizon() const noexcept { return kHorizon; }

    // Every action point of the network with its time (minus its distance), stably sorted by time;
    // points with equal times keep the network's iteration order. Event points, the origin and the
    // horizon are left out.
    std::vector<ActionTiming> get_actions_timings(const DeltaSTN<BigRational>& network) const;

private:
    struct EventKey {
        uint64_t action;
        uint64_t pos;
        friend bool operator==(const EventKey&, const EventKey&) = default;
        void hash(FxHasher& h) const {
            h.write_u64(action);
            h.write_u64(pos);
        }
    };

    // The action's start point; its end point is always the next number. A re-listed action keeps
    // only its last numbering here.
    boost::unordered_flat_map<Action, uint32_t, FxHash> action_points_;
    // The reverse of every numbering ever handed out, re-listed actions included: point
    // kFirstPoint + 2j is the start and kFirstPoint + 2j + 1 the end of numbered_actions_[j].
    std::vector<Action> numbered_actions_;
    boost::unordered_flat_map<EventKey, uint32_t, FxHash> event_points_;
};

}  // namespace halvex
