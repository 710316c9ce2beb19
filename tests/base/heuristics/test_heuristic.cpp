// The heuristic the engines call: names, the per-state cache rules, error paths, copies sharing the
// memo table, and the laziness of the batch forms (checked against the real engines too).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../internal_failure.hpp"
#include "../search_fixtures.hpp"
#include "base/errors.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/heuristics/memo.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/state_tree.hpp"
#include "base/search/wastar.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;

// What every fake estimator shares with the test: the calls it received and what it answers.
struct Script {
    std::function<std::optional<double>(const State&)> answer;
    std::vector<int64_t> seen;  // the first fluent of every scored state, in order
};

std::optional<double> run(Script& script, const State& s) {
    script.seen.push_back(s.value()[0].small_int());
    return script.answer(s);
}

struct FakeCustom {
    std::shared_ptr<Script> script;
    std::optional<double> eval(const State& s) const { return run(*script, s); }
};

// A delete-relaxation stand-in with its own memo table, shared by copies.
struct FakeHdr {
    FakeHdr(uint8_t kind, bool disable, std::shared_ptr<Script> s, bool internal_caching = true)
        : kind_(kind), disable_(disable), script(std::move(s)), internal_cache(make_internal_cache(internal_caching)) {}

    uint8_t kind_;
    bool disable_;
    std::shared_ptr<Script> script;
    InternalCache internal_cache;
    std::vector<Action> actions;

    uint8_t kind() const { return kind_; }
    bool disable_numeric_reasoning() const { return disable_; }
    std::optional<double> eval(const State& s) const {
        return internal_cache->eval(s, actions, [&] { return run(*script, s); });
    }
};

struct FakeHMaxExplicit {
    std::shared_ptr<Script> script;
    std::optional<double> eval(const State& s) const { return run(*script, s); }
};

using H = BasicHeuristic<FakeHdr, FakeHMaxExplicit, FakeCustom>;
using CustomOnly = BasicHeuristic<NoEstimator, NoEstimator, FakeCustom>;
struct NoSpace {};

static_assert(HeuristicTrait<H, NoSpace>);
static_assert(HeuristicTrait<CustomOnly, halvex::testing::CounterSpace>);

std::shared_ptr<Script> answering(std::function<std::optional<double>(const State&)> f) {
    return std::make_shared<Script>(Script{std::move(f), {}});
}
std::shared_ptr<Script> constant(std::optional<double> v) {
    return answering([v](const State&) { return v; });
}

State state_of(int64_t v) {
    const N values[] = {N::make_int(v)};
    return State(std::span<const N>(values), std::nullopt);
}

}  // namespace

TEST(Heuristic, NamesFollowTheEstimatorAndItsOptionsOnly) {
    struct Case {
        uint8_t kind;
        bool disable;
        const char* name;
    };
    for (const Case c : {Case{0, false, "hff"}, Case{1, false, "hadd"}, Case{2, false, "hmax"},
                         Case{0, true, "hff_no_numbers"}, Case{1, true, "hadd_no_numbers"},
                         Case{2, true, "hmax_no_numbers"}}) {
        for (const bool cache : {false, true})
            EXPECT_EQ(H::with_hdr(FakeHdr{c.kind, c.disable, constant(1.0)}, cache).get_name(), c.name);
    }
    EXPECT_EQ(H::with_hmax_explicit(FakeHMaxExplicit{constant(1.0)}, true).get_name(), "hmax_explicit");
    EXPECT_EQ(H::custom(FakeCustom{constant(1.0)}, false).get_name(), "custom");
    EXPECT_EQ(halvex::testing::internal_failure_text([] { delete_relaxation_name(3, false); }),
              "unknown delete-relaxation kind 3");
}

TEST(Heuristic, WithoutAnEstimatorNameAndEvalAreInternalFailures) {
    const H empty;
    const State s = state_of(1);
    const std::string text =
        "internal error: entered unreachable code: One of hdr, hmax_explicit, or hcustom must be set";
    EXPECT_EQ(halvex::testing::internal_failure_text([&] { empty.get_name(); }), text);
    EXPECT_EQ(halvex::testing::internal_failure_text([&] { empty.eval(s, NoSpace{}); }), text);
    H cached;
    cached.cache_value_in_state = true;
    EXPECT_EQ(halvex::testing::internal_failure_text([&] { cached.eval(s, NoSpace{}); }), text);
}

TEST(Heuristic, StateCacheIsReadAndWrittenOnlyWithTheFlag) {
    for (const std::optional<double> value : {std::optional<double>(2.5), std::optional<double>()}) {
        auto script = constant(value);
        const State s = state_of(1);
        const H plain = H::custom(FakeCustom{script}, false);
        EXPECT_EQ(plain.eval(s, NoSpace{}), value);
        EXPECT_EQ(plain.eval(s, NoSpace{}), value);
        EXPECT_TRUE(s.heuristic_cache().empty());
        EXPECT_EQ(script->seen.size(), 2u);

        const H cached = H::custom(FakeCustom{script}, true);
        EXPECT_EQ(cached.eval(s, NoSpace{}), value);
        EXPECT_EQ(cached.eval(s, NoSpace{}), value);  // a stored dead end is not evaluated again
        EXPECT_EQ(script->seen.size(), 3u);
        EXPECT_EQ(s.heuristic_cache().lookup("custom"), std::optional<std::optional<double>>(value));
        // A child starts with an empty cache, a full clone with the entries.
        EXPECT_TRUE(s.clone_for_child().heuristic_cache().empty());
        EXPECT_EQ(s.full_clone().heuristic_cache().lookup("custom"), s.heuristic_cache().lookup("custom"));
    }
}

TEST(Heuristic, HeuristicsOfOneNameShareTheStoredValueOfAState) {
    auto first = constant(1.0), second = constant(2.0);
    const State s = state_of(1);
    const H a = H::with_hdr(FakeHdr{0, false, first}, true);
    FakeHdr other_options{0, false, second};  // e.g. differing only in the inadmissible variant
    const H b = H::with_hdr(other_options, true);
    EXPECT_EQ(a.eval(s, NoSpace{}), 1.0);
    EXPECT_EQ(b.eval(s, NoSpace{}), 1.0);
    EXPECT_TRUE(second->seen.empty());
    // Another name, or the same name without the flag, computes its own value.
    EXPECT_EQ(H::with_hdr(FakeHdr{1, false, second}, true).eval(s, NoSpace{}), 2.0);
    EXPECT_EQ(H::with_hdr(FakeHdr{0, false, second, false}, false).eval(s, NoSpace{}), 2.0);
    EXPECT_EQ(s.heuristic_cache().size(), 2u);
}

TEST(Heuristic, AnErrorIsPassedOnAndStoresNothing) {
    int calls = 0;
    auto script = answering([&](const State&) -> std::optional<double> {
        if (++calls == 1) throw Error(ErrorKind::ValueError, "Expected a number!");
        return 4.0;
    });
    const State s = state_of(1);
    const H h = H::custom(FakeCustom{script}, true);
    EXPECT_THROW(h.eval(s, NoSpace{}), Error);
    EXPECT_TRUE(s.heuristic_cache().empty());
    EXPECT_EQ(h.eval(s, NoSpace{}), 4.0);
    EXPECT_EQ(calls, 2);
}

TEST(Heuristic, EstimatorMayScoreTheSameStateThroughItsOwnCache) {
    // The state's cache is not held while the estimator runs: a nested scoring of the same state
    // stores its value, and the outer store then replaces it.
    auto inner = constant(1.0);
    const H nested = H::custom(FakeCustom{inner}, true);
    auto outer = answering([&](const State& s) { return *nested.eval(s, NoSpace{}) + 10.0; });
    const H h = H::custom(FakeCustom{outer}, true);
    const State s = state_of(1);
    EXPECT_EQ(h.eval(s, NoSpace{}), 11.0);
    EXPECT_EQ(s.heuristic_cache().lookup("custom"), std::optional<std::optional<double>>(11.0));
}

TEST(Heuristic, CopiesShareTheMemoTable) {
    auto script = answering([](const State& s) { return double(s.value()[0].small_int()); });
    const H original = H::with_hdr(FakeHdr{0, false, script}, false);
    const H copy = original;
    EXPECT_EQ(original.eval(state_of(3), NoSpace{}), 3.0);
    EXPECT_EQ(copy.eval(state_of(3), NoSpace{}), 3.0);
    EXPECT_EQ(copy.eval(state_of(4), NoSpace{}), 4.0);
    EXPECT_EQ(original.eval(state_of(4), NoSpace{}), 4.0);
    EXPECT_EQ(script->seen, (std::vector<int64_t>{3, 4}));
}

TEST(Heuristic, BatchFormsScoreOnlyWhatIsPulled) {
    auto script = answering([](const State& s) -> std::optional<double> {
        const int64_t v = s.value()[0].small_int();
        if (v == 3) throw Error(ErrorKind::ValueError, "three");
        if (v == 2) return std::nullopt;
        return double(v);
    });
    const H h = H::custom(FakeCustom{script}, false);

    // Stored states from a next() source, scored where they lie; the state of an erroring item is
    // dropped with the error.
    StateTree store({});
    struct Stored {
        StateTree* store;
        std::vector<int64_t> values;
        size_t at = 0;
        std::optional<StateTree::Admitted> next() {
            if (at == values.size()) return std::nullopt;
            return store->admit(state_of(values[at++]), StateTree::kNoParent);
        }
    };
    auto stored = h.eval_gen(Stored{&store, {1, 2, 3, 4}}, NoSpace{});
    EXPECT_TRUE(script->seen.empty());
    auto first = stored.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.id, 0u);
    EXPECT_EQ(first->first.scored_state().value()[0].small_int(), 1);
    EXPECT_EQ(first->second, 1.0);
    EXPECT_EQ(stored.next()->second, std::nullopt);
    EXPECT_THROW(stored.next(), Error);
    EXPECT_EQ(stored.next()->second, 4.0);
    EXPECT_FALSE(stored.next());
    EXPECT_EQ(script->seen, (std::vector<int64_t>{1, 2, 3, 4}));

    // Owned states from a callable source; an error of the source passes through unscored.
    script->seen.clear();
    int produced = 0;
    auto owned = h.eval_gen_owned(
        [&]() -> std::optional<State> {
            if (++produced == 2) throw Error(ErrorKind::Exception, "source");
            return state_of(10 + produced);
        },
        NoSpace{});
    EXPECT_EQ(owned.next()->second, 11.0);
    EXPECT_THROW(owned.next(), Error);
    EXPECT_EQ(owned.next()->first.value()[0].small_int(), 13);
    EXPECT_EQ(script->seen, (std::vector<int64_t>{11, 13}));

    // A batch of stored states: positions in list order, the length known before anything is scored.
    script->seen.clear();
    std::vector<StateTree::Admitted> batch;
    for (int64_t v : {5, 2, 3}) batch.push_back(store.admit(state_of(v), StateTree::kNoParent));
    auto scored = h.eval_gen_batch(std::span<const StateTree::Admitted>(batch), NoSpace{});
    EXPECT_EQ(scored.remaining(), 3u);
    EXPECT_TRUE(script->seen.empty());
    EXPECT_EQ(*scored.next(), (std::pair<size_t, std::optional<double>>(0, 5.0)));
    EXPECT_EQ(*scored.next(), (std::pair<size_t, std::optional<double>>(1, std::nullopt)));
    EXPECT_EQ(scored.remaining(), 1u);
    EXPECT_THROW(scored.next(), Error);
    EXPECT_FALSE(scored.next());
    EXPECT_EQ(script->seen, (std::vector<int64_t>{5, 2, 3}));
}

TEST(Heuristic, EnginesStopScoringWhenTheyStopPulling) {
    // Counter 0 -> goal 1 by +1; the other actions lead to 2 and 3. With early termination, greedy
    // best-first search returns the goal among the successors before the later ones are scored.
    auto script = answering([](const State& s) { return double(1 - s.value()[0].small_int() % 2); });
    const CustomOnly h = CustomOnly::custom(FakeCustom{script}, false);
    halvex::testing::CounterSpace ss = halvex::testing::CounterSpace::adder({1, 2, 3}, 10, 1);
    const SearchResult r = wastar_search(ss, h, 1.0, halvex::testing::kTestTimeLimit, true, false);
    ASSERT_TRUE(r.plan);
    EXPECT_EQ(script->seen, (std::vector<int64_t>{0, 1}));

    // Multi-queue: every pair's copy scores the whole batch, in list order.
    script->seen.clear();
    halvex::testing::CounterSpace mq = halvex::testing::CounterSpace::adder({1, 2}, 10, 3);
    const std::vector<std::pair<CustomOnly, double>> pairs = {{h, 1.0}, {h, 0.5}};
    const SearchResult m = multiqueue_search(mq, pairs, RoundRobinSwitchPolicy{2}, halvex::testing::kTestTimeLimit, false, false);
    ASSERT_TRUE(m.plan);
    ASSERT_GE(script->seen.size(), 4u);
    EXPECT_EQ(std::vector<int64_t>(script->seen.begin(), script->seen.begin() + 4), (std::vector<int64_t>{1, 2, 1, 2}));
}
