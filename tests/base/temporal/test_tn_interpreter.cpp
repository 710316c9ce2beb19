// Time-point numbering, node keys, the lookup failures and reading action times back from an exact
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../internal_failure.hpp"
#include "../rational.hpp"
#include "base/temporal/tn_interpreter.hpp"

using namespace halvex;

namespace {

using halvex::testing::q;

TimedEvent record(uint64_t action, uint64_t pos, bool from_start = true) {
    return {Timing{from_start, 0}, Event{Action{action}, pos, {ExpressionNode::make_bool(true)}, {}, {}, {}}};
}

// Events well formed for the given actions: action i has counts[i] records at positions 0, 1, ...
EventsMap events_with(const std::vector<size_t>& counts) {
    EventsMap events;
    for (size_t a = 0; a < counts.size(); ++a) {
        ActionEvents list;
        for (size_t k = 0; k < counts[a]; ++k) list.push_back(record(a, k, k % 2 == 0));
        put_action_events(events, Action{a}, std::move(list));
    }
    return events;
}

using halvex::testing::internal_failure_text;

}  // namespace

TEST(TNInterpreter, NumbersActionsThenEvents) {
    const std::vector<Action> actions{Action{0}, Action{1}};
    TNInterpreter tn(actions, events_with({2, 3}));

    EXPECT_EQ(tn.get_action_point(Action{0}, true), 3u);
    EXPECT_EQ(tn.get_action_point(Action{0}, false), 4u);
    EXPECT_EQ(tn.get_action_point(Action{1}, true), 5u);
    EXPECT_EQ(tn.get_action_point(Action{1}, false), 6u);

    // Events take 7 onwards; which action's list comes first is the map's business, but each list
    // is numbered consecutively in its own order.
    std::vector<uint32_t> a0{tn.get_event_point(Action{0}, 0), tn.get_event_point(Action{0}, 1)};
    std::vector<uint32_t> a1{tn.get_event_point(Action{1}, 0), tn.get_event_point(Action{1}, 1),
                             tn.get_event_point(Action{1}, 2)};
    EXPECT_EQ(a0[1], a0[0] + 1);
    EXPECT_EQ(a1[1], a1[0] + 1);
    EXPECT_EQ(a1[2], a1[1] + 1);
    std::set<uint32_t> all(a0.begin(), a0.end());
    all.insert(a1.begin(), a1.end());
    EXPECT_EQ(all, (std::set<uint32_t>{7, 8, 9, 10, 11}));
}

TEST(TNInterpreter, RelistedActionGetsFreshNumbers) {
    const std::vector<Action> actions{Action{0}, Action{1}, Action{0}};
    TNInterpreter tn(actions, events_with({1, 0}));
    EXPECT_EQ(tn.get_action_point(Action{0}, true), 7u);
    EXPECT_EQ(tn.get_action_point(Action{0}, false), 8u);
    EXPECT_EQ(tn.get_action_point(Action{1}, true), 5u);
    EXPECT_EQ(tn.get_event_point(Action{0}, 0), 9u);

    // The first numbering still reads back as action 0 (start at 3, end at 4).
    DeltaSTN<BigRational> net(BigRational(0));
    net.add(TNInterpreter::node_key(3, 1), TNInterpreter::node_key(4, 1), BigRational(-1));
    auto timings = tn.get_actions_timings(net);
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].action, Action{0});
    EXPECT_TRUE(timings[0].is_start);
    EXPECT_EQ(timings[0].time, 0);
    EXPECT_EQ(timings[1].action, Action{0});
    EXPECT_FALSE(timings[1].is_start);  // pushed to time 1, after the start
    EXPECT_EQ(timings[1].time, 1);
}

TEST(TNInterpreter, NodeKeys) {
    EXPECT_EQ(TNInterpreter::node_key(4, 5), (uint64_t{4} << 32) + 5);
    EXPECT_EQ(TNInterpreter::node_key(UINT32_MAX, UINT32_MAX), UINT64_MAX);
    TNInterpreter tn;
    EXPECT_EQ(tn.origin(), 1u);
    EXPECT_EQ(tn.horizon(), 2u);
    // No action or event key can collide with the fixed ones, whatever the instance.
    EXPECT_GT(TNInterpreter::node_key(TNInterpreter::kFirstPoint, 0), tn.horizon());
}

TEST(TNInterpreter, MissingPointsAreInternalFailures) {
    const std::vector<Action> actions{Action{0}, Action{1}};
    EventsMap events = events_with({2, 0});
    // A record filed under action 1 but naming action 1 at a position its list does not have, and
    // one filed under action 1 that claims to belong to action 0 at position 5.
    put_action_events(events, Action{1}, {record(1, 3), record(0, 5)});
    TNInterpreter tn(actions, events);

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* expected;
    };
    const Case cases[] = {
        {"unlisted action start", [&] { tn.get_action_point(Action{2}, true); }, "Action not found in the TNInterpreter"},
        {"unlisted action end", [&] { tn.get_action_point(Action{2}, false); }, "Action not found in the TNInterpreter"},
        {"position past the list", [&] { tn.get_event_point(Action{0}, 2); }, "Event not found in the TNInterpreter"},
        {"action without events", [&] { tn.get_event_point(Action{2}, 0); }, "Event not found in the TNInterpreter"},
        {"record filed elsewhere", [&] { tn.get_event_point(Action{0}, 5); }, "Event not found in the TNInterpreter"},
        {"empty interpreter", [&] { TNInterpreter{}.get_action_point(Action{0}, true); },
         "Action not found in the TNInterpreter"},
    };
    for (const auto& c : cases) EXPECT_EQ(internal_failure_text(c.call), c.expected) << c.what;
    // The numbering is stored under the key it was filed under.
    EXPECT_NO_THROW(tn.get_event_point(Action{1}, 3));
    EXPECT_NO_THROW(tn.get_event_point(Action{1}, 5));
}

TEST(TNInterpreter, ActionTimingsSortedByExactTime) {
    const std::vector<Action> actions{Action{0}, Action{1}};
    TNInterpreter tn(actions, events_with({1, 1}));
    const uint32_t c = 7;
    const StnKey s0 = TNInterpreter::node_key(tn.get_action_point(Action{0}, true), c);
    const StnKey e0 = TNInterpreter::node_key(tn.get_action_point(Action{0}, false), c);
    const StnKey ev0 = TNInterpreter::node_key(tn.get_event_point(Action{0}, 0), c + 1);
    const StnKey s1 = TNInterpreter::node_key(tn.get_action_point(Action{1}, true), 9);

    DeltaSTN<BigRational> net(BigRational(0));
    net.add(tn.horizon(), tn.origin(), BigRational(10));
    net.add(tn.origin(), tn.horizon(), BigRational(-10));
    net.add(tn.origin(), s1, BigRational(0));
    net.add(s1, s0, q(-1, 3));   // s0 at 1/3 after s1
    net.add(s0, e0, q(-5, 2));   // e0 at 5/2 after s0
    net.add(s0, ev0, q(-1, 2));  // the event at 1/2 after s0

    auto t = tn.get_actions_timings(net);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].action, Action{1});
    EXPECT_TRUE(t[0].is_start);
    EXPECT_EQ(t[0].instance, 9u);
    EXPECT_EQ(t[0].time, 0);
    EXPECT_EQ(t[1].action, Action{0});
    EXPECT_TRUE(t[1].is_start);
    EXPECT_EQ(t[1].instance, c);
    EXPECT_EQ(t[1].time, q(1, 3));
    EXPECT_EQ(t[2].action, Action{0});
    EXPECT_FALSE(t[2].is_start);
    EXPECT_EQ(t[2].time, q(17, 6));
}

TEST(TNInterpreter, ActionTimingsSkipOtherPointsAndKeepTieOrder) {
    const std::vector<Action> actions{Action{0}, Action{1}, Action{2}};
    TNInterpreter tn(actions, events_with({1, 1, 1}));

    // Only event points, the origin and the horizon: nothing to report.
    DeltaSTN<BigRational> events_only(BigRational(0));
    events_only.add(tn.origin(), TNInterpreter::node_key(tn.get_event_point(Action{0}, 0), 1), BigRational(-1));
    events_only.add(tn.horizon(), tn.origin(), BigRational(3));
    EXPECT_TRUE(tn.get_actions_timings(events_only).empty());
    EXPECT_TRUE(TNInterpreter{}.get_actions_timings(events_only).empty());

    // Many action points on two times: the order within a time is the network's iteration order.
    DeltaSTN<BigRational> net(BigRational(0));
    const StnKey late = TNInterpreter::node_key(tn.get_event_point(Action{2}, 0), 0);
    for (uint32_t inst = 0; inst < 20; ++inst) {
        for (Action a : actions) {
            for (bool start : {true, false}) {
                StnKey k = TNInterpreter::node_key(tn.get_action_point(a, start), inst);
                if ((inst + a.idx) % 3 == 0)
                    net.add(late, k, BigRational(-2));  // k at time 2
                else
                    net.add(k, k, BigRational(0));  // k enters at time 0
            }
        }
    }
    std::vector<std::pair<StnKey, BigRational>> expected;
    for (const auto& [key, node] : net.nodes())
        if ((key >> 32) >= 3 && (key >> 32) <= 8) expected.emplace_back(key, -node.distance);
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    auto t = tn.get_actions_timings(net);
    ASSERT_EQ(t.size(), 120u);
    ASSERT_EQ(expected.size(), 120u);
    for (size_t i = 0; i < t.size(); ++i) {
        const StnKey key = TNInterpreter::node_key(tn.get_action_point(t[i].action, t[i].is_start), t[i].instance);
        EXPECT_EQ(key, expected[i].first) << i;
        EXPECT_EQ(t[i].time, expected[i].second) << i;
    }
}
