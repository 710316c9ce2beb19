// A grounded classical task read from its JSON file, and its records as a Python caller builds them
// through the module (bench_task.hpp turns those into the search space and the heuristics).
//
// The file holds one object: "name", "fluents" (fact names; index = fluent number), "init" (one
// bool per fluent), "goal" (fluent numbers) and "operators" ({"name", "pre": fluent numbers,
// "effects": [[fluent, bool], ...]}). Every operator costs 1.
//
// Invariants that matter most (they decide the expansion counts, which must match a Python run):
// - action i is operator i, with one event at Timing(start, 0) whose condition is the precondition
//   fluents followed by an And over all of them (also for a single fluent), or one true constant
//   when there is no precondition; one Effect per pair, in file order;
// - the goal is the goal fluents followed by an And over all of them; every fluent is "bool";
// - a stored state is meant to fit in ceil(F / 8) + 48 bytes for F fluents: one bit per value and
//   a fixed allowance.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/tasks/bench_task.hpp"

namespace halvex::bench {

struct GroundedOperator {
    std::string name;
    std::vector<uint64_t> pre;
    std::vector<std::pair<uint64_t, bool>> effects;
};

struct GroundedTask {
    std::string name;  // e.g. "sokoban/task01"
    size_t fluent_count = 0;
    std::vector<bool> init;
    std::vector<uint64_t> goal;
    std::vector<GroundedOperator> operators;
};

// Reads and checks the file; a malformed file throws std::runtime_error naming the file.
GroundedTask load_grounded_task(const std::string& path);

BenchTask bench_task(const GroundedTask& task);

}  // namespace halvex::bench
