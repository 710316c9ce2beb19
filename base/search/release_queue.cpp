// The process-wide release queue and its slices.
#include "base/search/release_queue.hpp"

#include <algorithm>

namespace halvex {

ReleaseQueue& release_queue() noexcept {
    // Leaked on purpose: at exit, static destructors of what states refer to may already have run.
    static ReleaseQueue* const queue = new ReleaseQueue();
    return *queue;
}

size_t ReleaseQueue::release(size_t max_elements, Clock::duration max_time) noexcept {
    if (releasing_ || jobs_.empty() || max_elements == 0) return 0;
    releasing_ = true;
    const bool timed = max_time != Clock::duration::max();
    const Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
    size_t freed = 0;
    Clock::time_point step_start = start;
    while (!jobs_.empty() && freed < max_elements) {
        // A reference into the deque survives the appends a re-entrant hand-over makes.
        Job& job = jobs_.front();
        size_t budget = std::min(job.step, max_elements - freed);
        const size_t given = budget;
        const bool finished = job.drain(job.held, budget);
        freed += given - budget;
        if (finished) {
            const Job done = job;
            jobs_.pop_front();
            done.destroy(done.held);  // may free a large block of storage: counts as one step
        }
        if (!timed) continue;
        const Clock::time_point now = Clock::now();
        // A step that took over a quarter of the slice: this job's elements are slow to free, and
        // its next steps take as many as a quarter of a slice holds.
        if (!finished && given > 1 && (now - step_start) * 4 > max_time) {
            const auto per_element = (now - step_start) / static_cast<Clock::rep>(given - budget > 0 ? given - budget : 1);
            const auto fit = per_element.count() > 0 ? (max_time / 4) / per_element : Clock::rep{1};
            job.step = std::clamp<size_t>(static_cast<size_t>(fit), 1, job.step);
        }
        step_start = now;
        if (now - start >= max_time) break;
    }
    releasing_ = false;
    return freed;
}

void ReleaseQueue::release_all() noexcept {
    while (!empty() && !releasing_) release(static_cast<size_t>(-1));
}

}  // namespace halvex
