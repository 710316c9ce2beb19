/*
 * Reads and writes the benchmark's two CSV tables: reference figures keyed by task and
 * configuration, and the recorded outcome of each run keyed by task and search id. Both loaders
 * split lines with split_csv_line. Reference columns are found by header name. The recorded file
 * has a fixed five-column layout that save_recorded_runs writes and load_recorded_runs reads back,
 * with "none" standing for an absent plan length on both sides.
 */
#include "bench/tasks/records.hpp"

#include <fstream>
#include <stdexcept>

namespace halvex::bench {

// Starting with one empty field makes each comma open the next one: "a,,b" gives "a", "", "b", and
// an empty line gives one empty field.
std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            // A quote opens quoted mode even in the middle of a field, so ab"c,d" is the single
            // field abc,d; an unclosed quote keeps the rest of the line.
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

namespace {

std::optional<double> number_or_none(const std::string& text) {
    // An empty cell is an absent figure; otherwise std::stod throws on text that does not start
    // with a number.
    if (text.empty()) return std::nullopt;
    return std::stod(text);
}

}  // namespace

ReferenceTable load_references(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = split_csv_line(line);
    // Matching on the exact header name leaves column order free and ignores extra columns.
    auto column = [&](const std::string& name) {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        throw std::runtime_error(path + ": no column " + name);
    };
    const size_t task = column("task"), config = column("config"), exp = column("fd_exp_per_s"),
                 eval = column("fd_eval_per_s"), bytes = column("fd_bytes_per_state");
    ReferenceTable table;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> f = split_csv_line(line);
        if (f.size() != header.size()) throw std::runtime_error(path + ": bad line: " + line);
        // A repeated task and configuration overwrites the earlier row.
        table[{f[task], f[config]}] = {number_or_none(f[exp]), number_or_none(f[eval]), number_or_none(f[bytes])};
    }
    return table;
}

constexpr const char* kRecordedHeader = "task,search,expanded,plan_length,plan_digest";

RecordedRuns load_recorded_runs(const std::string& path) {
    RecordedRuns runs;
    std::ifstream in(path);
    if (!in) return runs;
    std::string line;
    while (std::getline(in, line)) {
        // Skipping '#' lines and the exact header line lets a file written by save_recorded_runs
        // load back as data rows only.
        if (line.empty() || line[0] == '#' || line == kRecordedHeader) continue;
        const std::vector<std::string> f = split_csv_line(line);
        if (f.size() != 5) throw std::runtime_error(path + ": bad line: " + line);
        RecordedRun run;
        run.expanded = std::stoull(f[2]);
        if (f[3] != "none") run.plan_length = std::stoull(f[3]);
        run.plan_digest = f[4];
        runs[{f[0], f[1]}] = run;
    }
    return runs;
}

void save_recorded_runs(const std::string& path, const RecordedRuns& runs) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "# How every benchmark run that finishes ends: expansions, plan length (none: no plan) and a\n"
           "# digest of the plan's action indices. bench/tasks (halvex_bench_tasks) fails when a run\n"
           "# differs; rewrite entries only with --record, and only for a deliberate change of behaviour.\n";
    out << kRecordedHeader << '\n';
    // Writing in map order sorts rows by task, then search id; an absent plan length becomes
    // "none", which load_recorded_runs turns back into an absent value.
    for (const auto& [key, run] : runs)
        out << key.first << ',' << key.second << ',' << run.expanded << ','
            << (run.plan_length ? std::to_string(*run.plan_length) : std::string("none")) << ',' << run.plan_digest
            << '\n';
}

}  // namespace halvex::bench
