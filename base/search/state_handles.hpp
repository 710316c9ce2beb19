// The handles through which the engines share states: Shared<T> (a single-threaded reference-counted
// handle), StateRef (a shared State) and StateContainer (a shared state plus the shared "expanded"
// flag of the multi-queue search).
//
// Invariants that matter most:
// - Counts are plain integers: every engine runs on one thread under the interpreter lock, so a
//   handle is never copied or dropped concurrently.
// - Copies share the one object; it dies with its last handle. Equality is identity.
#pragma once

#include <cstddef>
#include <utility>

#include "base/search_state.hpp"
#include "base/containers/size_pool.hpp"

namespace halvex {

// Shared<T>: a reference-counted handle with a plain (non-atomic) count. Everything runs on one
// thread, so the count needs no atomics; copies share the one object, which dies with its last
// handle. The value and the count live in one block of the size pool, which costs exactly its size
// (a search holds one per stored state, and a general-purpose chunk rounds it up by up to 16 bytes).
template <class T>
class Shared {
    struct Box {
        template <class... Args>
        explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
        T value;
        size_t refs = 1;

        static void* operator new(size_t bytes) { return SizePool::allocate(bytes); }
        static void operator delete(void* p, size_t bytes) noexcept { SizePool::deallocate(p, bytes); }
    };
    static_assert(alignof(Box) <= 8, "the size pool hands out 8-byte-aligned blocks");

public:
    Shared() noexcept = default;
    Shared(const Shared& o) noexcept : box_(o.box_) {
        if (box_) ++box_->refs;
    }
    Shared(Shared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Shared& operator=(const Shared& o) noexcept {
        Shared copy(o);
        std::swap(box_, copy.box_);
        return *this;
    }
    Shared& operator=(Shared&& o) noexcept {
        Shared taken(std::move(o));
        std::swap(box_, taken.box_);
        return *this;
    }
    ~Shared() {
        if (box_ && --box_->refs == 0) delete box_;
    }

    template <class... Args>
    static Shared make(Args&&... args) {
        Shared out;
        out.box_ = new Box(std::forward<Args>(args)...);
        return out;
    }

    T& operator*() const noexcept { return box_->value; }
    T* operator->() const noexcept { return &box_->value; }
    T* get() const noexcept { return box_ ? &box_->value : nullptr; }
    explicit operator bool() const noexcept { return box_ != nullptr; }
    size_t use_count() const noexcept { return box_ ? box_->refs : 0; }
    // What one shared object costs in the pool.
    static constexpr size_t box_bytes() noexcept { return sizeof(Box); }

    // Identity, not value: two handles are equal when they share one object.
    friend bool operator==(const Shared& a, const Shared& b) noexcept { return a.box_ == b.box_; }

private:
    Box* box_ = nullptr;
};

// The shared state handle of enforced hill-climbing and the multi-queue search: their queues, seen
// sets and the expansion in progress hold the same state without copying it. (Weighted best-first
// search keeps its states in a StateStore instead.)
using StateRef = Shared<State>;
static_assert(StateRef::box_bytes() == 40, "a search stores one box per state: the State and its count");

inline StateRef share_state(State&& state) { return StateRef::make(std::move(state)); }

// The multi-queue search's handle on one generated state: the state and an "expanded" flag, both
// shared, so marking any copy expanded marks all the copies that sit in the other open lists.
struct StateContainer {
    StateRef state;
    Shared<bool> expanded;

    explicit StateContainer(StateRef s) : state(std::move(s)), expanded(Shared<bool>::make(false)) {}

    void set_expanded(bool value) const noexcept { *expanded = value; }
    bool is_expanded() const noexcept { return *expanded; }
};

}  // namespace halvex
