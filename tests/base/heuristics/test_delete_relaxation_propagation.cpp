// Cost-ordered propagation against the passes: a randomised differential test over many small
// tasks (Boolean, object and numeric fluents, linear, unsupported and opaque conditions,
// disjunctions, multi-event actions in running states, every kind and option), which must agree on
// the estimate (the relaxed-plan count under hff), the reached operators and every error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../random_tasks.hpp"
#include "relaxation_task.hpp"
#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/delete_relaxation.hpp"

using namespace halvex;
using namespace halvex::testing;

namespace {

using Kind = DeleteRelaxationKind;

// Fluents are laid out Boolean first, then object-valued ("room" with three objects, "dock" with
// one, so its "!=" has no other object), then integers.
struct Shape {
    // Counts of each fluent group; the helpers give the first index of each later group. For
    // example, bools 2, rooms 1, docks 1 and ints 2 give room(0) = 2, dock() = 3, integer(0) = 4
    // and fluents() = 6.
    size_t bools, rooms, docks, ints;
    size_t room(size_t i) const { return bools + i; }
    size_t dock() const { return bools + rooms; }
    size_t integer(size_t i) const { return bools + rooms + docks + i; }
    size_t fluents() const { return bools + rooms + docks + ints; }
};

// The room objects that atoms, effects and states draw from; "d" is written out wherever the dock
// object is meant.
const char* const kRooms[] = {"a", "b", "c"};

class RandomTasks {
public:
    // A fixed seed makes every run generate the same tasks and states, so a failing round can be
    // reproduced.
    explicit RandomTasks(uint32_t seed) : rng_(seed) {}

    size_t below(size_t n) { return static_cast<size_t>(rng_.below(n)); }
    bool chance(double p) { return rng_.chance(p); }
    int64_t small() { return rng_.between(-2, 12); }

    // `kind` applied to the operand vectors, laid out in post-order.
    static ExprVec combine(NodeKind kind, const std::vector<ExprVec>& operands) {
        // Each operand is shifted by the length already appended, so its child indices stay valid,
        // and its root is its last node. Operands of two and three nodes take slots 0–1 (root 1)
        // and 2–4 (root 4), and the list node at 5 names {1, 4}.
        ExprVec out;
        std::vector<uint64_t> roots;
        for (const ExprVec& operand : operands) {
            const ExprVec shifted = shift_expression_or_throw(operand, out.size());
            out.insert(out.end(), shifted.begin(), shifted.end());
            roots.push_back(out.size() - 1);
        }
        out.push_back(ExpressionNode::make_list(kind, roots));
        return out;
    }

    // At least one Boolean fluent exists (task draws 1 + below(4)), so below(s.bools) is valid;
    // room and dock forms fall back to Boolean atoms when their group is empty.
    ExprVec atom(const Shape& s, bool numeric) {
        const size_t b = below(s.bools);
        const char* room = kRooms[below(3)];
        if (!disjunctions_) {  // the atoms that no rewrite turns into a disjunction
            // The integer comparison is drawn only when numeric conditions are on and integer
            // fluents exist.
            switch (below(numeric && s.ints ? 5 : 4)) {
                case 0: return {F(b)};
                case 1: return {F(b), Not(0)};
                case 2: return s.rooms ? ExprVec{F(s.room(below(s.rooms))), O(room), Eq(0, 1)} : ExprVec{F(b)};
                case 3: return {F(b), Not(0), Not(1)};
                default: return {I(small()), F(s.integer(below(s.ints))), Le(0, 1)};
            }
        }
        // Cases 10 to 13 are reachable only with numeric conditions and integer fluents; cases 0
        // and 1 both give a plain fluent, doubling its weight.
        switch (below(numeric && s.ints ? 14 : 10)) {
            case 0:
            case 1: return {F(b)};
            case 2: return {F(b), Not(0)};
            case 3: return s.rooms ? ExprVec{F(s.room(below(s.rooms))), O(room), Eq(0, 1)} : ExprVec{F(b)};
            case 4: return s.rooms ? ExprVec{F(s.room(below(s.rooms))), O(room), Eq(0, 1), Not(2)} : ExprVec{F(b)};
            case 5: return s.docks ? ExprVec{F(s.dock()), O("d"), Eq(0, 1), Not(2)} : ExprVec{F(b), Not(0)};
            // The same equality with its operands swapped, so both orders reach the heuristic.
            case 6: return s.rooms ? ExprVec{O(room), F(s.room(below(s.rooms))), Eq(0, 1)} : ExprVec{F(b)};
            case 7: return {F(b), Not(0), Not(1)};
            case 8: return {B(chance(0.7))};
            case 9: return {B(false), Not(0)};
            case 10: return {I(small()), F(s.integer(below(s.ints))), Le(0, 1)};
            case 11: return {F(s.integer(below(s.ints))), F(s.integer(below(s.ints))), Plus({0, 1}), I(small()), Lt(2, 3)};
            case 12: return {F(s.integer(below(s.ints))), I(small()), chance(0.5) ? Eq(0, 1) : Lt(0, 1), Not(2)};
            default: return {F(s.integer(below(s.ints))), F(s.integer(below(s.ints))), Times({0, 1}), I(small()), Le(2, 3)};
        }
    }

    // A condition of up to two levels of and/or over atoms.
    ExprVec condition(const Shape& s, bool numeric, int depth = 0) {
        // Recursion stops at depth 2 or with probability 0.4, and each and/or node gets one to
        // three parts.
        if (depth == 2 || chance(0.4)) return atom(s, numeric);
        std::vector<ExprVec> parts;
        for (size_t i = 0, n = 1 + below(3); i < n; ++i) parts.push_back(condition(s, numeric, depth + 1));
        // With disjunctions off, every inner node is an And.
        return combine(!disjunctions_ || chance(0.6) ? NodeKind::And : NodeKind::Or, parts);
    }

    std::vector<Effect> effects(const Shape& s, bool numeric_effects) {
        std::vector<Effect> out;
        // No event assigns the same fluent twice: a repeated draw is skipped, so an event gets
        // between zero and three effects.
        std::vector<bool> used(s.fluents(), false);
        for (size_t i = 0, n = below(4); i < n; ++i) {
            const size_t f = below(s.fluents());
            if (used[f]) continue;
            used[f] = true;
            // A Boolean fluent either copies a random Boolean fluent (15%) or gets a constant.
            if (f < s.bools) {
                out.push_back(Effect{f, chance(0.15) ? ExprVec{F(below(s.bools))} : ExprVec{B(chance(0.7))}});
            } else if (f < s.integer(0)) {
                // Object fluents keep their own value (15%) or get an object of their own type.
                const bool room = f < s.dock();
                out.push_back(Effect{f, chance(0.15) ? ExprVec{F(f)} : ExprVec{O(room ? kRooms[below(3)] : "d")}});
            } else if (numeric_effects) {
                switch (below(3)) {
                    case 0: out.push_back(Effect{f, {F(f), I(small() / 3 + 1), Plus({0, 1})}}); break;
                    case 1: out.push_back(Effect{f, {I(small())}}); break;
                    default: out.push_back(Effect{f, {F(s.integer(below(s.ints))), I(1), Plus({0, 1})}}); break;
                }
            }
        }
        return out;
    }

    RelaxationTask task(Shape& s) {
        // The Shape is written back through the reference so the caller can build matching states.
        s = Shape{1 + below(4), below(3), below(2), below(3)};
        RelaxationTask t;
        for (size_t i = 0; i < s.fluents(); ++i)
            t.fluent_types.push_back(i < s.bools ? "bool" : i < s.dock() ? "room" : i < s.integer(0) ? "dock" : "int");
        t.objects.emplace("room", std::vector<std::string>{"a", "b", "c"});
        t.objects.emplace("dock", std::vector<std::string>{"d"});
        // Numeric conditions in a third of the tasks, numeric effects in a third of those, so that
        // most tasks stay within what propagation handles.
        // Half the tasks have no disjunction anywhere, as grounded classical tasks.
        disjunctions_ = chance(0.5);
        const bool numeric = s.ints && chance(0.35);
        const bool numeric_effects = numeric && chance(0.35);
        for (size_t a = 0, n = 1 + below(6); a < n; ++a) {
            std::vector<Event> events;
            // Sixty percent of actions have one event; the rest have one to three.
            for (size_t e = 0, k = 1 + (chance(0.4) ? below(3) : 0); e < k; ++e) {
                // One event in five is unconditional; one in ten also gets an end condition.
                Event ev = event(chance(0.2) ? ExprVec{B(true)} : condition(s, numeric), effects(s, numeric_effects));
                if (chance(0.1)) ev.end_conditions.push_back(condition(s, numeric));
                events.push_back(std::move(ev));
            }
            t.add(std::move(events));
        }
        t.goals = condition(s, numeric);
        return t;
    }

    State state(const Shape& s, const RelaxationTask& t) {
        std::vector<ExpressionNode> values;
        for (size_t f = 0; f < s.fluents(); ++f) {
            if (f < s.bools)
                values.push_back(B(chance(0.5)));
            else if (f < s.dock())
                values.push_back(O(kRooms[below(3)]));
            else if (f < s.integer(0))
                values.push_back(O("d"));
            else
                values.push_back(I(small()));
        }
        State st(std::span<const ExpressionNode>(values), std::nullopt);
        for (const Action a : t.actions) {
            const size_t k = t.events.at(a).size();
            // Only multi-event actions can be running, each with a next event between 1 and k − 1,
            // so it is part-way through.
            if (k > 1 && chance(0.3)) st.mutable_todo().insert_or_assign(a, TodoEntry{1 + below(k - 1), 0});
        }
        return st;
    }

private:
    Rng rng_;
    bool disjunctions_ = true;
};

// Everything an evaluation yields, as text: the estimate and the reached operators, or the error.
std::string outcome(const DeleteRelaxationHeuristic& h, const State& s, bool by_passes) {
    // Each evaluation runs twice: false yields the estimate, true the reached operators. The two
    // are folded into one string, so comparing strings compares estimate, reached list and error
    // together.
    try {
        const RelaxationResult estimate =
            by_passes ? h.evaluate_relaxation_by_passes(s, false) : h.evaluate_relaxation(s, false);
        const RelaxationResult reached =
            by_passes ? h.evaluate_relaxation_by_passes(s, true) : h.evaluate_relaxation(s, true);
        // A missing estimate prints as "dead".
        return fmt::format("{} reached {}", estimate.estimate ? fmt::format("{}", *estimate.estimate) : "dead",
                           fmt::join(*reached.reached, ","));
    } catch (const Error& e) {
        // Errors become text with their kind and message, so the two methods must fail in the same
        // way to match.
        return fmt::format("error {} {}", static_cast<int>(e.kind), e.message);
    } catch (const InternalError& e) {
        return "internal " + e.message;
    }
}

TEST(DeleteRelaxationPropagation, AgreesWithThePassesOnRandomTasks) {
    RandomTasks random(20261212);
    // Coverage counters for the summary printed at the end; they do not affect the assertions.
    size_t tasks = 0, propagated_tasks = 0, states = 0, propagated = 0, idle = 0, finite = 0;
    for (int round = 0; round < 2500; ++round) {
        Shape shape{};
        RelaxationTask t = random.task(shape);
        ++tasks;
        std::vector<State> sample;
        // Six states per task are shared by all twelve heuristic configurations (two inadmissible
        // settings × two disable settings × three kinds).
        for (int i = 0; i < 6; ++i) sample.push_back(random.state(shape, t));
        bool any_propagation = false;
        for (const bool inadmissible : {false, true}) {
            for (const bool disable : {false, true}) {
                t.inadmissible = inadmissible;
                t.disable = disable;
                for (const Kind kind : {Kind::Hff, Kind::Hadd, Kind::Hmax}) {
                    const DeleteRelaxationHeuristic h = t.build(kind);
                    any_propagation |= h.propagation.has_value();
                    // Forth and back on one object: an evaluation starts from what the previous
                    // one (of any state, or the same one) left behind.
                    for (size_t i = 0; i < 2 * sample.size(); ++i) {
                        // i from 0 to 11 visits states 0..5 then 5..0, so every state is evaluated
                        // twice and state 5 twice in a row.
                        const State& s = sample[i < sample.size() ? i : 2 * sample.size() - 1 - i];
                        ++states;
                        if (h.propagation) {
                            ++propagated;
                            // Counts propagated evaluations where the heuristic's idle shortcut is
                            // on and no action is running.
                            idle += h.propagation->idle_shortcut && s.todo().empty();
                        }
                        // The fast form runs first, and the passes follow on the same heuristic
                        // object, so each starts from what the other left behind.
                        const std::string fast = outcome(h, s, false);
                        const std::string reference = outcome(h, s, true);
                        // rfind(x, 0) == 0 tests for a prefix: outcomes that are neither "dead"
                        // nor "error" count as finite.
                        finite += fast.rfind("dead", 0) != 0 && fast.rfind("error", 0) != 0;
                        ASSERT_EQ(fast, reference) << "round " << round << " kind " << static_cast<int>(kind)
                                                   << " inadmissible " << inadmissible << " disable " << disable;
                    }
                }
            }
        }
        // A task counts if any of its twelve builds had propagation.
        propagated_tasks += any_propagation;
    }
    // The coverage, for the record: how much of the comparison exercised propagation.
    std::printf("random tasks %zu (%zu with propagation), evaluations %zu (%zu propagated, %zu with every action "
                "idle), finite estimates %zu\n",
                tasks, propagated_tasks, states, propagated, idle, finite);
    // Propagation must occur in more than half of the evaluations, so most comparisons actually
    // exercise the propagation path.
    EXPECT_GT(propagated, states / 2);
}

}  // namespace
