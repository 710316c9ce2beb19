// The explicit hmax: token numbering and operator compilation, the layer count on small tasks,
// dead ends, the enumeration of value combinations, the memo table and the internal failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../internal_failure.hpp"
#include "../node_builders.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/hmax_explicit.hpp"
#include "base/time_limit.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

using N = ExpressionNode;

ExprVec fl(uint64_t f) { return {F(f)}; }
ExprVec is(uint64_t f, N value) { return {F(f), value, Eq(0, 1)}; }
ExprVec neg(uint64_t f) { return {F(f), Not(0)}; }
// Conjunction of self-contained vectors, each appended behind the previous ones.
ExprVec all(std::vector<ExprVec> parts) {
    ExprVec out;
    std::vector<uint64_t> roots;
    for (const ExprVec& p : parts) {
        ExprVec moved = shift_expression_or_throw(p, out.size());
        out.insert(out.end(), moved.begin(), moved.end());
        roots.push_back(out.size() - 1);
    }
    out.push_back(N::make_list(NodeKind::And, roots));
    return out;
}

Effect set(uint64_t f, ExprVec value) { return Effect{f, std::move(value)}; }

struct Task {
    size_t fluents = 0;
    EventsMap events;
    std::vector<Action> actions;

    Task& action(uint64_t idx, std::vector<Event> list) {
        ActionEvents records;
        for (uint64_t k = 0; k < list.size(); ++k) {
            list[k].action = Action{idx};
            list[k].pos = k;
            records.emplace_back(Timing{}, std::move(list[k]));
        }
        put_action_events(events, Action{idx}, std::move(records));
        actions.push_back(Action{idx});
        return *this;
    }
    HMaxExplicit build(const ExprVec& goals, bool caching = false) const {
        return HMaxExplicit(actions, std::vector<std::string>(fluents, "bool"), events, goals, caching);
    }
};

State state(std::vector<N> values, std::vector<std::pair<uint64_t, uint64_t>> running = {}) {
    State s(std::span<const N>(values), std::nullopt);
    for (auto [idx, next] : running) s.mutable_todo().insert_or_assign(Action{idx}, TodoEntry{next, 0});
    return s;
}

std::vector<std::vector<size_t>> combinations(std::vector<size_t> radices, std::vector<size_t>* moved = nullptr) {
    Odometer o;
    std::vector<std::vector<size_t>> out;
    if (!o.start(radices)) return out;
    for (;;) {
        out.emplace_back(o.digits().begin(), o.digits().end());
        auto m = o.advance();
        if (!m) return out;
        if (moved) moved->push_back(*m);
    }
}

}  // namespace

TEST(Odometer, EnumeratesTheProductLastDigitFastest) {
    std::vector<size_t> moved;
    EXPECT_EQ(combinations({2, 3}, &moved),
              (std::vector<std::vector<size_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(moved, (std::vector<size_t>{1, 1, 0, 1, 1}));
    EXPECT_EQ(combinations({}), (std::vector<std::vector<size_t>>{{}}));  // one empty combination
    EXPECT_TRUE(combinations({2, 0, 3}).empty());
    EXPECT_EQ(combinations({1, 1, 1}).size(), 1u);
}

TEST(HMaxExplicitCompile, NumbersTokensAfterFluentsAndDropsImpossibleEvents) {
    Task t;
    t.fluents = 3;
    t.action(0, {event(fl(0), {}), event(all({fl(1), {B(false)}}), {}), event({}, {})});
    t.action(1, {event({}, {set(2, {B(true)})})});
    t.action(2, {});  // no events: no token, no idle goal
    const HMaxExplicit h = t.build(fl(2));

    EXPECT_EQ(h.total_fluents(), 3u + 3u + 1u);
    const std::vector<uint64_t> a0 = h.event_tokens(Action{0}), a1 = h.event_tokens(Action{1});
    ASSERT_EQ(a0.size(), 3u);
    ASSERT_EQ(a1.size(), 1u);
    EXPECT_TRUE(h.event_tokens(Action{2}).empty());
    EXPECT_EQ(a0[1], a0[0] + 1);
    EXPECT_EQ(a0[2], a0[0] + 2);
    EXPECT_TRUE((a0[0] == 3 && a1[0] == 6) || (a1[0] == 3 && a0[0] == 4));

    // The event with a false conjunct has no operator; the one after it still waits for its token.
    ASSERT_EQ(h.operators().size(), 3u);
    std::vector<ExprVec> pre_tokens_of_action0;
    for (const OperatorHmax& op : h.operators())
        if (op.action == Action{0}) pre_tokens_of_action0.push_back(h.condition(op.precondition_ids[0]));
    EXPECT_EQ(pre_tokens_of_action0, (std::vector<ExprVec>{fl(a0[2]), fl(a0[1])}));

    // Goal: its conjunct, then one idle token per action with events.
    std::vector<ExprVec> goal;
    for (Expression id : h.goal_condition_ids()) goal.push_back(h.condition(id));
    ASSERT_EQ(goal.size(), 3u);
    EXPECT_EQ(goal[0], fl(2));
    EXPECT_TRUE((goal[1] == fl(a0[2]) && goal[2] == fl(a1[0])) || (goal[1] == fl(a1[0]) && goal[2] == fl(a0[2])));
}

TEST(HMaxExplicitCompile, FiltersTrueConjunctsOnlyBeforeTheSecondSplit) {
    Task t;
    t.fluents = 2;
    // conditions And(true, f0): the true conjunct is dropped. The end condition And(true, f1) is
    // split once more and both parts stay; the start condition is no precondition at all; the
    // repeated f0 is one conjunct.
    t.action(0, {event(all({{B(true)}, fl(0)}), {set(1, {B(true)})}, {all({{B(true)}, fl(1)}), fl(0)}, {neg(0)})});
    const HMaxExplicit h = t.build(all({{B(true)}, fl(0)}));

    ASSERT_EQ(h.operators().size(), 1u);
    const OperatorHmax& op = h.operators()[0];
    std::vector<ExprVec> pre;
    for (Expression id : op.precondition_ids) pre.push_back(h.condition(id));
    EXPECT_EQ(pre, (std::vector<ExprVec>{fl(2), fl(0), {B(true)}, fl(1)}));
    EXPECT_EQ(op.precondition_fluents, (std::vector<uint64_t>{0, 1, 2}));
    ASSERT_EQ(op.effects.size(), 2u);
    EXPECT_EQ(op.effects[0].fluent, 2u);
    EXPECT_EQ(op.effects[0].value, ExprVec{B(true)});
    // A goal conjunct Bool(true) is kept, and equal conditions share one id.
    ASSERT_EQ(h.goal_condition_ids().size(), 3u);
    EXPECT_EQ(h.condition(h.goal_condition_ids()[0]), ExprVec{B(true)});
    EXPECT_EQ(h.goal_condition_ids()[0], op.precondition_ids[2]);
    EXPECT_EQ(h.goal_condition_ids()[1], op.precondition_ids[1]);
}

// Each case: a task, a goal and a state, with the expected layer count (nullopt: dead end).
TEST(HMaxExplicitEval, CountsLayers) {
    struct Case {
        const char* name;
        Task task;
        ExprVec goal;
        std::vector<N> values;
        std::vector<std::pair<uint64_t, uint64_t>> running;
        std::optional<double> expected;
    };
    Task one_event;  // a single event sets f0
    one_event.fluents = 2;
    one_event.action(0, {event({}, {set(0, {B(true)})})});
    Task two_events;  // start sets nothing, end sets f0
    two_events.fluents = 2;
    two_events.action(0, {event({}, {}), event({}, {set(0, {B(true)})})});
    Task chain;  // a sets f0; b needs f0 and sets f1: f0 becomes visible only in the next layer
    chain.fluents = 2;
    chain.action(0, {event({}, {set(0, {B(true)})})}).action(1, {event(fl(0), {set(1, {B(true)})})});
    Task three;  // event 0 sets f1, event 2 sets f0
    three.fluents = 2;
    three.action(0, {event({}, {set(1, {B(true)})}), event({}, {}), event({}, {set(0, {B(true)})})});
    Task toggle;  // f0 flips between 0 and 1 forever: only finitely many values
    toggle.fluents = 1;
    toggle.action(0, {event({}, {set(0, {I(1), F(0), N::make_binary(NodeKind::Minus, 0, 1)})})});
    Task end_cond;  // needs f1 at its end, which nothing sets
    end_cond.fluents = 2;
    end_cond.action(0, {event({}, {set(0, {B(true)})}, {fl(1)})});
    Task start_cond;  // the same as a start condition: no precondition
    start_cond.fluents = 2;
    start_cond.action(0, {event({}, {set(0, {B(true)})}, {}, {fl(1)})});
    Task blocked;  // event 0 can never happen, so event 1 never gets its pre-token
    blocked.fluents = 1;
    blocked.action(0, {event({B(false)}, {}), event({}, {set(0, {B(true)})})});
    Task empty;
    Task unset;  // fluent 1 has no value in the state; only an effect gives it one
    unset.fluents = 2;
    unset.action(0, {event({}, {set(1, {I(1)})})});
    Task no_events;  // an action without events neither runs nor blocks the goal
    no_events.fluents = 1;
    no_events.action(0, {});

    const N f = B(false), tr = B(true);
    const std::vector<Case> cases = {
        {"goal holds with every action idle", one_event, fl(1), {f, tr}, {}, 0.0},
        {"goal needs one event", one_event, fl(0), {f, f}, {}, 1.0},
        {"goal needs the end of a two-event action", two_events, fl(0), {f, f}, {}, 2.0},
        {"goal needs a running action to finish", two_events, fl(1), {f, tr}, {{0, 1}}, 1.0},
        {"new values show only in the next layer", chain, fl(1), {f, f}, {}, 2.0},
        {"running action applies its next event at once", three, fl(0), {f, f}, {{0, 2}}, 1.0},
        {"its first event waits for the idle token", three, fl(1), {f, f}, {{0, 2}}, 2.0},
        {"the same action idle runs all three", three, fl(0), {f, f}, {}, 3.0},
        {"a value never produced is a dead end", toggle, is(0, I(5)), {I(0)}, {}, std::nullopt},
        {"a value produced in a later layer", toggle, is(0, I(1)), {I(0)}, {}, 1.0},
        {"end conditions are preconditions", end_cond, fl(0), {f, f}, {}, std::nullopt},
        {"start conditions are not", start_cond, fl(0), {f, f}, {}, 1.0},
        {"an event without operator blocks the next", blocked, fl(0), {f}, {}, std::nullopt},
        {"no fluents and no events: no estimate", empty, {B(true)}, {}, {}, std::nullopt},
        {"goal holds on the state's own values", one_event, is(0, B(false)), {f, f}, {}, 0.0},
        {"a constant false goal", one_event, {B(false)}, {f, f}, {}, std::nullopt},
        {"a fluent without value until an effect sets it", unset, is(1, I(1)), {f}, {}, 1.0},
        {"a fluent without value is never satisfiable", unset, is(1, I(2)), {f}, {}, std::nullopt},
        {"an action without events adds nothing", no_events, fl(0), {tr}, {}, 0.0},
    };
    for (const Case& c : cases) {
        const HMaxExplicit h = c.task.build(c.goal);
        EXPECT_EQ(h.evaluate_uncached(state(c.values, c.running)), c.expected) << c.name;
        EXPECT_EQ(h.eval(state(c.values, c.running)), c.expected) << c.name;
    }
}

TEST(HMaxExplicitEval, RepeatedFluentPicksOneValueForAllItsOccurrences) {
    // f0 can be 2 or (after one layer) 3; the square of f0 reaches 4 and 9 but never 2 * 3, and an
    // applied operator recomputes its effect once f0 has grown.
    Task t;
    t.fluents = 2;
    t.action(0, {event({}, {set(0, {I(3)})})});
    t.action(1, {event({}, {set(1, {F(0), F(0), N::make_list(NodeKind::Times, std::vector<uint64_t>{0, 1})})})});
    EXPECT_EQ(t.build(is(1, I(4))).eval(state({I(2), I(0)})), 1.0);
    EXPECT_EQ(t.build(is(1, I(9))).eval(state({I(2), I(0)})), 2.0);
    EXPECT_EQ(t.build(is(1, I(6))).eval(state({I(2), I(0)})), std::nullopt);
}

TEST(HMaxExplicitEval, DistinctFluentsCombineFreely) {
    // f2 := f0 + f1 over f0 in {1, 10} and f1 in {100, 1000}: every one of the four sums appears.
    Task t;
    t.fluents = 3;
    t.action(0, {event({}, {set(0, {I(10)}), set(1, {I(1000)})})});
    t.action(1, {event({}, {set(2, {F(0), F(1), N::make_list(NodeKind::Plus, std::vector<uint64_t>{0, 1})})})});
    for (int64_t sum : {101, 1001, 110, 1010})
        EXPECT_EQ(t.build(is(2, I(sum))).eval(state({I(1), I(100), I(0)})), sum == 101 ? 1.0 : 2.0) << sum;
}

TEST(HMaxExplicitEval, StopsAGrowingComputationAtTheLimits) {
    // f0 := f0 + 1 keeps producing a new number in every layer while the goal stays out of reach.
    Task t;
    t.fluents = 1;
    t.action(0, {event({}, {set(0, {F(0), I(1), N::make_list(NodeKind::Plus, std::vector<uint64_t>{0, 1})})})});
    HMaxExplicit h = t.build(is(0, I(-1)));
    h.set_limits({.max_new_numbers = 50, .max_values = 1000});
    // 1 is the effect's own constant; 2 .. 51 are the 50 numbers made, the last in layer 50.
    EXPECT_EQ(h.eval(state({I(0)})), 52.0);
    h.set_limits({.max_new_numbers = 1000, .max_values = 10});
    // Two tokens and f0 = 0 to start; one more value per layer; stops once more than 10 are held.
    EXPECT_EQ(h.eval(state({I(0)})), 10.0);
    // The default bound stops it too, after 1024 numbers made.
    EXPECT_EQ(t.build(is(0, I(-1))).eval(state({I(0)})), 1026.0);
    // A reachable goal is found well before the limits.
    EXPECT_EQ(t.build(is(0, I(30))).eval(state({I(0)})), 30.0);
}

// f0 := f0 * f0 with the goal f0 < 0, out of reach: the square doubles in size every layer.
HMaxExplicit squaring(const ExpressionNode& start_value, State& start) {
    Task t;
    t.fluents = 1;
    t.action(0, {event({}, {set(0, {F(0), F(0), Times({0, 1})})})});
    start = state({start_value});
    return t.build({F(0), I(0), Lt(0, 1)});
}

TEST(HMaxExplicitEval, StopsNumbersThatOutgrowTheSizeBound) {
    // Each case made one new number a layer, far fewer than the count bound, yet ran out of memory
    // after a minute (or for ever, with the rational). The bound on their size ends each within
    // milliseconds, at a lower bound: the layer in which the numbers made outgrew a megabyte.
    const std::pair<ExpressionNode, double> cases[] = {
        {I(3), 22.0},                 // 3^(2^k): 2^k * 1.6 bits in layer k
        {I(2147483647), 18.0},        // 31 * 2^k bits
        {R(3, 2), 21.0},              // a numerator and a denominator that both grow
    };
    for (const auto& [start_value, bound] : cases) {
        SCOPED_TRACE(start_value.debug_text());
        State start = state({});
        HMaxExplicit h = squaring(start_value, start);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(h.eval(start), bound);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        // A smaller bound stops it sooner: the bound, not the count, decides.
        h.set_limits({.max_new_number_bytes = 4096});
        EXPECT_LT(*h.eval(start), bound);
    }
}

TEST(HMaxExplicitEval, ArithmeticOnNumbersBeyondTheSizeBoundIsNotStarted) {
    // A state that already holds a 2 MB number: squaring it would take one long operation, so the
    // evaluation stops before it, at the goal test of layer 0 (nothing is known beyond it).
    BigInt huge;
    mpz_ui_pow_ui(huge.get_mpz_t(), 3, uint64_t{1} << 24);
    State start = state({});
    HMaxExplicit h = squaring(N::make_int(huge), start);
    EXPECT_EQ(h.eval(start), 1.0);  // the goal f0 < 0 reads no arithmetic, the square is not made
    // A goal with arithmetic on it is not tested either.
    Task t;
    t.fluents = 1;
    t.action(0, {event({}, {set(0, {F(0), F(0), Times({0, 1})})})});
    EXPECT_EQ(t.build({F(0), F(0), Times({0, 1}), I(0), Lt(2, 3)}).eval(start), 0.0);
    // Small numbers are never held back: the same task from 2 reaches 2^(2^k) as before.
    EXPECT_EQ(t.build({F(0), I(256), Eq(0, 1)}).eval(state({I(2)})), 3.0);
}

TEST(HMaxExplicitEval, WatchesTheTimeLimitOfTheSearchItRunsIn) {
    // Without the size and count bounds, squaring runs until memory is gone; inside a search whose
    // limit has passed it ends with the search's TimeoutError within the first few operations.
    State start = state({});
    HMaxExplicit h = squaring(I(3), start);
    h.set_limits({.max_new_numbers = UINT32_MAX, .max_new_number_bytes = SIZE_MAX, .max_values = SIZE_MAX});
    const TimeLimit limit(0.05f);
    const auto began = std::chrono::steady_clock::now();
    try {
        h.eval(start);
        ADD_FAILURE() << "no TimeoutError";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::TimeoutError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    // The memo table kept nothing of the broken-off evaluation, and stays usable.
    h.set_limits({});
    const TimeLimit no_limit(std::nullopt);
    EXPECT_EQ(h.eval(start), 22.0);
}

TEST(HMaxExplicitEval, LongComputationOverFinitelyManyValuesIsNotCutOff) {
    // A shift register x0 -> x1 -> ... -> x(m-1), one action copying every stage, and n triggers:
    // trigger i sees i at the last stage and feeds i + 1 into the first. Only the numbers 0 .. n + 1
    // ever occur, yet value i reaches the last stage after i * m - 1 layers: far more layers than
    // the task has fluents, tokens and operators.
    constexpr uint64_t m = 32, n = 32;
    Task t;
    t.fluents = m;
    std::vector<Effect> shift;
    for (uint64_t j = 0; j + 1 < m; ++j) shift.push_back(set(j + 1, fl(j)));
    t.action(0, {event({}, std::move(shift))});
    for (uint64_t i = 1; i <= n; ++i)
        t.action(i, {event(is(m - 1, I(static_cast<int64_t>(i))), {set(0, {I(static_cast<int64_t>(i + 1))})})});
    std::vector<N> start(m, I(0));
    start[0] = I(1);
    EXPECT_EQ(t.build(is(m - 1, I(n + 1))).eval(state(start)), static_cast<double>((n + 1) * m - 1));
    // Nothing ever makes n + 2: a dead end once the last number has gone round.
    EXPECT_EQ(t.build(is(m - 1, I(n + 2))).eval(state(start)), std::nullopt);
}

TEST(HMaxExplicitMemo, SharesEntriesByValuesAndProgressOfTheListedActions) {
    Task t;
    t.fluents = 2;
    t.action(0, {event({}, {}), event({}, {set(0, {B(true)})})});
    t.actions.clear();  // action 0 is in `events` but not in `actions`
    const HMaxExplicit cached = t.build(fl(0), true);
    const HMaxExplicit plain = t.build(fl(0), false);
    const N f = B(false);

    EXPECT_EQ(plain.eval(state({f, f})), 2.0);
    EXPECT_EQ(plain.eval(state({f, f}, {{0, 1}})), 1.0);
    EXPECT_EQ(plain.internal_cache()->size(), 0u);

    EXPECT_EQ(cached.eval(state({f, f})), 2.0);
    // Differs only in a running action outside `actions`: same key, the stored estimate comes back.
    EXPECT_EQ(cached.eval(state({f, f}, {{0, 1}})), 2.0);
    EXPECT_EQ(cached.internal_cache()->size(), 1u);

    // A copy shares the table, and a dead end is remembered like any estimate.
    const HMaxExplicit copy = cached;
    EXPECT_EQ(copy.internal_cache(), cached.internal_cache());
    EXPECT_EQ(copy.eval(state({f, f})), 2.0);
    EXPECT_EQ(copy.internal_cache()->size(), 1u);
    const HMaxExplicit dead = Task{}.build({B(true)}, true);
    EXPECT_EQ(dead.eval(state({})), std::nullopt);
    EXPECT_EQ(dead.eval(state({})), std::nullopt);
    EXPECT_EQ(dead.internal_cache()->size(), 1u);
}

TEST(HMaxExplicitEval, MalformedInputIsAnInternalFailure) {
    Task t;
    t.fluents = 2;
    t.action(0, {event({}, {set(9, {B(true)})})});  // 9 is beyond the 2 fluents and 1 token
    const N f = B(false);
    EXPECT_NE(internal_failure_text([&] { (void)t.build(fl(1)).eval(state({f, f})); }).find("fluent 9"),
              std::string::npos);
    EXPECT_NE(internal_failure_text([&] { (void)Task{t}.build(fl(7)).eval(state({f, f})); }).find("fluent 7"),
              std::string::npos);

    Task ok;
    ok.fluents = 2;
    ok.action(0, {event({}, {set(1, {I(0)})})});
    // More values than fluents and tokens.
    EXPECT_NE(internal_failure_text([&] { (void)ok.build(fl(0)).eval(state({f, f, f, f})); }),
              "<no internal failure>");
    // 1 / f1 == k, where f1 is 1 in the state and may become 0 after one layer.
    auto divide_is = [](int64_t k) {
        return ExprVec{I(1), F(1), N::make_binary(NodeKind::Div, 0, 1), I(k), N::make_binary(NodeKind::Equals, 2, 3)};
    };
    EXPECT_EQ(ok.build(divide_is(1)).eval(state({f, I(1)})), 0.0);  // satisfied before 0 is possible
    EXPECT_EQ(internal_failure_text([&] { (void)ok.build(divide_is(2)).eval(state({f, I(1)})); }),
              "explicit hmax: division by zero");
    // An empty goal list is one empty conjunct, which cannot be evaluated.
    EXPECT_NE(internal_failure_text([&] { (void)ok.build({}).eval(state({f, f})); }), "<no internal failure>");
}
