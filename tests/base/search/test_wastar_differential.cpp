// Weighted best-first search over its state store against the handle-based engine it replaced (the
// oracle in wastar_handles.hpp), on random tasks: both must expand the same states in the same
// order, score the same states in the same order, and end with the same plan and statistics, the
// same error and the same log records. The tasks are small Bool/object tasks with and without time
// (durative actions with open conditions); the estimator is a fixed function of the state's values
// with few distinct results (ties everywhere), dead ends, NaN and infinity, and a budget of calls
// that ends a run with an error (temporal tasks without a seen set never run dry).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/search/wastar.hpp"
#include "base/search_space.hpp"
#include "../log_capture.hpp"
#include "../search_fixtures.hpp"
#include "wastar_handles.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen); }
    bool chance(double p) { return std::bernoulli_distribution(p)(gen); }
};

// Fluents 0 .. bools-1 are Bools, the last one holds an object name ("a" or "b").
struct RandomTask {
    uint64_t bools = 0;
    bool temporal = false;
    std::vector<Action> actions;
    EventsMap events;
    std::vector<std::optional<DurationBounds>> durations;
    ExprVec init;
    ExprVec goal;

    // A conjunction of literals over the Bools, sometimes with an object test.
    ExprVec condition(Rng& r, uint64_t literals) const {
        ExprVec v;
        std::vector<uint64_t> conjuncts;
        for (uint64_t k = literals; k > 0; --k) {
            v.push_back(N::make_fluent(r.below(bools)));
            if (r.chance(0.5)) v.push_back(N::make_not(v.size() - 1));
            conjuncts.push_back(v.size() - 1);
        }
        if (r.chance(0.2)) {
            v.push_back(N::make_fluent(bools));
            v.push_back(N::make_object(r.chance(0.5) ? "a" : "b"));
            v.push_back(N::make_binary(NodeKind::Equals, v.size() - 2, v.size() - 1));
            conjuncts.push_back(v.size() - 1);
        }
        v.push_back(N::make_list(NodeKind::And, conjuncts));
        return v;
    }

    std::vector<Effect> effects(Rng& r) const {
        std::vector<Effect> out;
        for (uint64_t k = 1 + r.below(3); k > 0; --k) out.push_back(Effect{r.below(bools), {N::make_bool(r.chance(0.6))}});
        if (r.chance(0.2)) out.push_back(Effect{bools, {N::make_object(r.chance(0.5) ? "a" : "b")}});
        return out;
    }

    RandomTask(Rng& r, bool with_time) : bools(5 + r.below(6)), temporal(with_time) {
        for (uint64_t f = 0; f < bools; ++f) init.push_back(N::make_bool(r.chance(0.3)));
        init.push_back(N::make_object("a"));
        goal = condition(r, 2 + r.below(3));
        const uint64_t count = 6 + r.below(12);
        for (uint64_t i = 0; i < count; ++i) {
            const Action a{i};
            actions.push_back(a);
            ActionEvents records;
            const uint64_t n_events = temporal ? 1 + r.below(2) : 1;
            // A durative condition opened by the start and closed by the end.
            const bool holds_over_all = n_events == 2 && r.chance(0.3);
            const ExprVec over_all = condition(r, 1);
            for (uint64_t k = 0; k < n_events; ++k) {
                Event e{a, k, condition(r, r.chance(0.3) ? 2 : 1), {}, {}, effects(r)};
                if (holds_over_all) (k == 0 ? e.start_conditions : e.end_conditions).push_back(over_all);
                records.push_back({Timing{k == 0, BigRational(0)}, std::move(e)});
            }
            put_action_events(events, a, std::move(records));
            durations.push_back(temporal ? std::optional<DurationBounds>(DurationBounds{
                                               {N::make_int(1)}, {N::make_int(1 + static_cast<int64_t>(r.below(2)))}})
                                         : std::nullopt);
        }
    }

    SearchSpace build() const {
        return SearchSpace(durations, events, actions, std::nullopt, std::nullopt, std::nullopt, init, goal, std::nullopt,
                           std::nullopt, std::nullopt);
    }
};

std::string describe(const State& s) {
    std::string out = "g=" + shortest_double_text(s.g) + " values=";
    for (const N& n : s.value()) out += n.debug_text() + ",";
    out += " todo=" + std::to_string(s.todo().size());
    // The newest step only: paths run thousands of steps deep, and the plans are compared whole.
    if (!s.path().empty()) {
        const PlanStep last = s.path().front();
        out += " last=" + std::to_string(last.action.idx) + "/" + std::to_string(last.pos);
    }
    return out;
}

// A search space that records every state the engine expands (asks the successors of).
template <class SS>
struct Recorded {
    const SS* ss;
    std::vector<std::string>* trace;

    State initial_state() const { return ss->initial_state(); }
    std::optional<State> get_successor_state(const State& s, Action a) const { return ss->get_successor_state(s, a); }
    auto get_successor_states_iter(const State& s) const {
        trace->push_back("expand " + describe(s));
        return ss->get_successor_states_iter(s);
    }
    bool goal_reached(const State& s) const { return ss->goal_reached(s); }
    decltype(auto) relevant_actions() const { return ss->relevant_actions(); }
    bool is_temporal() const { return ss->is_temporal(); }
};

struct FunctionEstimator {
    std::function<std::optional<double>(const State&)> f;
    std::optional<double> eval(const State& s) const { return f(s); }
};
using TestHeuristic = BasicHeuristic<NoEstimator, NoEstimator, FunctionEstimator>;

// The estimate: a fixed function of the values (through their hash), 0 .. 3 mostly, sometimes a
// dead end, NaN or infinity; after `budget` calls it raises.
struct Scoring {
    uint64_t seed = 0;
    bool odd_values = true;
    size_t budget = 0;
};

TestHeuristic scorer(const Scoring& how, std::vector<std::string>* trace, bool cache_value_in_state) {
    auto calls = std::make_shared<size_t>(0);
    return TestHeuristic::custom(
        FunctionEstimator{[how, trace, calls](const State& s) -> std::optional<double> {
            if (++*calls > how.budget) throw Error(ErrorKind::ValueError, "estimator budget spent");
            trace->push_back("score " + describe(s));
            uint64_t x = (s.hash() ^ how.seed) * 0x9E3779B97F4A7C15ull;
            x ^= x >> 29;
            if (how.odd_values) {
                switch (x % 16) {
                    case 0: return std::nullopt;
                    case 1: return std::numeric_limits<double>::quiet_NaN();
                    case 2: return std::numeric_limits<double>::infinity();
                    default: break;
                }
            }
            return static_cast<double>((x >> 8) % 4);
        }},
        cache_value_in_state);
}

struct Options {
    double weight;
    std::optional<float> timeout;
    bool early_termination;
    bool weak_equality;
    bool cache_value_in_state;
    Scoring scoring;
};

// Everything one run shows: its trace, its log records and how it ended.
template <class Engine, class SS>
std::vector<std::string> observe(Engine engine, const SS& space, const Options& o) {
    std::vector<std::string> seen;
    auto& records = log_capture().records;
    records.clear();
    const Recorded<SS> recorded{&space, &seen};
    const TestHeuristic h = scorer(o.scoring, &seen, o.cache_value_in_state);
    std::string end;
    try {
        const SearchResult r = engine(recorded, h, o);
        end = "plan";
        if (r.plan)
            for (Action a : *r.plan) end += " " + std::to_string(a.idx);
        else
            end += " none";
        for (const auto& key : {kExpandedStatesKey, kGoalDepthKey})
            end += " " + std::string(key) + "=" + stat(r, key).value_or("-");
        end += " stats=" + std::to_string(r.statistics.size());
    } catch (const Error& e) {
        end = "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.message;
    } catch (const InternalError& e) {
        end = "internal " + e.message;
    }
    for (const CapturedRecord& r : records)
        seen.push_back("log " + std::to_string(static_cast<int>(r.level)) + " " + r.target + " " + r.message);
    seen.push_back(end);
    return seen;
}

// Runs both engines; `end` gets how the run ended.
template <class SS>
void expect_same_run(const SS& space, const Options& o, std::string* end = nullptr) {
    const auto store_based = [](const auto& ss, const TestHeuristic& h, const Options& x) {
        return wastar_search(ss, h, x.weight, x.timeout, x.early_termination, x.weak_equality);
    };
    const auto handle_based = [](const auto& ss, const TestHeuristic& h, const Options& x) {
        return wastar_search_handles(ss, h, x.weight, x.timeout, x.early_termination, x.weak_equality);
    };
    const std::vector<std::string> expected = observe(handle_based, space, o);
    const std::vector<std::string> actual = observe(store_based, space, o);
    ASSERT_EQ(actual.size(), expected.size())
        << "ended " << actual.back().substr(0, 200) << " instead of " << expected.back().substr(0, 200);
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at line " << i;
    if (end) *end = actual.back();
}

class WastarDifferential : public ::testing::Test {
protected:
    void SetUp() override { log::set_max_level(log::Level::Debug); }
    void TearDown() override { log::set_max_level(log::Level::Off); }
};

TEST_F(WastarDifferential, RandomTasks) {
    const double weights[] = {0.5, 1.0, 0.0, 0.3, 0.8, 2.0};
    size_t plans = 0, dead = 0, errors = 0;
    for (uint64_t seed = 0; seed < 1500; ++seed) {
        Rng r(seed);
        const bool temporal = seed % 3 == 2;
        const RandomTask task(r, temporal);
        const SearchSpace space = task.build();
        Options o{};
        o.weight = weights[r.below(std::size(weights))];
        o.early_termination = r.chance(0.5);
        o.weak_equality = r.chance(0.5);
        o.cache_value_in_state = r.chance(0.3);
        if (r.chance(0.05)) o.timeout = r.chance(0.5) ? -1.0f : std::numeric_limits<float>::quiet_NaN();
        o.scoring = Scoring{r.gen(), r.chance(0.7), temporal ? 20 + r.below(250) : 50 + r.below(3000)};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " temporal " << temporal << " weight " << o.weight
                                          << " early " << o.early_termination << " weak " << o.weak_equality);
        std::string end;
        expect_same_run(space, o, &end);
        if (HasFatalFailure()) return;
        const bool no_plan = end.rfind("plan none", 0) == 0;
        plans += !no_plan && end.rfind("plan", 0) == 0;
        dead += no_plan;
        errors += end.rfind("error", 0) == 0;
    }
    // The stream covers every way a search ends.
    EXPECT_GT(plans, 150u);
    EXPECT_GT(dead, 150u);
    EXPECT_GT(errors, 150u);
}

// Long runs over the counter space: tens of thousands of states across many store blocks, the
// progress lines, and a temporal claim with and without weak equality (no seen set: every state
// is new and its contents are freed once expanded).
TEST_F(WastarDifferential, LongRunsOverManyBlocks) {
    struct Case {
        bool temporal;
        bool weak_equality;
        double weight;
        size_t budget;
    };
    const Case cases[] = {
        {false, false, 0.5, 60000}, {false, false, 1.0, 60000}, {true, true, 0.0, 60000},
        {true, false, 0.5, 30000},  {true, false, 1.0, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "temporal " << c.temporal << " weak " << c.weak_equality << " weight "
                                          << c.weight);
        CounterSpace ss = CounterSpace::adder({1, 2, 5, -3}, 40000, 39999);
        ss.temporal = c.temporal;
        const Options o{c.weight, std::nullopt, false, c.weak_equality, false, Scoring{7, false, c.budget}};
        expect_same_run(ss, o);
        if (HasFatalFailure()) return;
    }
}

// Without a seen set (a temporal task without weak equality) only the open states are needed:
// expanded states and dead ends keep a husk in the store and nothing else. Each state here carries
// a temporal network as large as its path, so keeping what it owns would show at once; the heap
// both engines hold at the same point of the same run must stay close.
TEST_F(WastarDifferential, NoSeenSetKeepsOnlyOpenStates) {
    // Three actions that always apply and write one fluent each: an endless space.
    std::vector<Action> actions;
    EventsMap events;
    std::vector<std::optional<DurationBounds>> durations;
    for (uint64_t k = 0; k < 3; ++k) {
        actions.push_back(Action{k});
        ActionEvents records;
        records.push_back({Timing{true, BigRational(0)},
                           Event{Action{k}, 0, {N::make_bool(true)}, {}, {}, {Effect{k, {N::make_bool(k != 1)}}}}});
        put_action_events(events, Action{k}, std::move(records));
        durations.push_back(DurationBounds{{N::make_int(1)}, {N::make_int(2)}});
    }
    const SearchSpace space(durations, events, actions, std::nullopt, std::nullopt, std::nullopt,
                            ExprVec(3, N::make_bool(false)), ExprVec{N::make_bool(false)}, std::nullopt, std::nullopt,
                            std::nullopt);
    ASSERT_TRUE(space.is_temporal());
    log::set_max_level(log::Level::Off);

    // Every other scored state is a dead end; the heap in use is read at the last call.
    constexpr size_t kCalls = 20000;
    const auto heap_held = [&](auto engine) {
        const auto heap = [] {
            const struct mallinfo2 m = mallinfo2();
            return m.uordblks + m.hblkhd;
        };
        release_queue().release_all();
        const size_t before = heap();
        size_t calls = 0, at_end = 0;
        const TestHeuristic h = TestHeuristic::custom(
            FunctionEstimator{[&](const State&) -> std::optional<double> {
                if (++calls == kCalls) {
                    at_end = heap();
                    throw Error(ErrorKind::ValueError, "enough");
                }
                if (calls % 2 == 0) return std::nullopt;
                return 1.0;
            }},
            false);
        try {
            engine(h);
            ADD_FAILURE() << "the search ended by itself";
        } catch (const Error& e) {
            EXPECT_EQ(e.message, "enough");
        }
        release_queue().release_all();
        return at_end > before ? at_end - before : 0;
    };
    const size_t oracle = heap_held(
        [&](const TestHeuristic& h) { return wastar_search_handles(space, h, 0.5, std::nullopt, false, false); });
    const size_t stored = heap_held(
        [&](const TestHeuristic& h) { return wastar_search(space, h, 0.5, std::nullopt, false, false); });
    // A replaced allocator (the sanitizers') leaves the C library's heap figures at zero.
    if (oracle == 0) GTEST_SKIP() << "the heap in use cannot be read under this allocator";
    EXPECT_LT(stored, oracle * 3 / 2);
}

}  // namespace
}  // namespace halvex
