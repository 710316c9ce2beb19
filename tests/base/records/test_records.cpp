// The task records: debug texts, and Action as a value identified by its index alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rational.hpp"
#include "base/records/records.hpp"

using namespace halvex;

namespace {

using halvex::testing::q;
// Copies the braced nodes into an ExprVec, so nested condition lists can be written inline inside
// an Event.
ExprVec vec(std::initializer_list<ExpressionNode> nodes) { return ExprVec(nodes); }

}  // namespace

TEST(TaskRecords, DebugTexts) {
    using N = ExpressionNode;
    // Operand indices for the And node below, which refers to nodes 0 and 1 of that same vector.
    const uint64_t ops[] = {0, 1};
    // Every field is filled so the debug text shows each section and how nested lists are
    // bracketed; the two lists after conditions are start_conditions and then end_conditions, the
    // order the text prints them in.
    Event full{Action{0},
               1,
               vec({N::make_fluent(0), N::make_bool(true), N::make_list(NodeKind::And, ops)}),
               {vec({N::make_fluent(2)}), vec({N::make_bool(false)})},
               {vec({N::make_object("truck1")})},
               {Effect{3, vec({N::make_int(1)})}, Effect{4, vec({N::make_rational(q(-3, 6))})}}};
    struct Case {
        std::string text, expected;
    };
    // The UINT64_MAX case checks that the index prints in full as an unsigned number; q
    // canonicalizes, so 3/-6 prints as numer -1, denom 2 and 0/5 as numer 0, denom 1.
    const Case cases[] = {
        {Action{3}.debug_text(), "Action { idx: 3 }"},
        {Action{UINT64_MAX}.debug_text(), "Action { idx: 18446744073709551615 }"},
        {Effect{3, vec({N::make_int(1)})}.debug_text(), "Effect { fluent: 3, value: [Int(1)] }"},
        {Effect{2, {}}.debug_text(), "Effect { fluent: 2, value: [] }"},
        {Timing{true, q(1, 2)}.debug_text(), "Timing { start: true, delay: Ratio { numer: 1, denom: 2 } }"},
        {Timing{false, q(3, -6)}.debug_text(), "Timing { start: false, delay: Ratio { numer: -1, denom: 2 } }"},
        {Timing{true, q(0, 5)}.debug_text(), "Timing { start: true, delay: Ratio { numer: 0, denom: 1 } }"},
        {Timing{false, q(7, 1)}.debug_text(), "Timing { start: false, delay: Ratio { numer: 7, denom: 1 } }"},
        {Event{Action{5}, 0, {}, {}, {}, {}}.debug_text(),
         "Event { action: Action { idx: 5 }, pos: 0, conditions: [], start_conditions: [], end_conditions: [], "
         "effects: [] }"},
        {full.debug_text(),
         "Event { action: Action { idx: 0 }, pos: 1, conditions: [Fluent(0), Bool(true), And([0, 1])], "
         "start_conditions: [[Fluent(2)], [Bool(false)]], end_conditions: [[Object(\"truck1\")]], "
         "effects: [Effect { fluent: 3, value: [Int(1)] }, "
         "Effect { fluent: 4, value: [Rational(Ratio { numer: -1, denom: 2 })] }] }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(TaskRecords, TimingSide) {
    // Only the side flag matters here; both delays are zero.
    const Timing from_start{true, 0}, from_end{false, 0};
    EXPECT_TRUE(from_start.is_from_start());
    EXPECT_FALSE(from_start.is_from_end());
    EXPECT_FALSE(from_end.is_from_start());
    EXPECT_TRUE(from_end.is_from_end());
}

TEST(TaskRecords, ActionIsIdentifiedByItsIndex) {
    EXPECT_EQ(Action{0}, Action{0});
    EXPECT_NE(Action{0}, Action{1});
    EXPECT_LT(Action{1}, Action{2});
    // Equal indices must hash alike for EventsMap lookups; indices 7 and 8 are expected to differ
    // under FxHash.
    EXPECT_EQ(FxHash{}(Action{7}), FxHash{}(Action{7}));
    EXPECT_NE(FxHash{}(Action{7}), FxHash{}(Action{8}));

    // Separately made actions with one index are one key; the later list replaces the earlier one,
    // as when a caller's dict holds two distinct objects with the same index.
    EventsMap events;
    Event e0{Action{0}, 0, {}, {}, {}, {}};
    Event e1{Action{0}, 1, {}, {}, {}, {}};
    put_action_events(events, Action{0}, {{Timing{true, 0}, e0}});
    put_action_events(events, Action{0}, {{Timing{true, 0}, e0}, {Timing{false, 0}, e1}});
    // An empty record list still creates a key, which is why the map ends with two entries.
    put_action_events(events, Action{1}, {});
    ASSERT_EQ(events.size(), 2u);
    // Two records means the second put replaced the first list; appending to it would have left
    // three.
    ASSERT_EQ(events.at(Action{0}).size(), 2u);
    EXPECT_EQ(events.at(Action{0})[1].second.pos, 1u);
    EXPECT_TRUE(events.at(Action{0})[1].first.is_from_end());
}

TEST(TaskRecords, CopiesAreIndependent) {
    // The copy's effect value and condition list are changed below, and the original must keep its
    // own.
    Event original{Action{2}, 0, {ExpressionNode::make_bool(true)}, {}, {}, {Effect{1, {ExpressionNode::make_int(5)}}}};
    Event copy = original;
    copy.effects[0].value[0] = ExpressionNode::make_int(6);
    copy.conditions.push_back(ExpressionNode::make_bool(false));
    EXPECT_EQ(original.effects[0].value[0], ExpressionNode::make_int(5));
    EXPECT_EQ(original.conditions.size(), 1u);
}
