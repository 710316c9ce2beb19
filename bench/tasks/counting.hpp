// Thin counting wrappers the benchmark runs the real engines through: a search space that forwards
// every call to a SearchSpace, and an estimator that forwards to a real one, both counting into one
// RunCounters. The engines are templates over their space and heuristic, so the wrappers see
// exactly the calls the engines make, and the counts are read directly rather than from log lines.
//
// What is counted, and why it equals the engine's own figures:
// - expansions: goal tests. Without early termination every engine tests the goal once per
//   expansion, right after counting it;
// - generated: successors the search space returned (duplicates included: the seen set filters
//   them afterwards);
// - evaluations: estimator calls (no state-side cache is used, so one per state scored);
// - stored states: for breadth- and depth-first search the open list (1 + generated - expanded,
//   since no duplicate is dropped), for weighted best-first search the seen set, which holds the
//   initial state and every successor that passed it, i.e. exactly the evaluated states. The same
//   count serves enforced hill-climbing while it stays in its first phase (with the blind
//   heuristic, for good: the queue and the seen set then hold every scored state), the multi-queue
//   search, whose seen set holds the unscored initial state and every state scored once per
//   heuristic, and the memory-bounded search, whose open list holds every scored state that is not
//   expanded yet (the initial one and every successor that passed its Bloom filter) until it is
//   full: the counts stop standing for the stored states once scored minus expanded states reach
//   the list's capacity, so both memory figures are taken at that moment (`open_capacity`).
//
// The time of the last counted event is kept, so that a run stopped by its time limit is measured
// up to the limit and not through the seconds it may take to free its states. Two memory figures
// give bytes per stored state:
// - heap: the heap in use (mallinfo2) is sampled every `sample_period` of wall time and at the
//   goal, with the stored count at that moment; the last sample counts;
// - peak resident: the growth of the process's peak resident size (VmHWM) over the resident size
//   (VmRSS) when the search starts, over the states stored when it returns. The peak is reset when
//   the search starts, so what the process touched before (building the task, the heuristic's
//   working memory) is in the base, not in the growth. Free heap memory is handed back to the
//   kernel first: the run's process is a fork of one that built (and freed) the objects of every
//   task before, and the search would otherwise fill that resident free memory without growing.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/task/search_space.hpp"
#include "base/state/search_state.hpp"

namespace halvex::bench {

using Clock = std::chrono::steady_clock;

inline size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// One "Key:  N kB" line of /proc/self/status (VmRSS: resident now, VmHWM: peak resident), in
// bytes; 0 when it cannot be read. Plain system calls into a stack buffer, so that reading it
// allocates nothing on the heap being measured.
inline size_t status_bytes(std::string_view key) {
    char buffer[8192];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t length = 0;
    ssize_t got = 0;
    while (length < sizeof buffer && (got = read(fd, buffer + length, sizeof buffer - length)) > 0)
        length += static_cast<size_t>(got);
    close(fd);
    const std::string_view text(buffer, length);
    for (size_t line = 0; line < text.size();) {
        const size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view row = text.substr(line, end - line);
        if (row.size() > key.size() && row.starts_with(key) && row[key.size()] == ':') {
            size_t kib = 0;
            for (const char c : row.substr(key.size() + 1))
                if (c >= '0' && c <= '9') kib = kib * 10 + static_cast<size_t>(c - '0');
            return kib * 1024;
        }
        line = end + 1;
    }
    return 0;
}

// Sets the process's peak resident size (VmHWM) back to its resident size now; false when the
// kernel does not allow it, and the peak then runs from the start of the process.
inline bool reset_peak_resident() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = write(fd, "5", 1) == 1;
    close(fd);
    return done;
}

struct RunCounters {
    // A stored state is scored `scores_per_state` times; `unscored` states are stored unscored.
    // `queues_every_successor`: no seen set, every successor waits in the open list.
    // `open_capacity`: the most states the open list holds (0: unbounded).
    RunCounters(bool queues_every_successor, Clock::duration sample_period, uint64_t scores_per_state = 1,
                uint64_t unscored = 0, uint64_t open_capacity = 0)
        : queues_every_successor(queues_every_successor), sample_period(sample_period),
          scores_per_state(scores_per_state), unscored(unscored), open_capacity(open_capacity) {}

    // Call right before the engine starts.
    void start() {
        malloc_trim(0);
        reset_peak_resident();
        resident_before = status_bytes("VmRSS");
        heap_before = heap_in_use();
        started = last_event = Clock::now();
        next_sample = started + sample_period;
    }

    // Call right after the engine returns or raises.
    void finish() {
        if (!at_capacity) take_peak();
    }

    uint64_t stored() const {
        return queues_every_successor ? 1 + generated - expanded : unscored + evaluations / scores_per_state;
    }

    // Notes the time of an event and samples the heap when a sample is due.
    void touch() {
        last_event = Clock::now();
        if (open_capacity != 0 && !at_capacity && stored() >= expanded + open_capacity) {
            // Every scored state not expanded yet may be queued now; the next one may push one out.
            sample();
            take_peak();
            at_capacity = true;
        }
        if (last_event >= next_sample) {
            sample();
            next_sample = last_event + sample_period;
        }
    }

    void sample() {
        if (at_capacity) return;
        const size_t heap = heap_in_use();
        heap_growth = heap > heap_before ? heap - heap_before : 0;
        stored_at_sample = stored();
    }

    double seconds() const { return std::chrono::duration<double>(last_event - started).count(); }

    const bool queues_every_successor;
    const Clock::duration sample_period;
    const uint64_t scores_per_state;
    const uint64_t unscored;
    const uint64_t open_capacity;
    uint64_t expanded = 0;
    uint64_t generated = 0;
    uint64_t evaluations = 0;
    size_t heap_before = 0;
    size_t heap_growth = 0;       // at the last sample
    uint64_t stored_at_sample = 0;  // 0: no sample taken
    size_t resident_before = 0;
    size_t resident_peak = 0;       // VmHWM at the end of the search, or when the open list may be full
    uint64_t stored_at_peak = 0;
    bool at_capacity = false;
    Clock::time_point started;
    Clock::time_point last_event;
    Clock::time_point next_sample;

private:
    void take_peak() {
        resident_peak = status_bytes("VmHWM");
        stored_at_peak = stored();
    }
};

class CountingSpace {
public:
    CountingSpace(const SearchSpace& ss, RunCounters& counters) : ss_(&ss), counters_(&counters) {}

    class Successors {
    public:
        Successors(SuccessorIter inner, RunCounters& counters) : inner_(inner), counters_(&counters) {}
        std::optional<State> next() {
            std::optional<State> s = inner_.next();
            if (s) {
                ++counters_->generated;
                counters_->touch();
            }
            return s;
        }

    private:
        SuccessorIter inner_;
        RunCounters* counters_;
    };

    State initial_state() const { return ss_->initial_state(); }
    std::optional<State> get_successor_state(const State& state, Action action) const {
        std::optional<State> s = ss_->get_successor_state(state, action);
        if (s) {
            ++counters_->generated;
            counters_->touch();
        }
        return s;
    }
    Successors get_successor_states_iter(const State& state) const {
        return Successors(ss_->get_successor_states_iter(state), *counters_);
    }
    bool goal_reached(const State& state) const {
        ++counters_->expanded;
        counters_->touch();
        const bool reached = ss_->goal_reached(state);
        if (reached) counters_->sample();
        return reached;
    }
    const std::vector<Action>& relevant_actions() const { return ss_->relevant_actions(); }
    bool is_temporal() const { return ss_->is_temporal(); }
    bool reads_paths() const { return ss_->reads_paths(); }

private:
    const SearchSpace* ss_;
    RunCounters* counters_;
};

// Forwards to any estimator (anything with `std::optional<double> eval(const State&) const`).
template <class E>
class CountingEstimator {
public:
    // The estimators it counts are the engine's own, which read no paths.
    static constexpr bool kReadsPaths = false;
    CountingEstimator(const E& inner, RunCounters& counters) : inner_(&inner), counters_(&counters) {}
    std::optional<double> eval(const State& state) const {
        ++counters_->evaluations;
        std::optional<double> h = inner_->eval(state);
        counters_->touch();
        return h;
    }

private:
    const E* inner_;
    RunCounters* counters_;
};

// The blind heuristic: 0 on goal states, 1 elsewhere (the goal test of the real search space, so
// it is not counted as an expansion).
class BlindEstimator {
public:
    explicit BlindEstimator(const SearchSpace& ss) : ss_(&ss) {}
    std::optional<double> eval(const State& state) const { return ss_->goal_reached(state) ? 0.0 : 1.0; }

private:
    const SearchSpace* ss_;
};

}  // namespace halvex::bench
