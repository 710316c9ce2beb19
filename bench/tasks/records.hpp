// The two tables the benchmark compares a run with:
// - the reference planner's figures (results.csv beside the task files): expansions/s,
//   evaluations/s and bytes per stored state per task and configuration, each possibly absent;
// - the recorded behaviour of every run that finishes (a CSV checked in beside this file): the
//   expansion count, the plan length and a digest of the plan. A finished run that differs from
//   its record means the engine's behaviour changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::bench {

struct ReferenceFigures {
    std::optional<double> exp_per_s;
    std::optional<double> eval_per_s;
    std::optional<double> bytes_per_state;
};

// Keyed by (task name as in the task file, e.g. "sokoban/task01"; config: blind, hmax, affr, gbfs).
using ReferenceTable = std::map<std::pair<std::string, std::string>, ReferenceFigures>;

// Throws std::runtime_error when the file cannot be read or lacks a needed column.
ReferenceTable load_references(const std::string& path);

// How a run ended, as recorded: the plan length is absent for a search that ran out of states.
struct RecordedRun {
    uint64_t expanded = 0;
    std::optional<uint64_t> plan_length;
    std::string plan_digest;  // "-" without a plan

    friend bool operator==(const RecordedRun&, const RecordedRun&) = default;
};

// Keyed by (task name, search id).
using RecordedRuns = std::map<std::pair<std::string, std::string>, RecordedRun>;

// A missing file is an empty table; a malformed line throws std::runtime_error.
RecordedRuns load_recorded_runs(const std::string& path);
void save_recorded_runs(const std::string& path, const RecordedRuns& runs);

// Splits one CSV line; fields may be double-quoted (a doubled quote inside stands for one).
std::vector<std::string> split_csv_line(const std::string& line);

}  // namespace halvex::bench
