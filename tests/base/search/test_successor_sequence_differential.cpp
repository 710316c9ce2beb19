// Breadth-first, depth-first and multi-queue search take their successors from the space's successor
// sequence, which the applicable-action index serves. The oracle is the same engine fed the way it
// once fed itself: every action of relevant_actions in turn through get_successor_state, on the same
// space and on one restricted to the general path. On random tasks (errors in conditions and goals,
// actions without events or with an empty record list, duplicated relevant actions, temporal tasks
// with running actions, compressed runs) all three must show the same trace of expansions, goal
// tests and successors, the same result or error, the same log records and the same instance
// counter, with and without early termination and under limits that fire at once or never.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/number_text.hpp"
#include "base/search/basic_search.hpp"
#include "base/search/multiqueue.hpp"
#include "base/task/search_space.hpp"
#include "../log_capture.hpp"
#include "../random_tasks.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

std::string describe(const State& s) {
    std::string out = "g=" + shortest_double_text(s.g) + " values=";
    for (const N& n : s.value()) out += n.debug_text() + ",";
    out += " path=";
    for (const PlanStep& p : s.path())
        out += std::to_string(p.action.idx) + "/" + std::to_string(p.pos) + "/" + std::to_string(p.instance) + ",";
    out += " todo=" + std::to_string(s.todo().size());
    return out;
}

// Ends a run once its goal tests are spent: without duplicate detection most searches never run
// dry, and both sides stop at the same goal test when they agree up to it.
struct BudgetSpent {};

enum class Source { SpaceSequence, ActionByAction };

// The engine's view of a space: records every expansion, goal test and successor handed out.
struct Observed {
    const SearchSpace* ss;
    Source source;
    std::vector<std::string>* trace;
    uint64_t* goal_tests_left;

    class Successors {
    public:
        Successors(const Observed& o, const State& state)
            : o_(&o), state_(&state), inner_(o.ss->get_successor_states_iter(state)) {}
        std::optional<State> next() {
            std::optional<State> s;
            if (o_->source == Source::SpaceSequence) {
                s = inner_.next();
            } else {
                const std::vector<Action>& actions = o_->ss->relevant_actions();
                while (!s && position_ < actions.size()) s = o_->ss->get_successor_state(*state_, actions[position_++]);
            }
            if (s) o_->trace->push_back("successor " + describe(*s));
            return s;
        }

    private:
        const Observed* o_;
        const State* state_;
        SuccessorIter inner_;
        size_t position_ = 0;
    };

    State initial_state() const { return ss->initial_state(); }
    std::optional<State> get_successor_state(const State& s, Action a) const { return ss->get_successor_state(s, a); }
    Successors get_successor_states_iter(const State& s) const {
        trace->push_back("expand " + describe(s));
        return Successors(*this, s);
    }
    bool goal_reached(const State& s) const {
        if (*goal_tests_left == 0) throw BudgetSpent{};
        --*goal_tests_left;
        const bool reached = ss->goal_reached(s);
        trace->push_back((reached ? "goal " : "no goal ") + describe(s));
        return reached;
    }
    const std::vector<Action>& relevant_actions() const { return ss->relevant_actions(); }
    bool is_temporal() const { return ss->is_temporal(); }
};

enum class Engine { Bfs, Dfs, MultiQueue };

const char* engine_name(Engine e) {
    switch (e) {
        case Engine::Bfs: return " bfs";
        case Engine::Dfs: return " dfs";
        case Engine::MultiQueue: return " multiqueue";
    }
    return "";
}

// The multi-queue search's heuristics: fixed functions of the values (through their hash), with
// ties, dead ends and one pair that weighs g alone.
struct FunctionEstimator {
    uint64_t salt;
    std::optional<double> eval(const State& s) const {
        const uint64_t h = (s.hash() ^ salt) * 0x9e3779b97f4a7c15ull >> 59;
        if (h % 9 == 0) return std::nullopt;
        return static_cast<double>(h % 4);
    }
};
using TestHeuristic = BasicHeuristic<NoEstimator, NoEstimator, FunctionEstimator>;
static_assert(HeuristicTrait<TestHeuristic, SearchSpace>);

struct RunOptions {
    Engine engine;
    bool early_termination;
    bool weak_equality;
    std::optional<float> timeout;
    uint64_t goal_tests;
};

// Everything one run shows, its end last.
std::vector<std::string> observe(const SearchSpace& space, Source source, const RunOptions& run) {
    std::vector<std::string> seen;
    std::vector<CapturedRecord>& records = log_capture().records;
    records.clear();
    uint64_t left = run.goal_tests;
    const Observed observed{&space, source, &seen, &left};
    std::string end;
    try {
        SearchResult r;
        if (run.engine == Engine::MultiQueue) {
            const std::vector<std::pair<TestHeuristic, double>> pairs{
                {TestHeuristic::custom(FunctionEstimator{1}, false), 1.0},
                {TestHeuristic::custom(FunctionEstimator{2}, true), 0.5},
                {TestHeuristic::custom(FunctionEstimator{3}, false), 0.0}};
            r = multiqueue_search(observed, pairs, RoundRobinSwitchPolicy{1}, run.timeout, run.early_termination,
                                  run.weak_equality);
        } else {
            r = basic_search(observed, run.engine == Engine::Bfs, run.timeout, run.early_termination);
        }
        end = "plan";
        if (r.plan)
            for (Action a : *r.plan) end += " " + std::to_string(a.idx);
        else
            end += " none";
        for (const auto& [key, value] : r.statistics) end += " " + std::string(key) + "=" + value;
    } catch (const Error& e) {
        end = "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.message;
    } catch (const InternalError& e) {
        end = "internal " + e.message;
    } catch (const BudgetSpent&) {
        end = "budget";
    }
    for (const CapturedRecord& r : records)
        seen.push_back("log " + std::to_string(static_cast<int>(r.level)) + " " + r.target + " " + r.message);
    seen.push_back("counter=" + std::to_string(space.instance_counter()));
    seen.push_back(end);
    return seen;
}

void expect_same(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    ASSERT_EQ(actual.size(), expected.size())
        << "ended " << actual.back().substr(0, 200) << " instead of " << expected.back().substr(0, 200);
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "at line " << i;
}

class SuccessorSequenceDifferential : public ::testing::Test {
protected:
    void SetUp() override { log::set_max_level(log::Level::Debug); }
    void TearDown() override { log::set_max_level(log::Level::Off); }
};

TEST_F(SuccessorSequenceDifferential, SpaceSequenceAgainstActionByAction) {
    const std::optional<float> timeouts[] = {std::nullopt, 3600.0f, 0.0f, -1.0f,
                                             std::numeric_limits<float>::quiet_NaN()};
    uint64_t plans = 0, exhausted = 0, errors = 0, internal = 0, budget = 0, timeouts_fired = 0, indexed = 0;
    for (uint64_t seed = 0; seed < 500; ++seed) {
        Rng r(seed);
        const bool temporal = seed % 4 == 3;
        RandomTask task(r, temporal);
        if (r.chance(0.4)) {
            task.compression_safe.emplace();
            for (size_t a = 0; a < task.actions.size(); ++a) task.compression_safe->push_back(r.chance(0.6));
        }
        for (const Engine engine : {Engine::Bfs, Engine::Dfs, Engine::MultiQueue}) {
            for (const bool early_termination : {false, true}) {
                const bool weak_equality = r.chance(0.5);
                const RunOptions run{engine, early_termination, weak_equality,
                                     r.chance(0.15) ? timeouts[r.below(std::size(timeouts))] : kTestTimeLimit,
                                     20 + r.below(300)};
                SCOPED_TRACE(::testing::Message() << "seed " << seed << engine_name(engine)
                                                  << (early_termination ? " early" : "")
                                                  << (weak_equality ? " weak" : ""));
                // Each side on a space of its own: the instance counter moves with every start.
                const SearchSpace fast = task.build(false);
                const SearchSpace fed = task.build(false);
                const SearchSpace general = task.build(true);
                indexed += fast.action_index() != nullptr;
                const std::vector<std::string> actual = observe(fast, Source::SpaceSequence, run);
                expect_same(actual, observe(fed, Source::ActionByAction, run));
                expect_same(actual, observe(general, Source::ActionByAction, run));
                if (HasFatalFailure()) return;
                const std::string& end = actual.back();
                plans += end.rfind("plan", 0) == 0 && end.rfind("plan none", 0) != 0;
                exhausted += end.rfind("plan none", 0) == 0;
                errors += end.rfind("error", 0) == 0 && end.find("Timeout") == std::string::npos;
                timeouts_fired += end.find("Timeout") != std::string::npos;
                internal += end.rfind("internal", 0) == 0;
                budget += end == "budget";
            }
        }
    }
    // The stream covers every way a search ends, and mostly runs where the index serves.
    EXPECT_GT(plans, 100u);
    EXPECT_GT(exhausted, 50u);
    EXPECT_GT(errors, 100u);
    EXPECT_GT(internal, 5u);
    EXPECT_GT(budget, 50u);
    EXPECT_GT(timeouts_fired, 20u);
    EXPECT_GT(indexed, 500u);
}

}  // namespace
}  // namespace halvex
