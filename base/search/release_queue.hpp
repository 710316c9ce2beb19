// The deferred release of a finished search's containers: when a search ends, by a result or an
// exception, its open list, seen set and queues are handed to one process-wide ReleaseQueue instead
// of being destroyed, so the caller gets the result (or the TimeoutError) without waiting for
// millions of states to be freed. The queue then frees them in short slices: a few per expansion of
// any later search, so memory stays bounded when searches run back to back, and whenever the
// embedding program asks (the extension asks from a thread of its own, under the interpreter lock).
//
// Invariants that matter most:
// - One thread at a time uses the queue, as it uses the engines (in the extension: the thread that
//   holds the interpreter lock): states share reference-counted nodes with objects the caller may
//   still hold, and those counts are not atomic, so the queue has no lock of its own.
// - A slice frees at most the elements (states) it is given, in steps of kStep elements (fewer for a
//   container whose elements proved slow to free), and stops at its time bound; freeing a state
//   never runs caller code.
// - Re-entrant use is safe: a hand-over during a slice (a destructor that ends a search) only
//   appends to the queue, and a slice asked for during a slice does nothing.
// - A hand-over never throws: when the queue cannot take a container (no memory), the container
//   stays with its owner and is destroyed there, as it would have been without the queue.
// - Containers that hold no states (plain memory, such as a Bloom filter's bits) are not paced: they
//   are destroyed at once, on the embedding program's helper thread when it has one (handing a large
//   block back to the system can take milliseconds), else by the caller. That thread holds no lock,
//   so only types that opt in (destroyable_without_lock) compile there. One that says it holds
//   little (held_bytes() below kFreeHereBytes) is destroyed by the caller: waking the thread would
//   cost more than the free (a hill-climbing phase hands a few records over per improvement).
// - The queue itself is never destroyed (static destruction order would make that unsafe);
//   release_all() empties it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <type_traits>
#include <utility>

namespace halvex {

class ReleaseQueue;

// Whether a container may be destroyed on another thread while the queue's own thread goes on,
// without the lock that serialises every other use. Opt-in, declared by the type whose destructor
// it vouches for (`static constexpr bool kDestroyableWithoutLock = true;`): its destructor touches
// nothing another object shares (no pool, no reference-counted node) and runs no caller code.
template <class C>
inline constexpr bool destroyable_without_lock = requires {
    requires C::kDestroyableWithoutLock;
};

namespace release_detail {

// Containers freed one element at a time: sequences from the back (`pop_back`), heaps through
// their own `drop_one`.
template <class C>
concept DropsOne = requires(C& c) {
    { c.empty() } -> std::convertible_to<bool>;
    c.drop_one();
};
template <class C>
concept PopsBack = !DropsOne<C> && requires(C& c) {
    { c.empty() } -> std::convertible_to<bool>;
    c.pop_back();
};
// Hash sets whose erase(iterator) leaves every other iterator valid (open addressing that never
// moves elements on erase): freed along one iterator kept between slices.
template <class C>
concept ErasesInPlace = !DropsOne<C> && !PopsBack<C> && requires(C& c, typename C::iterator it) {
    { c.begin() } -> std::same_as<typename C::iterator>;
    c.erase(it);
};
// Containers that hand their parts over themselves (a seen set of several kinds).
template <class C>
concept HandsOver = requires(C& c, ReleaseQueue& queue) { c.hand_over(queue); };

// The container a queued job owns, and where its step-by-step release stands.
template <class C>
struct Held {
    C container;
    typename C::iterator cursor{};  // ErasesInPlace only
    bool started = false;
};
template <class C>
    requires(!ErasesInPlace<C>)
struct Held<C> {
    C container;
};

// Frees up to `budget` elements, lowering it by the number freed; true once nothing is left but
// the container's own storage. Anything else is freed as one element.
template <class C>
bool drain(void* p, size_t& budget) noexcept {
    auto& held = *static_cast<Held<C>*>(p);
    C& c = held.container;
    if constexpr (DropsOne<C> || PopsBack<C>) {
        while (budget > 0 && !c.empty()) {
            if constexpr (DropsOne<C>)
                c.drop_one();
            else
                c.pop_back();
            --budget;
        }
        return c.empty();
    } else if constexpr (ErasesInPlace<C>) {
        if (!held.started) {
            held.cursor = c.begin();
            held.started = true;
        }
        while (budget > 0 && held.cursor != c.end()) {
            auto next = std::next(held.cursor);
            c.erase(held.cursor);
            held.cursor = next;
            --budget;
        }
        return held.cursor == c.end();
    } else {
        if (budget > 0) --budget;
        return true;
    }
}

template <class C>
void destroy(void* p) noexcept {
    delete static_cast<Held<C>*>(p);
}

// Moves the container's contents into a new Held; null, with the container untouched, when there is
// no memory for it.
template <class C>
Held<C>* take_over(C& container) noexcept {
    try {
        return new Held<C>{std::move(container)};
    } catch (...) {
        return nullptr;
    }
}

}  // namespace release_detail

class ReleaseQueue {
public:
    using Clock = std::chrono::steady_clock;
    // Elements freed between two readings of the clock.
    static constexpr size_t kStep = 64;
    // Below this, destroy_soon() frees a container that says its size here: such blocks come from
    // the C library's heap, not straight from the system, and go back in well under a microsecond.
    static constexpr size_t kFreeHereBytes = size_t{64} << 10;
    // The embedding program's cue to schedule slices: called when a container is queued outside
    // any search, and when the last running search ends with containers queued (a search frees
    // the backlog itself while it runs). It must not free anything itself.
    using ScheduleHook = void (*)() noexcept;

    ReleaseQueue() = default;
    ReleaseQueue(const ReleaseQueue&) = delete;
    ReleaseQueue& operator=(const ReleaseQueue&) = delete;

    // Takes the container's contents over (it is left empty and cheap to destroy). A container
    // that knows its parts hands them over one by one.
    template <class C>
    void defer(C& container) noexcept {
        if constexpr (release_detail::HandsOver<C>) {
            container.hand_over(*this);
        } else {
            static_assert(std::is_nothrow_destructible_v<C>);
            auto* held = release_detail::take_over(container);
            if (held == nullptr) return;  // the container stays whole with its owner
            try {
                jobs_.push_back(Job{held, &release_detail::drain<C>, &release_detail::destroy<C>});
            } catch (...) {
                release_detail::destroy<C>(held);
                return;
            }
            if (hook_ && searches_running_ == 0) hook_();
        }
    }

    // Destroys a container that holds no states without pacing: on the helper thread when the
    // embedding program offers one, else here. The container is left empty.
    template <class C>
    void destroy_soon(C& container) noexcept {
        static_assert(destroyable_without_lock<C>,
                      "destroy_soon may run the destructor on a helper thread that holds no lock: only a "
                      "type whose destructor touches no shared pool or reference-counted node and runs no "
                      "caller code may opt in (kDestroyableWithoutLock); hand anything else over with defer()");
        static_assert(std::is_nothrow_destructible_v<C> && std::is_nothrow_move_constructible_v<C>);
        if constexpr (requires { { container.held_bytes() } -> std::convertible_to<size_t>; }) {
            if (container.held_bytes() < kFreeHereBytes) {
                C gone(std::move(container));
                return;
            }
        }
        auto* held = release_detail::take_over(container);
        if (held == nullptr) return;  // the container stays whole with its owner and is destroyed there
        if (!destroy_hook_ || !destroy_hook_(held, &release_detail::destroy<C>)) release_detail::destroy<C>(held);
    }

    // Frees up to `max_elements` elements, oldest container first, and stops once `max_time` has
    // passed (with a time bound, the clock is read after every step of a job: its step of elements,
    // or the last of them and the container's own release). Returns the number freed; 0 when called
    // during a slice.
    size_t release(size_t max_elements, Clock::duration max_time) noexcept;
    size_t release(size_t max_elements) noexcept { return release(max_elements, Clock::duration::max()); }
    // Frees everything, however long it takes.
    void release_all() noexcept;

    bool empty() const noexcept { return jobs_.empty(); }
    // Containers waiting (a partly freed one included).
    size_t pending() const noexcept { return jobs_.size(); }

    void set_schedule_hook(ScheduleHook hook) noexcept { hook_ = hook; }

    // The embedding program's helper thread for destroy_soon(): true when it has taken the job.
    using DestroyHook = bool (*)(void* held, void (*destroy)(void*) noexcept) noexcept;
    void set_destroy_hook(DestroyHook hook) noexcept { destroy_hook_ = hook; }

    // Searches under way (nested ones included). While one runs, its expansions free the backlog
    // in small steps between its time-limit checks, so the embedding program should not add
    // slices of its own in the middle of it (say, from a Python heuristic's bytecode).
    size_t searches_running() const noexcept { return searches_running_; }

private:
    friend class ActiveSearch;

    struct Job {
        void* held;
        bool (*drain)(void* held, size_t& budget) noexcept;
        void (*destroy)(void* held) noexcept;
        // Elements freed between two readings of the clock: kStep, fewer once a step of this job
        // has taken a good part of a slice (a temporal state frees its network, which can take a
        // millisecond and more), so that a slice ends near its time bound.
        size_t step = kStep;
    };

    // A deque, so that a job stays where it is while a re-entrant hand-over appends another.
    std::deque<Job> jobs_;
    bool releasing_ = false;
    ScheduleHook hook_ = nullptr;
    DestroyHook destroy_hook_ = nullptr;
    size_t searches_running_ = 0;
};

// The one queue of the process; never destroyed.
ReleaseQueue& release_queue() noexcept;

// Marks a search as under way for its whole life (see ReleaseQueue::searches_running).
class ActiveSearch {
public:
    ActiveSearch() noexcept : queue_(release_queue()) { ++queue_.searches_running_; }
    ActiveSearch(const ActiveSearch&) = delete;
    ActiveSearch& operator=(const ActiveSearch&) = delete;
    ~ActiveSearch() {
        if (--queue_.searches_running_ == 0 && !queue_.empty() && queue_.hook_) queue_.hook_();
    }

private:
    ReleaseQueue& queue_;
};

// What a search frees per expansion while earlier searches' containers wait: more elements than
// an expansion generates, so a backlog shrinks even when searches run back to back, and within a
// quarter of a millisecond (a step of kStep elements may run over it), so that the expansion's time
// and the search's time limit hardly notice. A single free() may still take longer when the C
// library hands a large block of memory back to the system.
inline constexpr size_t kReleasePerExpansion = 256;
inline constexpr std::chrono::microseconds kReleaseTimePerExpansion{250};

// One expansion's share of the backlog; free when there is none.
inline void release_some_deferred() noexcept {
    ReleaseQueue& queue = release_queue();
    if (!queue.empty()) [[unlikely]]
        queue.release(kReleasePerExpansion, kReleaseTimePerExpansion);
}

}  // namespace halvex
