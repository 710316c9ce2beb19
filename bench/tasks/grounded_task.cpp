/*
 * Reads a grounded task from its JSON file into a GroundedTask, checking every fluent number
 * against the fluent count, and turns it into a BenchTask with one action per operator. bench_task
 * takes the result of load_grounded_task; it builds each condition and the goal through
 * conjunction, so both share one node layout.
 */
#include "bench/tasks/grounded_task.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace halvex::bench {

namespace {

using N = ExpressionNode;

// The fluents, then an And over all of them: the shape of both conditions and goals.
ExprVec conjunction(const std::vector<uint64_t>& fluents) {
    ExprVec out;
    std::vector<uint64_t> operands;
    out.reserve(fluents.size() + 1);
    for (uint64_t f : fluents) {
        // Each operand is the index its fluent node is about to take, so the And points into its
        // own vector; fluents {4, 7} give [fluent 4, fluent 7, And(0, 1)].
        operands.push_back(out.size());
        out.push_back(N::make_fluent(f));
    }
    out.push_back(N::make_list(NodeKind::And, operands));
    return out;
}

uint64_t fluent_number(const nlohmann::json& j, size_t fluent_count) {
    const uint64_t f = j.get<uint64_t>();
    // With 3 fluents, 0 to 2 pass and 3 throws.
    if (f >= fluent_count) throw std::runtime_error("fluent " + std::to_string(f) + " out of range");
    return f;
}

}  // namespace

GroundedTask load_grounded_task(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        GroundedTask task;
        task.name = j.at("name").get<std::string>();
        // Only the number of fact names is kept, not the names.
        task.fluent_count = j.at("fluents").size();
        for (const auto& v : j.at("init")) task.init.push_back(v.get<bool>());
        if (task.init.size() != task.fluent_count) throw std::runtime_error("init and fluents differ in length");
        for (const auto& f : j.at("goal")) task.goal.push_back(fluent_number(f, task.fluent_count));
        // An empty goal is rejected here; conjunction would otherwise build an And with no
        // operands.
        if (task.goal.empty()) throw std::runtime_error("empty goal");
        for (const auto& op : j.at("operators")) {
            GroundedOperator o;
            o.name = op.at("name").get<std::string>();
            for (const auto& f : op.at("pre")) o.pre.push_back(fluent_number(f, task.fluent_count));
            for (const auto& e : op.at("effects"))
                o.effects.emplace_back(fluent_number(e.at(0), task.fluent_count), e.at(1).get<bool>());
            task.operators.push_back(std::move(o));
        }
        return task;
    } catch (const std::exception& e) {
        // Parse, type and range errors alike are rethrown with the path in front.
        throw std::runtime_error(path + ": " + e.what());
    }
}

BenchTask bench_task(const GroundedTask& task) {
    BenchTask out;
    out.name = task.name;
    out.fluent_types.assign(task.fluent_count, "bool");
    out.init.reserve(task.fluent_count);
    for (bool v : task.init) out.init.push_back(N::make_bool(v));
    out.actions.reserve(task.operators.size());
    out.events.reserve(task.operators.size());
    for (uint64_t i = 0; i < task.operators.size(); ++i) {
        const GroundedOperator& op = task.operators[i];
        const Action a{i};
        // With no preconditions the condition is one true constant, not an empty And.
        ExprVec condition = op.pre.empty() ? ExprVec{N::make_bool(true)} : conjunction(op.pre);
        std::vector<Effect> effects;
        effects.reserve(op.effects.size());
        for (const auto& [f, v] : op.effects) effects.push_back(Effect{f, {N::make_bool(v)}});
        Event event{a, 0, std::move(condition), {}, {}, std::move(effects)};
        put_action_events(out.events, a, {{Timing{true, BigRational(0)}, std::move(event)}});
        out.actions.push_back(a);
    }
    out.goal = conjunction(task.goal);
    // One bit per fluent, rounded up, plus 48: 20 fluents give 3 + 48 = 51 bytes.
    out.state_bytes_bound = (task.fluent_count + 7) / 8 + 48;
    return out;
}

}  // namespace halvex::bench
