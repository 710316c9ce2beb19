// halvex_bench_tasks: runs the engines over grounded benchmark tasks (JSON files, see
// grounded_task.hpp) and synthetic numeric ones (synthetic_tasks.hpp) and prints one table row per
// task and search: counts, rates, bytes per stored state (heap sampled and peak resident, beside the
// bound a stored state of the task is meant to fit in) and the ratios to the reference planner's
// figures; then the geometric means the speed targets are stated in. Every run that finishes is
// checked against its recorded expansion count, plan length and plan digest: a difference (or an
// engine error) makes the exit status non-zero.
//
//   halvex_bench_tasks [--limit S] [--tasks a,b|quick|benchmark|synthetic] [--searches bfs,...]
//                      [--tasks-dir DIR] [--recorded FILE] [--record] [--csv FILE] [--sample-ms N]
//                      [--list-tasks]
//
// --list-tasks prints the task names the --tasks given stands for, one a line, and runs nothing.
//
// Searches: bfs and dfs (breadth- and depth-first), astar-blind (A* with the blind heuristic: 0 on
// goal states, 1 elsewhere), astar-hmax, astar-hff (A*: weighted best-first with weight 0.5),
// gbfs-hff (weight 1), ehc-hff and ehc-blind (enforced hill-climbing; with the blind heuristic it
// never improves, so the whole run is one phase and every scored state stays stored), mq-hff-blind
// (the multi-queue search, round robin over hff with weight 1 and blind with weight 0.5),
// astar-mb-blind and gbfs-mb-hff (weighted best-first search in bounded memory, weights 0.5 and 1).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/search/basic_search.hpp"
#include "base/search/enforced_hill_climbing.hpp"
#include "base/search/multiqueue.hpp"
#include "base/search/open_lists.hpp"
#include "base/search/wastar.hpp"
#include "base/search/wastar_memory_bounded.hpp"
#include "bench/tasks/counting.hpp"
#include "bench/tasks/grounded_task.hpp"
#include "bench/tasks/records.hpp"
#include "bench/tasks/synthetic_tasks.hpp"

namespace halvex::bench {
namespace {

enum class HeuristicKind { None, Blind, Hmax, Hff };
enum class Engine { BreadthFirst, DepthFirst, Weighted, HillClimbing, MultiQueue, MemoryBounded };

struct SearchKind {
    const char* id;
    const char* label;
    const char* reference_config;  // the reference planner's configuration the rates compare with
    HeuristicKind heuristic;
    double weight;
    Engine engine = Engine::Weighted;
};

// Breadth-first and A* blind both compare with the reference's blind A*.
constexpr SearchKind kSearches[] = {
    {"bfs", "breadth-first", "blind", HeuristicKind::None, 0.0, Engine::BreadthFirst},
    {"dfs", "depth-first", "", HeuristicKind::None, 0.0, Engine::DepthFirst},
    {"astar-blind", "A* blind", "blind", HeuristicKind::Blind, 0.5},
    {"astar-hmax", "A* hmax", "hmax", HeuristicKind::Hmax, 0.5},
    {"astar-hff", "A* hff", "affr", HeuristicKind::Hff, 0.5},
    {"gbfs-hff", "GBFS hff", "gbfs", HeuristicKind::Hff, 1.0},
    {"ehc-hff", "EHC hff", "", HeuristicKind::Hff, 0.0, Engine::HillClimbing},
    {"ehc-blind", "EHC blind", "", HeuristicKind::Blind, 0.0, Engine::HillClimbing},
    {"mq-hff-blind", "multi-queue hff+blind", "", HeuristicKind::Hff, 1.0, Engine::MultiQueue},
    {"astar-mb-blind", "A* MB blind", "", HeuristicKind::Blind, 0.5, Engine::MemoryBounded},
    {"gbfs-mb-hff", "GBFS MB hff", "", HeuristicKind::Hff, 1.0, Engine::MemoryBounded},
};

const std::vector<std::string> kBenchmarkTasks = {
    "airport-task18",   "airport-task25",   "scanalyzer-task09", "scanalyzer-task12",  "sokoban-task15",
    "sokoban-task28",   "transport-task08", "transport-task15",  "woodworking-task06", "woodworking-task16"};
const std::vector<std::string> kQuickTasks = {"zenotravel-task04", "psr-small-task15", "sokoban-task01"};

// Below this many stored states the heap growth says more about the allocator than the states.
constexpr uint64_t kMinStoredForBytes = 1000;
// The resident size moves in coarser steps: the allocator's (128 KiB and up) and every doubling of
// a container, whose old and new buffers are both resident for a moment.
constexpr uint64_t kMinStoredForPeakBytes = 10000;

struct Options {
    double limit = 10.0;
    std::vector<std::string> tasks;
    std::vector<const SearchKind*> searches;
    std::string tasks_dir = HALVEX_BENCH_TASKS_DIR;
    std::string recorded = HALVEX_BENCH_RECORDED_RUNS;
    bool record = false;
    std::string csv;
    int sample_ms = 50;
    bool list_tasks = false;
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "halvex_bench_tasks: " << problem << "\n"
              << "usage: halvex_bench_tasks [--limit SECONDS] [--tasks NAME,...|quick|benchmark|synthetic]\n"
                 "         [--searches bfs,dfs,astar-blind,astar-hmax,astar-hff,gbfs-hff,ehc-hff,ehc-blind,\n"
                 "                     mq-hff-blind,astar-mb-blind,gbfs-mb-hff] [--quick]\n"
                 "         [--tasks-dir DIR] [--recorded FILE] [--record] [--csv FILE] [--sample-ms N]\n"
                 "         [--list-tasks]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> tasks;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--limit") {
            o.limit = std::stod(value());
            if (!(o.limit > 0)) usage("--limit must be positive");
        } else if (arg == "--tasks") {
            for (const std::string& t : split(value(), ',')) tasks.push_back(t);
        } else if (arg == "--quick") {
            tasks.push_back("quick");
        } else if (arg == "--searches") {
            for (const std::string& s : split(value(), ',')) {
                const SearchKind* found = nullptr;
                for (const SearchKind& k : kSearches)
                    if (s == k.id) found = &k;
                if (!found) usage("unknown search " + s);
                o.searches.push_back(found);
            }
        } else if (arg == "--tasks-dir") {
            o.tasks_dir = value();
        } else if (arg == "--recorded") {
            o.recorded = value();
        } else if (arg == "--record") {
            o.record = true;
        } else if (arg == "--list-tasks") {
            o.list_tasks = true;
        } else if (arg == "--csv") {
            o.csv = value();
        } else if (arg == "--sample-ms") {
            o.sample_ms = std::stoi(value());
            if (o.sample_ms <= 0) usage("--sample-ms must be positive");
        } else {
            usage("unknown option " + arg);
        }
    }
    if (tasks.empty()) tasks = {"benchmark", "quick", "synthetic"};
    for (const std::string& t : tasks) {
        const std::vector<std::string>* group = t == "quick"       ? &kQuickTasks
                                                : t == "benchmark" ? &kBenchmarkTasks
                                                : t == "synthetic" ? &synthetic_task_names()
                                                                   : nullptr;
        if (group)
            o.tasks.insert(o.tasks.end(), group->begin(), group->end());
        else
            o.tasks.push_back(t.ends_with(".json") ? t.substr(0, t.size() - 5) : t);
    }
    if (o.searches.empty())
        for (const SearchKind& k : kSearches) o.searches.push_back(&k);
    return o;
}

// ------------------------------------------------------------------------------------------------

enum class Ending { Solved, Exhausted, Limit, Error };

struct RunOutcome {
    Ending ending = Ending::Error;
    std::string error;
    uint64_t expanded = 0;
    uint64_t generated = 0;
    uint64_t evaluations = 0;
    double seconds = 0;       // start to the last counted event
    double tail_seconds = 0;  // last counted event to the return of the search call
    std::optional<double> bytes_per_state;
    uint64_t stored_at_sample = 0;
    // Peak resident growth over the states stored at the end (or when a bounded open list may be full).
    std::optional<double> peak_bytes_per_state;
    uint64_t stored_at_peak = 0;
    std::optional<RecordedRun> finished;  // solved or exhausted
};

// 64-bit FNV-1a over the action indices of the plan.
std::string plan_digest(const std::vector<Action>& plan) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const Action a : plan) {
        for (int byte = 0; byte < 8; ++byte) {
            h ^= (a.idx >> (8 * byte)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    return fmt::format("{:016x}", h);
}

// Replays the plan on the task: every step must apply and the last state must be a goal.
bool plan_reaches_goal(const SearchSpace& ss, const std::vector<Action>& plan) {
    State state = ss.initial_state();
    for (const Action a : plan) {
        std::optional<State> next = ss.get_successor_state(state, a);
        if (!next) return false;
        state = std::move(*next);
    }
    return ss.goal_reached(state);
}

template <class E>
using CountedHeuristic = BasicHeuristic<NoEstimator, NoEstimator, CountingEstimator<E>>;

// The multi-queue engine takes one heuristic type for all its lists: this one is the given estimator
// or the blind one.
template <class E>
struct EitherEstimator {
    const E* estimator;
    const BlindEstimator* blind;
    std::optional<double> eval(const State& state) const {
        return estimator ? estimator->eval(state) : blind->eval(state);
    }
};

struct TaskObjects {
    BenchTask task;
    std::unique_ptr<SearchSpace> ss;
    std::optional<DeleteRelaxationHeuristic> hmax;
    std::optional<DeleteRelaxationHeuristic> hff;
};

RunOutcome run_one(const TaskObjects& t, const SearchKind& kind, const Options& o) {
    // The multi-queue run scores each stored state once per heuristic and never scores the initial one.
    const bool multiqueue = kind.engine == Engine::MultiQueue;
    RunCounters counters(kind.heuristic == HeuristicKind::None,
                         std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(o.sample_ms)),
                         multiqueue ? 2 : 1, multiqueue ? 1 : 0,
                         kind.engine == Engine::MemoryBounded ? BoundedPriorityQueue::kMaxSize : 0);
    const CountingSpace space(*t.ss, counters);
    const std::optional<float> timeout = static_cast<float>(o.limit);
    RunOutcome out;
    std::optional<SearchResult> result;

    auto informed = [&](const auto& estimator) {
        using E = std::decay_t<decltype(estimator)>;
        const auto heuristic = CountedHeuristic<E>::custom(CountingEstimator<E>(estimator, counters), false);
        // The estimator's first call makes its working memory, which serves every later call and is
        // no part of the stored states: one uncounted call before the baseline keeps it out of the
        // bytes per state. The values it returns do not depend on earlier calls.
        (void)estimator.eval(t.ss->initial_state());
        if (kind.engine == Engine::HillClimbing) {
            counters.start();
            return ehc_search(space, heuristic, timeout, false, false);
        }
        if (kind.engine == Engine::MultiQueue) {
            const BlindEstimator blind(*t.ss);
            const EitherEstimator<E> first{&estimator, nullptr};
            const EitherEstimator<E> second{nullptr, &blind};
            using Either = CountedHeuristic<EitherEstimator<E>>;
            std::vector<std::pair<Either, double>> pairs;
            pairs.emplace_back(Either::custom(CountingEstimator<EitherEstimator<E>>(first, counters), false), kind.weight);
            pairs.emplace_back(Either::custom(CountingEstimator<EitherEstimator<E>>(second, counters), false), 0.5);
            counters.start();
            return multiqueue_search(space, pairs, RoundRobinSwitchPolicy{pairs.size()}, timeout, false, false);
        }
        counters.start();
        if (kind.engine == Engine::MemoryBounded)
            return wastar_search_memory_bounded(space, heuristic, kind.weight, timeout, false, false);
        return wastar_search(space, heuristic, kind.weight, timeout, false, false);
    };
    try {
        switch (kind.heuristic) {
            case HeuristicKind::None:
                counters.start();
                result = basic_search(space, kind.engine == Engine::BreadthFirst, timeout, false);
                break;
            case HeuristicKind::Blind: result = informed(BlindEstimator(*t.ss)); break;
            case HeuristicKind::Hmax: result = informed(*t.hmax); break;
            case HeuristicKind::Hff: result = informed(*t.hff); break;
        }
    } catch (const Error& e) {
        if (e.kind == ErrorKind::TimeoutError) {
            out.ending = Ending::Limit;
        } else {
            out.error = e.what();
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    counters.finish();
    out.tail_seconds = std::chrono::duration<double>(Clock::now() - counters.last_event).count();
    out.expanded = counters.expanded;
    out.generated = counters.generated;
    out.evaluations = counters.evaluations;
    out.seconds = counters.seconds();
    out.stored_at_sample = counters.stored_at_sample;
    if (counters.stored_at_sample >= kMinStoredForBytes)
        out.bytes_per_state = static_cast<double>(counters.heap_growth) / static_cast<double>(counters.stored_at_sample);
    out.stored_at_peak = counters.stored_at_peak;
    if (counters.stored_at_peak >= kMinStoredForPeakBytes && counters.resident_peak > 0) {
        const size_t growth =
            counters.resident_peak > counters.resident_before ? counters.resident_peak - counters.resident_before : 0;
        out.peak_bytes_per_state = static_cast<double>(growth) / static_cast<double>(counters.stored_at_peak);
    }

    if (result) {
        const auto stat = result->statistics.find(kExpandedStatesKey);
        if (stat == result->statistics.end() || std::stoull(stat->second) != counters.expanded) {
            out.error = fmt::format("the engine reports {} expansions, the harness counted {}",
                                    stat == result->statistics.end() ? "no" : stat->second, counters.expanded);
            return out;
        }
        RecordedRun run;
        run.expanded = counters.expanded;
        if (result->plan) {
            if (!plan_reaches_goal(*t.ss, *result->plan)) {
                out.error = "the plan does not reach the goal";
                return out;
            }
            run.plan_length = result->plan->size();
            run.plan_digest = plan_digest(*result->plan);
            out.ending = Ending::Solved;
        } else {
            run.plan_digest = "-";
            out.ending = Ending::Exhausted;
        }
        out.finished = run;
    }
    return out;
}

// One line of text that carries a RunOutcome from the child process back to the parent.
std::string encode(const RunOutcome& r) {
    std::string error = r.error;
    for (char& c : error)
        if (c == '\n' || c == '\t') c = ' ';
    const RecordedRun f = r.finished.value_or(RecordedRun{});
    return fmt::format("{}\t{}\t{}\t{}\t{:.9f}\t{:.9f}\t{:.6f}\t{}\t{:.6f}\t{}\t{}\t{}\t{}\t{}\t{}",
                       static_cast<int>(r.ending), r.expanded, r.generated, r.evaluations, r.seconds, r.tail_seconds,
                       r.bytes_per_state.value_or(-1.0), r.stored_at_sample, r.peak_bytes_per_state.value_or(-1.0),
                       r.stored_at_peak, r.finished ? 1 : 0, f.expanded,
                       f.plan_length ? static_cast<int64_t>(*f.plan_length) : int64_t{-1},
                       f.plan_digest.empty() ? "-" : f.plan_digest, error);
}

RunOutcome decode(const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (int i = 0; i < 14; ++i) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) throw std::runtime_error("malformed result from the run: " + line);
        f.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    f.push_back(line.substr(start));
    RunOutcome r;
    r.ending = static_cast<Ending>(std::stoi(f[0]));
    r.expanded = std::stoull(f[1]);
    r.generated = std::stoull(f[2]);
    r.evaluations = std::stoull(f[3]);
    r.seconds = std::stod(f[4]);
    r.tail_seconds = std::stod(f[5]);
    if (const double b = std::stod(f[6]); b >= 0) r.bytes_per_state = b;
    r.stored_at_sample = std::stoull(f[7]);
    if (const double b = std::stod(f[8]); b >= 0) r.peak_bytes_per_state = b;
    r.stored_at_peak = std::stoull(f[9]);
    if (f[10] == "1") {
        RecordedRun run;
        run.expanded = std::stoull(f[11]);
        if (const int64_t n = std::stoll(f[12]); n >= 0) run.plan_length = static_cast<uint64_t>(n);
        run.plan_digest = f[13];
        r.finished = run;
    }
    r.error = f[14];
    return r;
}

// Runs the search in a child process: every run starts from the same unfragmented heap (freed
// states of an earlier run would slow both the run and the heap sampling, which walks the free
// lists), and a crash is reported as a failed run instead of ending the benchmark.
RunOutcome run_isolated(const TaskObjects& t, const SearchKind& kind, const Options& o) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        const std::string line = encode(run_one(t, kind, o)) + "\n";
        size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = write(fds[1], line.data() + written, line.size() - written);
            if (n <= 0) _exit(3);
            written += static_cast<size_t>(n);
        }
        _exit(0);  // nothing of the parent's to flush or destroy here
    }
    close(fds[1]);
    std::string line;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) {
        RunOutcome crashed;
        crashed.error = WIFSIGNALED(status) ? fmt::format("the run died of signal {}", WTERMSIG(status))
                                            : fmt::format("the run exited with status {}", WEXITSTATUS(status));
        return crashed;
    }
    if (line.back() == '\n') line.pop_back();
    return decode(line);
}

// ------------------------------------------------------------------------------------------------
// Output.

std::optional<double> rate(uint64_t count, double seconds) {
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(count) / seconds;
}

std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
}

std::string text(std::optional<double> v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : std::string();
}

const char* ending_text(Ending e) {
    switch (e) {
        case Ending::Solved: return "solved";
        case Ending::Exhausted: return "no plan";
        case Ending::Limit: return "limit";
        case Ending::Error: return "ERROR";
    }
    return "";
}

struct Row {
    std::string task;
    const SearchKind* kind;
    RunOutcome run;
    std::optional<double> exp_s, gen_s, eval_s;
    std::optional<double> exp_ratio, eval_ratio, bytes_ratio;
    std::string check;
};

// Geometric mean and minimum of the ratios present.
struct Summary {
    std::vector<double> values;
    void add(std::optional<double> v) {
        if (v && *v > 0) values.push_back(*v);
    }
    std::string describe() const {
        if (values.empty()) return "no figures";
        double log_sum = 0, lo = values[0], hi = values[0];
        for (double v : values) {
            log_sum += std::log(v);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return fmt::format("geometric mean {:.3f}, min {:.3f}, max {:.3f} over {} runs",
                           std::exp(log_sum / static_cast<double>(values.size())), lo, hi, values.size());
    }
};

// The first line of a command's output, or "?" when it gives none.
std::string command_line_output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, f)) out = buffer;
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? "?" : out;
}

// The three load averages: the machine is usually shared, and the rates depend on it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? one + " " + five + " " + fifteen : "?";
}

std::string source_commit() {
    const std::string dir = HALVEX_BENCH_SOURCE_DIR;
    std::string commit = command_line_output("git -C '" + dir + "' rev-parse --short HEAD 2>/dev/null");
    if (command_line_output("git -C '" + dir + "' status --porcelain --untracked-files=no 2>/dev/null") != "?")
        commit += " with uncommitted changes";
    return commit;
}

bool is_benchmark_task(const std::string& stem) {
    return std::find(kBenchmarkTasks.begin(), kBenchmarkTasks.end(), stem) != kBenchmarkTasks.end();
}

int run(const Options& o) {
    if (o.list_tasks) {
        for (const std::string& t : o.tasks) fmt::print("{}\n", t);
        return 0;
    }
    const ReferenceTable references = load_references(o.tasks_dir + "/results.csv");
    RecordedRuns recorded = load_recorded_runs(o.recorded);
    std::vector<std::string> failures;
    std::ofstream csv;
    if (!o.csv.empty()) {
        csv.open(o.csv);
        if (!csv) throw std::runtime_error("cannot write " + o.csv);
        csv << "task,search,end,expanded,generated,evaluated,seconds,tail_seconds,exp_per_s,gen_per_s,eval_per_s,"
               "stored_at_sample,bytes_per_state,stored_at_peak,peak_bytes_per_state,state_bytes_bound,plan_length,"
               "ratio_exp_per_s,ratio_eval_per_s,ratio_bytes_per_state,check\n";
    }

    fmt::print("Commit {}, {} UTC, load average at the start {}.\n", source_commit(),
               command_line_output("date -u '+%Y-%m-%d %H:%M'"), load_average());
    fmt::print("Limit {} s per run. exp/s, gen/s, eval/s: expansions, generated successors (duplicates included) and\n"
               "heuristic evaluations per second up to the last counted event; breadth- and depth-first have no\n"
               "heuristic, their eval/s is the states they queue per second. B/state heap: heap growth / stored\n"
               "states (open list and seen set) at the last sample. stored: the stored states at the end of the\n"
               "search (for the memory-bounded search, when its open list may first be full). B/state peak: growth\n"
               "of the peak resident size over that many states. bound: what a stored state of the task is meant\n"
               "to fit in.\n"
               "xref: ratio to the reference planner (exp/s, eval/s: higher is better; B/state: lower is better).\n"
               "tail s: from the last counted event until the search call returned.\n\n",
               o.limit);
    fmt::print("| task | search | end | expanded | generated | evaluated | stored | s | tail s | exp/s | gen/s | eval/s | "
               "B/state heap | B/state peak | bound | plan | exp/s xref | eval/s xref | B/state xref | check |\n");
    fmt::print("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
    std::fflush(stdout);

    // In order of first appearance, so the lines follow the searches' order.
    std::vector<std::pair<std::string, Summary>> summaries;
    auto summary = [&](const std::string& name) -> Summary& {
        for (auto& [n, sum] : summaries)
            if (n == name) return sum;
        return summaries.emplace_back(name, Summary{}).second;
    };
    for (const std::string& stem : o.tasks) {
        TaskObjects t;
        std::optional<BenchTask> synthetic = synthetic_task(stem);
        t.task = synthetic ? std::move(*synthetic) : bench_task(load_grounded_task(o.tasks_dir + "/" + stem + ".json"));
        t.ss = make_search_space(t.task);
        for (const SearchKind* k : o.searches) {
            if (k->heuristic == HeuristicKind::Hmax && !t.hmax)
                t.hmax.emplace(make_delete_relaxation(t.task, DeleteRelaxationKind::Hmax));
            if (k->heuristic == HeuristicKind::Hff && !t.hff)
                t.hff.emplace(make_delete_relaxation(t.task, DeleteRelaxationKind::Hff));
        }
        for (const SearchKind* k : o.searches) {
            std::fprintf(stderr, "running %s %s ...\n", stem.c_str(), k->id);
            Row row{t.task.name, k, run_isolated(t, *k, o), {}, {}, {}, {}, {}, {}, {}};
            const RunOutcome& r = row.run;
            row.exp_s = rate(r.expanded, r.seconds);
            row.gen_s = rate(r.generated, r.seconds);
            // Breadth- and depth-first search queue every successor: their counterpart of scored states.
            row.eval_s = rate(k->heuristic == HeuristicKind::None ? r.generated : r.evaluations, r.seconds);
            const auto ref = references.find({t.task.name, k->reference_config});
            if (ref != references.end()) {
                row.exp_ratio = ratio(row.exp_s, ref->second.exp_per_s);
                row.eval_ratio = ratio(row.eval_s, ref->second.eval_per_s);
                row.bytes_ratio = ratio(r.bytes_per_state, ref->second.bytes_per_state);
            }

            const std::pair<std::string, std::string> key{t.task.name, k->id};
            const auto rec = recorded.find(key);
            if (r.ending == Ending::Error) {
                row.check = "ERROR";
                failures.push_back(fmt::format("{} {}: {}", t.task.name, k->id, r.error));
            } else if (!r.finished) {
                row.check = "-";
            } else if (rec == recorded.end()) {
                row.check = o.record ? "recorded" : "unrecorded";
                if (o.record) recorded[key] = *r.finished;
            } else if (rec->second == *r.finished) {
                row.check = "ok";
            } else {
                row.check = "CHANGED";
                const RecordedRun& want = rec->second;
                const RecordedRun& got = *r.finished;
                auto plan = [](const RecordedRun& x) {
                    return x.plan_length ? fmt::format("plan {} ({})", *x.plan_length, x.plan_digest)
                                         : std::string("no plan");
                };
                failures.push_back(fmt::format("{} {}: BEHAVIOUR CHANGED: expanded {}, {}; recorded: expanded {}, {}",
                                               t.task.name, k->id, got.expanded, plan(got), want.expanded,
                                               plan(want)));
                if (o.record) recorded[key] = got;
            }

            const std::string plan = r.finished && r.finished->plan_length ? std::to_string(*r.finished->plan_length)
                                                                           : std::string();
            fmt::print("| {} | {} | {} | {} | {} | {} | {} | {:.2f} | {:.2f} | {} | {} | {} | {} | {} | {} | {} | {} | {} | "
                       "{} | {} |\n",
                       row.task, k->label, ending_text(r.ending), r.expanded, r.generated, r.evaluations,
                       r.stored_at_peak, r.seconds, r.tail_seconds, text(row.exp_s, 0), text(row.gen_s, 0),
                       text(row.eval_s, 0), text(r.bytes_per_state, 0), text(r.peak_bytes_per_state, 0),
                       t.task.state_bytes_bound, plan, text(row.exp_ratio, 3), text(row.eval_ratio, 3),
                       text(row.bytes_ratio, 2), row.check);
            std::fflush(stdout);
            if (csv.is_open())
                csv << fmt::format("{},{},{},{},{},{},{:.4f},{:.4f},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", row.task,
                                   k->id, ending_text(r.ending), r.expanded, r.generated, r.evaluations, r.seconds,
                                   r.tail_seconds, text(row.exp_s, 1), text(row.gen_s, 1), text(row.eval_s, 1),
                                   r.stored_at_sample, text(r.bytes_per_state, 1), r.stored_at_peak,
                                   text(r.peak_bytes_per_state, 1), t.task.state_bytes_bound, plan,
                                   text(row.exp_ratio, 4), text(row.eval_ratio, 4), text(row.bytes_ratio, 4), row.check);

            // Only breadth-first and (unbounded) weighted best-first search have the reference planner's figures.
            const bool compared = !std::string_view(k->reference_config).empty();
            if (is_benchmark_task(stem) && r.ending != Ending::Error) {
                if (compared && (k->heuristic == HeuristicKind::None || k->heuristic == HeuristicKind::Blind)) {
                    summary(fmt::format("{} exp/s xref", k->label)).add(row.exp_ratio);
                    summary("blind (breadth-first and A* blind) exp/s xref").add(row.exp_ratio);
                } else if (compared) {
                    summary(fmt::format("{} eval/s xref", k->label)).add(row.eval_ratio);
                }
                summary(fmt::format("{} bytes per stored state (absolute)", k->label)).add(r.bytes_per_state);
                summary(fmt::format("{} peak-resident bytes per stored state (absolute)", k->label))
                    .add(r.peak_bytes_per_state);
            }
        }
    }

    if (!summaries.empty()) {
        fmt::print("\nOver the benchmark tasks (runs with figures on both sides):\n");
        for (const auto& [name, s] : summaries) fmt::print("- {}: {}\n", name, s.describe());
    }
    fmt::print("\nLoad average at the end {}.\n", load_average());
    if (o.record) save_recorded_runs(o.recorded, recorded);
    if (!failures.empty()) {
        fmt::print(stderr, "\nFAILED: {} run(s) differ from their record or failed:\n", failures.size());
        for (const std::string& f : failures) fmt::print(stderr, "  {}\n", f);
        fmt::print("\nFAILED: {} run(s) differ from their record or failed (see stderr)\n", failures.size());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace halvex::bench

int main(int argc, char** argv) {
    try {
        return halvex::bench::run(halvex::bench::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halvex_bench_tasks: %s\n", e.what());
        return 2;
    }
}
