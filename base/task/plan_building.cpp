// SearchSpace::build_plan: the timed plan of a finished search. The path is replayed from the
// initial state (compression off) onto an exact network of its own, which holds each run and only
// the orderings the events require; the times are read back from it.
//
// Invariant that matters most: the network numbers instances with a counter of its own, from 0, the
// way successor generation does (a run at c, its events from c + 1), so the points of one run meet
// and those of repeated runs of an action stay apart.
#include <algorithm>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/number_text.hpp"
#include "base/task/search_space.hpp"

namespace halvex {

namespace {

struct RunKey {
    uint64_t action;
    uint32_t instance;
    friend bool operator==(const RunKey&, const RunKey&) = default;
    void hash(FxHasher& h) const {
        h.write_u64(action);
        h.write_u64(instance);
    }
};

// Absent before present, present values by size.
int compare_optional(const std::optional<BigRational>& a, const std::optional<BigRational>& b) {
    if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
    return cmp(*a, *b);
}

}  // namespace

std::vector<TimedPlanEntry> SearchSpace::build_plan(std::span<const Action> path) const {
    std::vector<TimedPlanEntry> out;
    if (!is_temporal_) {
        out.reserve(path.size());
        for (Action a : path) out.push_back(TimedPlanEntry{std::nullopt, a, std::nullopt});
        return out;
    }

    // The times come from a network of our own: exact, without tolerance, holding only the orderings
    // the events require (the search's network also orders unrelated events and uses doubles).
    DeltaSTN<BigRational> net{BigRational(0)};
    TodoMap running;
    std::vector<PlanStep> applied;  // action, event position, instance number of every placed event
    uint32_t c = 0;
    State current = initial_state();
    const BigRational neg_eps = -epsilon_;
    const BigRational zero(0);

    // Orders the new event node `n` (pair `p`) after the interfering or preceding events placed
    // before it, and before the interfering events that running actions still have to apply.
    auto place = [&](StnKey n, EventId p) {
        for (const PlanStep& e : applied) {
            const StnKey prev = TNInterpreter::node_key(event_point(e.action, e.pos), e.instance);
            const EventId earlier{e.action, e.pos};
            if (interfere(p, earlier))
                net.add(prev, n, neg_eps);
            else if (precedes(earlier, p))
                net.add(prev, n, zero);
        }
        for (const auto& [other, entry] : running) {
            const ActionEvents* records = events_of(other);
            if (!records) internal_failure("A running action has no events");
            for (uint64_t j = entry.next_event; j < records->size(); ++j) {
                const Event& pending = (*records)[j].second;
                const uint32_t instance = entry.instance + static_cast<uint32_t>(j - entry.next_event);
                if (interfere(p, EventId{other, j}))
                    net.add(n, TNInterpreter::node_key(event_point(pending.action, pending.pos), instance), neg_eps);
            }
        }
    };

    for (Action a : path) {
        std::optional<State> next = get_successor_state_with_compression(current, a, false);
        if (!next) internal_failure("A plan step is not applicable: " + a.debug_text());
        current = std::move(*next);
        const ActionEvents* found = events_of(a);
        HALVEX_ASSERT(found && !found->empty());
        const ActionEvents& records = *found;
        const uint64_t n = records.size();

        if (auto it = running.find(a); it != running.end()) {
            const TodoEntry entry = it->second;
            if (entry.next_event + 1 < n)
                it->second = TodoEntry{entry.next_event + 1, entry.instance + 1};
            else
                running.erase(it);
            const Event& event = records[entry.next_event].second;
            place(TNInterpreter::node_key(event_point(event.action, event.pos), entry.instance),
                  EventId{event.action, entry.next_event});
            applied.push_back(PlanStep{event.action, event.pos, entry.instance});
            continue;
        }

        // The bounds see the state after the run's first event.
        encode_run(net, a, records, c, current, false, nullptr);
        const Event& first = records[0].second;
        place(TNInterpreter::node_key(event_point(first.action, first.pos), c + 1), EventId{first.action, 0});
        applied.push_back(PlanStep{first.action, first.pos, c + 1});
        // Only now: the run's own later events are ordered after its first when they are placed.
        if (n > 1) running[a] = TodoEntry{1, c + 2};
        c += 1 + static_cast<uint32_t>(n);
    }

    const std::vector<TNInterpreter::ActionTiming> timings = tn_interpreter_.get_actions_timings(net);
    boost::unordered_flat_map<RunKey, const BigRational*, FxHash> ends;
    for (const auto& t : timings)
        if (!t.is_start) ends.insert_or_assign(RunKey{t.action.idx, t.instance}, &t.time);
    for (const auto& t : timings) {
        if (!t.is_start) continue;
        auto it = ends.find(RunKey{t.action.idx, t.instance});
        if (it == ends.end()) internal_failure("A run's start has no end in the plan network");
        BigRational duration = *it->second - t.time;
        std::optional<BigRational> d;
        if (sgn(duration) != 0) d = std::move(duration);
        out.push_back(TimedPlanEntry{t.time, t.action, std::move(d)});
    }
    std::stable_sort(out.begin(), out.end(), [](const TimedPlanEntry& x, const TimedPlanEntry& y) {
        if (int s = compare_optional(x.start, y.start)) return s < 0;
        if (x.action.idx != y.action.idx) return x.action.idx < y.action.idx;
        return compare_optional(x.duration, y.duration) < 0;
    });
    return out;
}

std::vector<TimedPlanText> SearchSpace::build_plan_texts(std::span<const Action> path) const {
    std::vector<TimedPlanEntry> plan = build_plan(path);
    std::vector<TimedPlanText> out;
    out.reserve(plan.size());
    for (const TimedPlanEntry& e : plan) {
        TimedPlanText t;
        if (e.start) t.start = rational_text(*e.start);
        t.action = e.action;
        if (e.duration) t.duration = rational_text(*e.duration);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace halvex
