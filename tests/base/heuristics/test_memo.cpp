// The heuristic memo table: which states share an entry, what is stored (dead ends yes, errors no),
// the table shared by copies, the re-entry guard, and a hit that allocates nothing.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "../allocation_counter.hpp"
#include "../internal_failure.hpp"
#include "base/errors.hpp"
#include "base/heuristics/memo.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;

// A temporal state carries a DeltaSTN built with 1e-5; a non-temporal one carries no network.
State state_of(std::vector<N> v, bool temporal = false) {
    return State(v, temporal ? std::optional<DeltaSTN<double>>(DeltaSTN<double>(1e-5)) : std::nullopt);
}

// Each value becomes an Int node, so these states are never temporal.
State ints(std::initializer_list<int64_t> values) {
    std::vector<N> v;
    for (int64_t i : values) v.push_back(N::make_int(i));
    return state_of(v);
}

// Evaluates through the table, counting how often the inner evaluation runs.
struct Counted {
    // Used through ->; the CopiesOfTheHandle test shows that copies of the handle reach one shared
    // table.
    InternalCache table;
    std::vector<Action> actions;
    int runs = 0;

    // On a hit the lambda does not run, so runs stays put and the stored estimate is returned in
    // place of result.
    std::optional<double> eval(const State& s, std::optional<double> result) {
        return table->eval(s, actions, [&] {
            ++runs;
            return result;
        });
    }
};

// The heuristic's action list decides which running actions count toward the key.
constexpr Action a0{0}, a1{1}, a2{2};

}  // namespace

// Both calls run the inner evaluation and return their own results, and nothing is stored.
TEST(MemoTable, DisabledTableRunsEveryEvaluationAndStoresNothing) {
    Counted c{make_internal_cache(false), {a0}};
    const State s = ints({1, 2});
    EXPECT_EQ(c.eval(s, 3.0), 3.0);
    EXPECT_EQ(c.eval(s, 4.0), 4.0);
    EXPECT_EQ(c.runs, 2);
    EXPECT_FALSE(c.table->enabled());
    EXPECT_EQ(c.table->size(), 0u);
}

TEST(MemoTable, StatesThatDifferOnlyOutsideTheKeyShareOneEntry) {
    // Each case: a state scored first, then one that must get its estimate without a second run.
    struct Case {
        const char* what;
        std::function<State()> first, second;
    };
    const auto running = [](State s, std::initializer_list<std::pair<Action, TodoEntry>> todo) {
        for (const auto& [a, e] : todo) s.mutable_todo()[a] = e;
        return s;
    };
    const std::vector<Case> cases = {
        {"g and path", [] { return ints({1, 2}); },
         [] {
             State s = ints({1, 2});
             s.g = 5.0;
             s.extend_path(PlanStep{a1, 0, 0});
             return s;
         }},
        {"instance numbers, networks and open conditions",
         [&] { return running(state_of({N::make_int(1)}, true), {{a0, {2, 7}}}); },
         [&] {
             State s = running(state_of({N::make_int(1)}, true), {{a0, {2, 11}}});
             s.mutable_stn()->add(1, 2, 3.0);
             s.mutable_active_conditions().insert({N::make_bool(true)});
             return s;
         }},
        {"a running action outside the heuristic's actions",
         [&] { return running(ints({1}), {{a0, {1, 0}}}); },
         [&] { return running(ints({1}), {{a0, {1, 0}}, {a2, {3, 0}}}); }},
        {"a child state sharing the parent's values", [] { return ints({4, 5, 6}); },
         [] { return ints({4, 5, 6}).clone_for_child(); }},
    };
    // Each case gets a fresh table. The second call passes 1.0 but must get back the 7.0 stored by
    // the first, with only one run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Counted memo{make_internal_cache(true), {a0, a1}};
        EXPECT_EQ(memo.eval(c.first(), 7.0), 7.0);
        EXPECT_EQ(memo.eval(c.second(), 1.0), 7.0);
        EXPECT_EQ(memo.runs, 1);
        EXPECT_EQ(memo.table->size(), 1u);
    }
}

TEST(MemoTable, StatesThatDifferInTheKeyGetSeparateEntries) {
    const auto with = [](State s, Action a, uint64_t next) {
        s.mutable_todo()[a] = TodoEntry{next, 0};
        return s;
    };
    struct Case {
        const char* what;
        State first, second;
    };
    // Case by case, these show what the key holds: values, node kind (Int versus Rational), which
    // listed action runs, and its next event index.
    Case cases[] = {
        {"a value", ints({1, 2}), ints({1, 3})},
        {"an Int and a Rational of the same number", ints({1}), state_of({N::make_rational(BigRational(1))})},
        {"the next event index", with(ints({1}), a1, 1), with(ints({1}), a1, 2)},
        {"running or not", ints({1}), with(ints({1}), a1, 1)},
        {"which action runs", with(ints({1}), a0, 1), with(ints({1}), a1, 1)},
        // a0 appears twice in the list; a1 sits at position 2 in both, so only a0's run tells them apart.
        {"a repeated action", with(ints({1}), a1, 1), with(with(ints({1}), a1, 1), a0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // a0 is listed twice, so its running state is read at two positions.
        Counted memo{make_internal_cache(true), {a0, a0, a1}};
        EXPECT_EQ(memo.eval(c.first, 1.0), 1.0);
        EXPECT_EQ(memo.eval(c.second, 2.0), 2.0);
        // Repeating either state returns its first stored value (1.0 and 2.0), so runs stays at 2.
        EXPECT_EQ(memo.eval(c.first, 3.0), 1.0);
        EXPECT_EQ(memo.eval(c.second, 4.0), 2.0);
        EXPECT_EQ(memo.runs, 2);
    }
}

// A nullopt estimate is stored as a dead end; a later call passing 9.0 still gets nullopt.
TEST(MemoTable, DeadEndIsRememberedAndErrorsAreNot) {
    Counted memo{make_internal_cache(true), {a0}};
    const State dead = ints({0});
    EXPECT_EQ(memo.eval(dead, std::nullopt), std::nullopt);
    EXPECT_EQ(memo.eval(dead, 9.0), std::nullopt);
    EXPECT_EQ(memo.runs, 1);

    const State failing = ints({1});
    int attempts = 0;
    const auto raise = [&]() -> std::optional<double> {
        ++attempts;
        throw expected_a_number();
    };
    EXPECT_THROW(memo.table->eval(failing, memo.actions, raise), Error);
    EXPECT_THROW(memo.table->eval(failing, memo.actions, raise), Error);
    EXPECT_EQ(attempts, 2);
    // The one entry is the dead end; neither thrown call left an entry.
    EXPECT_EQ(memo.table->size(), 1u);
    // The table is usable after the errors, and the state is evaluated afresh.
    EXPECT_EQ(memo.eval(failing, 2.0), 2.0);
    EXPECT_EQ(memo.table->size(), 2u);
}

TEST(MemoTable, CopiesOfTheHandleReadAndFillOneTable) {
    Counted original{make_internal_cache(true), {a0}};
    // Built from original.table, so both objects fill and read the same table while counting runs
    // separately.
    Counted copy{original.table, original.actions};
    EXPECT_EQ(original.eval(ints({1}), 5.0), 5.0);
    EXPECT_EQ(copy.eval(ints({1}), 6.0), 5.0);
    EXPECT_EQ(copy.eval(ints({2}), 6.0), 6.0);
    EXPECT_EQ(original.eval(ints({2}), 7.0), 6.0);
    EXPECT_EQ(original.runs + copy.runs, 2);
}

// An inner evaluation that calls back into the same table fails with the message shown.
TEST(MemoTable, ReentryIsAnInternalFailureAndTheTableRecovers) {
    Counted memo{make_internal_cache(true), {a0}};
    const State s = ints({1});
    EXPECT_EQ(halvex::testing::internal_failure_text([&] {
                  memo.table->eval(s, memo.actions, [&] { return memo.eval(s, 1.0); });
              }),
              "the heuristic memo table is already in use");
    // An internal failure inside the inner evaluation does not leave the table marked in use.
    EXPECT_EQ(halvex::testing::internal_failure_text([&] {
                  // Nothing is stored for s by either failed call, so the final eval runs fresh
                  // and returns 4.0.
                  memo.table->eval(s, memo.actions, []() -> std::optional<double> { internal_failure("boom"); });
              }),
              "boom");
    EXPECT_EQ(memo.eval(s, 4.0), 4.0);
}

TEST(MemoTable, HitAllocatesNothing) {
    Counted memo{make_internal_cache(true), {a0, a1, a2}};
    State s = ints({1, 2, 3});
    s.mutable_todo()[a1] = TodoEntry{2, 5};
    memo.eval(s, 3.0);
    std::optional<double> h;
    EXPECT_EQ(halvex::testing::allocations_during([&] { h = memo.eval(s, 0.0); }), 0u);
    EXPECT_EQ(h, 3.0);
    EXPECT_EQ(memo.runs, 1);
}
