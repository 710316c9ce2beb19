// SearchSpace: construction and its precomputed tables, the interference memos, successor generation
// (instance numbers, durative conditions, simultaneous effects, object pruning, compression and the
// temporal constraints), the lazy successor sequence, the initial state and goal tests, and the
// timed plans of plan building. Tasks are built with the small Task helper below.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../internal_failure.hpp"
#include "base/task/search_space.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;

// Expressions are flat node vectors in which an operator names its operands by their position in
// the same vector. This helper gives the one-node form, a Bool literal, which the Ev defaults use
// as an always-true condition.
ExprVec constant(bool b) { return {N::make_bool(b)}; }
ExprVec integer(int64_t v) { return {N::make_int(v)}; }
ExprVec fluent(uint64_t f) { return {N::make_fluent(f)}; }
// The Not node names position 0, so this vector is only right as a whole expression on its own.
// Splicing it into a longer vector would leave Not pointing at whatever sits first there.
ExprVec negated(uint64_t f) { return {N::make_fluent(f), N::make_not(0)}; }
// An effect pairs the fluent it writes with the expression giving the new value. The successor
// tests show that every effect of one event reads the values from before the event.
Effect assign(uint64_t f, ExprVec value) { return Effect{f, std::move(value)}; }
Effect set(uint64_t f, bool b) { return assign(f, constant(b)); }

// Canonicalized so that it compares equal to the rationals the search space reports. For example,
// q(1, 100) is checked against the default epsilon, and q(101, 100) against a plan duration.
BigRational q(long n, long d = 1) {
    BigRational r(n, d);
    r.canonicalize();
    return r;
}

// Both bounds are constant integer expressions, and the flags mark an open end. Plan building
// turns an open lower bound into the bound plus epsilon: bounds(1, 5, true) yields a duration of
// 101/100 with the default epsilon of 1/100.
DurationBounds bounds(int64_t lower, int64_t upper, bool lower_open = false, bool upper_open = false) {
    return DurationBounds{integer(lower), integer(upper), lower_open, upper_open};
}

// One event of an action under construction.
struct Ev {
    // True by default, so an Ev{} passes its condition check whatever the state holds.
    ExprVec cond = constant(true);
    std::vector<Effect> effects = {};
    std::vector<ExprVec> opens = {};
    std::vector<ExprVec> closes = {};
    // Becomes Timing{at_start, q(delay)} in action(). The event is placed relative to the action's
    // start when at_start is true, and relative to its end otherwise.
    bool at_start = true;
    int delay = 0;
};

// A task assembled action by action; build() hands copies of everything to a new SearchSpace.
struct Task {
    // Passed to SearchSpace as the action list, which is also the default relevant list. Tests
    // push entries here directly, such as a duplicate or an action without events, to build lists
    // that action() alone cannot.
    std::vector<Action> actions;
    // Keyed by action; each value holds (Timing, Event) pairs in event order. Tests edit a built
    // event in place through events[a][k].second.
    EventsMap events;
    // Holds one entry per action index, and nullopt means the action has no duration. The
    // construction tests show that a single present entry is enough to make the whole task
    // temporal.
    std::vector<std::optional<DurationBounds>> durations;
    // Each optional below goes to SearchSpace unchanged. Leaving one unset lets the search space
    // use its default: epsilon becomes 1/100, relevant becomes the action list, and pruning is off
    // unless both objects and object_map are set.
    std::optional<std::vector<bool>> compression;
    std::optional<std::vector<std::vector<std::string>>> objects;
    std::optional<ObjectActionsMap> object_map;
    std::optional<ExprVec> init;
    std::optional<ExprVec> goal;
    std::optional<std::vector<Action>> relevant;
    std::optional<BigRational> deadline;
    std::optional<BigRational> epsilon;

    // With zero fluents, init stays unset, so initial_state() without an argument raises and every
    // state must be supplied. Otherwise every fluent starts as Bool false.
    explicit Task(size_t bool_fluents = 0) {
        if (bool_fluents) init = ExprVec(bool_fluents, N::make_bool(false));
    }

    // The next action (index = number of actions so far) with these events in order.
    Action action(std::vector<Ev> evs, std::optional<DurationBounds> duration = std::nullopt) {
        // The index is the count of actions so far. It matches the position in durations only
        // while every entry of actions came through here, which is why the tests push extra
        // entries only after their last action() call.
        const Action a{actions.size()};
        ActionEvents records;
        for (size_t k = 0; k < evs.size(); ++k) {
            Ev& e = evs[k];
            // Event k records its action and its position k. That pair is the (action, position)
            // the interference checks, plan steps and time-point lookups use to name the event.
            records.push_back({Timing{e.at_start, q(e.delay)},
                               Event{a, k, std::move(e.cond), std::move(e.opens), std::move(e.closes),
                                     std::move(e.effects)}});
        }
        actions.push_back(a);
        // The events entry and the durations entry are added together. This keeps durations[a.idx]
        // describing this action, as long as the list was not edited out of step.
        put_action_events(events, a, std::move(records));
        durations.push_back(std::move(duration));
        return a;
    }

    // Copies every member, so a test can copy a Task, change one part and build again, as the
    // failure and goal tests do.
    SearchSpace build() const {
        return SearchSpace(durations, events, actions, compression, objects, object_map, init, goal, relevant,
                           deadline, epsilon);
    }
};

// The state's path lists the newest step first (path().front() is the step just applied), so it is
// reversed here into plan order.
std::vector<PlanStep> path_of(const State& s) {
    std::vector<PlanStep> out(s.path().begin(), s.path().end());
    return {out.rbegin(), out.rend()};
}

// Time of a node in a state's network (minus its distance); NaN when the node is not there.
double time_of(const State& s, StnKey k) {
    // The network keeps each node's distance as the negated time. A null pointer means no such
    // node exists yet, and that case returns NaN so that any comparison with it fails.
    const double* d = s.stn()->distance(k);
    return d ? -*d : std::nan("");
}
// The start and end points of one run share the instance number drawn at its start. Each event
// gets its own later number, so in the temporal test a run numbered c has events c + 1 and c + 2.
StnKey start_key(const SearchSpace& sp, Action a, uint32_t instance) {
    return TNInterpreter::node_key(sp.tn_interpreter().get_action_point(a, true), instance);
}
StnKey end_key(const SearchSpace& sp, Action a, uint32_t instance) {
    return TNInterpreter::node_key(sp.tn_interpreter().get_action_point(a, false), instance);
}
StnKey event_key(const SearchSpace& sp, Action a, uint64_t pos, uint32_t instance) {
    return TNInterpreter::node_key(sp.tn_interpreter().get_event_point(a, pos), instance);
}

using halvex::testing::internal_failure_text;

// Only Error is caught. A wrong kind is reported with a prefix and a normal return as "<no
// error>", so either case fails the string comparison instead of passing silently.
template <class F>
std::string error_text(F&& f, ErrorKind expected) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind == expected ? e.message : "<other kind> " + e.message;
    }
    return "<no error>";
}

// Renders each entry as "start aIDX duration", with "None" for a missing part. For example, "0/1
// a1 2/1" is action 1 starting at 0 and lasting 2.
std::vector<std::string> plan_texts(const SearchSpace& sp, std::vector<Action> path) {
    std::vector<std::string> out;
    for (const TimedPlanText& e : sp.build_plan_texts(path))
        out.push_back((e.start ? *e.start : "None") + " a" + std::to_string(e.action.idx) + " " +
                      (e.duration ? *e.duration : "None"));
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Construction

TEST(SearchSpaceConstruction, AnyDurationEntryMakesTheTaskTemporal) {
    // One Bool fluent and two actions without durations, so nothing in this task involves time.
    Task classical(1);
    classical.action({Ev{}});
    classical.action({Ev{}});
    const SearchSpace plain = classical.build();
    EXPECT_FALSE(plain.is_temporal());
    EXPECT_FALSE(plain.initial_state().stn().has_value());

    // One entry, for an action that is never tried, is enough.
    Task temporal = classical;
    // Only action 1 gets bounds; action 0 keeps nullopt.
    temporal.durations[1] = bounds(1, 1);
    // Only action 0 is relevant, so the action carrying the duration entry is never tried.
    temporal.relevant = std::vector<Action>{Action{0}};
    const SearchSpace sp = temporal.build();
    EXPECT_TRUE(sp.is_temporal());
    EXPECT_TRUE(sp.initial_state().stn().has_value());
}

TEST(SearchSpaceConstruction, RelevantActionsDefaultToTheActionsList) {
    Task t(1);
    const Action a = t.action({Ev{}});
    const Action b = t.action({Ev{}});
    t.actions.push_back(a);  // listed twice: kept twice
    SearchSpace sp = t.build();
    EXPECT_EQ(sp.relevant_actions(), (std::vector<Action>{a, b, a}));
    // Every entry of the list is tried in turn, so the duplicated a gives two of the three
    // successors.
    EXPECT_EQ(sp.get_successor_states(sp.initial_state()).size(), 3u);

    // An explicitly empty relevant list is kept as it is and does not fall back to the action
    // list, so no action is tried.
    sp.set_relevant_actions({});
    EXPECT_TRUE(sp.get_successor_states(sp.initial_state()).empty());

    t.relevant = std::vector<Action>{b};
    EXPECT_EQ(t.build().relevant_actions(), (std::vector<Action>{b}));
}

TEST(SearchSpaceConstruction, EpsilonAndDeadline) {
    Task t(1);
    t.action({Ev{}}, bounds(1, 1));
    const SearchSpace by_default = t.build();
    // With no epsilon given, the default is exactly 1/100, and its double form is 0.01.
    EXPECT_EQ(by_default.epsilon(), q(1, 100));
    EXPECT_EQ(by_default.epsilon_double(), 0.01);
    EXPECT_FALSE(by_default.deadline().has_value());

    t.epsilon = q(1, 1000);
    t.deadline = q(21, 2);
    const SearchSpace given = t.build();
    EXPECT_EQ(given.epsilon(), q(1, 1000));
    EXPECT_EQ(given.epsilon_double(), 0.001);
    EXPECT_EQ(given.deadline(), 10.5);
    // The network's tolerance is epsilon divided by 1000, so 0.001 gives 0.000001.
    EXPECT_EQ(given.initial_state().stn()->tolerance(), 0.001 / 1000.0);
}

TEST(SearchSpaceConstruction, EventFluentSetsPerEventInOrder) {
    Task t(8);
    // Event 0 reads 0 (condition) and 1 (effect value), writes 2, opens a condition on 3.
    // Event 1 reads 4, writes 5 and 6, closes a condition on 3 and 7.
    const Action a = t.action({Ev{.cond = fluent(0), .effects = {assign(2, fluent(1))}, .opens = {fluent(3)}},
                               Ev{.cond = negated(4),
                                  .effects = {set(5, true), set(6, false)},
                                  .closes = {fluent(3), fluent(7)},
                                  .at_start = false}},
                              bounds(1, 1));
    // Action{1} has no events entry, yet it still gets a row in the table below, an empty one.
    t.actions.push_back(Action{1});  // an action without events
    const SearchSpace sp = t.build();
    const EventFluentTable& table = sp.event_fluent_sets();
    // One row per action in the list, and one set record per event within a row.
    ASSERT_EQ(table.size(), 2u);
    ASSERT_EQ(table[a.idx].size(), 2u);
    EXPECT_TRUE(table[1].empty());

    const EventFluentSets& e0 = table[a.idx][0];
    EXPECT_EQ(e0.read, (FluentSet{0, 1}));
    EXPECT_EQ(e0.write, (FluentSet{2}));
    // "all" is read plus write only. Fluents named by opened or closed durative conditions go to
    // start_condition or end_condition and never count as reads.
    EXPECT_EQ(e0.all, (FluentSet{0, 1, 2}));
    EXPECT_EQ(e0.start_condition, (FluentSet{3}));
    EXPECT_TRUE(e0.end_condition.empty());
    const EventFluentSets& e1 = table[a.idx][1];
    EXPECT_EQ(e1.read, (FluentSet{4}));
    EXPECT_EQ(e1.write, (FluentSet{5, 6}));
    EXPECT_EQ(e1.all, (FluentSet{4, 5, 6}));
    EXPECT_TRUE(e1.start_condition.empty());
    EXPECT_EQ(e1.end_condition, (FluentSet{3, 7}));
}

TEST(SearchSpaceConstruction, AnEventKeyBeyondTheActionsFails) {
    Task t(1);
    t.action({Ev{}});
    put_action_events(t.events, Action{5},
                      {{Timing{true, 0}, Event{Action{5}, 0, constant(true), {}, {}, {}}}});
    // Building looks up every events key among the actions, so a key past the two-entry list fails
    // with the bounds message at build time.
    EXPECT_EQ(internal_failure_text([&] { t.build(); }), "index out of bounds: the len is 1 but the index is 5");
}

TEST(SearchSpaceConstruction, GetFluentsKeepsOrderAndDuplicates) {
    const uint64_t ops[] = {0, 1};
    // The Plus node refers to positions 0 and 1. get_fluents collects only the fluent nodes, in
    // vector order, so fluent 2 comes out twice.
    const ExprVec e{N::make_fluent(2), N::make_fluent(2), N::make_list(NodeKind::Plus, ops)};
    EXPECT_EQ(get_fluents(e), (std::vector<uint64_t>{2, 2}));
    EXPECT_TRUE(get_fluents(integer(3)).empty());
}

// ------------------------------------------------------------------------------------------------
// Interference checks

TEST(EventInterference, MutexCasesAreSymmetric) {
    // Each case is two one-event actions and whether their single events should be mutex. Every
    // case is checked in both argument orders.
    struct Case {
        const char* name;
        Ev a, b;
        bool interfere;
    };
    const std::vector<Case> cases = {
        {"write vs condition read", Ev{.effects = {set(3, true)}}, Ev{.cond = fluent(3)}, true},
        {"both write", Ev{.effects = {set(3, true)}}, Ev{.effects = {set(3, false)}}, true},
        {"both read", Ev{.cond = fluent(3)}, Ev{.cond = negated(3)}, false},
        {"effect value read vs write", Ev{.effects = {assign(0, fluent(3))}}, Ev{.effects = {set(3, true)}}, true},
        {"durative condition is no read", Ev{.effects = {set(3, true)}}, Ev{.opens = {fluent(3)}}, false},
        {"unrelated", Ev{.effects = {set(1, true)}}, Ev{.effects = {set(2, true)}}, false},
    };
    // A fresh task per case, with four Bool fluents so that every index used above exists.
    for (const Case& c : cases) {
        Task t(4);
        const Action a = t.action({c.a});
        const Action b = t.action({c.b});
        const SearchSpace sp = t.build();
        // Reading a fluent inside an effect's value counts as a read, as the "effect value" case
        // shows. Two readers never conflict.
        EXPECT_EQ(sp.interfere({a, 0}, {b, 0}), c.interfere) << c.name;
        EXPECT_EQ(sp.interfere({b, 0}, {a, 0}), c.interfere) << c.name;
    }
}

// Here b has two events and a duration. Its second event carries the durative condition or the
// write, and its first event is empty.
TEST(EventInterference, PrecedenceIsDirected) {
    // Pairs ((a, 0), (b, 1)) and ((b, 1), (a, 0)); b's event 0 touches nothing.
    struct Case {
        const char* name;
        Ev a, b1;
        bool forward, backward;
    };
    const std::vector<Case> cases = {
        {"a writes what b opens on", Ev{.effects = {set(5, true)}}, Ev{.opens = {fluent(5)}}, true, false},
        {"b writes what a closes on", Ev{.closes = {fluent(5)}}, Ev{.effects = {set(5, true)}}, true, false},
        {"b writes what a opens on", Ev{.opens = {fluent(5)}}, Ev{.effects = {set(5, true)}}, false, true},
        {"a writes what b closes on", Ev{.effects = {set(5, true)}}, Ev{.closes = {fluent(5)}}, false, true},
        {"plain reads and writes only", Ev{.effects = {set(5, true)}}, Ev{.cond = fluent(5)}, false, false},
    };
    for (const Case& c : cases) {
        Task t(6);
        const Action a = t.action({c.a});
        // bounds(1, 1) makes b durative, so its second event can sit at its end and hold .closes.
        const Action b = t.action({Ev{}, c.b1}, bounds(1, 1));
        const SearchSpace sp = t.build();
        EXPECT_EQ(sp.precedes({a, 0}, {b, 1}), c.forward) << c.name;
        EXPECT_EQ(sp.precedes({b, 1}, {a, 0}), c.backward) << c.name;
        // b's first event neither writes nor names a condition, so nothing precedes it in any
        // case.
        EXPECT_FALSE(sp.precedes({a, 0}, {b, 0})) << c.name;
    }
}

// a's first event writes f0, which b reads. a's second event reads f1, which nothing else touches.
TEST(EventInterference, MemoisedPerOrderedPairAndNeverForOneAction) {
    Task t(4);
    const Action a = t.action({Ev{.effects = {set(0, true)}}, Ev{.cond = fluent(1)}}, bounds(1, 1));
    const Action b = t.action({Ev{.cond = fluent(0)}});
    const SearchSpace sp = t.build();

    // Two events of one action: true for both checks, nothing stored.
    EXPECT_TRUE(sp.interfere({a, 0}, {a, 1}));
    EXPECT_TRUE(sp.precedes({a, 1}, {a, 0}));
    // Pairs within one action are answered true without a lookup, so neither memo grows.
    EXPECT_EQ(sp.mutex_checker().size(), 0u);
    EXPECT_EQ(sp.precedence_checker().size(), 0u);

    EXPECT_TRUE(sp.interfere({a, 0}, {b, 0}));
    EXPECT_TRUE(sp.interfere({a, 0}, {b, 0}));
    // Asking the same ordered pair twice stores it once.
    EXPECT_EQ(sp.mutex_checker().size(), 1u);
    EXPECT_TRUE(sp.mutex_checker().contains({a, 0}, {b, 0}));
    EXPECT_FALSE(sp.mutex_checker().contains({b, 0}, {a, 0}));
    EXPECT_TRUE(sp.interfere({b, 0}, {a, 0}));
    EXPECT_EQ(sp.mutex_checker().size(), 2u);
    // a's second event and b share no fluent. The false answer is memoised as well, which brings
    // the count to 3.
    EXPECT_FALSE(sp.interfere({a, 1}, {b, 0}));
    EXPECT_EQ(sp.mutex_checker().size(), 3u);
    // The mutex queries above never fill the precedence memo; the two memos are kept apart.
    EXPECT_EQ(sp.precedence_checker().size(), 0u);

    // An event outside the table is an internal failure, with either side unknown.
    EXPECT_EQ(internal_failure_text([&] { sp.interfere({a, 2}, {b, 0}); }),
              "index out of bounds: the len is 2 but the index is 2");
    // Only two actions exist, so Action{7} is past the table whatever the other side is.
    EXPECT_EQ(internal_failure_text([&] { sp.precedes({a, 0}, {Action{7}, 0}); }),
              "index out of bounds: the len is 2 but the index is 7");
}

// ------------------------------------------------------------------------------------------------
// Successor generation, task without durations

TEST(ClassicalSuccessors, AppliesConditionAndEffects) {
    Task t(3);
    // a needs f0 false and sets f0 and f2. b needs f0, which holds only after a.
    const Action a = t.action({Ev{.cond = negated(0), .effects = {set(0, true), set(2, true)}}});
    const Action b = t.action({Ev{.cond = fluent(0), .effects = {set(1, true)}}});
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();

    EXPECT_FALSE(sp.get_successor_state(s0, b).has_value());
    std::optional<State> s1 = sp.get_successor_state(s0, a);
    ASSERT_TRUE(s1);
    EXPECT_TRUE(s1->get_value(0).bool_value());
    EXPECT_FALSE(s1->get_value(1).bool_value());
    EXPECT_TRUE(s1->get_value(2).bool_value());
    // Without durations, each applied event adds 1 to g.
    EXPECT_EQ(s1->g, 1.0);
    EXPECT_TRUE(s1->todo().empty());
    EXPECT_FALSE(s1->stn().has_value());
    // PlanStep is (action, event position, instance). The instance stays 0 here because nothing
    // draws numbers without durations.
    EXPECT_EQ(path_of(*s1), (std::vector<PlanStep>{{a, 0, 0}}));
    // The parent is untouched.
    EXPECT_FALSE(s0.get_value(0).bool_value());
    EXPECT_TRUE(s0.path().empty());

    std::optional<State> s2 = sp.get_successor_state(*s1, b);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->g, 2.0);
    EXPECT_EQ(path_of(*s2), (std::vector<PlanStep>{{a, 0, 0}, {b, 0, 0}}));
    EXPECT_TRUE(s2->todo().empty());
    // Without durations the instance counter never moves.
    EXPECT_EQ(sp.instance_counter(), 0u);
    // An action without an events entry never has a successor.
    EXPECT_FALSE(sp.get_successor_state(s0, Action{9}).has_value());
}

TEST(ClassicalSuccessors, EffectsActSimultaneouslyAndTheLaterWriteWins) {
    Task t;
    t.init = ExprVec{N::make_int(1), N::make_int(2), N::make_int(0)};
    // Starting from f0 = 1 and f1 = 2, each effect reads the values from before the event, so the
    // two fluents swap rather than both becoming 2.
    const Action swap = t.action({Ev{.effects = {assign(0, fluent(1)), assign(1, fluent(0))}}});
    // Both effects write f2, and the one listed later decides the result, 7.
    const Action twice = t.action({Ev{.effects = {assign(2, integer(5)), assign(2, integer(7))}}});
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    std::optional<State> swapped = sp.get_successor_state(s0, swap);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->get_value(0), N::make_int(2));
    EXPECT_EQ(swapped->get_value(1), N::make_int(1));
    std::optional<State> written = sp.get_successor_state(s0, twice);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->get_value(2), N::make_int(7));
}

TEST(ClassicalSuccessors, ConditionErrors) {
    Task t;
    t.init = ExprVec{N::make_int(1), N::make_bool(true)};
    const uint64_t div[] = {0, 1};
    const Action not_bool = t.action({Ev{.cond = fluent(0)}});
    // The condition reads (1 / 0) <= 1. Node 2 divides positions 0 and 1, and node 4 compares
    // positions 2 and 3, so evaluating it divides by zero.
    const Action div_zero = t.action(
        {Ev{.cond = {N::make_int(1), N::make_int(0), N::make_binary(NodeKind::Div, div[0], div[1]),
                     N::make_int(1), N::make_binary(NodeKind::LE, 2, 3)}}});
    // The effect value is a Plus over a Bool and an Int, which raises ValueError when the effect
    // is evaluated.
    const Action not_number = t.action({Ev{.effects = {assign(0, {N::make_bool(true), N::make_int(1),
                                                                   N::make_list(NodeKind::Plus, div)})}}});
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    EXPECT_EQ(error_text([&] { sp.get_successor_state(s0, not_bool); }, ErrorKind::Exception),
              "An action condition is not a boolean expression!");
    EXPECT_EQ(error_text([&] { sp.get_successor_state(s0, div_zero); }, ErrorKind::ZeroDivisionError),
              "division by zero");
    EXPECT_EQ(error_text([&] { sp.get_successor_state(s0, not_number); }, ErrorKind::ValueError),
              "Expected a number!");
}

TEST(ClassicalSuccessors, SuccessorListKeepsOrderSkipsAndRaisesTheFirstError) {
    Task t(2);
    const Action a = t.action({Ev{.effects = {set(0, true)}}});
    const Action blocked = t.action({Ev{.cond = fluent(1)}});
    const Action c = t.action({Ev{.effects = {set(1, true)}}});
    const Action broken = t.action({Ev{.cond = integer(1)}});
    // The results follow this order, with blocked dropped, so c comes before a even though a was
    // defined first.
    t.relevant = std::vector<Action>{c, blocked, a};
    SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    std::vector<State> all = sp.get_successor_states(s0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path().front().action, c);
    EXPECT_EQ(all[1].path().front().action, a);

    // broken comes after a succeeds, but the whole call raises and no partial list is returned.
    sp.set_relevant_actions({a, broken, c});
    EXPECT_EQ(error_text([&] { sp.get_successor_states(s0); }, ErrorKind::Exception),
              "An action condition is not a boolean expression!");
}

TEST(ClassicalSuccessors, IteratorIsLazyAndGoesOnAfterAnError) {
    Task t(1);
    const Action a = t.action({Ev{.effects = {set(0, true)}}});
    const Action broken = t.action({Ev{.cond = integer(1)}});
    const Action blocked = t.action({Ev{.cond = fluent(0)}});
    const Action c = t.action({Ev{}});
    // a applies, broken raises, blocked fails its condition because f0 is still false in s0, and c
    // applies.
    t.relevant = std::vector<Action>{a, broken, blocked, c};
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();

    SuccessorIter it = sp.get_successor_states_iter(s0);
    // The first pull stops at the first successor: the broken action is not touched yet, so it
    // fails only at the second.
    std::optional<State> first = it.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path().front().action, a);
    // The error is thrown from next() itself, and the iterator can still be used afterwards.
    EXPECT_THROW(it.next(), Error);
    // The failing action is consumed; the blocked one is skipped.
    std::optional<State> last = it.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path().front().action, c);
    // Once exhausted, the iterator keeps returning empty.
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next().has_value());
}

TEST(ClassicalSuccessors, ObjectPruning) {
    // a0 lists object "o"; "o" maps to {a1}: a0 may start only once a1 is on the path. a1 lists
    // "o" too and is itself in the set, so it may always start. a2 lists "e", which maps to the
    // empty set: never. a3 lists "free", which the map does not hold: always.
    Task t(1);
    const Action a0 = t.action({Ev{}});
    const Action a1 = t.action({Ev{}});
    const Action a2 = t.action({Ev{}});
    const Action a3 = t.action({Ev{}});
    // This list is indexed by action. a2 lists both "e" and "free", and "e" alone is enough to
    // block it, as the assertions below show.
    t.objects = std::vector<std::vector<std::string>>{{"o"}, {"o"}, {"e", "free"}, {"free"}};
    t.object_map = ObjectActionsMap{{"o", ActionSet{a1}}, {"e", ActionSet{}}};
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();

    EXPECT_FALSE(sp.get_successor_state(s0, a0).has_value());
    std::optional<State> after_a1 = sp.get_successor_state(s0, a1);
    ASSERT_TRUE(after_a1);
    EXPECT_TRUE(sp.get_successor_state(*after_a1, a0).has_value());
    EXPECT_FALSE(sp.get_successor_state(s0, a2).has_value());
    // a2 stays blocked after a1 as well, because "e" maps to the empty set.
    EXPECT_FALSE(sp.get_successor_state(*after_a1, a2).has_value());
    EXPECT_TRUE(sp.get_successor_state(s0, a3).has_value());

    // Either part missing, or an empty map, prunes nothing.
    Task no_map = t;
    no_map.object_map.reset();
    EXPECT_TRUE(no_map.build().get_successor_state(s0, a0).has_value());
    Task empty_map = t;
    empty_map.object_map = ObjectActionsMap{};
    EXPECT_TRUE(empty_map.build().get_successor_state(s0, a2).has_value());
}

// ------------------------------------------------------------------------------------------------
// Successor generation, temporal tasks

// a: e0 at its start, e1 at its end, duration [2, 2]; plus a one-event action used to move the
// instance counter away from 0 first.
struct TwoEventTask : Task {
    Action warmup, a;
    TwoEventTask() : Task(2) {
        // A zero-length run with one empty event. It takes two instance numbers, one for the start
        // and one for the event.
        warmup = action({Ev{}}, bounds(0, 0));
        // The first event sets f0. The second, at the end, needs f0 and sets f1, so the end can
        // only follow the start.
        a = action({Ev{.effects = {set(0, true)}}, Ev{.cond = fluent(0), .effects = {set(1, true)}, .at_start = false}},
                   bounds(2, 2));
    }
};

TEST(TemporalSuccessors, StartingAndAdvancingARun) {
    TwoEventTask t;
    const SearchSpace sp = t.build();
    std::optional<State> s = sp.get_successor_state(sp.initial_state(), t.warmup);
    ASSERT_TRUE(s);
    const uint32_t c = sp.instance_counter();
    // The counter belongs to the search space, not to a state, so it keeps growing across
    // successor calls.
    EXPECT_EQ(c, 2u);  // one start and one event

    std::optional<State> started = sp.get_successor_state(*s, t.a);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->todo().size(), 1u);
    // The entry names the next event position, 1, and the instance already drawn for it, c + 2.
    // The start used c and event 0 used c + 1, so the counter now reads c + 3.
    EXPECT_EQ(started->todo().at(t.a), (TodoEntry{1, c + 2}));
    EXPECT_EQ(started->path().front(), (PlanStep{t.a, 0, c + 1}));
    // g is 2: one for warmup's event and one for a's first event.
    EXPECT_EQ(started->g, 2.0);
    EXPECT_EQ(sp.instance_counter(), c + 3);
    const double start = time_of(*started, start_key(sp, t.a, c));
    // With bounds(2, 2), the end lies exactly 2 after the start, and the end event takes the end's
    // time.
    EXPECT_DOUBLE_EQ(time_of(*started, end_key(sp, t.a, c)) - start, 2.0);
    EXPECT_DOUBLE_EQ(time_of(*started, event_key(sp, t.a, 0, c + 1)), start);
    EXPECT_DOUBLE_EQ(time_of(*started, event_key(sp, t.a, 1, c + 2)), start + 2.0);

    std::optional<State> finished = sp.get_successor_state(*started, t.a);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->path().front(), (PlanStep{t.a, 1, c + 2}));
    EXPECT_TRUE(finished->todo().empty());
    EXPECT_EQ(finished->g, 3.0);
    EXPECT_TRUE(finished->get_value(1).bool_value());
    // Advancing a run uses the instance stored in its entry and draws no new number.
    EXPECT_EQ(sp.instance_counter(), c + 3);
    // Nothing left to apply: the action starts a new run.
    std::optional<State> again = sp.get_successor_state(*finished, t.a);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path().front(), (PlanStep{t.a, 0, c + 4}));
    // The new run draws three numbers again: c + 3 for the start, then c + 4 and c + 5 for its
    // events.
    EXPECT_EQ(sp.instance_counter(), c + 6);
}

TEST(TemporalSuccessors, CompressionRunsTheWholeActionWithoutLaterConditions) {
    TwoEventTask t;
    // e1's condition would raise if it were evaluated.
    t.events[t.a][1].second.conditions = integer(1);
    // The flags are indexed by action, so only a, at index 1, is compressed.
    t.compression = std::vector<bool>{false, true};
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    std::optional<State> s = sp.get_successor_state(s0, t.a);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->g, 2.0);
    EXPECT_TRUE(s->todo().empty());
    // A single successor holds both events of the run. Warmup never ran, so the numbers start at
    // 0: start 0, events 1 and 2.
    EXPECT_EQ(path_of(*s), (std::vector<PlanStep>{{t.a, 0, 1}, {t.a, 1, 2}}));
    EXPECT_TRUE(s->get_value(1).bool_value());
    EXPECT_EQ(sp.instance_counter(), 3u);
    // Without compression the run stops after its first event.
    std::optional<State> step = sp.get_successor_state_with_compression(s0, t.a, false);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->todo().at(t.a), (TodoEntry{1, 5}));
    // Advancing the run now evaluates the end condition, which compression had skipped.
    EXPECT_EQ(error_text([&] { sp.get_successor_state(*step, t.a); }, ErrorKind::Exception),
              "An action condition is not a boolean expression!");
}

TEST(TemporalSuccessors, InstanceCounterRules) {
    TwoEventTask t;
    // The lower bound 3 is above the upper bound 2, so the network cannot be consistent.
    t.durations[t.a.idx] = bounds(3, 2);
    const Action blocked = t.action({Ev{.cond = fluent(1)}}, bounds(1, 1));
    const Action pruned = t.action({Ev{}}, bounds(1, 1));
    const Action bad_bound = t.action({Ev{}}, DurationBounds{constant(true), integer(1)});
    // Only the action at index 3 ("pruned") lists "o", which maps to no actions, so it can never
    // start.
    t.objects = std::vector<std::vector<std::string>>{{}, {}, {}, {"o"}, {}};
    t.object_map = ObjectActionsMap{{"o", ActionSet{}}};
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();

    // Inconsistent bounds: no successor, the counter still advances by 1 + 2 events.
    EXPECT_FALSE(sp.get_successor_state(s0, t.a).has_value());
    EXPECT_EQ(sp.instance_counter(), 3u);
    // A failed start condition or a pruned start draws no number.
    EXPECT_FALSE(sp.get_successor_state(s0, blocked).has_value());
    EXPECT_FALSE(sp.get_successor_state(s0, pruned).has_value());
    EXPECT_EQ(sp.instance_counter(), 3u);
    // A bound that is no number fails after the start point's number was drawn.
    EXPECT_EQ(error_text([&] { sp.get_successor_state(s0, bad_bound); }, ErrorKind::ValueError),
              "Expected a number!");
    // The failing start still consumed one number, taking the counter from 3 to 4.
    EXPECT_EQ(sp.instance_counter(), 4u);
}

TEST(TemporalSuccessors, DurativeConditions) {
    Task t(3);
    // f0 and f2 start true and f1 false, so a condition opened on f1 fails at once.
    t.init = ExprVec{N::make_bool(true), N::make_bool(false), N::make_bool(true)};
    // Opens "f0" at its start, closes it at its end.
    const Action keep0 = t.action({Ev{.opens = {fluent(0)}}, Ev{.closes = {fluent(0)}, .at_start = false}},
                                  bounds(1, 1));
    const Action break0 = t.action({Ev{.effects = {set(0, false)}}}, bounds(1, 1));
    const Action set0 = t.action({Ev{.effects = {set(0, true)}}}, bounds(1, 1));
    const Action opens1 = t.action({Ev{.opens = {fluent(1)}}}, bounds(1, 1));
    const Action opens_int = t.action({Ev{.opens = {integer(4)}}}, bounds(1, 1));
    const Action also0 = t.action({Ev{.opens = {fluent(0)}}, Ev{.closes = {fluent(0)}, .at_start = false}},
                                  bounds(1, 1));
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();

    std::optional<State> open = sp.get_successor_state(s0, keep0);
    ASSERT_TRUE(open);
    // active_conditions counts each open condition, so the same expression opened twice counts 2.
    EXPECT_EQ(open->active_conditions().count(fluent(0)), 1u);
    // An effect that makes an open condition false.
    EXPECT_FALSE(sp.get_successor_state(*open, break0).has_value());
    // A condition opened that is false right after the event.
    EXPECT_FALSE(sp.get_successor_state(s0, opens1).has_value());
    // A non-Boolean open condition.
    EXPECT_EQ(error_text([&] { sp.get_successor_state(s0, opens_int); }, ErrorKind::Exception),
              "An action condition is not a boolean expression!");

    // A condition false before the event: break it from a state where it is open.
    State broken = open->clone_for_child();
    broken.set_value(0, N::make_bool(false));
    EXPECT_FALSE(sp.get_successor_state(broken, set0).has_value());

    // Opened twice, closed once: still open once.
    std::optional<State> twice = sp.get_successor_state(*open, also0);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->active_conditions().count(fluent(0)), 2u);
    // keep0 is running in this state, so applying it advances the run to its closing event. That
    // removes one of the two counts.
    std::optional<State> once = sp.get_successor_state(*twice, keep0);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->active_conditions().count(fluent(0)), 1u);
    EXPECT_EQ(once->active_conditions().total(), 1u);
}

TEST(TemporalSuccessors, InterferingEventsAreSeparatedByEpsilon) {
    Task t(3);
    // Zero-length actions: w1 and w2 both write f0 and so interfere, while other writes only f1.
    const Action w1 = t.action({Ev{.effects = {set(0, true)}}}, bounds(0, 0));
    const Action w2 = t.action({Ev{.effects = {set(0, false)}}}, bounds(0, 0));
    const Action other = t.action({Ev{.effects = {set(1, true)}}}, bounds(0, 0));
    const SearchSpace sp = t.build();
    std::optional<State> s1 = sp.get_successor_state(sp.initial_state(), w1);
    ASSERT_TRUE(s1);
    std::optional<State> s2 = sp.get_successor_state(*s1, w2);
    ASSERT_TRUE(s2);
    EXPECT_DOUBLE_EQ(time_of(*s2, event_key(sp, w1, 0, 1)), 0.0);
    // Instances are drawn in call order on this space: w1 gets start 0 and event 1, w2 gets start
    // 2 and event 3. w2's event sits one epsilon, 0.01, after w1's.
    EXPECT_DOUBLE_EQ(time_of(*s2, event_key(sp, w2, 0, 3)), 0.01);
    // Not interfering: no later than the earlier event, but no gap either.
    std::optional<State> s3 = sp.get_successor_state(*s1, other);
    ASSERT_TRUE(s3);
    // other is the third call on this space, so its numbers are 4 and 5.
    EXPECT_DOUBLE_EQ(time_of(*s3, event_key(sp, other, 0, 5)), 0.0);
    // Every start is after the origin and every end at least eps before the horizon.
    EXPECT_DOUBLE_EQ(time_of(*s2, TNInterpreter::kHorizon), 0.02);
}

TEST(TemporalSuccessors, PendingEventsComeAfterTheNewEvent) {
    // long: e0 at start, e1 at end, duration [1, 10]; e1 writes f0. late: one event at its end,
    // duration [3, 3]. The search puts long's pending end after late's event: eps after it when they
    // interfere, else no earlier than it (plan building, below, leaves the latter unordered).
    for (bool interfering : {true, false}) {
        Task t(2);
        // lng draws 0 for its start and 1 and 2 for its events. late, applied next, draws 3 for
        // its start and 4 for its event.
        const Action lng = t.action({Ev{}, Ev{.effects = {set(0, true)}, .at_start = false}}, bounds(1, 10));
        const Action late = t.action({Ev{.effects = {set(interfering ? 0 : 1, false)}, .at_start = false}},
                                     bounds(3, 3));
        const SearchSpace sp = t.build();
        std::optional<State> s1 = sp.get_successor_state(sp.initial_state(), lng);
        ASSERT_TRUE(s1);
        std::optional<State> s2 = sp.get_successor_state(*s1, late);
        ASSERT_TRUE(s2);
        // late's only event is at its end, and with bounds(3, 3) that gives 3.
        EXPECT_DOUBLE_EQ(time_of(*s2, event_key(sp, late, 0, 4)), 3.0);
        EXPECT_DOUBLE_EQ(time_of(*s2, event_key(sp, lng, 1, 2)), interfering ? 3.01 : 3.0) << interfering;
    }
}

TEST(TemporalSuccessors, DeadlineBoundsTheRuns) {
    Task t(1);
    // Its end at 2 stays at least one epsilon before the deadline of 3.
    const Action fits = t.action({Ev{}}, bounds(2, 2));
    const Action too_long = t.action({Ev{}}, bounds(3, 3));
    t.deadline = q(3);
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    EXPECT_TRUE(sp.get_successor_state(s0, fits).has_value());
    // Its end would have to lie eps before the horizon at 3.
    EXPECT_FALSE(sp.get_successor_state(s0, too_long).has_value());
}

TEST(TemporalSuccessors, InternalFailuresAtTheDataModelsLimits) {
    TwoEventTask t;
    // Each copy breaks one input that the search reads only when it uses it, so every build
    // succeeds and the failure comes during the run.
    Task no_events = t;
    put_action_events(no_events.events, Action{0}, {});
    Task few_durations = t;
    // a, at index 1, is left with no durations entry.
    few_durations.durations.resize(1);
    Task few_objects = t;
    few_objects.objects = std::vector<std::vector<std::string>>{{}};
    few_objects.object_map = ObjectActionsMap{};
    Task few_flags = t;
    few_flags.compression = std::vector<bool>{true};
    Task unnumbered = t;
    // The time points appear to come from the action list, since a loses its points this way even
    // though its events remain.
    unnumbered.actions.pop_back();  // a keeps its events but has no time points
    unnumbered.actions.push_back(Action{7});
    Task bad_effect = t;
    // There are two fluents, so writing fluent 9 is past the state.
    bad_effect.events[t.a][0].second.effects.push_back(set(9, true));
    Task misfiled = t;
    misfiled.events[t.a][1].second.action = t.warmup;  // filed under a, names another action

    // The action is applied once and, if that works, applied again to the result, so a failure in
    // either the start or the advance step is caught.
    const auto first_run = [](const Task& task, Action a) {
        const SearchSpace sp = task.build();
        std::optional<State> s = sp.get_successor_state(sp.initial_state(), a);
        if (s) sp.get_successor_state(*s, a);
    };
    EXPECT_EQ(internal_failure_text([&] { first_run(no_events, t.warmup); }),
              "An action without events cannot start");
    EXPECT_EQ(internal_failure_text([&] { first_run(few_durations, t.a); }),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(internal_failure_text([&] { first_run(few_objects, t.a); }),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(internal_failure_text([&] { first_run(few_flags, t.a); }),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(internal_failure_text([&] { first_run(unnumbered, t.a); }), "Action not found in the TNInterpreter");
    EXPECT_EQ(internal_failure_text([&] { first_run(bad_effect, t.a); }),
              "index out of bounds: the len is 2 but the index is 9");
    EXPECT_EQ(internal_failure_text([&] { first_run(misfiled, t.a); }), "Event not found in the TNInterpreter");

    const SearchSpace sp = t.build();
    // A state made with no network, handed to a temporal space.
    EXPECT_EQ(internal_failure_text([&] { sp.get_successor_state(State(ExprVec{}, std::nullopt), t.a); }),
              "A state of a temporal task has no temporal network");
    State ghost_running = sp.initial_state();
    // A running entry for an action that has no events, checked as soon as another action is
    // applied.
    ghost_running.mutable_todo()[Action{9}] = TodoEntry{1, 40};
    EXPECT_EQ(internal_failure_text([&] { sp.get_successor_state(ghost_running, t.warmup); }),
              "A running action has no events");
}

TEST(ClassicalSuccessors, CompressingAMultiEventActionWithoutDurationsFails) {
    Task t(1);
    // Two events and no duration entry: compression needs a running entry to carry the run
    // forward, and a task without durations never creates one.
    const Action a = t.action({Ev{}, Ev{}});
    t.compression = std::vector<bool>{true};
    const SearchSpace sp = t.build();
    EXPECT_EQ(internal_failure_text([&] { sp.get_successor_state(sp.initial_state(), a); }),
              "A compressed action has no running entry");
    // Without compression it starts and leaves nothing running.
    std::optional<State> s = sp.get_successor_state_with_compression(sp.initial_state(), a, false);
    ASSERT_TRUE(s);
    // Without compression both events still run in one step, because there is no time to keep a
    // run open.
    EXPECT_TRUE(s->todo().empty());
}

// ------------------------------------------------------------------------------------------------
// Initial state and goal tests

TEST(InitialState, StoredOrGivenAndAlwaysFresh) {
    Task t(2);
    t.action({Ev{.effects = {set(0, true)}}});
    const SearchSpace sp = t.build();
    State s = sp.initial_state();
    EXPECT_EQ(s.fluent_count(), 2u);
    EXPECT_EQ(s.g, 0.0);
    EXPECT_TRUE(s.path().empty());
    EXPECT_TRUE(s.todo().empty());
    EXPECT_TRUE(s.active_conditions().empty());

    const ExprVec given{N::make_bool(true), N::make_int(4), N::make_object("x")};
    // A given state replaces the stored one entirely, so its size, 3, can differ from the task's
    // 2.
    State g = sp.initial_state(given);
    EXPECT_EQ(g.fluent_count(), 3u);
    EXPECT_EQ(g.get_value(2), N::make_object("x"));

    Task none = t;
    none.init.reset();
    const SearchSpace no_init = none.build();
    EXPECT_EQ(error_text([&] { no_init.initial_state(); }, ErrorKind::Exception),
              "The initial state must be defined somewhere!");
    // With no stored state, a given one is still accepted.
    EXPECT_EQ(no_init.initial_state(given).fluent_count(), 3u);
}

TEST(InitialState, TemporalNetworkWithAndWithoutDeadline) {
    Task t(1);
    t.action({Ev{}}, bounds(1, 1));
    const SearchSpace open_ended = t.build();
    State s = open_ended.initial_state();
    ASSERT_TRUE(s.stn());
    // Without a deadline the network starts with no nodes. The tolerance is epsilon / 1000, which
    // is 0.00001.
    EXPECT_EQ(s.stn()->size(), 0u);
    EXPECT_TRUE(s.stn()->consistent());
    EXPECT_DOUBLE_EQ(s.stn()->tolerance(), 0.01 / 1000.0);

    t.deadline = q(10);
    const SearchSpace bounded = t.build();
    State d = bounded.initial_state();
    ASSERT_TRUE(d.stn());
    // With a deadline the network holds two nodes, the origin and the horizon, kept exactly the
    // deadline apart.
    EXPECT_EQ(d.stn()->size(), 2u);
    EXPECT_TRUE(d.stn()->consistent());
    EXPECT_DOUBLE_EQ(time_of(d, TNInterpreter::kHorizon) - time_of(d, TNInterpreter::kOrigin), 10.0);
}

TEST(GoalTests, RunningActionsGoalSourcesAndTypes) {
    TwoEventTask t;
    t.goal = fluent(0);
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    EXPECT_FALSE(sp.goal_reached(s0));
    // This explicitly given goal, not f0, is negated f0, which holds in s0.
    EXPECT_TRUE(sp.goal_reached(s0, negated(0)));  // a given goal replaces the stored one

    std::optional<State> running = sp.get_successor_state(s0, t.a);
    ASSERT_TRUE(running);
    ASSERT_FALSE(running->todo().empty());
    // f0 holds, but a is still running; the goal is not even looked at.
    EXPECT_FALSE(sp.goal_reached(*running));
    // A goal that would raise, a non-Bool, is not evaluated while a run is pending.
    EXPECT_FALSE(sp.goal_reached(*running, integer(3)));
    // subgoals_sat ignores running actions and still evaluates the stored goal.
    EXPECT_EQ(sp.subgoals_sat(*running), (std::vector<ExprVec>{fluent(0)}));
    std::optional<State> done = sp.get_successor_state(*running, t.a);
    ASSERT_TRUE(done);
    EXPECT_TRUE(sp.goal_reached(*done));

    EXPECT_EQ(error_text([&] { sp.goal_reached(s0, integer(3)); }, ErrorKind::Exception),
              "The goal is not a boolean expression!");
    // A non-Bool goal makes subgoals_sat return nothing rather than raise, unlike goal_reached.
    EXPECT_TRUE(sp.subgoals_sat(s0, integer(3)).empty());
    const ExprVec div{N::make_int(1), N::make_int(0), N::make_binary(NodeKind::Div, 0, 1)};
    EXPECT_EQ(error_text([&] { sp.goal_reached(s0, div); }, ErrorKind::ZeroDivisionError), "division by zero");
    EXPECT_EQ(error_text([&] { sp.subgoals_sat(s0, div); }, ErrorKind::ZeroDivisionError), "division by zero");

    Task no_goal = t;
    no_goal.goal.reset();
    const SearchSpace ng = no_goal.build();
    EXPECT_EQ(error_text([&] { ng.goal_reached(s0); }, ErrorKind::Exception), "The goal must be defined somewhere!");
    EXPECT_EQ(error_text([&] { ng.subgoals_sat(s0); }, ErrorKind::Exception), "The goal must be defined somewhere!");
    EXPECT_FALSE(ng.goal_reached(*running));  // running actions win over the missing goal
}

TEST(GoalTests, SubgoalsAreTheTrueConjunctsOnceEach) {
    Task t;
    t.init = ExprVec{N::make_int(1), N::make_bool(false)};
    // And(f0 <= 2, f1, f0 <= 2) with f0 = 1 and f1 false.
    const uint64_t conj[] = {2, 3, 6};
    t.goal = ExprVec{N::make_fluent(0), N::make_int(2), N::make_binary(NodeKind::LE, 0, 1), N::make_fluent(1),
                     N::make_fluent(0), N::make_int(2), N::make_binary(NodeKind::LE, 4, 5),
                     N::make_list(NodeKind::And, conj)};
    t.action({Ev{}});
    const SearchSpace sp = t.build();
    const State s0 = sp.initial_state();
    const ExprVec g1{N::make_fluent(0), N::make_int(2), N::make_binary(NodeKind::LE, 0, 1)};
    // Each true conjunct comes back as a vector of its own with positions counted from 0, so both
    // copies become g1 and it is returned once. f1 is false and is left out.
    EXPECT_EQ(sp.subgoals_sat(s0), (std::vector<ExprVec>{g1}));
    EXPECT_FALSE(sp.goal_reached(s0));
    // A goal that is no conjunction is its own single conjunct.
    EXPECT_EQ(sp.subgoals_sat(s0, negated(1)), (std::vector<ExprVec>{negated(1)}));
}

// ------------------------------------------------------------------------------------------------
// Plan building

TEST(PlanBuilding, TaskWithoutTimePairsEveryActionWithNothing) {
    // Without durations, plan building evaluates nothing, so the false condition and the missing
    // initial state make no difference.
    Task t;  // no initial state at all: nothing is evaluated
    const Action a = t.action({Ev{.cond = constant(false)}});
    const Action b = t.action({Ev{}});
    const SearchSpace sp = t.build();
    EXPECT_EQ(plan_texts(sp, {a, b, a}), (std::vector<std::string>{"None a0 None", "None a1 None", "None a0 None"}));
    EXPECT_TRUE(sp.build_plan({}).empty());
}

TEST(PlanBuilding, EmptyPathStillNeedsTheInitialState) {
    Task t;
    t.action({Ev{}}, bounds(1, 1));
    // A temporal task replays the path from the initial state, so even an empty path needs one.
    EXPECT_EQ(error_text([&] { t.build().build_plan({}); }, ErrorKind::Exception),
              "The initial state must be defined somewhere!");
    // A one-fluent state is enough here, because the only action reads no fluent.
    t.init = constant(true);
    EXPECT_TRUE(t.build().build_plan({}).empty());
}

TEST(PlanBuilding, DurationsAndStartTimes) {
    Task t(2);
    // An action without a duration entry still gets a start time in a temporal plan, but no
    // duration.
    const Action instant = t.action({Ev{}});  // no duration entry: takes no time
    const Action two = t.action({Ev{}, Ev{.at_start = false}}, bounds(2, 2));
    const Action open_lower = t.action({Ev{}}, bounds(1, 5, true));
    const Action open_upper = t.action({Ev{}}, bounds(1, 5, false, true));
    const SearchSpace sp = t.build();

    EXPECT_EQ(plan_texts(sp, {instant}), (std::vector<std::string>{"0/1 a0 None"}));
    // The second two advances the same run to its end, so only one entry appears.
    EXPECT_EQ(plan_texts(sp, {two, two}), (std::vector<std::string>{"0/1 a1 2/1"}));
    // A run left unfinished is still reported, with its duration taken from the bounds.
    EXPECT_EQ(plan_texts(sp, {two}), (std::vector<std::string>{"0/1 a1 2/1"}));
    // The open lower bound 1 becomes 1 + epsilon = 101/100. With an open upper bound, the closed
    // lower bound 1 is used as it stands.
    EXPECT_EQ(plan_texts(sp, {open_lower}), (std::vector<std::string>{"0/1 a2 101/100"}));
    EXPECT_EQ(plan_texts(sp, {open_upper}), (std::vector<std::string>{"0/1 a3 1/1"}));
    // The exact values behind the texts.
    const std::vector<TimedPlanEntry> exact = sp.build_plan(std::vector<Action>{open_lower});
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].start, q(0));
    EXPECT_EQ(exact[0].duration, q(101, 100));
}

TEST(PlanBuilding, OnlyRequiredOrderingsSeparateEvents) {
    Task t(3);
    const Action w1 = t.action({Ev{.effects = {set(0, true)}}}, bounds(0, 0));
    const Action w2 = t.action({Ev{.effects = {set(0, false)}}}, bounds(0, 0));
    const Action free = t.action({Ev{.effects = {set(1, true)}}}, bounds(0, 0));
    // The same value as the default, set explicitly so the 1/100 in the texts follows from this
    // task.
    t.epsilon = q(1, 100);
    const SearchSpace sp = t.build();
    // Independent events all start at 0 and come out by index, whatever the path order.
    EXPECT_EQ(plan_texts(sp, {free, w1}), (std::vector<std::string>{"0/1 a0 None", "0/1 a2 None"}));
    // Interfering ones are eps apart, in path order.
    EXPECT_EQ(plan_texts(sp, {w2, w1}), (std::vector<std::string>{"0/1 a1 None", "1/100 a0 None"}));
    // The same action twice: two runs, the second eps later.
    EXPECT_EQ(plan_texts(sp, {free, free}), (std::vector<std::string>{"0/1 a2 None", "1/100 a2 None"}));
}

TEST(PlanBuilding, PrecedenceOrdersByZeroAndPendingEventsByEpsilon) {
    // writer sets f0 at its end (duration 2); reader opens a condition on f0 at its start: it may not
    // start before the write, but needs no gap.
    {
        Task t(2);
        const Action writer = t.action({Ev{.effects = {set(0, true)}, .at_start = false}}, bounds(2, 2));
        const Action reader = t.action({Ev{.opens = {fluent(0)}}}, bounds(1, 1));
        const Action unrelated = t.action({Ev{.opens = {fluent(1)}}}, bounds(1, 1));
        t.init = ExprVec{N::make_bool(false), N::make_bool(true)};
        const SearchSpace sp = t.build();
        // reader starts exactly when writer's end makes f0 true: a precedence costs no epsilon.
        EXPECT_EQ(plan_texts(sp, {writer, reader}), (std::vector<std::string>{"0/1 a0 2/1", "2/1 a1 1/1"}));
        EXPECT_EQ(plan_texts(sp, {writer, unrelated}), (std::vector<std::string>{"0/1 a0 2/1", "0/1 a2 1/1"}));
    }
    // A run's pending end is pushed behind an interfering event placed while it runs.
    for (bool interfering : {true, false}) {
        Task t(2);
        const Action lng = t.action({Ev{}, Ev{.effects = {set(0, true)}, .at_start = false}}, bounds(1, 10));
        const Action late =
            t.action({Ev{.effects = {set(interfering ? 0 : 1, false)}, .at_start = false}}, bounds(3, 3));
        const SearchSpace sp = t.build();
        // lng appears once, as it started first, with its end: 3 + epsilon = 301/100 when it
        // interferes with late's event, and its minimum of 1 otherwise.
        EXPECT_EQ(plan_texts(sp, {lng, late, lng}),
                  (std::vector<std::string>{interfering ? "0/1 a0 301/100" : "0/1 a0 1/1", "0/1 a1 3/1"}));
    }
}

TEST(PlanBuilding, BoundsSeeTheFirstEventAndInconsistencyDropsLaterRuns) {
    Task t;
    t.init = ExprVec{N::make_int(1)};
    // The duration is f0 exactly; the first event sets f0 to 3 first.
    const Action stretch = t.action({Ev{.effects = {assign(0, integer(3))}}}, DurationBounds{fluent(0), fluent(0)});
    // Lower bound f0, upper 2: fine in the search (f0 = 1 before), impossible after f0 := 3.
    const Action squeeze =
        t.action({Ev{.effects = {assign(0, integer(3))}}}, DurationBounds{fluent(0), integer(2)});
    const Action later = t.action({Ev{}}, bounds(1, 1));
    const SearchSpace sp = t.build();
    EXPECT_EQ(plan_texts(sp, {stretch}), (std::vector<std::string>{"0/1 a0 3/1"}));
    const std::vector<std::string> broken = plan_texts(sp, {squeeze, later});
    ASSERT_EQ(broken.size(), 1u);
    // The one entry left is squeeze, a1. The start and duration text are not checked, and later's
    // entry is gone.
    EXPECT_EQ(broken[0].substr(broken[0].find(" a") + 1, 2), "a1");
}

TEST(PlanBuilding, ErrorsAndInapplicableSteps) {
    Task t(1);
    const Action needs = t.action({Ev{.cond = fluent(0)}}, bounds(1, 1));
    // Its condition is the Int 2 rather than a Bool, which is an Error of kind Exception and not
    // an internal failure.
    const Action broken = t.action({Ev{.cond = integer(2)}}, bounds(1, 1));
    const SearchSpace sp = t.build();
    // f0 is false, so needs cannot start. An inapplicable step is an internal failure whose text
    // names the action.
    EXPECT_EQ(internal_failure_text([&] { sp.build_plan(std::vector<Action>{needs}); }),
              "A plan step is not applicable: Action { idx: 0 }");
    EXPECT_EQ(error_text([&] { sp.build_plan(std::vector<Action>{broken}); }, ErrorKind::Exception),
              "An action condition is not a boolean expression!");
    // An unknown action is treated as an inapplicable step as well, not as an out-of-bounds index.
    EXPECT_EQ(internal_failure_text([&] { sp.build_plan(std::vector<Action>{Action{5}}); }),
              "A plan step is not applicable: Action { idx: 5 }");
}
