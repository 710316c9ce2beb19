// State: equality and hashing over the fluent values, the two clones and what they share, fluent
// access and its failures; the open-condition multiset and the per-state heuristic memo.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../internal_failure.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/state/search_state.hpp"

using namespace halvex;

namespace {

using N = ExpressionNode;

ExprVec values(std::initializer_list<int64_t> ints) {
    ExprVec out;
    for (int64_t i : ints) out.push_back(N::make_int(i));
    return out;
}

State plain(const ExprVec& v) { return State(v, std::nullopt); }
State temporal(const ExprVec& v) { return State(v, DeltaSTN<double>(1e-5)); }

using halvex::testing::internal_failure_text;

}  // namespace

TEST(State, EqualityAndHashLookAtFluentValuesOnly) {
    State a = plain(values({1, 2, 3}));
    State b = plain(values({1, 2, 3}));
    // Everything but the values differs.
    b.g = 4.0;
    b.mutable_todo()[Action{3}] = TodoEntry{1, 9};
    b.extend_path(PlanStep{Action{3}, 0, 8});
    b.mutable_active_conditions().insert({N::make_bool(true)});
    b.mutable_heuristic_cache().store("hff", 2.0);
    EXPECT_TRUE(a.eq(b));
    EXPECT_TRUE(b.eq(a));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a.eq(a));

    State c = plain(values({1, 2, 4}));
    EXPECT_FALSE(a.eq(c));
    EXPECT_NE(a.hash(), c.hash());
    // A rational and an int of one value are different fluent values.
    ExprVec r = values({1, 2});
    r.push_back(N::make_rational(BigRational(3)));
    EXPECT_FALSE(a.eq(plain(r)));
    EXPECT_FALSE(a.eq(plain(values({1, 2}))));
}

TEST(State, ANetworkOnTheLeftEqualsNothing) {
    State t = temporal(values({1, 2}));
    State u = temporal(values({1, 2}));
    State p = plain(values({1, 2}));
    EXPECT_FALSE(t.eq(t));
    EXPECT_FALSE(t.eq(u));
    EXPECT_FALSE(t.eq(p));
    EXPECT_TRUE(p.eq(t));  // only the left-hand network counts
    EXPECT_EQ(t.hash(), p.hash());
}

TEST(State, ChildSharesValuesAndPathAndCopiesTheRest) {
    State parent = temporal(values({10, 20, 30}));
    parent.g = 2.0;
    parent.mutable_todo()[Action{1}] = TodoEntry{1, 5};
    parent.mutable_active_conditions().insert({N::make_fluent(0)});
    parent.extend_path(PlanStep{Action{1}, 0, 4});
    parent.mutable_stn()->add(1, 5, -1.0);
    parent.mutable_heuristic_cache().store("hadd", 3.0);
    const uint64_t parent_hash = parent.hash();

    State child = parent.clone_for_child();
    EXPECT_TRUE(child.value().same_root(parent.value()));
    EXPECT_TRUE(child.path().same_nodes(parent.path()));
    EXPECT_EQ(child.g, 2.0);
    EXPECT_EQ(child.todo(), parent.todo());
    EXPECT_EQ(child.active_conditions(), parent.active_conditions());
    ASSERT_TRUE(child.stn().has_value());
    EXPECT_EQ(*child.stn()->distance(5), -1.0);
    EXPECT_TRUE(child.heuristic_cache().empty());

    // Every change to the child stays in the child.
    child.set_value(1, N::make_bool(true));
    child.g += 1.0;
    child.mutable_todo().erase(Action{1});
    child.mutable_active_conditions().remove_one({N::make_fluent(0)});
    child.extend_path(PlanStep{Action{1}, 1, 5});
    child.mutable_stn()->add(5, 6, -2.0);
    EXPECT_EQ(parent.fluent_value(1), N::make_int(20));
    EXPECT_EQ(child.fluent_value(1), N::make_bool(true));
    EXPECT_EQ(child.fluent_value(2), N::make_int(30));
    EXPECT_EQ(parent.g, 2.0);
    EXPECT_EQ(parent.todo().size(), 1u);
    EXPECT_EQ(parent.active_conditions().total(), 1u);
    EXPECT_EQ(parent.path().size(), 1u);
    EXPECT_EQ(child.path().size(), 2u);
    EXPECT_FALSE(parent.stn()->contains(6));
    EXPECT_EQ(parent.hash(), parent_hash);

    // The child's hash follows its new values, not the one it inherited.
    EXPECT_NE(child.hash(), parent_hash);
    ExprVec expected = values({10, 20, 30});
    expected[1] = N::make_bool(true);
    EXPECT_EQ(child.hash(), plain(expected).hash());
    EXPECT_TRUE(plain(expected).eq(child));
}

TEST(State, PathStepsKeepEveryBitOfTheirFields) {
    // A step whose action and position fit 32 bits is stored in a narrow node, any other in a wide
    // one: in any mix, however the path was grown and wherever the state keeps it, every step comes
    // back whole.
    constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
    const std::vector<PlanStep> kinds{
        {Action{0}, 0, 0},
        {Action{k32}, k32, ~uint32_t{0}},  // the widest that is still narrow
        {Action{k32 + 1}, 0, 1},           // wide by its action
        {Action{7}, k32 + 1, 2},           // wide by its position
        {Action{(uint64_t{1} << 63) + 5}, ~uint64_t{0} - 1, ~uint32_t{0}},
    };
    State s = plain(values({1}));
    std::vector<PlanStep> pushed;
    uint64_t x = 12345;
    for (uint32_t i = 0; i < 5000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        PlanStep step = kinds[(x >> 33) % kinds.size()];
        step.instance ^= i;
        if (i % 2)
            s.extend_path(step);
        else
            s.set_path(s.path().append(step));
        pushed.push_back(step);
        // Halfway the state gains its block of extras through a const view, and the path moves in.
        if (i == 2500) std::as_const(s).mutable_heuristic_cache().store("hff", 1.0);
    }
    const std::vector<PlanStep> newest_first(pushed.rbegin(), pushed.rend());
    EXPECT_EQ(std::vector<PlanStep>(s.path().begin(), s.path().end()), newest_first);
    EXPECT_EQ(s.path().size(), pushed.size());
    EXPECT_EQ(s.path().front(), pushed.back());
    const State child = s.clone_for_child();  // no block: the path is back in the state's own word
    EXPECT_EQ(std::vector<PlanStep>(child.path().begin(), child.path().end()), newest_first);
}

TEST(State, ThePathAndGSurviveTheBlockOfExtrasBeingMade) {
    // However a state comes by its block (from its first state in a temporal task, or on the first
    // write to a rarely used part, even through a const state), its path keeps its nodes and steps,
    // its g and its equality and hash stay, and both clones keep the path and g.
    const PlanStep narrow{Action{4}, 1, 2};
    const PlanStep wide{Action{uint64_t{1} << 40}, 3, 4};
    struct Case {
        const char* name;
        bool temporal;
        std::function<void(State&)> gain;
    };
    const std::vector<Case> cases{
        {"no block", false, [](State&) {}},
        {"temporal first state", true, [](State&) {}},
        {"running action", false, [](State& s) { s.mutable_todo()[Action{9}] = TodoEntry{1, 2}; }},
        {"open condition", false, [](State& s) { s.mutable_active_conditions().insert({N::make_fluent(0)}); }},
        {"heuristic value on a const state",
         false, [](State& s) { std::as_const(s).mutable_heuristic_cache().store("hff", 2.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = c.temporal ? temporal(values({1, 2})) : plain(values({1, 2}));
        s.g = 3.0;
        s.extend_path(narrow);
        s.extend_path(wide);
        const PlanPathView before = s.path();
        const uint64_t hash = s.hash();
        c.gain(s);
        EXPECT_TRUE(s.path().same_nodes(before));
        EXPECT_EQ(std::vector<PlanStep>(before.begin(), before.end()), (std::vector<PlanStep>{wide, narrow}));
        EXPECT_EQ(s.g, 3.0);
        EXPECT_EQ(s.hash(), hash);
        EXPECT_EQ(s.eq(plain(values({1, 2}))), !c.temporal);
        EXPECT_TRUE(plain(values({1, 2})).eq(s));

        for (const State& copy : {s.clone_for_child(), s.full_clone()}) {
            EXPECT_TRUE(copy.path().same_nodes(before));
            EXPECT_EQ(copy.g, 3.0);
            EXPECT_EQ(copy.hash(), hash);
        }
        // Growing and replacing the path after the block was made reaches the same path.
        State child = s.clone_for_child();
        child.extend_path(narrow);
        EXPECT_EQ(std::vector<PlanStep>(child.path().begin(), child.path().end()),
                  (std::vector<PlanStep>{narrow, wide, narrow}));
        s.set_path(PlanPath().append(narrow));
        EXPECT_EQ(s.path().size(), 1u);
        EXPECT_EQ(child.path().size(), 3u);
        // Moving a state hands its path and block over whole.
        State moved = std::move(child);
        EXPECT_EQ(moved.path().size(), 3u);
        EXPECT_EQ(moved.todo(), s.todo());
        child = std::move(moved);
        EXPECT_EQ(child.path().front(), narrow);
    }
}

TEST(State, AMillionStepPathIsFreedWithoutRecursion) {
    const size_t slabs = SizePool::slab_count();
    {
        State s = plain(values({1}));
        for (uint64_t i = 0; i < 1'000'000; ++i) {
            s.extend_path(PlanStep{Action{i % 3 ? i : i << 40}, i, 0});
            if (i == 500'000) std::as_const(s).mutable_heuristic_cache().store("hff", 1.0);
        }
        State child = s.clone_for_child();
        EXPECT_EQ(child.path().size(), 1'000'000u);
        // The child goes first, freeing nothing; the state's block then frees the whole chain.
    }
    // Every node went back to the pool (which keeps at most one empty slab per size class).
    EXPECT_LE(SizePool::slab_count(), slabs + 3);
}

TEST(State, FullCloneKeepsHeuristicValues) {
    State s = plain(values({1}));
    s.mutable_heuristic_cache().store("hff", 2.5);
    s.mutable_heuristic_cache().store("custom", std::nullopt);

    State copy = s.full_clone();
    EXPECT_EQ(copy.heuristic_cache().lookup("hff"), std::optional<std::optional<double>>(2.5));
    EXPECT_EQ(copy.heuristic_cache().lookup("custom"), std::make_optional(std::optional<double>()));
    EXPECT_TRUE(copy.eq(s));
    EXPECT_TRUE(s.clone_for_child().heuristic_cache().empty());

    copy.mutable_heuristic_cache().store("hmax", 1.0);
    EXPECT_FALSE(s.heuristic_cache().lookup("hmax").has_value());
}

// The evaluator reads fluents straight from a state.
static_assert(ValueSource<State>);

TEST(State, FluentAccess) {
    ExprVec v{N::make_bool(true), N::make_object("truck1")};
    const State s = plain(v);
    EXPECT_EQ(s.fluent_count(), 2u);
    EXPECT_EQ(s.get_value(0), N::make_bool(true));
    EXPECT_EQ(s.fluent_value(1), N::make_object("truck1"));

    try {
        s.get_value(2);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::Exception);
        EXPECT_EQ(e.message, "Fluent not found!");
    }
    EXPECT_EQ(internal_failure_text([&] { s.fluent_value(2); }), "index out of bounds: the len is 2 but the index is 2");
    State w = plain(v);
    EXPECT_EQ(internal_failure_text([&] { w.set_value(UINT64_MAX, N::make_int(0)); }),
              "index out of bounds: the len is 2 but the index is 18446744073709551615");

    // A state with no fluents at all.
    const State empty = plain({});
    EXPECT_THROW(empty.get_value(0), Error);
    EXPECT_TRUE(empty.eq(plain({})));
}

TEST(ConditionMultiset, CountsOccurrences) {
    const ExprVec c1{N::make_fluent(0)};
    const ExprVec c2{N::make_fluent(1), N::make_not(0)};
    ConditionMultiset m;
    m.insert(c1);
    m.insert(ExprVec{N::make_fluent(0)});  // equal by value: the same condition
    m.insert(c2);
    EXPECT_EQ(m.count(c1), 2u);
    EXPECT_EQ(m.total(), 3u);
    EXPECT_EQ(m.distinct(), 2u);

    m.remove_one(c1);  // opened twice, closed once: still open once
    EXPECT_EQ(m.count(c1), 1u);
    m.remove_one(ExprVec{N::make_bool(true)});  // not open: nothing changes
    EXPECT_EQ(m.total(), 2u);
    const ConditionMultiset snapshot = m;  // a deep copy: closing below leaves it alone
    m.remove_one(c2);
    m.remove_one(c1);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.distinct(), 0u);
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(m, ConditionMultiset());
    EXPECT_EQ(snapshot.total(), 2u);
    EXPECT_EQ(snapshot.count(c2), 1u);

    // Emptied and opened again, it is an ordinary multiset.
    m.insert(c2);
    EXPECT_EQ(m.count(c2), 1u);
    EXPECT_NE(m, ConditionMultiset());
}

TEST(TodoMap, BehavesAsAMapWhetherOrNotItHoldsATable) {
    TodoMap todo;
    const TodoMap& view = todo;
    EXPECT_TRUE(todo.empty());
    EXPECT_EQ(todo.find(Action{1}), todo.end());
    EXPECT_EQ(view.find(Action{1}), view.end());
    EXPECT_EQ(todo.begin(), todo.end());
    EXPECT_FALSE(todo.contains(Action{1}));
    EXPECT_THROW(todo.at(Action{1}), std::out_of_range);
    EXPECT_EQ(todo.erase(Action{1}), 0u);

    todo[Action{1}] = TodoEntry{1, 7};
    todo.insert_or_assign(Action{2}, TodoEntry{2, 9});
    const TodoMap copy = todo;  // deep: the erasures below leave it alone
    EXPECT_EQ(todo.size(), 2u);
    EXPECT_EQ(todo.at(Action{2}), (TodoEntry{2, 9}));
    auto it = todo.find(Action{1});
    ASSERT_NE(it, todo.end());
    todo.erase(it);
    EXPECT_EQ(todo.erase(Action{2}), 1u);  // the last entry: back to no table at all
    EXPECT_TRUE(todo.empty());
    EXPECT_EQ(todo, TodoMap());
    EXPECT_EQ(view.find(Action{2}), view.end());

    EXPECT_EQ(copy.size(), 2u);
    EXPECT_NE(copy, todo);
    size_t seen = 0;
    for (const auto& [action, entry] : copy) seen += action.idx * entry.instance;
    EXPECT_EQ(seen, 1u * 7 + 2u * 9);

    todo[Action{3}] = TodoEntry{0, 1};  // usable again after being emptied
    EXPECT_EQ(todo.size(), 1u);
    EXPECT_TRUE(todo.contains(Action{3}));
}

TEST(HeuristicCache, KeysByNameText) {
    HeuristicCache cache;
    EXPECT_FALSE(cache.lookup("hff").has_value());
    cache.store("hff", std::nullopt);  // a dead end is remembered as such
    std::string other_buffer = "hff";
    auto hit = cache.lookup(other_buffer);
    ASSERT_TRUE(hit.has_value());
    EXPECT_FALSE(hit->has_value());
    cache.store("hff", 4.0);
    cache.store("hadd", 1.0);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.lookup("hff"), std::optional<std::optional<double>>(4.0));
    EXPECT_EQ(cache.lookup("hadd"), std::optional<std::optional<double>>(1.0));
}
