// Thin counting wrappers the benchmark runs the real engines through: a search space that forwards
// every call to a SearchSpace, and an estimator that forwards to a real one, both counting into one
// RunCounters. The engines are templates over their space and heuristic, so the wrappers see
// exactly the calls the engines make, and the counts are read directly rather than from log lines.
//
// What is counted, and why it equals the engine's own figures:
// - expansions: goal tests. Without early termination both breadth-first and weighted best-first
//   search test the goal once per expansion, right after counting it;
// - generated: successors the search space returned (duplicates included: the seen set filters
//   them afterwards);
// - evaluations: estimator calls (no state-side cache is used, so one per state scored);
// - stored states: for breadth-first search the open list (1 + generated - expanded, since no
//   duplicate is dropped), for weighted best-first search the seen set, which holds the initial
//   state and every successor that passed it, i.e. exactly the evaluated states. The same count
//   serves enforced hill-climbing while it stays in its first phase (with the blind heuristic, for
//   good: the queue and the seen set then hold every scored state), and the multi-queue search,
//   whose seen set holds the unscored initial state and every state scored once per heuristic.
//
// The time of the last counted event is kept, so that a run stopped by its time limit is measured
// up to the limit and not through the seconds it may take to free its states. The heap in use
// (mallinfo2) is sampled every `sample_period` of wall time and at the goal, with the stored count
// at that moment; the last sample gives bytes per stored state.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/task/search_space.hpp"
#include "base/state/search_state.hpp"

namespace halvex::bench {

using Clock = std::chrono::steady_clock;

inline size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct RunCounters {
    // A stored state is scored `scores_per_state` times; `unscored` states are stored unscored.
    RunCounters(bool breadth_first, Clock::duration sample_period, uint64_t scores_per_state = 1,
                uint64_t unscored = 0)
        : breadth_first(breadth_first), sample_period(sample_period), scores_per_state(scores_per_state),
          unscored(unscored) {}

    // Call right before the engine starts.
    void start() {
        heap_before = heap_in_use();
        started = last_event = Clock::now();
        next_sample = started + sample_period;
    }

    uint64_t stored() const {
        return breadth_first ? 1 + generated - expanded : unscored + evaluations / scores_per_state;
    }

    // Notes the time of an event and samples the heap when a sample is due.
    void touch() {
        last_event = Clock::now();
        if (last_event >= next_sample) {
            sample();
            next_sample = last_event + sample_period;
        }
    }

    void sample() {
        const size_t heap = heap_in_use();
        heap_growth = heap > heap_before ? heap - heap_before : 0;
        stored_at_sample = stored();
    }

    double seconds() const { return std::chrono::duration<double>(last_event - started).count(); }

    const bool breadth_first;
    const Clock::duration sample_period;
    const uint64_t scores_per_state;
    const uint64_t unscored;
    uint64_t expanded = 0;
    uint64_t generated = 0;
    uint64_t evaluations = 0;
    size_t heap_before = 0;
    size_t heap_growth = 0;       // at the last sample
    uint64_t stored_at_sample = 0;  // 0: no sample taken
    Clock::time_point started;
    Clock::time_point last_event;
    Clock::time_point next_sample;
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
