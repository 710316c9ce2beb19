// PackedRows: writing rows (with widening), the copies kept beside them, rebuilding, hand-over.
#include "base/search/packed_rows.hpp"

#include <algorithm>
#include <utility>

#include "base/errors.hpp"

namespace halvex {

void g_is_not_a_step_count() { internal_failure("a stored state's g is not a count of plan steps"); }

State rebuilt_from_copy(const State& kept) {
    State made = kept.clone_for_child();
    made.set_path(PlanPath());
    return made;
}

template <bool kKeyed>
void PackedRows<kKeyed>::lay_out(const State& first, size_t header_bytes) {
    codec_.lay_out(first);
    header_bytes_ = header_bytes;
    record_bytes_ = header_bytes_ + codec_.row_bytes();
}

template <bool kKeyed>
void PackedRows<kKeyed>::new_block() {
    // Not cleared: every byte of a record is written before it is read.
    records_.block_bytes = std::max<size_t>(1, records_per_block_ * record_bytes_);
    records_.blocks.push_back(std::make_unique_for_overwrite<unsigned char[]>(records_.block_bytes));
}

template <bool kKeyed>
void PackedRows<kKeyed>::mark_slow(StateId id, bool unfit) {
    if (unfit_.bits.size() <= id) unfit_.bits.resize(size_t{id} + 1, false);
    unfit_.bits[id] = unfit;
}

template <bool kKeyed>
bool PackedRows<kKeyed>::write_slow(StateId id, const State& state, size_t count, std::span<const StateId> free) {
    // A network makes a state unequal to every other, which only its State can say.
    using Packing = RowCodec::Packing;
    Packing packing = state.stn() ? Packing::Unfit : codec_.pack(state, record(id) + header_bytes_, base_);
    if (packing == Packing::NeedsWideCodes) [[unlikely]] {
        widen(count, free);
        packing = codec_.pack(state, record(id) + header_bytes_, base_);
    }
    const bool fits = packing == Packing::Fits;
    if (!fits) [[unlikely]]
        std::memset(record(id) + header_bytes_, 0, codec_.row_bytes());
    mark(id, !fits);
    if constexpr (kKeyed) write_key(record(id), fits ? codec_.key(row(id)) : 0);
    if (!fits || !state.only_values()) keep_copy(id, state);
    return fits;
}

template <bool kKeyed>
void PackedRows<kKeyed>::keep_copy(StateId id, const State& state) { copies_.emplace(id, state.clone_for_child()); }

template <bool kKeyed>
void PackedRows<kKeyed>::widen(size_t count, std::span<const StateId> free) {
    const size_t wide_row = codec_.wide_row_bytes();
    const size_t wide_record = header_bytes_ + wide_row;
    const size_t block_bytes = std::max<size_t>(1, records_per_block_ * wide_record);
    // All new blocks first, so that running out of memory changes nothing.
    std::vector<std::unique_ptr<unsigned char[]>> blocks(records_.blocks.size());
    for (auto& b : blocks) b = std::make_unique_for_overwrite<unsigned char[]>(block_bytes);
    std::vector<bool> free_slot;
    if (!free.empty()) {
        free_slot.assign(count, false);
        for (const StateId id : free) free_slot[id] = true;
    }
    for (size_t id = 0; id < count; ++id) {
        const unsigned char* from = record(static_cast<StateId>(id));
        unsigned char* to = blocks[id >> block_shift_].get() + (id & (records_per_block_ - 1)) * wide_record;
        std::memcpy(to, from, header_bytes_);
        // A row that does not fit holds zeros, and a free slot's is never read again.
        if (!fits(static_cast<StateId>(id)) || (!free_slot.empty() && free_slot[id])) {
            std::memset(to + header_bytes_, 0, wide_row);
            continue;
        }
        codec_.widen_row(from + header_bytes_, to + header_bytes_);
        if constexpr (kKeyed) {  // the key a seen set finds the row by
            const uint32_t key = RowCodec::key_of(to + header_bytes_, wide_row);
            std::memcpy(to + header_bytes_ - sizeof key, &key, sizeof key);
        }
    }
    records_.blocks.swap(blocks);
    records_.block_bytes = block_bytes;
    codec_.finish_widening();
    record_bytes_ = wide_record;
    base_ = RowCodec::Base{};
}

template <bool kKeyed>
void PackedRows<kKeyed>::hand_over(ReleaseQueue& queue) noexcept {
    queue.destroy_soon(records_);
    records_.blocks.clear();
    queue.destroy_soon(unfit_);
    unfit_.bits.clear();
    // Each part that holds nodes paced on its own: a map of copies or a table of values freed in
    // one piece would hold the lock for as long as they take.
    if (!copies_.empty()) queue.defer(copies_);
    codec_.hand_over(queue);
    base_ = RowCodec::Base{};
}

template <bool kKeyed>
void PackedRows<kKeyed>::clear() noexcept {
    // The first block serves the next states: every byte of a record is written before it is read.
    if (records_.blocks.size() > 1) records_.blocks.resize(1);
    unfit_.bits.clear();
    copies_.clear();
    codec_.clear();
    base_ = RowCodec::Base{};
}

template class PackedRows<true>;
template class PackedRows<false>;

}  // namespace halvex
