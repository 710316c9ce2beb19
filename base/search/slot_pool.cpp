// SlotPool: storing into free or new slots, taking back, dropping, hand-over.
#include "base/search/slot_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace halvex {

SlotPool::SlotPool(Options options)
    : temporal_(options.temporal),
      with_hashes_(options.hashes),
      max_states_(std::min(options.limits.max_states, StoreLimits::kMaxStates)),
      rows_(options.limits.block_shift, options.limits.max_narrow_interned) {}

SlotPool::~SlotPool() = default;

inline void SlotPool::store_packed(StateId id, State&& state, bool reuse) {
    const uint32_t d = step_count(state);
    // The slot's path stays empty while the state is the newest, which holds its own.
    if (!reuse) paths_.push_back(PlanPath());
    try {
        rows_.write(id, state, reuse, nullptr, size_, free_);  // a copy beside the row: the last step that can fail
    } catch (...) {
        if (!reuse) paths_.pop_back();
        throw;
    }
    std::memcpy(rows_.header(id), &d, sizeof d);
    if (with_hashes_) {
        const uint64_t h = state.hash();
        std::memcpy(rows_.header(id) + kHashOffset, &h, sizeof h);
    }
    if (newest_) paths_[newest_->id] = newest_->state.take_path();
    newest_.emplace(id, std::move(state));
}

StateId SlotPool::store(State&& state) {
    const bool reuse = !free_.empty();
    if (!reuse && size_ >= max_states_) [[unlikely]]
        throw std::bad_alloc();
    const auto id = reuse ? free_.back() : static_cast<StateId>(size_);
    if (!decided_) {
        packed_ = RowCodec::packs(temporal_, state);
        if (packed_) rows_.lay_out(state, kHashOffset + (with_hashes_ ? sizeof(uint64_t) : 0));
        decided_ = true;
    }
    if (!packed_) {
        if (reuse)
            whole_.put(id, std::move(state));
        else
            whole_.push_back(std::move(state));
    } else {
        store_packed(id, std::move(state), reuse);
    }
    if (reuse)
        free_.pop_back();
    else
        ++size_;
    return id;
}

inline State SlotPool::take_packed(StateId id) {
    if (newest_ && newest_->id == id) {
        // Noting the base may allocate: first, so that a failure leaves the slot as it was.
        rows_.note_base(id, newest_->state);
        State held = std::move(newest_->state);
        newest_.reset();
        // As a rebuilt state: nothing scored is carried into the expansion, and the hash is known
        // only where the pool keeps it.
        if (!held.heuristic_cache().empty()) held.mutable_heuristic_cache() = HeuristicCache();
        if (!with_hashes_) held.forget_hash();
        return held;
    }
    std::optional<uint64_t> hash;
    if (with_hashes_) std::memcpy(&hash.emplace(), rows_.header(id) + kHashOffset, sizeof(uint64_t));
    State made = rows_.rebuild(id, depth(id), hash);
    rows_.note_base(id, made);
    made.set_path(std::move(paths_[id]));
    return made;
}

State SlotPool::take(StateId id) {
    State state = packed_ ? take_packed(id) : whole_.take(id);  // a whole state leaves a husk
    drop(id);
    return state;
}

void SlotPool::drop(StateId id) noexcept {
    if (!packed_) {
        whole_.empty_out(id);  // the slot keeps a husk
    } else {
        if (newest_ && newest_->id == id) newest_.reset();
        paths_[id] = PlanPath();
        rows_.forget(id);
    }
    try {
        free_.push_back(id);
    } catch (...) {
        // Without memory for the note the slot is not used again; nothing else is lost.
    }
}

void SlotPool::hand_over(ReleaseQueue& queue) noexcept {
    if (decided_) {
        if (!packed_) {
            whole_.hand_over(queue);
        } else {
            rows_.hand_over(queue);
            if (!paths_.empty()) queue.defer(paths_);
            newest_.reset();
        }
    }
    free_.clear();
    size_ = 0;
}

}  // namespace halvex
