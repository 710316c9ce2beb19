// The informed engines against their references (reference_search.hpp) on random tasks: weighted
// best-first search, enforced hill-climbing and the multi-queue search must each expand the same
// states in the same order, score the same states in the same order, and end with the same plan
// and statistics, the same error and the same log records as their reference. The tasks are small
// Bool/object tasks with and without time (durative actions with open conditions); the estimator
// is a fixed function of the state's values with few distinct results (ties everywhere), dead
// ends, NaN and infinity, and a budget of calls that ends a run with an error (temporal tasks
// without a seen set never run dry). Every run has a time limit, so that a fault fails the test
// instead of hanging it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/heuristics/heuristic.hpp"
#include "base/log.hpp"
#include "base/number_text.hpp"
#include "base/search/enforced_hill_climbing.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/wastar.hpp"
#include "base/task/search_space.hpp"
#include "../log_capture.hpp"
#include "../random_tasks.hpp"
#include "../search_fixtures.hpp"
#include "reference_search.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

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

// `index` tells the multi-queue search's heuristics apart in the trace.
TestHeuristic scorer(const Scoring& how, std::vector<std::string>* trace, bool cache_value_in_state, size_t index = 0) {
    auto calls = std::make_shared<size_t>(0);
    const std::string label = index == 0 ? "score " : "score#" + std::to_string(index) + " ";
    return TestHeuristic::custom(
        FunctionEstimator{[how, trace, calls, label](const State& s) -> std::optional<double> {
            if (++*calls > how.budget) throw Error(ErrorKind::ValueError, "estimator budget spent");
            trace->push_back(label + describe(s));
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

// The multi-queue switch policy of a run: round robin, or a fixed pseudo-random list per expansion
// count (which may pick an empty list while others still hold states, and so end the search).
struct TestPolicy {
    uint64_t queues = 1;
    std::optional<uint64_t> seed;

    size_t choose(uint64_t expanded) const {
        if (!seed) return static_cast<size_t>(expanded % queues);
        uint64_t x = (expanded ^ *seed) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        return static_cast<size_t>(x % queues);
    }
};

enum class Search { Weighted, HillClimbing, MultiQueue };

struct Options {
    Search search = Search::Weighted;
    double weight = 0.5;  // weighted best-first; the multi-queue weights are `weights`
    // A limit far beyond any run here unless a run asks for one that fires (-1) or never does (NaN).
    std::optional<float> timeout = kTestTimeLimit;
    bool early_termination = false;
    bool weak_equality = false;
    bool cache_value_in_state = false;
    Scoring scoring;
    std::vector<double> weights;  // multi-queue: one list per weight, scored with seeds seed, seed+1, ...
    TestPolicy policy;
};

// Everything one run shows: its trace, its log records and how it ended. `engine` is called with
// the space, the heuristics (one per multi-queue list, else one) and the options.
template <class Engine, class SS>
std::vector<std::string> observe(Engine engine, const SS& space, const Options& o) {
    std::vector<std::string> seen;
    auto& records = log_capture().records;
    records.clear();
    const Recorded<SS> recorded{&space, &seen};
    std::vector<TestHeuristic> heuristics;
    for (size_t i = 0; i < std::max<size_t>(1, o.weights.size()); ++i) {
        Scoring how = o.scoring;
        how.seed += i;
        heuristics.push_back(scorer(how, &seen, o.cache_value_in_state, i));
    }
    std::string end;
    try {
        const SearchResult r = engine(recorded, heuristics, o);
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

template <class H>
std::vector<std::pair<H, double>> weighted(const std::vector<H>& heuristics, const std::vector<double>& weights) {
    std::vector<std::pair<H, double>> out;
    for (size_t i = 0; i < weights.size(); ++i) out.emplace_back(heuristics[i], weights[i]);
    return out;
}

// The engine's run and its reference's run of `o.search`.
template <class SS>
std::pair<std::vector<std::string>, std::vector<std::string>> both_runs(const SS& space, const Options& o) {
    using Hs = std::vector<TestHeuristic>;
    switch (o.search) {
        case Search::Weighted:
            return {observe([](const auto& ss, const Hs& h, const Options& x) {
                        return wastar_search(ss, h[0], x.weight, x.timeout, x.early_termination, x.weak_equality);
                    }, space, o),
                    observe([](const auto& ss, const Hs& h, const Options& x) {
                        return reference_wastar(ss, h[0], x.weight, x.timeout, x.early_termination, x.weak_equality);
                    }, space, o)};
        case Search::HillClimbing:
            return {observe([](const auto& ss, const Hs& h, const Options& x) {
                        return ehc_search(ss, h[0], x.timeout, x.early_termination, x.weak_equality);
                    }, space, o),
                    observe([](const auto& ss, const Hs& h, const Options& x) {
                        return reference_ehc(ss, h[0], x.timeout, x.early_termination, x.weak_equality);
                    }, space, o)};
        case Search::MultiQueue:
            return {observe([](const auto& ss, const Hs& h, const Options& x) {
                        return multiqueue_search(ss, weighted(h, x.weights), x.policy, x.timeout, x.early_termination,
                                                 x.weak_equality);
                    }, space, o),
                    observe([](const auto& ss, const Hs& h, const Options& x) {
                        return reference_multiqueue(ss, weighted(h, x.weights), x.policy, x.timeout,
                                                    x.early_termination, x.weak_equality);
                    }, space, o)};
    }
    return {};
}

// Runs the engine and its reference; `end` gets how the run ended.
template <class SS>
void expect_same_run(const SS& space, const Options& o, std::string* end = nullptr) {
    const auto [actual, expected] = both_runs(space, o);
    ASSERT_EQ(actual.size(), expected.size())
        << "ended " << actual.back().substr(0, 200) << " instead of " << expected.back().substr(0, 200);
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at line " << i;
    if (end) *end = actual.back();
}

// How the runs of one random stream ended.
struct Endings {
    size_t plans = 0, dead = 0, errors = 0;

    void add(const std::string& end) {
        const bool no_plan = end.rfind("plan none", 0) == 0;
        plans += !no_plan && end.rfind("plan", 0) == 0;
        dead += no_plan;
        errors += end.rfind("error", 0) == 0;
    }
};

// The random stream shared by the engines' tests: seed -> task and options. A third of the tasks
// are temporal; 5% of the runs have a limit that fires at once (-1) or never (NaN).
Options random_options(Rng& r, bool temporal, Search search) {
    Options o;
    o.search = search;
    const double weights[] = {0.5, 1.0, 0.0, 0.3, 0.8, 2.0};
    o.weight = weights[r.below(std::size(weights))];
    o.early_termination = r.chance(0.5);
    o.weak_equality = r.chance(0.5);
    o.cache_value_in_state = r.chance(0.3);
    if (r.chance(0.05)) o.timeout = r.chance(0.5) ? -1.0f : std::numeric_limits<float>::quiet_NaN();
    o.scoring = Scoring{r.gen(), r.chance(0.7), temporal ? 20 + r.below(250) : 50 + r.below(3000)};
    if (search == Search::MultiQueue) {
        for (uint64_t k = 1 + r.below(3); k > 0; --k) o.weights.push_back(weights[r.below(std::size(weights))]);
        o.policy.queues = o.weights.size();
        if (r.chance(0.3)) o.policy.seed = r.gen();
    }
    return o;
}

class SearchDifferential : public ::testing::Test {
protected:
    void SetUp() override { log::set_max_level(log::Level::Debug); }
    void TearDown() override { log::set_max_level(log::Level::Off); }

    // `runs` seeds of the random stream through `search`; how they ended.
    Endings random_runs(Search search, uint64_t runs) {
        Endings endings;
        for (uint64_t seed = 0; seed < runs; ++seed) {
            Rng r(seed);
            const bool temporal = seed % 3 == 2;
            const RandomSearchTask task(r, temporal);
            const SearchSpace space = task.build();
            const Options o = random_options(r, temporal, search);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " temporal " << temporal << " weight " << o.weight
                                              << " early " << o.early_termination << " weak " << o.weak_equality
                                              << " queues " << o.weights.size());
            std::string end;
            expect_same_run(space, o, &end);
            if (HasFatalFailure()) return endings;
            endings.add(end);
        }
        return endings;
    }
};

// Each stream covers every way a search ends.
TEST_F(SearchDifferential, WeightedRandomTasks) {
    const Endings e = random_runs(Search::Weighted, 1500);
    EXPECT_GT(e.plans, 150u);
    EXPECT_GT(e.dead, 150u);
    EXPECT_GT(e.errors, 150u);
}

TEST_F(SearchDifferential, HillClimbingRandomTasks) {
    const Endings e = random_runs(Search::HillClimbing, 1500);
    EXPECT_GT(e.plans, 150u) << e.plans << " " << e.dead << " " << e.errors;
    EXPECT_GT(e.dead, 150u) << e.plans << " " << e.dead << " " << e.errors;
    EXPECT_GT(e.errors, 150u) << e.plans << " " << e.dead << " " << e.errors;
}

TEST_F(SearchDifferential, MultiQueueRandomTasks) {
    const Endings e = random_runs(Search::MultiQueue, 1500);
    EXPECT_GT(e.plans, 150u) << e.plans << " " << e.dead << " " << e.errors;
    EXPECT_GT(e.dead, 150u) << e.plans << " " << e.dead << " " << e.errors;
    EXPECT_GT(e.errors, 150u) << e.plans << " " << e.dead << " " << e.errors;
}

// Long runs over the counter space: tens of thousands of states across many blocks of stored
// states, the progress lines, and a temporal claim with and without weak equality (no seen set:
// every state is new and its contents are freed once expanded).
TEST_F(SearchDifferential, LongRunsOverManyBlocks) {
    struct Case {
        Search search;
        bool temporal;
        bool weak_equality;
        double weight;
        size_t budget;
    };
    const Case cases[] = {
        {Search::Weighted, false, false, 0.5, 60000},     {Search::Weighted, false, false, 1.0, 60000},
        {Search::Weighted, true, true, 0.0, 60000},       {Search::Weighted, true, false, 0.5, 30000},
        {Search::Weighted, true, false, 1.0, 30000},      {Search::HillClimbing, false, false, 0.0, 60000},
        {Search::HillClimbing, true, false, 0.0, 30000},  {Search::MultiQueue, false, false, 0.5, 60000},
        {Search::MultiQueue, true, true, 1.0, 60000},     {Search::MultiQueue, true, false, 0.5, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "search " << static_cast<int>(c.search) << " temporal " << c.temporal
                                          << " weak " << c.weak_equality << " weight " << c.weight);
        CounterSpace ss = CounterSpace::adder({1, 2, 5, -3}, 40000, 39999);
        ss.temporal = c.temporal;
        Options o;
        o.search = c.search;
        o.weight = c.weight;
        o.weak_equality = c.weak_equality;
        o.scoring = Scoring{7, false, c.budget};
        if (c.search == Search::MultiQueue) {
            o.weights = {c.weight, 1.0};
            o.policy.queues = 2;
        }
        expect_same_run(ss, o);
        if (HasFatalFailure()) return;
    }
}

// Without a seen set (a temporal task without weak equality) only the open states are needed:
// expanded states and dead ends keep a husk in the state tree and nothing else. Each state here
// carries a temporal network as large as its path, so keeping what it owns would show at once; the heap
// the engine holds must stay close to what the reference holds (which frees the contents of
// every state it is done with) at the same point of the same run.
TEST_F(SearchDifferential, NoSeenSetKeepsOnlyOpenStates) {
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
        [&](const TestHeuristic& h) { return reference_wastar(space, h, 0.5, kTestTimeLimit, false, false); });
    const size_t stored = heap_held(
        [&](const TestHeuristic& h) { return wastar_search(space, h, 0.5, kTestTimeLimit, false, false); });
    // A replaced allocator (the sanitizers') leaves the C library's heap figures at zero.
    if (oracle == 0) GTEST_SKIP() << "the heap in use cannot be read under this allocator";
    EXPECT_LT(stored, oracle * 3 / 2);
}

}  // namespace
}  // namespace halvex
