/*
 * Builds the synthetic numeric tasks from a fixed table of shapes, each giving a count of integer
 * counters and of Boolean fluents. build makes one single-event action per fluent through
 * put_single_event, counters first. synthetic_task_names lists the shapes in table order, and
 * synthetic_task builds a fresh task for a matching name.
 */
#include "bench/tasks/synthetic_tasks.hpp"

#include <cstdint>
#include <utility>

namespace halvex::bench {

namespace {

using N = ExpressionNode;

struct SyntheticShape {
    const char* name;
    uint64_t counters;
    uint64_t bools;
    size_t state_bytes_bound;
};

constexpr SyntheticShape kShapes[] = {
    {"counters-16", 16, 0, 100},
    {"counters-16-bools-200", 16, 200, 135},
};

constexpr int64_t kCounterCap = 1000;

void put_single_event(BenchTask& task, ExprVec condition, Effect effect) {
    // The action's id is the number of actions added before it, so counter c gets action c and
    // Boolean b gets action b.
    const Action a{task.actions.size()};
    Event event{a, 0, std::move(condition), {}, {}, {std::move(effect)}};
    put_action_events(task.events, a, {{Timing{true, BigRational(0)}, std::move(event)}});
    task.actions.push_back(a);
}

BenchTask build(const SyntheticShape& shape) {
    static const uint64_t kPair[2] = {0, 1};
    BenchTask task;
    task.name = shape.name;
    task.fluent_types.assign(shape.counters, "int");
    // The assign then resize places the counters at fluent indices 0 to counters-1 and the
    // Booleans after them; with 16 and 200 that gives int fluents 0 to 15 and bool fluents 16 to
    // 215.
    task.fluent_types.resize(shape.counters + shape.bools, "bool");
    task.init.assign(shape.counters, N::make_int(0));
    task.init.resize(shape.counters + shape.bools, N::make_bool(false));
    for (uint64_t c = 0; c < shape.counters; ++c)
        put_single_event(task, {N::make_fluent(c), N::make_int(kCounterCap), N::make_binary(NodeKind::LT, 0, 1)},
                         Effect{c, {N::make_fluent(c), N::make_int(1), N::make_list(NodeKind::Plus, kPair)}});
    for (uint64_t b = shape.counters; b < shape.counters + shape.bools; ++b)
        put_single_event(task, {N::make_bool(true)}, Effect{b, {N::make_fluent(b), N::make_not(0)}});
    task.goal = {N::make_int(kCounterCap + 1), N::make_fluent(0), N::make_binary(NodeKind::LE, 0, 1)};
    task.state_bytes_bound = shape.state_bytes_bound;
    return task;
}

}  // namespace

const std::vector<std::string>& synthetic_task_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const SyntheticShape& s : kShapes) out.emplace_back(s.name);
        return out;
    }();
    return names;
}

std::optional<BenchTask> synthetic_task(const std::string& name) {
    for (const SyntheticShape& s : kShapes)
        if (name == s.name) return build(s);
    return std::nullopt;
}

}  // namespace halvex::bench
